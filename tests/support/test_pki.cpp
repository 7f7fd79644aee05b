#include "test_pki.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace vondik::test {

TestPki::TestPki(const CertShape& shape) {
    const auto openssl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/openssl");
        const auto r = run_program(args);
        if (r.status != 0) throw std::runtime_error("openssl: " + r.err);
    };
    cert = dir + "/server.pem";
    key = dir + "/server.key";
    if (shape.self_signed) {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                 "-subj", "/CN=server", "-addext", "subjectAltName=" + shape.names, "-keyout", key, "-out", cert});
    } else {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                 "-subj", "/CN=vondik test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"});
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=server",
                 "-keyout", key, "-out", dir + "/server.csr"});
        std::ofstream(dir + "/ext.cnf") << "subjectAltName=" << shape.names << "\n";
        // -days -1: valid until a day before it was issued.
        openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
                 "-CAcreateserial", "-days", shape.expired ? "-1" : "2", "-extfile", dir + "/ext.cnf", "-out", cert});
        ca_pem = read_file(dir + "/ca.pem");
    }
    const auto r = run_program({"/bin/sh", "-c",
                                "openssl x509 -in '" + cert +
                                    "' -pubkey -noout | openssl pkey -pubin -outform der | "
                                    "openssl dgst -sha256 -binary | base64"});
    if (r.status != 0 || r.out.size() < 44) throw std::runtime_error("pin: " + r.err);
    pin = "sha256//" + r.out.substr(0, 44);
}

TestPki::~TestPki() { std::system(("rm -rf " + dir).c_str()); }

std::unique_ptr<BackgroundProcess> tls_proxy(const TestPki& pki, int port, int server_port) {
    auto proxy = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/socat",
                                 "OPENSSL-LISTEN:" + std::to_string(port) +
                                     ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + pki.cert + ",key=" + pki.key,
                                 "TCP:127.0.0.1:" + std::to_string(server_port)});
    if (!eventually([&] { return is_listening(port); })) throw std::runtime_error("socat did not start");
    return proxy;
}

}  // namespace vondik::test
