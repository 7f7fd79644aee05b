// vondik-client: a remote shell over WebSocket. Connects by ws:// or wss://
// URL, logs in over an end-to-end encrypted Noise channel, and relays the
// local terminal to the remote shell, or runs one remote command and exits
// with its status, as ssh does.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "cli.hpp"
#include "cli/report.hpp"
#include "dial/connect.hpp"
#include "net/login.hpp"
#include "dial/proxy_choice.hpp"
#include "net/send_packet.hpp"
#include "password_prompt.hpp"
#include "raw_mode.hpp"
#include "relay.hpp"
#include "ssh_command_line.hpp"
#include "sys/malloc_tuning.hpp"
#include "sys/standard_fds.hpp"
#include "terminal_io.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace vondik;
using namespace vondik::client;
namespace asio = boost::asio;

struct Options {
    std::chrono::milliseconds keepalive;
    bool resume;  // ask for a resumable session where offered
    std::optional<protocol::RemoteCommand> command;
    std::optional<int> input;  // in place of standard input (-n)
    forward::ClientForwards forwards{};
};

// A command's failures to connect, log in or keep the connection, as ssh
// reports its own.
constexpr int kCommandFailure = 255;

// The local terminal goes raw for the shell, and for a command on a
// pseudo-terminal typed at one; not when it is not read (-n).
bool wants_raw_mode(const Options& options) {
    if (options.input || !options.forwards.execute) return false;
    return !options.command || (options.command->pty && ::isatty(STDIN_FILENO) == 1);
}

// Log in with the window's size; after the positive Auth, raw mode for
// exactly as long as the relay runs, reconnections included.
template <class Ws>
asio::awaitable<Result<RelayEnd>> session(dial::ClientConnection connection, Reconnection how, Options options,
                                          std::chrono::steady_clock::time_point started) {
    auto& ws = std::get<Ws>(connection.ws);
    const TerminalSize size = query_terminal_size().value_or(TerminalSize{80, 24});
    // -N alone forwards nothing and runs nothing: it asks for forwarding
    // too, to be let in without a shell.
    const bool forward = options.forwards.any() || !options.forwards.execute;
    const net::LoginRequest request{options.resume, std::nullopt, options.command, forward, options.forwards.execute};
    auto logged_in = co_await net::log_in(ws, *how.credentials, size.cols, size.rows, request);
    if (!logged_in) co_return std::move(logged_in).error();
    how.first_login = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    // The guard restores the terminal when this frame ends, before the
    // server's last words are written and before main reports any error.
    std::optional<Result<RawModeGuard>> guard;
    if (wants_raw_mode(options)) guard.emplace(RawModeGuard::enter());
    if (guard && !*guard) {
        // A resumable session would otherwise wait for a client that is
        // not coming back: it is ended on purpose.
        if (logged_in->resume) {
            const protocol::ClientControl end = protocol::End{};
            (void)co_await net::send_encrypted_control(ws, logged_in->transport, end);
        }
        co_return std::move(*guard).error();
    }
    TerminalIo io;
    if (options.input) io.input = *options.input;
    co_return co_await run_terminal<Ws>(std::move(connection), std::move(*logged_in), size, how, io, options.keepalive,
                                        options.forwards);
}

asio::awaitable<Result<RelayEnd>> connect_and_relay(Reconnection how, Options options) {
    const auto started = std::chrono::steady_clock::now();
    auto connection = co_await dial::connect(how.url, how.roots, std::nullopt, how.proxy);
    if (!connection) co_return std::move(connection).error();
    how.first_connect =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (std::holds_alternative<net::PlainWs>(connection->ws)) {
        co_return co_await session<net::PlainWs>(std::move(*connection), std::move(how), options, started);
    }
    co_return co_await session<net::TlsWs>(std::move(*connection), std::move(how), options, started);
}

// The session, then the shell's Exit message on a line of its own, written
// once the terminal is out of raw mode, so the line ends at the margin. A
// command's end shows nothing: its status says it.
asio::awaitable<Result<RelayEnd>> run_client(Reconnection how, Options options) {
    auto ended = co_await connect_and_relay(std::move(how), options);
    if (!ended) co_return std::move(ended).error();
    if (ended->exit_message && !options.command) {
        if (auto w = write_exit_message(STDOUT_FILENO, *ended->exit_message); !w) co_return std::move(w).error();
    }
    co_return std::move(*ended);
}

// Runs `task` and keeps its result (co_spawn wants results that can be
// made empty).
asio::awaitable<void> keep(asio::awaitable<Result<RelayEnd>> task, std::optional<Result<RelayEnd>>& result) {
    result.emplace(co_await std::move(task));
}

// A command's status as the client's own: its exit status, or 128 plus the
// number of the signal that killed it, as a shell reports it.
int command_status(const protocol::CommandEnd& end) {
    return end.how == protocol::CommandEnd::How::Exited ? end.number : 128 + end.number;
}

// The password for a command, where nobody may be there to type it: never
// asked for in batch mode, nor without a terminal to ask on.
Result<SecretString> password_for_command(bool batch) {
    constexpr std::string_view kGiveIt =
        "give it with --password-file, VONDIK_PASSWORD or the host profile's password_file";
    if (batch) return Error::msg("no password given, and batch mode asks for none: " + std::string(kGiveIt));
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        return Error::from_os(errno).context("no password given, and no terminal to ask for it on: " +
                                             std::string(kGiveIt));
    }
    ::close(tty);
    return prompt_password();
}

// -t as ssh has it: a pseudo-terminal only when standard input is a
// terminal that is read, or when -tt insists; otherwise a notice, and the
// command runs without one.
void settle_pty(Args& args) {
    if (!args.command || !args.command->pty) return;
    const bool terminal = !args.no_input && ::isatty(STDIN_FILENO) == 1;
    const PtyDecision decision = decide_pty(args.tty, terminal);
    if (decision == PtyDecision::Allocate) return;
    args.command->pty = false;
    if (decision == PtyDecision::NoneForLackOfTerminal && !args.quiet) {
        std::fprintf(stderr, "%s\n", std::string(kNoPtyNotice).c_str());
    }
}

int run(int argc, char** argv) {
    // First, before anything opens a descriptor: one of ours on 0, 1 or 2
    // would be read as the input or written as the output.
    sys::open_closed_standard_descriptors();
    // A closed standard output is an error of the relay, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    sys::keep_freed_memory();

    std::optional<asio::io_context> ioc;
    try {
        ioc.emplace(1);
    } catch (const std::exception&) {
        return cli::report(cli::runtime_not_built(Error::from_exception(std::current_exception()).message()));
    }

    auto parsed = parse_args(argc, argv);
    if (auto* exit = std::get_if<CliExit>(&parsed)) return exit->status;
    Args args = std::move(std::get<Args>(parsed));
    settle_pty(args);

    // The proxy, settled before the password is asked for: a URL the
    // client cannot connect to is left for connect() to report.
    std::optional<dial::ProxyUrl> proxy;
    if (auto ep = dial::parse_ws_url(args.url)) {
        auto chosen =
            dial::choose_proxy(ep->tls, ep->host, args.proxy, [](const char* name) { return std::getenv(name); });
        if (!chosen) {
            const int status = cli::report(chosen.error().context("failed to connect " + args.url));
            return args.command && status == cli::kExitFailure ? kCommandFailure : status;
        }
        proxy = std::move(*chosen);
    }

    // A command, -W and -N need no terminal; a command's failures, and
    // -W's, are 255 as ssh's are, and so is any with ExitOnForwardFailure.
    const bool runs_command = args.command.has_value();
    const bool command = runs_command || !args.forwards.execute;
    // Once the command line is read, a command's every failure is 255.
    const auto fail = [command](const Error& error) {
        const int status = cli::report(error);
        return command && status == cli::kExitFailure ? kCommandFailure : status;
    };
    std::optional<int> input;
    if (args.no_input) {
        auto opened = null_input(command);
        if (!opened) return fail(opened.error());
        input = *opened;
    }
    if (!args.password) {
        auto typed = command ? password_for_command(args.batch) : prompt_password();
        if (!typed) return fail(typed.error());
        args.password = std::move(*typed);
    }
    // Without an end-to-end key the password is the key.
    SecretString key = args.e2ee_key ? std::move(*args.e2ee_key) : *args.password;
    auto credentials = std::make_shared<const net::Credentials>(
        net::Credentials{std::move(args.username), std::move(*args.password), std::move(key)});

    std::optional<Result<RelayEnd>> outcome;
    // The built-in roots, and the authorities and keys the user added.
    const std::string roots = std::string(dial::builtin_roots().pem) + args.extra_roots;
    auto task = run_client(Reconnection{std::move(args.url),
                                        dial::TlsTrust{roots, args.system_roots, std::move(args.pins)},
                                        std::move(credentials),
                                        {},
                                        std::move(proxy)},
                           Options{args.keepalive, !args.no_resume, std::move(args.command), input,
                                   std::move(args.forwards)});
    asio::co_spawn(*ioc, keep(std::move(task), outcome), [&](std::exception_ptr ep) {
        if (ep) outcome.emplace(Error::from_exception(ep));
    });
    ioc->run();
    if (outcome && !*outcome) return fail(outcome->error());
    if (!runs_command) return 0;
    if (!outcome || !(*outcome)->command_end) {
        return fail(Error::msg("the connection ended before the command did"));
    }
    return command_status(*(*outcome)->command_end);
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run(argc, argv);
    std::cout.flush();
    std::fflush(nullptr);
    // The thread that copies an input the runtime cannot wait on (see
    // waitable_input) may still be blocked reading it: it is not waited for.
    std::_Exit(status);
}
