#include "crypto/noise.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "crypto/channel_pair.hpp"
#include "crypto/psk.hpp"

namespace {

using namespace vondik::crypto;

Bytes unhex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::string hex(ByteView b) {
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

ByteView view(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

std::array<std::uint8_t, 32> key32(std::string_view hex_text) {
    const Bytes b = unhex(hex_text);
    std::array<std::uint8_t, 32> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}

// The cacophony vector: fixed ephemeral keys and the prologue "John Galt".
TEST(Noise, ReproducesTheCacophonyVector) {
    std::ifstream file(VONDIK_TEST_DATA "/noise-nnpsk0-vectors.json");
    ASSERT_TRUE(file) << "missing test vector file";
    std::stringstream text;
    text << file.rdbuf();
    const auto doc = boost::json::parse(text.str());
    const auto& v = doc.at("vectors").as_array().at(0).as_object();
    ASSERT_EQ(v.at("protocol_name").as_string(), kNoiseProtocolName);

    auto psk_bytes = unhex(v.at("init_psks").as_array().at(0).as_string());
    ASSERT_EQ(psk_bytes.size(), 32u);
    const Psk psk{std::span<const std::uint8_t, 32>(psk_bytes.data(), 32)};
    const Bytes init_prologue = unhex(v.at("init_prologue").as_string());
    const Bytes resp_prologue = unhex(v.at("resp_prologue").as_string());

    auto init =
        HandshakeState::create(Role::Initiator, psk, {init_prologue, key32(v.at("init_ephemeral").as_string())});
    auto resp =
        HandshakeState::create(Role::Responder, psk, {resp_prologue, key32(v.at("resp_ephemeral").as_string())});

    const auto& messages = v.at("messages").as_array();
    ASSERT_GE(messages.size(), 3u);

    // Handshake: message 0 from the initiator, message 1 from the responder.
    for (std::size_t i = 0; i < 2; ++i) {
        const Bytes payload = unhex(messages[i].at("payload").as_string());
        auto& writer = i == 0 ? init : resp;
        auto& reader = i == 0 ? resp : init;
        auto msg = writer.write_message(payload);
        ASSERT_TRUE(msg) << msg.error().message();
        EXPECT_EQ(hex(*msg), messages[i].at("ciphertext").as_string()) << "message " << i;
        auto got = reader.read_message(*msg);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, payload);
    }
    ASSERT_TRUE(init.is_finished());
    ASSERT_TRUE(resp.is_finished());
    EXPECT_EQ(hex(init.handshake_hash()), v.at("handshake_hash").as_string());
    EXPECT_EQ(hex(resp.handshake_hash()), v.at("handshake_hash").as_string());

    auto ti = std::move(init).into_transport();
    auto tr = std::move(resp).into_transport();
    ASSERT_TRUE(ti);
    ASSERT_TRUE(tr);

    // Transport messages alternate, starting with the initiator.
    for (std::size_t i = 2; i < messages.size(); ++i) {
        const Bytes payload = unhex(messages[i].at("payload").as_string());
        TransportState& sender = i % 2 == 0 ? *ti : *tr;
        TransportState& receiver = i % 2 == 0 ? *tr : *ti;
        Bytes cipher(payload.size() + kTagLen);
        ASSERT_TRUE(sender.sender().encrypt({}, payload, cipher.data()));
        EXPECT_EQ(hex(cipher), messages[i].at("ciphertext").as_string()) << "message " << i;
        Bytes plain(payload.size());
        ASSERT_TRUE(receiver.receiver().decrypt({}, cipher, plain.data()));
        EXPECT_EQ(plain, payload);
    }
}

TEST(Noise, BothHandshakeMessagesAre48BytesWithEmptyPayloads) {
    auto init = build_initiator("k");
    auto resp = build_responder("k");
    auto m1 = init.write_message({});
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->size(), 48u);
    ASSERT_TRUE(resp.read_message(*m1));
    auto m2 = resp.write_message({});
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->size(), 48u);
    ASSERT_TRUE(init.read_message(*m2));
    EXPECT_TRUE(init.is_finished() && resp.is_finished());
}

TEST(Noise, EqualKeysGiveAWorkingChannelBothWays) {
    auto pair = open_channel_pair("correct horse", "correct horse");
    ASSERT_TRUE(pair) << pair.error().message();
    for (int round = 0; round < 3; ++round) {
        const std::string up = "keystrokes " + std::to_string(round);
        Bytes c(up.size() + kTagLen), p(up.size());
        ASSERT_TRUE(pair->initiator.sender().encrypt({}, view(up), c.data()));
        ASSERT_TRUE(pair->responder.receiver().decrypt({}, c, p.data()));
        EXPECT_EQ(std::string(p.begin(), p.end()), up);

        const std::string down = "output " + std::to_string(round);
        Bytes c2(down.size() + kTagLen), p2(down.size());
        ASSERT_TRUE(pair->responder.sender().encrypt({}, view(down), c2.data()));
        ASSERT_TRUE(pair->initiator.receiver().decrypt({}, c2, p2.data()));
        EXPECT_EQ(std::string(p2.begin(), p2.end()), down);
    }
    // Each direction has its own key: a message cannot be reflected back.
    Bytes c(16 + 1), p(1);
    const std::uint8_t x = 'x';
    ASSERT_TRUE(pair->initiator.sender().encrypt({}, ByteView(&x, 1), c.data()));
    auto reflected = pair->initiator.receiver().decrypt({}, c, p.data());
    ASSERT_FALSE(reflected);
    EXPECT_EQ(reflected.error().message(), "decrypt error");
}

TEST(Noise, DifferentKeysFailOnMessageOne) {
    // Keys that differ only by a trailing blank derive different PSKs.
    auto init = build_initiator("secret ");
    auto resp = build_responder("secret");
    auto m1 = init.write_message({});
    ASSERT_TRUE(m1);
    auto r = resp.read_message(*m1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "decrypt error");
    EXPECT_TRUE(resp.rejected_by_key());
}

TEST(Noise, PayloadInMessageOneIsCarried) {
    auto init = build_initiator("k");
    auto resp = build_responder("k");
    const std::string hello = "ignored payload";
    auto m1 = init.write_message(view(hello));
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->size(), 48 + hello.size());
    auto p = resp.read_message(*m1);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(p->begin(), p->end()), hello);
}

TEST(Noise, EveryHandshakeUsesFreshEphemeralKeys) {
    auto a = build_initiator("k");
    auto b = build_initiator("k");
    auto ma = a.write_message({});
    auto mb = b.write_message({});
    ASSERT_TRUE(ma);
    ASSERT_TRUE(mb);
    EXPECT_NE(*ma, *mb);
}

TEST(Noise, StepsOutOfOrderAreStateErrors) {
    auto init = build_initiator("k");
    auto resp = build_responder("k");
    Bytes junk(48, 0);
    EXPECT_EQ(init.read_message(junk).error().message(), "state error: NotTurnToRead");
    EXPECT_EQ(resp.write_message({}).error().message(), "state error: NotTurnToWrite");
    auto early = build_initiator("k").into_transport();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "state error: HandshakeNotFinished");
}

TEST(Noise, MalformedHandshakeMessages) {
    // Only a well-formed message that does not decrypt says "another key".
    struct Row {
        std::size_t size;
        const char* error;
        bool by_key;
    };
    for (const Row& r : {Row{0, "input error", false}, Row{47, "input error", false}, Row{48, "decrypt error", true},
                         Row{65536, "input error", false}}) {
        auto resp = build_responder("k");
        Bytes msg(r.size, 0x42);
        auto got = resp.read_message(msg);
        ASSERT_FALSE(got) << r.size;
        EXPECT_EQ(got.error().message(), r.error) << r.size;
        EXPECT_EQ(resp.rejected_by_key(), r.by_key) << r.size;
    }
}

TEST(Psk, IsSha256OfLabelZeroAndKey) {
    // Computed independently: sha256(b"vondik-e2ee-psk-v1" + b"\0" + key).
    EXPECT_EQ(hex(derive_psk("").view()), "7309c097a4af490efbd40c989afe10351b6661f79c8220cfe75a706e225041c9");
    EXPECT_EQ(hex(derive_psk("p\xc3\xa4ssword").view()),
              "469d93f444b2633852a77f681ee5b5cd5dafee34fade66301fa5d4765ed79ff2");
    EXPECT_NE(hex(derive_psk("secret").view()), hex(derive_psk("secret ").view()));
    EXPECT_EQ(hex(derive_psk("secret").view()), hex(derive_psk("secret").view()));
}

}  // namespace
