// Pins in curl's form: parsed, refused with a reason, and written back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dial/pin.hpp"

namespace {

using vondik::dial::format_pin;
using vondik::dial::parse_pins;

// The base64 of 32 bytes 0x00..0x1f, and of 32 bytes 0xff.
const std::string kCounting = "sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kOnes = "sha256//" + std::string(42, '/') + "8=";

TEST(Pin, ParsesOneOrSeveralAndWritesThemBack) {
    const auto one = parse_pins(kCounting);
    ASSERT_TRUE(one) << one.error().message();
    ASSERT_EQ(one->size(), 1U);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ((*one)[0].sha256[i], i);
    EXPECT_EQ(format_pin((*one)[0]), kCounting);

    const auto two = parse_pins(kOnes + ";" + kCounting);
    ASSERT_TRUE(two) << two.error().message();
    ASSERT_EQ(two->size(), 2U);
    EXPECT_EQ(format_pin((*two)[0]), kOnes);
    EXPECT_EQ((*two)[1], (*one)[0]);
}

TEST(Pin, RefusesWhatIsNotASha256PinAndSaysWhy) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "does not start with sha256//"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "does not start with sha256//"},
        {"sha1//AAECAwQFBgcICQoLDA0ODxAREhM=", "does not start with sha256//"},
        {"sha256//", "is not the base64 of a SHA-256 hash"},
        {"sha256//AAECAwQFBgcICQoLDA0ODw==", "is not the base64 of a SHA-256 hash"},                     // 16 bytes
        {"sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "is not the base64 of a SHA-256 hash"},  // unpadded
        {"sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=x", "is not the base64 of a SHA-256 hash"},
        {"sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=;", "does not start with sha256//"},
        {kCounting + ";sha256//!!", "is not the base64 of a SHA-256 hash"},
    };
    for (const Case& c : cases) {
        const auto got = parse_pins(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_NE(std::string(got.error().message()).find(c.error), std::string::npos)
            << c.text << ": " << got.error().message();
    }
}

}  // namespace
