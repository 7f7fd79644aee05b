#pragma once
// The check of a wss:// server's certificate, with what to do when it fails.
//
// Without pins, OpenSSL's own check: a chain to a trusted root, dates, and
// the host name (or address) of the URL. With pins, the chain must also
// hold a certificate whose public key matches one of them, and then the key
// stands in for the issuer and the name: a self-signed certificate, one
// from an unknown authority or one for another name is accepted when its key
// is pinned. Dates and signatures are checked either way.
//
// A failure names its cause in the user's terms (the names a certificate
// holds, its dates, the pin it presents) and the option that would fix it.

#include <openssl/types.h>

#include <optional>
#include <string>
#include <vector>

#include "dial/pin.hpp"
#include "result.hpp"

namespace vondik::dial {

class CertificateCheck {
public:
    CertificateCheck(std::string host, std::vector<SpkiPin> pins) : host_(std::move(host)), pins_(std::move(pins)) {}
    CertificateCheck(const CertificateCheck&) = delete;
    CertificateCheck& operator=(const CertificateCheck&) = delete;
    // The SSL object no longer points here: a certificate it is shown later
    // (a renegotiation) is refused.
    ~CertificateCheck();

    // Checks `ssl`'s handshake from now on; this must outlive the handshake
    // (`ssl` must outlive this). Sets the host name to check too.
    [[nodiscard]] Result<void> install(SSL* ssl);
    // After a handshake that succeeded: the pins, when there are any.
    [[nodiscard]] Result<void> after_handshake(SSL* ssl) const;
    // After a handshake that failed with `tls_error`: why, and what to do.
    [[nodiscard]] Error failure(std::string tls_error) const;

private:
    // A certificate the check refused, in the user's terms.
    struct Refusal {
        int code = 0;
        std::string subject;
        std::string issuer;
        std::string names;  // subjectAltName entries, else the common name
        std::string not_before;
        std::string not_after;
    };
    static int verify(int preverified, X509_STORE_CTX* ctx);
    [[nodiscard]] bool pin_may_stand_in(int code) const;
    [[nodiscard]] Error explain(const Refusal& refusal) const;

    std::string host_;
    std::vector<SpkiPin> pins_;
    SSL* ssl_ = nullptr;
    std::optional<SpkiPin> leaf_pin_;  // the server's own certificate's
    std::optional<Refusal> refusal_;   // the first failure that ended the handshake
    std::optional<Refusal> stood_in_;  // the first failure a pin is to stand in for
};

}  // namespace vondik::dial
