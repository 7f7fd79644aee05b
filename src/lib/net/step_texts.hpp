#pragma once
// What each side says when the peer's next message is not what the step of
// the conversation expects. The texts are the conversation's own: a peer
// and its user see them, so they never change.

#include <string_view>

namespace vondik::net {

struct StepTexts {
    std::string_view timed_out;    // nothing complete before the deadline
    std::string_view not_binary;   // a text, ping, pong or close frame instead
    std::string_view ended;        // the peer ended the stream with a closing handshake
    std::string_view not_control;  // a data packet where a control message belongs
};

// The server waiting for handshake message 1.
inline constexpr StepTexts kServerAwaitsHandshake{"encryption handshake timed out",
                                                  "first websocket message must be Noise handshake",
                                                  "client disconnected during encryption handshake",
                                                  {}};

// The server waiting for the Login.
inline constexpr StepTexts kServerAwaitsLogin{"timed out waiting for encrypted packet",
                                              "expected encrypted binary websocket frame", "client disconnected",
                                              "first encrypted packet must be login control"};

// The client waiting for handshake message 2 (without a deadline).
inline constexpr StepTexts kClientAwaitsHandshake{
    {}, "server did not send Noise handshake response", "server disconnected during encryption handshake", {}};

// The client waiting for the Auth reply (without a deadline).
inline constexpr StepTexts kClientAwaitsAuth{
    {}, "expected encrypted binary websocket frame", "server disconnected", "server did not send auth response"};

}  // namespace vondik::net
