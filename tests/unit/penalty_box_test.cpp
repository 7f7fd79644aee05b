// Penalties for failed logins: free at first, then refusals that double,
// decay with time, and a table that stays bounded.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>

#include "connection.hpp"
#include "penalty_box.hpp"

namespace {

using vondik::server::PenaltyBox;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

const auto kA = ip::make_address("192.0.2.1");
const auto kB = ip::make_address("192.0.2.2");

TEST(PenaltyBox, PenaltiesDoubleFromTheFirstPaidFailureUpToTheCap) {
    EXPECT_EQ(PenaltyBox::penalty_for(PenaltyBox::kFreeFailures), 0s);
    EXPECT_EQ(PenaltyBox::penalty_for(PenaltyBox::kFreeFailures + 1), PenaltyBox::kFirstPenalty);
    EXPECT_EQ(PenaltyBox::penalty_for(PenaltyBox::kFreeFailures + 2), 2 * PenaltyBox::kFirstPenalty);
    EXPECT_EQ(PenaltyBox::penalty_for(PenaltyBox::kFreeFailures + 3), 4 * PenaltyBox::kFirstPenalty);
    EXPECT_EQ(PenaltyBox::penalty_for(1000), PenaltyBox::kMaxPenalty);
}

TEST(PenaltyBox, RefusesOnlyTheSourceThatKeepsFailing) {
    PenaltyBox box;
    const auto t0 = PenaltyBox::Clock::now();
    for (unsigned i = 0; i < PenaltyBox::kFreeFailures; ++i) {
        box.record_attempt(kA, t0);
        EXPECT_FALSE(box.refused_for(kA, t0)) << "failure " << i + 1;
    }
    box.record_attempt(kA, t0);
    ASSERT_TRUE(box.refused_for(kA, t0));
    EXPECT_EQ(*box.refused_for(kA, t0), PenaltyBox::kFirstPenalty);
    EXPECT_FALSE(box.refused_for(kB, t0));
    // The refusal ends on time; the next failure doubles it.
    EXPECT_FALSE(box.refused_for(kA, t0 + PenaltyBox::kFirstPenalty));
    const auto t1 = t0 + PenaltyBox::kFirstPenalty;
    box.record_attempt(kA, t1);
    ASSERT_TRUE(box.refused_for(kA, t1));
    EXPECT_EQ(*box.refused_for(kA, t1), 2 * PenaltyBox::kFirstPenalty);
}

TEST(PenaltyBox, FailuresAreForgivenWithTimeAndBySuccess) {
    PenaltyBox box;
    const auto t0 = PenaltyBox::Clock::now();
    for (unsigned i = 0; i < PenaltyBox::kFreeFailures; ++i) box.record_attempt(kA, t0);
    // Long enough for every failure to be forgiven: the next is free again.
    const auto later = t0 + PenaltyBox::kForgiveAfter * (PenaltyBox::kFreeFailures + 1);
    box.record_attempt(kA, later);
    EXPECT_FALSE(box.refused_for(kA, later));

    for (unsigned i = 0; i < PenaltyBox::kFreeFailures + 1; ++i) box.record_attempt(kB, t0);
    ASSERT_TRUE(box.refused_for(kB, t0));
    box.record_success(kB);
    EXPECT_FALSE(box.refused_for(kB, t0));
}

TEST(PenaltyBox, TableStaysBoundedAndKeepsTheLongestRefusals) {
    PenaltyBox box;
    const auto t0 = PenaltyBox::Clock::now();
    const auto worst = ip::make_address("2001:db8::1");
    for (int i = 0; i < 12; ++i) box.record_attempt(worst, t0);  // refused for the maximum
    for (std::size_t i = 0; i < PenaltyBox::kMaxSources + 1000; ++i) {
        const auto bytes = ip::address_v4::bytes_type{
            10, static_cast<unsigned char>(i >> 16), static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
        box.record_attempt(ip::address_v4(bytes), t0 + 1ms);
    }
    EXPECT_LE(box.size(), PenaltyBox::kMaxSources);
    EXPECT_TRUE(box.refused_for(worst, t0 + 1ms));
}

// At accept, a penalized source is closed unless it is a trusted proxy or
// comes over loopback (which may be a local proxy speaking for everyone).
TEST(PenaltyBox, AtAcceptLoopbackAndTrustedProxiesAreNeverRefused) {
    vondik::server::SessionSettings settings{
        "admin",
        vondik::SecretString("pw"),
        vondik::SecretString("k"),
        "sh",
        std::chrono::seconds(10),
        vondik::server::TrustedProxies({*vondik::server::AddressRange::parse("198.51.100.0/24")})};
    PenaltyBox box;
    const auto proxy = ip::make_address("198.51.100.5");
    for (const auto& address : {kA, ip::make_address("127.0.0.1"), ip::make_address("::1"), proxy}) {
        for (unsigned i = 0; i <= PenaltyBox::kFreeFailures; ++i) box.record_attempt(address);
    }
    EXPECT_TRUE(vondik::server::refuse_at_accept(kA, settings, box));
    EXPECT_FALSE(vondik::server::refuse_at_accept(kB, settings, box));
    EXPECT_FALSE(vondik::server::refuse_at_accept(ip::make_address("127.0.0.1"), settings, box));
    EXPECT_FALSE(vondik::server::refuse_at_accept(ip::make_address("::1"), settings, box));
    EXPECT_FALSE(vondik::server::refuse_at_accept(proxy, settings, box));
}

}  // namespace
