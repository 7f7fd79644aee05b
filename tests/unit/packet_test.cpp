#include "crypto/packet.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vondik::crypto;
namespace protocol = vondik::protocol;

struct Channel {
    TransportState client;
    TransportState server;
};

Channel open_channel() {
    auto init = build_initiator("key");
    auto resp = build_responder("key");
    auto m1 = init->write_message({});
    EXPECT_TRUE(resp->read_message(*m1));
    auto m2 = resp->write_message({});
    EXPECT_TRUE(init->read_message(*m2));
    return Channel{*std::move(*init).into_transport(), *std::move(*resp).into_transport()};
}

TEST(Packet, EncodeData) {
    EXPECT_EQ(encode_data({}), Bytes{2});
    const Bytes body{0, 1, 255};
    EXPECT_EQ(encode_data(body), (Bytes{2, 0, 1, 255}));
}

TEST(Packet, EncodeControl) {
    auto p = encode_control(protocol::ServerControl{protocol::Exit{"terminal exited"}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 44u);
    EXPECT_EQ((*p)[0], 1);
    EXPECT_EQ(std::string(p->begin() + 1, p->end()), R"({"type":"exit","message":"terminal exited"})");
    auto c = encode_control(protocol::ClientControl{protocol::Resize{80, 24}});
    ASSERT_TRUE(c);
    EXPECT_EQ(std::string(c->begin() + 1, c->end()), R"({"type":"resize","cols":80,"rows":24})");
}

TEST(Packet, Decode) {
    struct Row {
        Bytes in;
        std::string want;  // "control:<body>", "data:<body>" or the error
    };
    const Row rows[] = {
        {{1}, "control:"},
        {{2}, "data:"},
        {{2, 'h', 'i'}, "data:hi"},
        {{1, '{', '}'}, "control:{}"},
        {{}, "empty encrypted packet"},
        {{0}, "unknown encrypted packet kind 0"},
        {{3, 'x'}, "unknown encrypted packet kind 3"},
        {{7}, "unknown encrypted packet kind 7"},
        {{255}, "unknown encrypted packet kind 255"},
    };
    for (const auto& r : rows) {
        auto d = decode_packet(r.in);
        std::string got;
        if (!d) {
            got = std::string(d.error().message());
        } else {
            got = std::string(d->kind == PacketKind::Control ? "control:" : "data:") +
                  std::string(d->body.begin(), d->body.end());
        }
        EXPECT_EQ(got, r.want);
    }
}

TEST(Packet, DecodeRefersIntoTheInput) {
    const Bytes in{2, 'a', 'b'};
    auto d = decode_packet(in);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->body.data(), in.data() + 1);
    EXPECT_EQ(d->body.size(), 2u);
}

TEST(Packet, RoundTripBothWays) {
    Channel ch = open_channel();
    const Bytes input = encode_data(Bytes(8192, 'k'));
    auto m = encrypt(ch.client, input);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 8193u + 16u);
    auto p = decrypt(ch.server, *m);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, input);

    auto reply = encode_control(protocol::ServerControl{protocol::Auth{true, "authenticated"}});
    auto m2 = encrypt(ch.server, *reply);
    auto p2 = decrypt(ch.client, *m2);
    ASSERT_TRUE(p2);
    auto d = decode_packet(*p2);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, PacketKind::Control);
}

TEST(Packet, SameContentTwiceGivesDifferentCiphertexts) {
    Channel ch = open_channel();
    const Bytes packet = encode_data(Bytes{'l', 's'});
    auto a = encrypt(ch.client, packet);
    auto b = encrypt(ch.client, packet);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // ... and they must be decrypted in order.
    Channel ch2 = open_channel();
    auto x = encrypt(ch2.client, packet);
    auto y = encrypt(ch2.client, packet);
    auto out_of_order = decrypt(ch2.server, *y);
    ASSERT_FALSE(out_of_order);
    EXPECT_EQ(out_of_order.error().message(), "decrypt error");
    EXPECT_TRUE(decrypt(ch2.server, *x));  // the failure did not advance the counter
    EXPECT_TRUE(decrypt(ch2.server, *y));
}

TEST(Packet, SizeLimits) {
    Channel ch = open_channel();
    auto biggest = encrypt(ch.client, Bytes(65519, 2));
    ASSERT_TRUE(biggest);
    EXPECT_EQ(biggest->size(), 65535u);
    auto back = decrypt(ch.server, *biggest);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 65519u);

    auto too_big = encrypt(ch.client, Bytes(65520, 2));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "input error");
    EXPECT_EQ(ch.client.sender().nonce(), 1u);  // the refused packet used no counter value

    auto too_long = decrypt(ch.server, Bytes(65536, 0));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "input error");
}

TEST(Packet, ShortOrTamperedMessagesFailWithoutAdvancing) {
    Channel ch = open_channel();
    for (std::size_t n : {0u, 1u, 15u}) {
        auto r = decrypt(ch.server, Bytes(n, 0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "decrypt error");
    }
    auto m = encrypt(ch.client, encode_data(Bytes{'x'}));
    Bytes tampered = *m;
    tampered[0] ^= 1;
    EXPECT_EQ(decrypt(ch.server, tampered).error().message(), "decrypt error");
    EXPECT_EQ(ch.server.receiver().nonce(), 0u);
    auto good = decrypt(ch.server, *m);
    ASSERT_TRUE(good);
    EXPECT_EQ(ch.server.receiver().nonce(), 1u);
}

TEST(Packet, EmptyPacketEncryptsToSixteenBytesAndIsRejectedOnDecode) {
    Channel ch = open_channel();
    auto m = encrypt(ch.client, {});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 16u);
    auto p = decrypt(ch.server, *m);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->empty());
    EXPECT_EQ(decode_packet(*p).error().message(), "empty encrypted packet");
}

TEST(Packet, CounterExhaustion) {
    Channel ch = open_channel();
    const std::uint64_t limit = ~std::uint64_t{0};
    ch.client.sender().set_nonce_for_testing(limit - 1);
    ch.server.receiver().set_nonce_for_testing(limit - 1);
    auto last = encrypt(ch.client, encode_data(Bytes{'z'}));
    ASSERT_TRUE(last);  // counter 2^64 - 2 is the last usable value
    ASSERT_TRUE(decrypt(ch.server, *last));

    auto exhausted = encrypt(ch.client, encode_data(Bytes{'z'}));
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().message(), "state error: Exhausted");
    auto also = decrypt(ch.server, Bytes(32, 0));
    ASSERT_FALSE(also);
    EXPECT_EQ(also.error().message(), "state error: Exhausted");
}

}  // namespace
