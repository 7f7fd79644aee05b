#include "login.hpp"

#include <string>
#include <utility>

#include "net/login_impl.hpp"
#include "net/streams.hpp"
#include "protocol/packet.hpp"

namespace vondik::net {

Result<std::string> place_command_text(protocol::Login& login, const protocol::Offer& offer) {
    if (!login.command || login.command->subsystem) return std::string();
    const std::size_t packet = SecretBytes(protocol::encode_control(protocol::ClientControl{login})).view().size();
    if (packet <= protocol::kMaxPacket) return std::string();
    const std::size_t length = login.command->text.size();
    if (!offer.command_bytes) {
        return Error::msg("the command is too long for this server: " + std::to_string(length) +
                          " bytes, where its login message, which carries the command, holds at most " +
                          std::to_string(protocol::kMaxPacket) + " (the server takes no longer commands)");
    }
    if (length > *offer.command_bytes) {
        return Error::msg("the command is too long: " + std::to_string(length) +
                          " bytes, where the server takes at most " + std::to_string(*offer.command_bytes));
    }
    login.command->text_follows = length;
    return std::exchange(login.command->text, std::string());
}

Error Refusal::error() const {
    switch (kind) {
    case Kind::Denied: return Error::msg("authentication failed: " + server_text);
    case Kind::NotResumable: return Error::msg("the server no longer offers resumable sessions");
    case Kind::NewSession: return Error::msg("the server started a new session instead");
    case Kind::NoCommands:
        return Error::msg("the server does not run remote commands (it runs with --no-commands, or is older)");
    case Kind::NoForwarding:
        return Error::msg("the server does not forward ports (it runs with --allow-forwarding no, or is older)");
    }
    return Error::msg("refused");
}

// The client logs in.
#define VONDIK_INSTANTIATE(Ws)                                                                               \
    template asio::awaitable<Result<crypto::TransportState>> log_in(Ws&, const Credentials&, std::uint16_t,  \
                                                                    std::uint16_t);                          \
    template asio::awaitable<Result<LoggedIn>> log_in(Ws&, const Credentials&, std::uint16_t, std::uint16_t, \
                                                      const LoginRequest&);                                  \
    template asio::awaitable<Result<LoginOutcome>> attempt_log_in(Ws&, const Credentials&, std::uint16_t,    \
                                                                  std::uint16_t, const LoginRequest&);
VONDIK_CLIENT_WS(VONDIK_INSTANTIATE)
#undef VONDIK_INSTANTIATE

// The server takes the Login and answers it.
#define VONDIK_INSTANTIATE(Ws)                                                                                      \
    template asio::awaitable<Result<protocol::Login>> receive_login(Ws&, crypto::TransportState&,                   \
                                                                    std::chrono::steady_clock::duration);           \
    template asio::awaitable<Result<void>> send_auth(Ws&, crypto::TransportState&, AuthAnswer,                      \
                                                     std::optional<protocol::Resume>);                              \
    template asio::awaitable<Result<std::string>> receive_command_text(Ws&, crypto::TransportState&, std::uint64_t, \
                                                                       std::chrono::steady_clock::duration);
VONDIK_SERVER_WS(VONDIK_INSTANTIATE)
#undef VONDIK_INSTANTIATE

}  // namespace vondik::net
