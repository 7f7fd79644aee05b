#include "crypto/transport.hpp"

#include <gtest/gtest.h>

#include "crypto/channel_pair.hpp"
#include "protocol/packet.hpp"

namespace {

using namespace vondik::crypto;
namespace protocol = vondik::protocol;
using protocol::decode_packet;
using protocol::encode_control;
using protocol::encode_data;
using protocol::PacketKind;

ChannelPair open_channel() {
    auto pair = open_channel_pair("key", "key");
    EXPECT_TRUE(pair);
    return std::move(*pair);
}

TEST(Transport, RoundTripBothWays) {
    ChannelPair ch = open_channel();
    const Bytes input = encode_data(Bytes(8192, 'k'));
    auto m = encrypt(ch.initiator, input);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 8193u + 16u);
    auto p = decrypt(ch.responder, *m);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, input);

    const Bytes reply = encode_control(protocol::ServerControl{protocol::Auth{true, "authenticated"}});
    auto m2 = encrypt(ch.responder, reply);
    auto p2 = decrypt(ch.initiator, *m2);
    ASSERT_TRUE(p2);
    auto d = decode_packet(*p2);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, PacketKind::Control);
}

TEST(Transport, SameContentTwiceGivesDifferentCiphertexts) {
    ChannelPair ch = open_channel();
    const Bytes packet = encode_data(Bytes{'l', 's'});
    auto a = encrypt(ch.initiator, packet);
    auto b = encrypt(ch.initiator, packet);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // ... and they must be decrypted in order.
    ChannelPair ch2 = open_channel();
    auto x = encrypt(ch2.initiator, packet);
    auto y = encrypt(ch2.initiator, packet);
    auto out_of_order = decrypt(ch2.responder, *y);
    ASSERT_FALSE(out_of_order);
    EXPECT_EQ(out_of_order.error().message(), "decrypt error");
    EXPECT_TRUE(decrypt(ch2.responder, *x));  // the failure did not advance the counter
    EXPECT_TRUE(decrypt(ch2.responder, *y));
}

TEST(Transport, SizeLimits) {
    ChannelPair ch = open_channel();
    auto biggest = encrypt(ch.initiator, Bytes(65519, 2));
    ASSERT_TRUE(biggest);
    EXPECT_EQ(biggest->size(), 65535u);
    auto back = decrypt(ch.responder, *biggest);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 65519u);

    auto too_big = encrypt(ch.initiator, Bytes(65520, 2));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "input error");
    EXPECT_EQ(ch.initiator.sender().nonce(), 1u);  // the refused packet used no counter value

    auto too_long = decrypt(ch.responder, Bytes(65536, 0));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "input error");
}

TEST(Transport, ShortOrTamperedMessagesFailWithoutAdvancing) {
    ChannelPair ch = open_channel();
    for (std::size_t n : {0u, 1u, 15u}) {
        auto r = decrypt(ch.responder, Bytes(n, 0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "decrypt error");
    }
    auto m = encrypt(ch.initiator, encode_data(Bytes{'x'}));
    Bytes tampered = *m;
    tampered[0] ^= 1;
    EXPECT_EQ(decrypt(ch.responder, tampered).error().message(), "decrypt error");
    EXPECT_EQ(ch.responder.receiver().nonce(), 0u);
    auto good = decrypt(ch.responder, *m);
    ASSERT_TRUE(good);
    EXPECT_EQ(ch.responder.receiver().nonce(), 1u);
}

TEST(Transport, EmptyPacketEncryptsToSixteenBytesAndIsRejectedOnDecode) {
    ChannelPair ch = open_channel();
    auto m = encrypt(ch.initiator, {});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 16u);
    auto p = decrypt(ch.responder, *m);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->empty());
    EXPECT_EQ(decode_packet(*p).error().message(), "empty encrypted packet");
}

TEST(Transport, CounterExhaustion) {
    ChannelPair ch = open_channel();
    const std::uint64_t limit = ~std::uint64_t{0};
    ch.initiator.sender().set_nonce_for_testing(limit - 1);
    ch.responder.receiver().set_nonce_for_testing(limit - 1);
    auto last = encrypt(ch.initiator, encode_data(Bytes{'z'}));
    ASSERT_TRUE(last);  // counter 2^64 - 2 is the last usable value
    ASSERT_TRUE(decrypt(ch.responder, *last));

    auto exhausted = encrypt(ch.initiator, encode_data(Bytes{'z'}));
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().message(), "state error: Exhausted");
    auto also = decrypt(ch.responder, Bytes(32, 0));
    ASSERT_FALSE(also);
    EXPECT_EQ(also.error().message(), "state error: Exhausted");
}

}  // namespace
