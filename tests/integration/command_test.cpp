// Remote commands in one process on loopback: the server's session runs one
// command instead of the shell, and the client's relay carries its standard
// input, output and error apart, the end of its input, and how it ended.
// The client's three streams are files in memory, so nothing the relay
// writes waits for a reader.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "integration/loopback.hpp"
#include "net/connect.hpp"
#include "net/login.hpp"
#include "relay.hpp"
#include "settings.hpp"
#include "support/fault_proxy.hpp"
#include "sys/unique_fd.hpp"

namespace {

using namespace vondik;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using protocol::CommandEnd;
using test::outcome;

server::SessionSettings settings() {
    return server::SessionSettings{"admin", SecretString("pw"), SecretString("pw"), "sh", std::chrono::seconds(10)};
}

std::optional<client::TerminalSize> fixed_size() { return client::TerminalSize{80, 24}; }

// A file in memory, with what it was made with.
struct MemoryFile {
    sys::UniqueFd fd;
    explicit MemoryFile(const std::string& contents = {}) : fd(::memfd_create("relay", MFD_CLOEXEC)) {
        EXPECT_TRUE(fd);
        EXPECT_EQ(::pwrite(fd.get(), contents.data(), contents.size(), 0), static_cast<ssize_t>(contents.size()));
    }
    [[nodiscard]] std::string contents() const {
        std::string out;
        char buffer[65536];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, at);
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }
};

// The client's side of a command: log in asking for it, relay, and keep how
// it ended.
asio::awaitable<Result<void>> command_client(std::string url, protocol::RemoteCommand command, client::TerminalIo io,
                                             std::optional<CommandEnd>& end, bool resumable = false) {
    auto credentials = std::make_shared<const net::Credentials>(net::Credentials{"admin", "pw", "pw"});
    auto connection = co_await net::connect(url, net::TlsTrust{});
    if (!connection) co_return std::move(connection).error();
    auto& ws = std::get<net::PlainWs>(connection->ws);
    // Named first: GCC 12 (CONTRIBUTING).
    const net::LoginRequest request{resumable, std::nullopt, std::move(command)};
    auto logged_in = co_await net::log_in(ws, *credentials, 80, 24, request);
    if (!logged_in) co_return std::move(logged_in).error();
    if (resumable && !logged_in->resume) co_return Error::msg("not resumable");
    const client::Reconnection how{url, net::TlsTrust{}, credentials};
    auto ended = co_await client::run_terminal<net::PlainWs>(std::move(*connection), std::move(*logged_in),
                                                             client::TerminalSize{80, 24}, how, io, {});
    if (!ended) co_return std::move(ended).error();
    end = ended->command_end;
    co_return Result<void>{};
}

// What a command run from start to end gave.
struct Ran {
    std::optional<CommandEnd> end;
    std::string output;
    std::string errors;
    std::string client;  // the client's outcome
    std::string server;  // the server's
};

Ran run(const protocol::RemoteCommand& command, const std::string& input = {},
        server::SessionSettings s = settings()) {
    std::signal(SIGPIPE, SIG_IGN);  // as the server does: a command may close its input
    test::Loopback loop(std::move(s));
    MemoryFile in(input), out, err;
    Ran ran;
    loop.serve_one();
    loop.run_client(command_client(loop.url(), command,
                                   client::TerminalIo{in.fd.get(), out.fd.get(), fixed_size, err.fd.get()}, ran.end));
    EXPECT_TRUE(loop.wait_for_both(30s)) << outcome(loop.server_result()) << " / " << outcome(loop.client_result());
    ran.output = out.contents();
    ran.errors = err.contents();
    ran.client = outcome(loop.client_result());
    ran.server = outcome(loop.server_result());
    return ran;
}

protocol::RemoteCommand shell_command(std::string text) { return protocol::RemoteCommand{std::move(text)}; }

struct EndCase {
    const char* command;
    CommandEnd end;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.command; }

class CommandEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(CommandEnds, TheClientLearnsTheStatusOrTheSignal) {
    const Ran ran = run(shell_command(GetParam().command));
    EXPECT_EQ(ran.client, "ok");
    EXPECT_EQ(ran.server, "ok");
    ASSERT_TRUE(ran.end.has_value());
    EXPECT_EQ(*ran.end, GetParam().end);
}

using How = CommandEnd::How;
INSTANTIATE_TEST_SUITE_P(Statuses, CommandEnds,
                         ::testing::Values(EndCase{"true", {How::Exited, 0}}, EndCase{"exit 1", {How::Exited, 1}},
                                           EndCase{"exit 42", {How::Exited, 42}},
                                           EndCase{"exit 255", {How::Exited, 255}},
                                           EndCase{"kill -TERM $$", {How::Killed, 15}},
                                           EndCase{"kill -KILL $$", {How::Killed, 9}},
                                           EndCase{"kill -INT $$", {How::Killed, 2}},
                                           EndCase{"kill -SEGV $$", {How::Killed, 11}}));

TEST(Command, StandardErrorStaysApartFromTheOutputEachInItsOrder) {
    const Ran ran = run(shell_command("for i in $(seq 1 3000); do echo o$i; echo e$i >&2; done; printf 'x\\0y' >&2"));
    std::string output, errors;
    for (int i = 1; i <= 3000; ++i) {
        output += "o" + std::to_string(i) + "\n";
        errors += "e" + std::to_string(i) + "\n";
    }
    errors += std::string("x\0y", 3);
    EXPECT_EQ(ran.output, output);
    EXPECT_EQ(ran.errors, errors);
    EXPECT_EQ(ran.end, (CommandEnd{How::Exited, 0}));
}

TEST(Command, BinaryInputComesBackWhole) {
    std::string data(3 * 1024 * 1024, '\0');
    std::mt19937 random(17);
    for (auto& c : data) c = static_cast<char>(random());
    const Ran ran = run(shell_command("cat"), data);
    EXPECT_EQ(ran.output.size(), data.size());
    EXPECT_TRUE(ran.output == data);
    EXPECT_EQ(ran.errors, "");
    EXPECT_EQ(ran.end, (CommandEnd{How::Exited, 0}));
}

TEST(Command, TheEndOfTheInputReachesTheCommandWhoseOutputGoesOn) {
    // cat ends only at the end of its input; what follows it still arrives.
    const Ran ran = run(shell_command("cat; echo after; wc -c </dev/null; exit 3"), "abc");
    EXPECT_EQ(ran.output, "abcafter\n0\n");
    EXPECT_EQ(ran.end, (CommandEnd{How::Exited, 3}));
}

TEST(Command, ACommandThatReadsNothingStillEnds) {
    // Its input is closed at once; 2 MiB sent to it go nowhere, and the
    // session waits for none of it.
    const Ran ran = run(shell_command("exec 0<&-; echo done"), std::string(2 * 1024 * 1024, 'x'));
    EXPECT_EQ(ran.output, "done\n");
    EXPECT_EQ(ran.end, (CommandEnd{How::Exited, 0}));
    EXPECT_EQ(ran.client, "ok");
}

TEST(Command, RunsWithoutATerminalUnlessOneIsAskedFor) {
    const Ran plain = run(shell_command("test -t 0 || test -t 1 || echo no terminal; echo ${TERM-unset}"));
    EXPECT_EQ(plain.output, "no terminal\nunset\n");
    protocol::RemoteCommand on_pty = shell_command("test -t 0 && test -t 1 && stty size");
    on_pty.pty = true;
    const Ran pty = run(on_pty);
    EXPECT_EQ(pty.output, "24 80\r\n");
    EXPECT_EQ(pty.end, (CommandEnd{How::Exited, 0}));
}

TEST(Command, RefusedWhereNotOffered) {
    auto s = settings();
    s.commands = false;
    const Ran ran = run(shell_command("true"), {}, std::move(s));
    EXPECT_EQ(ran.client, "the server does not run remote commands (it runs with --no-commands, or is older)");
    EXPECT_FALSE(ran.end.has_value());
}

TEST(Command, AnUnknownSubsystemIsAnErrorTheClientSees) {
    const Ran ran = run(protocol::RemoteCommand{"nosuch", true, false});
    EXPECT_EQ(ran.client, "server error: unknown subsystem \"nosuch\"");
    EXPECT_EQ(ran.server, "unknown subsystem \"nosuch\"");
    EXPECT_FALSE(ran.end.has_value());
}

TEST(Command, ResumableCommandGoesOnAcrossResetsEveryByteOnce) {
    auto s = settings();
    s.resume_window = std::chrono::seconds(30);
    test::Loopback loop(std::move(s), test::AcceptLoop{2});
    test::FaultProxy proxy(loop.port());
    std::string input(512 * 1024, '\0');
    std::mt19937 random(5);
    for (auto& c : input) c = static_cast<char>(random());
    MemoryFile in(input), out, err;
    std::optional<CommandEnd> end;
    // The input's size first, then output and errors in paced rounds, so
    // the breaks fall while both flow.
    const std::string command =
        "wc -c; for r in $(seq 0 29); do seq $((r*4000+1)) $((r*4000+4000)); "
        "seq $((r*4000+1)) $((r*4000+4000)) | sed s/^/e/ >&2; sleep 0.02; done; exit 7";
    loop.run_client(command_client(proxy.url(), shell_command(command),
                                   client::TerminalIo{in.fd.get(), out.fd.get(), fixed_size, err.fd.get()}, end, true));
    std::thread client_thread([&] { loop.context().run(); });
    // A reset each time another 150 KB have reached the proxy from the
    // server.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (std::size_t at = 150'000; at <= 600'000; at += 150'000) {
        while (proxy.received(test::FaultProxy::Direction::ToClient) < at && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        proxy.reset();
    }
    client_thread.join();
    EXPECT_EQ(outcome(loop.client_result()), "ok");
    EXPECT_GE(proxy.accepted(), 4);
    std::string output = std::to_string(input.size()) + "\n", errors;
    for (int n = 1; n <= 120000; ++n) {
        output += std::to_string(n) + "\n";
        errors += "e" + std::to_string(n) + "\n";
    }
    EXPECT_TRUE(out.contents() == output) << out.contents().size() << " bytes of " << output.size();
    EXPECT_TRUE(err.contents() == errors) << err.contents().size() << " bytes of " << errors.size();
    EXPECT_EQ(end, (CommandEnd{How::Exited, 7}));
}

}  // namespace
