#pragma once
// The definitions of the login's steps (net/login.hpp), for the units that
// instantiate them: net/login.cpp for the programs' streams,
// net/memory_ws.cpp for the in-memory one.

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "net/handshake.hpp"
#include "net/login.hpp"
#include "net/receive.hpp"
#include "net/send_packet.hpp"
#include "protocol/debug_text.hpp"
#include "protocol/utf8.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::net {

template <class Ws>
asio::awaitable<Result<crypto::TransportState>> log_in(Ws& ws, const Credentials& credentials, std::uint16_t cols,
                                                       std::uint16_t rows) {
    // Named first: GCC 12 (CONTRIBUTING).
    const LoginRequest request{};
    auto logged_in = co_await log_in(ws, credentials, cols, rows, request);
    if (!logged_in) co_return std::move(logged_in).error();
    co_return std::move(logged_in->transport);
}

template <class Ws>
asio::awaitable<Result<LoggedIn>> log_in(Ws& ws, const Credentials& credentials, std::uint16_t cols, std::uint16_t rows,
                                         const LoginRequest& request) {
    auto outcome = co_await attempt_log_in(ws, credentials, cols, rows, request);
    if (!outcome) co_return std::move(outcome).error();
    if (auto* refused = std::get_if<Refusal>(&*outcome)) co_return refused->error();
    co_return std::get<LoggedIn>(std::move(*outcome));
}

template <class Ws>
asio::awaitable<Result<LoginOutcome>> attempt_log_in(Ws& ws, const Credentials& credentials, std::uint16_t cols,
                                                     std::uint16_t rows, const LoginRequest& request) {
    Bytes offer_payload;
    auto transport = co_await establish_encryption_as_initiator(ws, credentials.e2ee_key.view(), &offer_payload);
    if (!transport) co_return std::move(transport).error();
    const protocol::Offer offer = protocol::parse_offer(offer_payload);

    protocol::Login login{credentials.username, credentials.password, cols, rows};
    // Flow control changes nothing the user sees but the lag: always taken.
    login.flow = offer.flow;
    if (request.reattach) {
        if (!offer.resume_secs) co_return LoginOutcome{Refusal{Refusal::Kind::NotResumable}};
        login.resume = request.reattach;
    } else if (request.resumable && offer.resume_secs) {
        login.resume = protocol::Resume{};
    }
    if (request.command && !request.reattach) {
        // Only where offered: a server that knows nothing of commands would
        // start the shell instead.
        if (!offer.commands) co_return LoginOutcome{Refusal{Refusal::Kind::NoCommands}};
        login.command = request.command;
    }
    if (request.forward) {
        if (!offer.forward) co_return LoginOutcome{Refusal{Refusal::Kind::NoForwarding}};
        login.forward = true;
        login.execute = request.execute;
        if (!request.execute) login.command.reset();
    }
    const std::optional<protocol::RemoteCommand> command = login.command;
    auto follows = place_command_text(login, offer);
    if (!follows) co_return std::move(follows).error();
    protocol::Agreement agreed = protocol::agree(offer, login);
    // Named first: GCC 12 (CONTRIBUTING).
    const protocol::ClientControl message = std::move(login);
    if (auto sent = co_await send_encrypted_control(ws, *transport, message); !sent) co_return std::move(sent).error();
    // A long command's text right behind it, before anything else.
    for (std::size_t at = 0; at < follows->size(); at += protocol::kStreamChunk) {
        const ByteView part = bytes_of(*follows).subspan(at, std::min(protocol::kStreamChunk, follows->size() - at));
        if (auto sent = co_await send_data(ws, *transport, part); !sent) co_return std::move(sent).error();
    }

    auto packet = co_await receive_packet(ws, *transport, kClientAwaitsAuth, std::nullopt);
    if (!packet) co_return std::move(packet).error();
    auto reply = protocol::parse_server_control(text_of(packet->body()));
    if (!reply) co_return std::move(reply).error();
    auto* auth = std::get_if<protocol::Auth>(&*reply);
    if (auth == nullptr) co_return Error::msg("unexpected server response: " + protocol::describe(*reply));
    if (!auth->ok) co_return LoginOutcome{Refusal{Refusal::Kind::Denied, std::move(auth->message)}};
    if (!agreed.resumable) auth->resume.reset();
    // (A server that grants a new session without its token has not
    // granted resumption.)
    agreed.resumable = auth->resume.has_value();
    if (request.reattach && !auth->resume) co_return LoginOutcome{Refusal{Refusal::Kind::NewSession}};
    co_return LoginOutcome{LoggedIn{std::move(*transport), offer, std::move(auth->resume), command, agreed}};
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
asio::awaitable<Result<std::string>> receive_command_text(Ws& ws, crypto::TransportState& transport,
                                                          std::uint64_t bytes,
                                                          std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    text.reserve(static_cast<std::size_t>(bytes));
    beast::flat_buffer buffer;
    while (text.size() < bytes) {
        buffer.clear();
        auto message = co_await receive_message(
            ws, buffer, kServerAwaitsCommandText,
            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
        if (!message) co_return std::move(message).error();
        auto plain = crypto::decrypt(transport, *message);
        if (!plain) co_return std::move(plain).error();
        auto packet = protocol::decode_packet(*plain);
        if (!packet) co_return std::move(packet).error();
        if (packet->kind != protocol::PacketKind::Data) {
            co_return Error::msg("a control message before the end of the command's text");
        }
        const ByteView part = ByteView(*plain).subspan(1);
        if (part.size() > bytes - text.size()) co_return Error::msg("more command text than the login announced");
        text.append(text_of(part));
    }
    if (!protocol::is_valid_utf8(text)) co_return Error::msg("the command's text is not UTF-8");
    co_return text;
}

template <class Ws>
asio::awaitable<Result<void>> send_auth(Ws& ws, crypto::TransportState& transport, AuthAnswer answer,
                                        std::optional<protocol::Resume> grant) {
    // Named first: GCC 12 (CONTRIBUTING).
    const protocol::ServerControl reply =
        protocol::Auth{answer == AuthAnswer::Granted, std::string(auth_text(answer)), std::move(grant)};
    co_return co_await send_encrypted_control(ws, transport, reply);
}

}  // namespace vondik::net
