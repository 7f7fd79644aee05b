#include "protocol/packet.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vondik::protocol;
using vondik::Bytes;
using vondik::bytes_of;

TEST(Packet, EncodeData) {
    EXPECT_EQ(encode_data({}), Bytes{2});
    const Bytes body{0, 1, 255};
    EXPECT_EQ(encode_data(body), (Bytes{2, 0, 1, 255}));
}

TEST(Packet, EncodeControl) {
    const Bytes p = encode_control(ServerControl{Exit{"terminal exited"}});
    EXPECT_EQ(p.size(), 44u);
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(std::string(p.begin() + 1, p.end()), R"({"type":"exit","message":"terminal exited"})");
    const Bytes c = encode_control(ClientControl{Resize{80, 24}});
    EXPECT_EQ(std::string(c.begin() + 1, c.end()), R"({"type":"resize","cols":80,"rows":24})");
    // A Login is written in place, password escapes included.
    const Bytes l = encode_control(ClientControl{Login{"admin", "p\"w\n", 120, 40}});
    EXPECT_EQ(std::string(l.begin() + 1, l.end()),
              R"({"type":"login","username":"admin","password":"p\"w\n","cols":120,"rows":40})");
}

// "control:<body>", "data:<body>", "errors:<body>" or the error.
std::string decoded(const Bytes& in, PacketKinds kinds = PacketKinds::Base) {
    auto d = decode_packet(in, kinds);
    if (!d) return std::string(d.error().message());
    const char* kind = d->kind == PacketKind::Control ? "control:" : d->kind == PacketKind::Data ? "data:" : "errors:";
    return kind + std::string(d->body.begin(), d->body.end());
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
    for (const auto& r : rows) EXPECT_EQ(decoded(r.in), r.want);
}

// A command's standard error is a kind only where the receiver asked for
// it; everywhere else kind 3 stays unknown.
TEST(Packet, ErrorOutputOnlyWhereTaken) {
    EXPECT_EQ(decoded({3, 'x'}, PacketKinds::WithErrorOutput), "errors:x");
    EXPECT_EQ(decoded({2, 'x'}, PacketKinds::WithErrorOutput), "data:x");
    EXPECT_EQ(decoded({4, 'x'}, PacketKinds::WithErrorOutput), "unknown encrypted packet kind 4");
    EXPECT_EQ(decoded(encode_data(bytes_of("e"), PacketKind::ErrorOutput), PacketKinds::WithErrorOutput), "errors:e");
    EXPECT_EQ(decoded(encode_data(bytes_of("e"), PacketKind::ErrorOutput)), "unknown encrypted packet kind 3");
}

TEST(Packet, DecodeRefersIntoTheInput) {
    const Bytes in{2, 'a', 'b'};
    auto d = decode_packet(in);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->body.data(), in.data() + 1);
    EXPECT_EQ(d->body.size(), 2u);
}

}  // namespace
