#include "protocol/offer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vondik::bytes_of;
using vondik::protocol::encode_offer;
using vondik::protocol::Offer;
using vondik::protocol::parse_offer;

std::string text(const vondik::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Offer, NothingEnabledIsAnEmptyPayload) {
    EXPECT_TRUE(encode_offer(Offer{}).empty());
    EXPECT_EQ(parse_offer({}), Offer{});
}

TEST(Offer, IsWrittenCompactAndReadBack) {
    struct Case {
        Offer offer;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {Offer{30, std::nullopt}, R"({"v":1,"keepalive":30})"},
             {Offer{std::nullopt, 600}, R"({"v":1,"resume":600})"},
             {Offer{30, 600}, R"({"v":1,"keepalive":30,"resume":600})"},
             {Offer{std::nullopt, std::nullopt, true}, R"({"v":1,"flow":1})"},
             {Offer{30, 600, true}, R"({"v":1,"keepalive":30,"resume":600,"flow":1})"},
             {Offer{std::nullopt, std::nullopt, true, true}, R"({"v":1,"flow":1,"commands":1})"},
             {Offer{std::nullopt, std::nullopt, false, true}, R"({"v":1,"commands":1})"},
             {Offer{std::nullopt, std::nullopt, true, true, 1048576},
              R"({"v":1,"flow":1,"commands":1,"commandbytes":1048576})"},
             {Offer{std::nullopt, std::nullopt, true, true, 1048576, true},
              R"({"v":1,"flow":1,"commands":1,"commandbytes":1048576,"forward":1})"},
             {Offer{std::nullopt, std::nullopt, false, false, std::nullopt, true}, R"({"v":1,"forward":1})"},
         }) {
        EXPECT_EQ(text(encode_offer(c.offer)), c.text);
        EXPECT_EQ(parse_offer(encode_offer(c.offer)), c.offer) << c.text;
    }
}

TEST(Offer, WhatIsNotAnOfferOfThisVersionOffersNothing) {
    struct Case {
        std::string payload;
        Offer want;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"v":1,"keepalive":30,"later":{"x":[1,2]}})", Offer{30}},  // later extensions are skipped
             {R"({"keepalive":30,"v":1})", Offer{30}},                      // in any order
             {R"({"v":2,"keepalive":30})", Offer{}},                        // another version
             {R"({"keepalive":30})", Offer{}},                              // no version
             {R"({"v":"1","keepalive":30})", Offer{}},
             {R"({"v":1,"keepalive":"30"})", Offer{}},
             {R"({"v":1,"keepalive":0})", Offer{}},
             {R"({"v":1,"keepalive":-1})", Offer{}},
             {R"({"v":1,"keepalive":4294967296})", Offer{}},
             {R"({"v":1,"resume":0,"keepalive":5})", Offer{5, std::nullopt}},
             {R"({"v":1,"resume":true})", Offer{}},
             {R"({"v":1,"flow":2})", Offer{}},  // a rule this client does not know
             {R"({"v":1,"flow":true})", Offer{}},
             {R"({"v":1,"commands":2})", Offer{}},
             // Long commands only with commands, and a length that fits.
             {R"({"v":1,"commandbytes":1048576})", Offer{}},
             {R"({"v":1,"commands":1,"commandbytes":0})", Offer{std::nullopt, std::nullopt, false, true}},
             {R"({"v":1,"commands":1,"commandbytes":"1"})", Offer{std::nullopt, std::nullopt, false, true}},
             {R"({"v":1,"commands":1,"commandbytes":4294967296})", Offer{std::nullopt, std::nullopt, false, true}},
             {R"([1])", Offer{}},
             {R"({"v":1,)", Offer{}},
             {std::string("\x00\xff", 2), Offer{}},
         }) {
        EXPECT_EQ(parse_offer(bytes_of(c.payload)), c.want) << c.payload;
    }
}

}  // namespace
