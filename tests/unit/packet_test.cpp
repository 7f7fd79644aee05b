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

// "control:<body>", "data:<body>", "errors:<body>", "stream <id>:<body>" or
// the error.
std::string decoded(const Bytes& in, PacketKinds kinds = {}) {
    auto d = decode_packet(in, kinds);
    if (!d) return std::string(d.error().message());
    const std::string body(d->body.begin(), d->body.end());
    switch (d->kind) {
    case PacketKind::Control: return "control:" + body;
    case PacketKind::Data: return "data:" + body;
    case PacketKind::ErrorOutput: return "errors:" + body;
    case PacketKind::Stream: return "stream " + std::to_string(d->stream) + ":" + body;
    }
    return "?";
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
    EXPECT_EQ(decoded({3, 'x'}, PacketKinds{.error_output = true}), "errors:x");
    EXPECT_EQ(decoded({2, 'x'}, PacketKinds{.error_output = true}), "data:x");
    EXPECT_EQ(decoded({4, 'x'}, PacketKinds{.error_output = true}), "unknown encrypted packet kind 4");
    EXPECT_EQ(decoded(encode_data(bytes_of("e"), PacketKind::ErrorOutput), PacketKinds{.error_output = true}), "errors:e");
    EXPECT_EQ(decoded(encode_data(bytes_of("e"), PacketKind::ErrorOutput)), "unknown encrypted packet kind 3");
}

// A stream's packet: its id, then its bytes; only where forwarding was
// agreed.
TEST(Packet, StreamsOnlyWhereTaken) {
    const PacketKinds streams{.streams = true};
    struct Row {
        Bytes in;
        std::string want;
    };
    const Row rows[] = {
        {encode_stream(1, bytes_of("ab")), "stream 1:ab"},
        {encode_stream(0xfffffffeu, bytes_of("x")), "stream 4294967294:x"},
        {{4, 0, 0, 1, 2, 'z'}, "stream 258:z"},
        {{4, 0, 0, 1}, "stream packet without its id"},
        {{4, 0, 0, 0, 1}, "stream packet without bytes"},
        {{3, 'x'}, "unknown encrypted packet kind 3"},
    };
    for (const auto& r : rows) EXPECT_EQ(decoded(r.in, streams), r.want);
    EXPECT_EQ(encode_stream(258, bytes_of("z")), (Bytes{4, 0, 0, 1, 2, 'z'}));
    Bytes biggest = encode_stream(3, Bytes(kMaxStreamBytes, 'q'));
    EXPECT_EQ(biggest.size(), kStreamHeader + kMaxStreamBytes);
    EXPECT_EQ(decoded(biggest, streams).size(), std::string("stream 3:").size() + kMaxStreamBytes);
    biggest.push_back('q');
    EXPECT_EQ(decoded(biggest, streams), "stream packet of 61441 bytes, more than 61440");
    EXPECT_EQ(decoded(encode_stream(1, bytes_of("ab"))), "unknown encrypted packet kind 4");
}

TEST(Packet, DecodeRefersIntoTheInput) {
    const Bytes in{2, 'a', 'b'};
    auto d = decode_packet(in);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->body.data(), in.data() + 1);
    EXPECT_EQ(d->body.size(), 2u);
}

}  // namespace
