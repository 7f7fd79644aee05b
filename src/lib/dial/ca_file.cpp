#include "ca_file.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace vondik::dial {
namespace {

// Debian's bundle of every public root is about 200 KB.
constexpr std::uintmax_t kLargestCaFile = 8 << 20;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string openssl_reason() {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : "not PEM";
}

Error cannot_read(const std::string& path, int err) {
    return Error::msg("cannot read CA file " + path + ": " + std::string(Error::from_os(err).message()));
}

}  // namespace

Result<std::string> read_ca_file(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return cannot_read(path, ec.value());
    if (!std::filesystem::is_regular_file(status)) {
        return Error::msg("cannot read CA file " + path + ": not a regular file");
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return cannot_read(path, ec.value());
    if (size > kLargestCaFile) return Error::msg("CA file " + path + " is too large for PEM certificates");
    std::ifstream in(path, std::ios::binary);
    if (!in) return cannot_read(path, errno);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return cannot_read(path, errno);
    const std::string pem = std::move(text).str();

    ERR_clear_error();
    const BioPtr source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const BioPtr sink(BIO_new(BIO_s_mem()));
    if (!source || !sink) return Error::msg("out of memory reading CA file " + path);
    int count = 0;
    for (;;) {
        const X509Ptr cert(PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            // The end of the file is "no start line"; anything else is a
            // certificate that does not parse.
            const unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                break;
            }
            return Error::msg("CA file " + path + ": certificate " + std::to_string(count + 1) +
                              " does not parse: " + openssl_reason());
        }
        if (PEM_write_bio_X509(sink.get(), cert.get()) != 1) return Error::msg("out of memory reading CA file " + path);
        ++count;
    }
    if (count == 0) return Error::msg("CA file " + path + " holds no PEM certificate");
    char* data = nullptr;
    const long length = BIO_get_mem_data(sink.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace vondik::dial
