#include "login.hpp"

#include "net/login_impl.hpp"
#include "net/streams.hpp"

namespace vondik::net {
Error Refusal::error() const {
    switch (kind) {
    case Kind::Denied: return Error::msg("authentication failed: " + server_text);
    case Kind::NotResumable: return Error::msg("the server no longer offers resumable sessions");
    case Kind::NewSession: return Error::msg("the server started a new session instead");
    case Kind::NoCommands:
        return Error::msg("the server does not run remote commands (it runs with --no-commands, or is older)");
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
#define VONDIK_INSTANTIATE(Ws)                                                                            \
    template asio::awaitable<Result<protocol::Login>> receive_login(Ws&, crypto::TransportState&,         \
                                                                    std::chrono::steady_clock::duration); \
    template asio::awaitable<Result<void>> send_auth(Ws&, crypto::TransportState&, AuthAnswer,            \
                                                     std::optional<protocol::Resume>);
VONDIK_SERVER_WS(VONDIK_INSTANTIATE)
#undef VONDIK_INSTANTIATE

}  // namespace vondik::net
