#pragma once
// A certificate authority made by the test (openssl), a certificate it
// signed, and socat terminating TLS with it in front of a server: wss://
// on loopback as a company or a homelab sets it up.

#include <memory>
#include <string>

#include "support/process.hpp"

namespace vondik::test {

// What the server's certificate is like.
struct CertShape {
    std::string names;  // subjectAltName entries
    bool self_signed = false;
    bool expired = false;
};

// A CA, and a certificate it signed as `shape` says (or one that signed
// itself, leaving ca_pem empty); `pin` is the certificate's key in --pin's
// form, as openssl computes it. The directory goes with it.
struct TestPki {
    std::string dir = temp_dir();
    std::string ca_pem, cert, key, pin;

    explicit TestPki(const std::string& names) : TestPki(CertShape{names}) {}
    explicit TestPki(const CertShape& shape);
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;
};

// socat terminating TLS on `port` and forwarding to the server.
std::unique_ptr<BackgroundProcess> tls_proxy(const TestPki& pki, int port, int server_port);

}  // namespace vondik::test
