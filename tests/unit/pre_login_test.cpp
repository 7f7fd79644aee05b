// The server's way in, up to the login, driven in memory (the pre-login
// fuzz harness): each case is a peer that breaks the conversation at one
// step, and the server's task must end on its own with that step's error
// and send nothing more, neither an Auth nor a close frame. The deadlines
// are checked in-process (tests/integration) and the real program's log
// line and TCP close end to end (tests/e2e).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "crypto/noise.hpp"
#include "targets.hpp"

namespace {

std::string upgrade_request() {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:7681\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A client's final frame, masked with a zero key (the payload as it is).
std::string frame(std::uint8_t opcode, const std::string& payload) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xFF);
    }
    return f + std::string(4, '\0') + payload;
}
constexpr std::uint8_t kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

// What the harness puts after the upgrade (its mode byte, then the bytes).
std::string raw(const std::string& bytes) { return std::string(1, '\0') + bytes; }
std::string after_handshake(const std::string& bytes) { return std::string(1, '\1') + bytes; }
std::string as_login_packet(const std::string& plaintext) { return std::string(1, '\2') + plaintext; }

std::string first_message_with_key(const char* key) {
    auto initiator = vondik::crypto::build_initiator(key);
    auto message = initiator.write_message({});
    EXPECT_TRUE(message.has_value());
    return message ? std::string(message->begin(), message->end()) : std::string();
}

struct PreLoginCase {
    const char* name;
    std::string after_upgrade;  // the harness's mode byte and what follows
    const char* error;
};

void PrintTo(const PreLoginCase& c, std::ostream* os) { *os << c.name; }

class PreLogin : public ::testing::TestWithParam<PreLoginCase> {};

TEST_P(PreLogin, EndsWithTheStepsErrorAndSendsNothing) {
    const std::string input = upgrade_request() + GetParam().after_upgrade;
    const auto outcome =
        vondik::fuzz::run_pre_login(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    EXPECT_FALSE(outcome.logged_in);
    EXPECT_FALSE(outcome.refused);
    EXPECT_EQ(outcome.error, GetParam().error);
    EXPECT_EQ(outcome.sent_later, "");
}

INSTANTIATE_TEST_SUITE_P(
    InMemory, PreLogin,
    ::testing::Values(
        // Before the handshake: its first message, and nothing else, may come.
        PreLoginCase{"ping_before_handshake", raw(frame(kPing, "hi")), "first websocket message must be Noise handshake"},
        PreLoginCase{"pong_before_handshake", raw(frame(kPong, "hi")), "first websocket message must be Noise handshake"},
        PreLoginCase{
            "text_before_handshake", raw(frame(kText, "hello")), "first websocket message must be Noise handshake"},
        PreLoginCase{
            "close_before_handshake", raw(frame(kClose, "\x03\xe8")), "first websocket message must be Noise handshake"},
        PreLoginCase{"other_end_to_end_key", raw(frame(kBinary, first_message_with_key("not the key"))),
                     "decrypt error"},
        PreLoginCase{"short_handshake_message", raw(frame(kBinary, std::string(47, '\1'))), "input error"},
        // Between the handshake and the login: one encrypted login packet.
        PreLoginCase{"ping_before_login", after_handshake(frame(kPing, "x")), "expected encrypted binary websocket frame"},
        PreLoginCase{
            "text_before_login", after_handshake(frame(kText, "{}")), "expected encrypted binary websocket frame"},
        PreLoginCase{"undecryptable_login", after_handshake(frame(kBinary, std::string(40, '\7'))), "decrypt error"},
        PreLoginCase{"data_before_login", as_login_packet("\2ls\r"), "first encrypted packet must be login control"},
        PreLoginCase{"resize_before_login", as_login_packet("\1{\"type\":\"resize\",\"cols\":80,\"rows\":24}"),
                     "first control message was not login"},
        PreLoginCase{
            "broken_json_login", as_login_packet("\1{\"type\":"), "EOF while parsing a value at line 1 column 8"},
        PreLoginCase{"empty_packet", as_login_packet(""), "empty encrypted packet"},
        PreLoginCase{"unknown_packet_kind", as_login_packet("\x09x"), "unknown encrypted packet kind 9"},
        // Frames that break the framing rules end it at once, whatever the step.
        PreLoginCase{"unmasked", raw("\x82\x01x"), "The WebSocket frame was unmasked"},
        PreLoginCase{
            "reserved_opcode", raw(std::string("\x83\x80\0\0\0\0", 6)), "The WebSocket frame contained an illegal opcode"},
        PreLoginCase{"reserved_bit", raw(std::string("\xC2\x80\0\0\0\0", 6)),
                     "The WebSocket frame contained illegal reserved bits"},
        PreLoginCase{"continuation_without_start", raw(std::string("\x80\x80\0\0\0\0", 6)),
                     "The WebSocket continuation frame was unexpected"},
        PreLoginCase{"one_byte_close_payload", after_handshake(std::string("\x88\x81\0\0\0\0\x03", 7)),
                     "The WebSocket close frame payload size was invalid"},
        PreLoginCase{"text_not_utf8", after_handshake(std::string("\x81\x81\0\0\0\0\xFF", 7)),
                     "The WebSocket frame payload was not valid utf8"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
