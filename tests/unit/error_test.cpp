#include "error.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "result.hpp"

namespace {

using vondik::Error;
using vondik::format_report;

TEST(ErrorReport, MessageOnly) { EXPECT_EQ(format_report(Error::msg("boom")), "Error: boom\n"); }

TEST(ErrorReport, OneCauseIsIndentedByFour) {
    const Error e = Error::msg("Connection refused (os error 111)").context("failed to connect ws://127.0.0.1:1/");
    EXPECT_EQ(format_report(e),
              "Error: failed to connect ws://127.0.0.1:1/\n"
              "\n"
              "Caused by:\n"
              "    Connection refused (os error 111)\n");
}

TEST(ErrorReport, SeveralCausesAreNumbered) {
    const Error e = Error::msg("root").context("middle").context("top").context("outer");
    EXPECT_EQ(format_report(e),
              "Error: outer\n"
              "\n"
              "Caused by:\n"
              "    0: top\n"
              "    1: middle\n"
              "    2: root\n");
}

TEST(ErrorReport, NumbersAreRightAlignedInFiveColumns) {
    Error e = Error::msg("c11");
    for (int i = 10; i >= 0; --i) e = e.context("c" + std::to_string(i));
    const std::string report = format_report(e.context("top"));
    EXPECT_NE(report.find("\n    9: c9\n   10: c10\n   11: c11\n"), std::string::npos) << report;
}

TEST(ErrorReport, ContinuationLinesLineUp) {
    EXPECT_EQ(format_report(Error::msg("line one\nline two").context("top")),
              "Error: top\n\nCaused by:\n    line one\n    line two\n");
    EXPECT_EQ(format_report(Error::msg("a\nb").context("c").context("top")),
              "Error: top\n\nCaused by:\n    0: c\n    1: a\n       b\n");
}

TEST(ErrorValue, ContextKeepsTheChain) {
    const Error inner = Error::from(std::make_error_code(std::errc::connection_refused));
    const Error outer = inner.context("failed to bind 127.0.0.1:7681");
    EXPECT_EQ(outer.message(), "failed to bind 127.0.0.1:7681");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), std::make_error_code(std::errc::connection_refused).message());
    EXPECT_EQ(outer.cause()->cause(), nullptr);
    EXPECT_EQ(inner.cause(), nullptr);  // context() leaves the original alone
}

TEST(ResultValue, HoldsValueOrError) {
    vondik::Result<std::string> ok = std::string("v");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "v");
    vondik::Result<std::string> bad = Error::msg("e");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "e");
    vondik::Result<void> fine;
    EXPECT_TRUE(fine);
    vondik::Result<void> failed = Error::msg("x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "x");
}

}  // namespace
