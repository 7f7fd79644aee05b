#pragma once
// The definition of log_in_client (connection.hpp) and the steps it takes,
// for the units that instantiate it: connection.cpp for the server's stream,
// and the fuzz targets' own unit for the in-memory one.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "connection.hpp"
#include "logging.hpp"
#include "net/fail_fast.hpp"
#include "net/handshake.hpp"
#include "net/login.hpp"
#include "net/ws_io.hpp"
#include "program.hpp"
#include "protocol/agreement.hpp"
#include "protocol/debug_text.hpp"

namespace vondik::server {
namespace detail {

namespace http = beast::http;
using asio::as_tuple;
using asio::use_awaitable;

// Whole seconds, rounded up: a Retry-After never invites a try too early.
inline std::string whole_seconds(std::chrono::steady_clock::duration d) {
    const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
    return std::to_string(s < 1 ? 1 : s);
}

// Names the client behind a trusted proxy.
template <class Fields>
void take_forwarded_client(const Fields& fields, Peer& peer, const TrustedProxies& proxies) {
    std::vector<std::string_view> forwarded_for;
    for (auto [it, end] = fields.equal_range("X-Forwarded-For"); it != end; ++it) {
        forwarded_for.emplace_back(it->value().data(), it->value().size());
    }
    std::optional<std::string_view> real_ip;
    if (const auto it = fields.find("X-Real-IP"); it != fields.end()) {
        real_ip.emplace(it->value().data(), it->value().size());
    }
    peer.forwarded = forwarded_client(forwarded_for, real_ip, proxies);
}

// Turns away a client under a penalty: 429 with the time left, then the end
// of the connection.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, unsigned version, std::chrono::steady_clock::duration left) {
    http::response<http::empty_body> response(http::status::too_many_requests, version);
    response.set(http::field::retry_after, whole_seconds(left));
    response.set(http::field::connection, "close");
    response.content_length(0);
    co_await http::async_write(stream, response, as_tuple(use_awaitable));
    net::close_now(beast::get_lowest_layer(stream));
}

// The RFC 6455 opening handshake, server side. The request is read here so
// that bytes the client sent behind it (before our 101) make it fail, and so
// that a trusted proxy's headers name the client.
template <class Ws>
asio::awaitable<Result<void>> upgrade(Ws& ws, Peer& peer, const SessionSettings& settings, PenaltyBox& penalties,
                                      PendingLogins::Ticket* ticket) {
    auto& stream = beast::get_lowest_layer(ws);
    if constexpr (requires { stream.expires_after(kUpgradeTimeout); }) stream.expires_after(kUpgradeTimeout);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    (void)n;
    if (ec) co_return net::ws_error(ec);

    if (settings.trusted_proxies.contains(peer.connection.address())) {
        take_forwarded_client(parser.get(), peer, settings.trusted_proxies);
        if (peer.forwarded) {
            if (const auto left = penalties.refused_for(*peer.forwarded)) {
                peer.ending = Peer::Ending::Refused;
                co_await refuse(stream, parser.get().version(), *left);
                co_return Error::msg("refused: too many failed logins from this address");
            }
            if (ticket != nullptr) ticket->source_is(*peer.forwarded);
        }
        // The attempt of the client behind the proxy is charged from here.
        penalties.record_attempt(peer.source());
    }
    if (buffer.size() != 0) co_return Error::msg("client sent data before the upgrade response");

    // The WebSocket layer has its own (unused) timeouts; the TCP deadline of
    // the upgrade must not cut the session later.
    ws.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.read_message_max(net::kMaxIncomingMessage);
    ws.auto_fragment(false);
    auto [aec] = co_await ws.async_accept(parser.get(), as_tuple(use_awaitable));
    if constexpr (requires { stream.expires_never(); }) stream.expires_never();
    if (aec) co_return net::ws_error(aec);
    ws.next_layer().upgraded();
    co_return Result<void>{};
}

// A failed login (already charged to its source when the attempt began)
// gets its answer and the end of the connection only after a fixed pause, on
// a timer (no thread waits), and holds its place among the connections
// waiting for their login until then.
inline asio::awaitable<void> pause_after_failure(const SessionSettings& settings, PendingLogins::Ticket* ticket) {
    if (ticket != nullptr) ticket->judged();
    asio::steady_timer timer(co_await asio::this_coro::executor, settings.failed_login_delay);
    co_await timer.async_wait(as_tuple(use_awaitable));
}

// The Login, judged by the policy and answered. A wrong user name or
// password gets the negative reply, then the connection is dropped without a
// close frame. The Login, password and all, is gone when this returns.
template <class Ws>
asio::awaitable<Result<AcceptedLogin>> authenticate(Ws& ws, crypto::TransportState transport,
                                               const SessionSettings& settings, const Peer& peer, PenaltyBox& penalties,
                                               PendingLogins::Ticket* ticket) {
    auto login = co_await net::receive_login(ws, transport, settings.auth_timeout);
    if (!login) co_return std::move(login).error();
    const bool accepted =
        credentials_match(settings.username, settings.password.view(), login->username, login->password.view());
    if (!accepted) {
        co_await pause_after_failure(settings, ticket);
        // The failure is what is logged, whether or not the peer is still
        // there for its answer.
        (void)co_await net::send_auth(ws, transport, net::AuthAnswer::WrongCredentials);
        co_return Error::msg("authentication failed for user " + protocol::debug_quoted(login->username));
    }
    penalties.record_success(peer.source());
    if (login->command && !settings.commands) {
        // Commands are not offered: the user is told, rather than given the
        // shell a server that knows nothing of them would start.
        (void)co_await net::send_auth(ws, transport, net::AuthAnswer::NoCommands);
        co_return Error::msg("refused a remote command: " + std::string(net::auth_text(net::AuthAnswer::NoCommands)));
    }
    if (login->command && login->command->text_follows > 0) {
        // A command longer than the Login's packet: its text follows, within
        // the bound the offer named.
        if (login->command->text_follows > protocol::kMaxCommandBytes) {
            (void)co_await net::send_auth(ws, transport, net::AuthAnswer::CommandTooLong);
            co_return Error::msg("refused a remote command: " +
                                 std::string(net::auth_text(net::AuthAnswer::CommandTooLong)));
        }
        auto text =
            co_await net::receive_command_text(ws, transport, login->command->text_follows, settings.auth_timeout);
        if (!text) co_return std::move(text).error().context("failed to receive the command's text");
        login->command->text = std::move(*text);
        login->command->text_follows = 0;
    }
    // A resumable session is answered by the session, which alone knows
    // what to answer; a server that offers none ignores the request, as a
    // server that knows nothing of it would.
    const protocol::Agreement agreed = protocol::agree(offer_of(settings), *login);
    std::optional<protocol::Resume> resume;
    if (agreed.resumable) resume = std::move(login->resume);
    if (!resume) {
        if (auto sent = co_await net::send_auth(ws, transport, net::AuthAnswer::Granted); !sent)
            co_return std::move(sent).error();
    }
    // What the session runs: the shell, or a command by its first word.
    const std::string runs = login->command ? command_name(*login->command) : settings.shell;
    log::peer_event(log::Level::Info, "authenticated", peer,
                    {{"user", login->username}, {login->command ? "command" : "shell", runs}});
    // Flow control likewise only where it was offered.
    co_return AcceptedLogin{std::move(transport), login->cols, login->rows, std::move(resume), agreed,
                       std::move(login->command)};
}

}  // namespace detail

template <class Ws>
asio::awaitable<Result<AcceptedLogin>> log_in_client(Ws& ws, Peer& peer, const SessionSettings& settings,
                                                PenaltyBox& penalties, PendingLogins::Ticket* ticket) {
    // Every attempt is charged to its source as it begins, and a successful
    // login clears the source: a guesser's attempts in flight count before
    // their answers come, and so do connections that never finish. (A
    // proxy's client is charged once the upgrade request names it.)
    if (!settings.trusted_proxies.contains(peer.connection.address())) penalties.record_attempt(peer.source());

    // The upgrade, under its own fixed bound.
    if (auto up = co_await detail::upgrade(ws, peer, settings, penalties, ticket); !up) {
        co_return std::move(up).error().context("failed websocket handshake from " + peer.peer_text());
    }

    // Encryption; the first deadline starts now.
    auto responded = co_await net::establish_encryption_as_responder(ws, settings.e2ee_key.view(),
                                                                     settings.auth_timeout, handshake_offer(settings));
    if (!responded) co_return std::move(responded).error();
    if (auto* wrong = std::get_if<net::WrongKey>(&*responded)) {
        // A wrong key is a failed guess when the password is the key.
        co_await detail::pause_after_failure(settings, ticket);
        co_return std::move(wrong->error);
    }

    // The login, under a second, fresh deadline.
    auto& transport = std::get<crypto::TransportState>(*responded);
    co_return co_await detail::authenticate(ws, std::move(transport), settings, peer, penalties, ticket);
}

}  // namespace vondik::server
