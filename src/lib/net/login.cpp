#include "login.hpp"

#include "net/handshake.hpp"
#include "net/receive.hpp"
#include "net/send_packet.hpp"
#include "net/streams.hpp"
#include "protocol/debug_text.hpp"

namespace vondik::net {
namespace {

constexpr std::string_view kRefused = "authentication failed: ";
constexpr std::string_view kNoLongerOffered = "the server no longer offers resumable sessions";
constexpr std::string_view kNewSession = "the server started a new session instead";

// The reply to a Login: success only on a positive Auth.
Result<void> judge_auth(const protocol::ServerControl& reply) {
    if (const auto* auth = std::get_if<protocol::Auth>(&reply)) {
        if (auth->ok) return {};
        return Error::msg(std::string(kRefused) + auth->message);
    }
    return Error::msg("unexpected server response: " + protocol::describe(reply));
}

}  // namespace

bool is_refusal(const Error& error) {
    const std::string_view m = error.message();
    return error.cause() == nullptr && (m.starts_with(kRefused) || m == kNoLongerOffered || m == kNewSession);
}

template <class Ws>
asio::awaitable<Result<crypto::TransportState>> log_in(Ws& ws, const Credentials& credentials, std::uint16_t cols,
                                                       std::uint16_t rows) {
    auto logged_in = co_await log_in(ws, credentials, cols, rows, LoginRequest{});
    if (!logged_in) co_return std::move(logged_in).error();
    co_return std::move(logged_in->transport);
}

template <class Ws>
asio::awaitable<Result<LoggedIn>> log_in(Ws& ws, const Credentials& credentials, std::uint16_t cols, std::uint16_t rows,
                                         const LoginRequest& request) {
    Bytes offer_payload;
    auto transport = co_await establish_encryption_as_initiator(ws, credentials.e2ee_key.view(), &offer_payload);
    if (!transport) co_return std::move(transport).error();
    const protocol::Offer offer = protocol::parse_offer(offer_payload);

    protocol::Login login{credentials.username, credentials.password, cols, rows};
    if (request.reattach) {
        if (!offer.resume_secs) co_return Error::msg(std::string(kNoLongerOffered));
        login.resume = request.reattach;
    } else if (request.resumable && offer.resume_secs) {
        login.resume = protocol::Resume{};
    }
    const bool asked = login.resume.has_value();
    // Named, not a temporary inside the co_await: GCC 12 destroys such
    // temporaries twice.
    const protocol::ClientControl message = std::move(login);
    if (auto sent = co_await send_encrypted_control(ws, *transport, message); !sent) co_return std::move(sent).error();

    auto packet = co_await receive_packet(ws, *transport, kClientAwaitsAuth, std::nullopt);
    if (!packet) co_return std::move(packet).error();
    auto reply = protocol::parse_server_control(text_of(packet->body()));
    if (!reply) co_return std::move(reply).error();
    if (auto judged = judge_auth(*reply); !judged) co_return std::move(judged).error();
    auto& auth = std::get<protocol::Auth>(*reply);
    if (!asked) auth.resume.reset();
    if (request.reattach && !auth.resume) co_return Error::msg(std::string(kNewSession));
    co_return LoggedIn{std::move(*transport), offer, std::move(auth.resume)};
}

template <class Ws>
asio::awaitable<Result<protocol::Login>> receive_login(Ws& ws, crypto::TransportState& transport,
                                                       std::chrono::steady_clock::duration timeout) {
    auto packet = co_await receive_packet(ws, transport, kServerAwaitsLogin, timeout);
    if (!packet) co_return std::move(packet).error();
    const SecretBytes plain(std::move(packet->plain));  // holds the password
    auto control = protocol::parse_client_control(text_of(plain.view().subspan(1)));
    if (!control) co_return std::move(control).error();
    auto* login = std::get_if<protocol::Login>(&*control);
    if (login == nullptr) co_return Error::msg("first control message was not login");
    co_return std::move(*login);
}

template <class Ws>
asio::awaitable<Result<void>> send_auth(Ws& ws, crypto::TransportState& transport, bool accepted) {
    // Named first: GCC 12 destroys temporaries of a co_await full-expression
    // twice.
    const protocol::ServerControl reply =
        accepted ? protocol::Auth{true, "authenticated"} : protocol::Auth{false, "invalid username or password"};
    co_return co_await send_encrypted_control(ws, transport, reply);
}

#define VONDIK_INSTANTIATE(Ws)                                                                               \
    template asio::awaitable<Result<crypto::TransportState>> log_in(Ws&, const Credentials&, std::uint16_t,  \
                                                                    std::uint16_t);                          \
    template asio::awaitable<Result<LoggedIn>> log_in(Ws&, const Credentials&, std::uint16_t, std::uint16_t, \
                                                      const LoginRequest&);                                  \
    template asio::awaitable<Result<protocol::Login>> receive_login(Ws&, crypto::TransportState&,            \
                                                                    std::chrono::steady_clock::duration);    \
    template asio::awaitable<Result<void>> send_auth(Ws&, crypto::TransportState&, bool);
VONDIK_FOR_EACH_WS(VONDIK_INSTANTIATE)
#undef VONDIK_INSTANTIATE

}  // namespace vondik::net
