#include "connection.hpp"

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <string>

#include "bytes.hpp"
#include "connection_impl.hpp"
#include "crypto/primitives.hpp"
#include "net/fail_fast.hpp"
#include "net/login.hpp"
#include "net/streams.hpp"
#include "session_relay.hpp"

namespace vondik::server {
namespace {

// A resumable session: a new one on this connection's task, or this
// connection handed to the session its token names.
Launch launch_for(const SessionSettings& settings, std::optional<protocol::RemoteCommand> command) {
    return Launch{settings.shell, std::move(command), settings.sftp_server};
}

asio::awaitable<Result<void>> attach(WsStream ws, AcceptedLogin logged_in, Peer& peer, const SharedSettings& settings,
                                     Defences& defences) {
    auto attachment =
        std::make_shared<Attachment>(Attachment{std::move(ws), std::move(logged_in.transport), peer, logged_in.cols,
                                                logged_in.rows, logged_in.resume->received, SecretString{}});
    if (logged_in.resume->token.empty()) {
        const SessionMode mode{settings->resume_window, settings->resume_buffer, settings->keepalive,
                               logged_in.agreed, settings->forwarding};
        auto session = std::make_shared<Session>(co_await asio::this_coro::executor, mode, &defences.sessions);
        attachment->token = defences.sessions.add(session);
        // Named first: GCC 12 (CONTRIBUTING).
        Launch launch = launch_for(*settings, std::move(logged_in.command));
        co_return co_await session->run(std::move(attachment), std::move(launch));
    }
    auto found = defences.sessions.reattach(logged_in.resume->token.view());
    if (found) {
        attachment->token = std::move(found->token);
        // From here the session owns the connection.
        if (found->session->hand_over(attachment)) {
            peer.ending = Peer::Ending::HandedOver;
            co_return Result<void>{};
        }
    }
    (void)co_await net::send_auth(attachment->ws, attachment->transport, net::AuthAnswer::SessionEnded);
    net::close_now(beast::get_lowest_layer(attachment->ws));
    co_return Error::msg("no session to resume: " + std::string(net::auth_text(net::AuthAnswer::SessionEnded)));
}

}  // namespace

bool credentials_match(std::string_view expected_user, std::string_view expected_password, std::string_view user,
                       std::string_view password) {
    if (!crypto::constant_time_equal(bytes_of(expected_user), bytes_of(user))) return false;
    return crypto::constant_time_equal(bytes_of(expected_password), bytes_of(password));
}

bool refuse_at_accept(const boost::asio::ip::address& address, const SessionSettings& settings, PenaltyBox& penalties) {
    if (address.is_loopback() || settings.trusted_proxies.contains(address)) return false;
    return penalties.refused_for(address).has_value();
}

template asio::awaitable<Result<AcceptedLogin>> log_in_client(net::ServerWs&, Peer&, const SessionSettings&, PenaltyBox&,
                                                         PendingLogins::Ticket*);

asio::awaitable<Result<void>> handle_client(tcp::socket socket, Peer& peer, SharedSettings settings,
                                            SharedDefences defences) {
    WsStream ws(std::move(socket));
    std::optional<AcceptedLogin> logged_in;
    {
        // Until the login, this connection may be closed to make room.
        auto ticket = defences->pending.join(
            co_await asio::this_coro::executor, [&ws] { net::close_now(beast::get_lowest_layer(ws)); },
            peer.connection.address());
        if (ticket.turned_away()) {
            co_return Error::msg("closed at once: every connection waiting for its login is a failed one in its pause");
        }
        auto result = co_await log_in_client(ws, peer, *settings, defences->penalties, &ticket);
        if (!result && ticket.evicted()) {
            co_return Error::msg("closed before its login: more connections were waiting for theirs than allowed");
        }
        if (!result) co_return std::move(result).error();
        logged_in.emplace(std::move(*result));
    }
    if (logged_in->resume) co_return co_await attach(std::move(ws), std::move(*logged_in), peer, settings, *defences);
    auto attachment = std::make_shared<Attachment>(
        Attachment{std::move(ws), std::move(logged_in->transport), peer, logged_in->cols, logged_in->rows});
    // Named first: GCC 12 (CONTRIBUTING).
    Launch launch = launch_for(*settings, std::move(logged_in->command));
    forward::Policy policy = settings->forwarding;
    co_return co_await run_base_session(std::move(attachment), std::move(launch), settings->keepalive,
                                        logged_in->agreed, std::move(policy));
}

}  // namespace vondik::server
