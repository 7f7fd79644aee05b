// vondik-client: a remote shell over WebSocket. Connects by ws:// or wss://
// URL, logs in over an end-to-end encrypted Noise channel, and relays the
// local terminal to the remote shell.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <optional>

#include "cli.hpp"
#include "client/login.hpp"
#include "net/connect.hpp"
#include "password_prompt.hpp"
#include "raw_mode.hpp"
#include "relay.hpp"

namespace {

using namespace vondik;
using namespace vondik::client;

// After the positive Auth: raw mode for exactly as long as the relay runs.
template <class Ws>
asio::awaitable<Result<void>> session(Ws& ws, const Credentials& credentials) {
    auto transport = co_await establish_encryption(ws, credentials.e2ee_key);
    if (!transport) co_return std::move(transport).error();
    const TerminalSize size = query_terminal_size().value_or(TerminalSize{80, 24});
    if (auto sent = co_await send_login(ws, *transport, credentials, size.cols, size.rows); !sent) co_return sent;
    if (auto auth = co_await await_auth(ws, *transport); !auth) co_return auth;

    // The guard restores the terminal when this frame ends, before main
    // reports any error.
    auto guard = RawModeGuard::enter();
    if (!guard) co_return std::move(guard).error();
    co_return co_await run_terminal(ws, *transport, size);
}

asio::awaitable<Result<void>> run_client(std::string url, std::shared_ptr<const Credentials> credentials) {
    auto connection = co_await net::connect(url, net::builtin_roots());
    if (!connection) co_return std::move(connection).error();
    if (auto* plain = std::get_if<net::PlainWs>(&connection->ws)) {
        co_return co_await session(*plain, *credentials);
    }
    co_return co_await session(std::get<net::TlsWs>(connection->ws), *credentials);
}

[[noreturn]] void fail(const Error& error) {
    std::fputs(format_report(error).c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

int run(int argc, char** argv) {
    // A closed standard output is an error of the relay, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);

    std::optional<asio::io_context> ioc;
    try {
        ioc.emplace(1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }

    auto parsed = parse_args(argc, argv);
    if (auto* exit = std::get_if<CliExit>(&parsed)) return exit->status;
    Args args = std::move(std::get<Args>(parsed));

    if (!args.password) {
        auto typed = prompt_password();
        if (!typed) fail(typed.error());
        args.password = std::move(*typed);
    }
    // Without an end-to-end key the password is the key.
    std::string key = args.e2ee_key ? std::move(*args.e2ee_key) : *args.password;
    auto credentials = std::make_shared<const Credentials>(std::move(args.username), std::move(*args.password),
                                                           std::move(key));

    std::optional<Result<void>> outcome;
    auto task = run_client(std::move(args.url), std::move(credentials));
    asio::co_spawn(*ioc, std::move(task), [&](std::exception_ptr ep, Result<void> r) {
        if (ep) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                outcome = Error::msg(e.what());
            }
            return;
        }
        outcome = std::move(r);
    });
    ioc->run();
    // The input thread may still be blocked reading standard input: it is
    // not waited for.
    if (outcome && !*outcome) fail(outcome->error());
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
