#include "certificate_check.hpp"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <ctime>
#include <memory>

namespace vondik::dial {
namespace {

// Where an SSL object keeps its check.
int check_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bool is_ip_address(const std::string& host) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(host, ec);
    return !ec;
}

std::string name_text(const X509_NAME* name) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string("(no name)");
}

std::string time_text(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "?";
    std::array<char, 32> text{};
    return std::string(text.data(), std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S UTC", &tm));
}

std::string address_text(const ASN1_OCTET_STRING* address) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    const int length = ASN1_STRING_length(address);
    const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : -1;
    if (family < 0 || inet_ntop(family, ASN1_STRING_get0_data(address), text.data(), text.size()) == nullptr) {
        return "?";
    }
    return text.data();
}

// "DNS:a, IP:b", as the certificate's subjectAltName lists them; else its
// common name, which is what older clients matched.
std::string names_of(X509* certificate) {
    std::string names;
    const auto append = [&names](const std::string& name) { names += (names.empty() ? "" : ", ") + name; };
    auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; general != nullptr && i < sk_GENERAL_NAME_num(general); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
        if (name->type == GEN_DNS) {
            const auto* dns = name->d.dNSName;
            append("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                        static_cast<std::size_t>(ASN1_STRING_length(dns))));
        } else if (name->type == GEN_IPADD) {
            append("IP:" + address_text(name->d.iPAddress));
        }
    }
    GENERAL_NAMES_free(general);
    if (names.empty()) names = "no names but its subject " + name_text(X509_get_subject_name(certificate));
    return names;
}

bool unknown_authority(int code) {
    switch (code) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED: return true;
    default: return false;
    }
}

bool name_mismatch(int code) { return code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH; }

}  // namespace

CertificateCheck::~CertificateCheck() {
    if (ssl_ != nullptr) SSL_set_ex_data(ssl_, check_index(), nullptr);
}

Result<void> CertificateCheck::install(SSL* ssl) {
    if (is_ip_address(host_)) {
        // No SNI for an address; the certificate must name the address.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str()) != 1) {
            return Error::msg("invalid IP address for certificate check");
        }
    } else if (SSL_set_tlsext_host_name(ssl, host_.c_str()) != 1 || SSL_set1_host(ssl, host_.c_str()) != 1) {
        return Error::msg("invalid host name for TLS");
    }
    if (check_index() < 0 || SSL_set_ex_data(ssl, check_index(), this) != 1) {
        return Error::msg("cannot set up the certificate check");
    }
    ssl_ = ssl;
    SSL_set_verify(ssl, SSL_VERIFY_PEER, &CertificateCheck::verify);
    return {};
}

int CertificateCheck::verify(int preverified, X509_STORE_CTX* ctx) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl != nullptr ? static_cast<CertificateCheck*>(SSL_get_ex_data(ssl, check_index())) : nullptr;
    if (self == nullptr) return 0;
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (leaf != nullptr && !self->leaf_pin_) self->leaf_pin_ = pin_of(leaf);
    if (preverified == 1) return 1;

    const int code = X509_STORE_CTX_get_error(ctx);
    X509* certificate = X509_STORE_CTX_get_current_cert(ctx);
    if (certificate == nullptr) certificate = leaf;
    Refusal refusal;
    refusal.code = code;
    if (certificate != nullptr) {
        refusal.subject = name_text(X509_get_subject_name(certificate));
        refusal.issuer = name_text(X509_get_issuer_name(certificate));
        refusal.names = names_of(certificate);
        refusal.not_before = time_text(X509_get0_notBefore(certificate));
        refusal.not_after = time_text(X509_get0_notAfter(certificate));
    }
    if (self->pin_may_stand_in(code)) {
        // The pins decide once the handshake is done.
        if (!self->stood_in_) self->stood_in_ = std::move(refusal);
        return 1;
    }
    if (!self->refusal_) self->refusal_ = std::move(refusal);
    return 0;
}

bool CertificateCheck::pin_may_stand_in(int code) const {
    return !pins_.empty() && (unknown_authority(code) || name_mismatch(code));
}

Result<void> CertificateCheck::after_handshake(SSL* ssl) const {
    if (pins_.empty()) return {};
    const STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
        if (std::ranges::find(pins_, pin_of(sk_X509_value(chain, i))) != pins_.end()) return {};
    }
    std::string presented = leaf_pin_ ? format_pin(*leaf_pin_) : std::string("no certificate");
    return Error::msg("the server's certificate matches none of the pins given with --pin: it presents " + presented +
                      " (compare that with the server's own, out of band, before pinning it)");
}

Error CertificateCheck::failure(std::string tls_error) const {
    if (!refusal_) return Error::msg(std::move(tls_error));
    return explain(*refusal_).context(std::move(tls_error));
}

Error CertificateCheck::explain(const Refusal& refusal) const {
    const std::string openssl = X509_verify_cert_error_string(refusal.code);
    const std::string pin = leaf_pin_ ? format_pin(*leaf_pin_) : std::string("sha256//...");
    if (unknown_authority(refusal.code)) {
        return Error::msg(openssl + ": the server's certificate (" + refusal.subject + ", issued by " + refusal.issuer +
                          ") is not signed by an authority this client trusts. Trust that authority with --ca-file "
                          "PEM, the machine's own store with --system-roots, or the server's key with --pin " +
                          pin + " once you have compared that with the server's own, out of band");
    }
    if (name_mismatch(refusal.code)) {
        return Error::msg(openssl + ": the server's certificate is for " + refusal.names + ", not " + host_ +
                          ". Connect by one of its names, or trust the server's key with --pin " + pin +
                          " once you have compared that with the server's own, out of band");
    }
    if (refusal.code == X509_V_ERR_CERT_HAS_EXPIRED) {
        return Error::msg(openssl + ": the certificate of " + refusal.subject + " was valid from " +
                          refusal.not_before + " until " + refusal.not_after +
                          "; the server needs a new one (or this machine's clock is wrong)");
    }
    if (refusal.code == X509_V_ERR_CERT_NOT_YET_VALID) {
        return Error::msg(openssl + ": the certificate of " + refusal.subject + " is valid from " + refusal.not_before +
                          " until " + refusal.not_after + "; check this machine's clock");
    }
    return Error::msg(openssl + " (the certificate of " + refusal.subject + ", issued by " + refusal.issuer + ")");
}

}  // namespace vondik::dial
