// Reading the certificate authorities a user adds: the certificates of a PEM
// file and nothing else, or an error that names the file and the fault.

#include "dial/ca_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "dial/connect.hpp"

namespace {

using vondik::dial::read_ca_file;

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----\n";

// The `n`th certificate (from 0) of the built-in roots, as PEM.
std::string root_certificate(std::size_t n) {
    const std::string_view all = vondik::dial::builtin_roots().pem;
    std::size_t at = 0;
    for (std::size_t i = 0;; ++i) {
        at = all.find(kBegin, at);
        const std::size_t end = all.find(kEnd, at) + kEnd.size();
        if (i == n) return std::string(all.substr(at, end - at));
        at = end;
    }
}

std::size_t certificates_in(const std::string& pem) {
    std::size_t count = 0;
    for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at + 1)) ++count;
    return count;
}

class CaFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vondik-ca-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string write(const std::string& text) {
        const std::string path = dir_ + "/ca.pem";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir_;
};

struct Case {
    const char* name;
    std::string text;
    std::optional<std::size_t> certificates;  // absent: an error
    std::string error;                        // what the error says after the file's name
};

TEST_F(CaFile, GivesTheCertificatesOrSaysWhatIsWrong) {
    const std::string key =
        "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIB6d0Yz2bYd4V7n5kN0c8uJ3m2tqSx5m3n4o5p6q7r8s\n"
        "-----END PRIVATE KEY-----\n";
    const std::string broken = std::string(kBegin) + "\nbm90IGEgY2VydGlmaWNhdGU=\n" + std::string(kEnd);
    const Case cases[] = {
        {"one certificate", root_certificate(0), 1, ""},
        {"two, with a key and comments beside them",
         "# company CA\n" + root_certificate(0) + key + "text between\n" + root_certificate(1), 2, ""},
        {"nothing", "", std::nullopt, " holds no PEM certificate"},
        {"only a key", key, std::nullopt, " holds no PEM certificate"},
        {"a certificate that does not parse", root_certificate(0) + broken, std::nullopt,
         ": certificate 2 does not parse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(c.text);
        const auto got = read_ca_file(path);
        if (!c.certificates) {
            ASSERT_FALSE(got);
            EXPECT_EQ(std::string(got.error().message()).rfind("CA file " + path + c.error, 0), 0u)
                << got.error().message();
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(certificates_in(*got), *c.certificates);
        EXPECT_EQ(got->find("PRIVATE KEY"), std::string::npos);
        // What comes back is the certificates themselves.
        EXPECT_NE(got->find(root_certificate(0)), std::string::npos);
    }
}

TEST_F(CaFile, AFileThatCannotBeReadIsNamed) {
    const auto missing = read_ca_file(dir_ + "/missing.pem");
    ASSERT_FALSE(missing);
    EXPECT_EQ(std::string(missing.error().message()), "cannot read CA file " + dir_ + "/missing.pem: No such file or directory");
    const auto directory = read_ca_file(dir_);
    ASSERT_FALSE(directory);
    EXPECT_EQ(std::string(directory.error().message()).rfind("cannot read CA file " + dir_, 0), 0u)
        << directory.error().message();
}

}  // namespace
