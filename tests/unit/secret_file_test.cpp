#include "cli/secret_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using vondik::cli::read_secret_file;

struct FileCase {
    const char* name;
    std::string content;
    mode_t mode;
    bool private_only;
    std::string want;  // the secret, or "error: " and the start of the error
};

class SecretFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(SecretFile, ReadsOneLine) {
    const FileCase& c = GetParam();
    char dir[] = "/tmp/vondik-secret-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/secret";
    std::ofstream(path, std::ios::binary) << c.content;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const auto got = read_secret_file(path, c.private_only);
    if (c.want.rfind("error: ", 0) == 0) {
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(std::string(got.error().message()).rfind(path + c.want.substr(7), 0), 0u) << got.error().message();
    } else {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->view(), c.want);
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, SecretFile,
    ::testing::Values(FileCase{"trailing_newline", "s3cret\n", 0600, true, "s3cret"},
                      FileCase{"no_newline", "s3cret", 0600, true, "s3cret"},
                      FileCase{"only_one_newline_goes", "s3cret \n\n", 0600, true, "error:  holds more than one line"},
                      FileCase{"empty", "", 0600, true, ""}, FileCase{"blank_line", "\n", 0400, true, ""},
                      FileCase{"two_lines", "a\nb\n", 0600, true, "error:  holds more than one line"},
                      FileCase{"group_readable", "s3cret\n", 0640, true, "error:  can be read by others"},
                      FileCase{"group_readable_allowed", "s3cret\n", 0644, false, "s3cret"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SecretFileMissing, NamesThePath) {
    const auto got = read_secret_file("/nonexistent/vondik/secret", true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "cannot read /nonexistent/vondik/secret");
    ASSERT_NE(got.error().cause(), nullptr);
}

}  // namespace
