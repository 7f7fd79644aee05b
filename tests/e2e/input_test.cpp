// The client's input with the real programs: the end of the input ends the
// session whatever the input is, nothing read is ever lost across a broken
// connection, and a connection reset while the server holds input back is
// noticed at once.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/client_terminal.hpp"
#include "support/fault_proxy.hpp"
#include "support/link_emulator.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"

namespace {

using namespace vondik;
using namespace vondik::test;
using namespace std::chrono_literals;

std::vector<std::string> server_args(bool resumable) {
    std::vector<std::string> args{"--shell", "sh"};
    if (resumable) args.insert(args.end(), {"--resume-window-secs", "60"});
    return args;
}

std::string url_of(int port) { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }

void write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
}

// `n` bytes of lines of letters and digits (no "~", no control character):
// what a user might paste, the same for every run of a seed.
std::string text_of_size(std::size_t n, unsigned seed) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937 random(seed);
    std::string text;
    text.reserve(n);
    while (text.size() < n) {
        text += (text.size() % 64 == 63) ? '\n' : kChars[random() % (sizeof kChars - 1)];
    }
    return text;
}

// ---------------------------------------------------------------------------
// The end of the input ends the session, resumable or not

struct EndOfInput {
    const char* name;
    bool resumable;  // the server offers resumable sessions
    bool pipe;       // standard input a pipe, else a file
    bool terminal;   // a controlling terminal present
};

class InputEnds : public ::testing::TestWithParam<EndOfInput> {};

// The shell is ended and reaped at once and the log says so; nothing is
// left detached. Without a controlling terminal the client cannot enter raw
// mode and says so, and that too ends the session.
TEST_P(InputEnds, TheSessionEndsAndTheShellIsReaped) {
    const EndOfInput& c = GetParam();
    ServerProcess server(server_args(c.resumable));
    const std::string dir = temp_dir();
    const std::string commands = dir + "/commands";
    write_file(commands, "echo one\necho two\n");

    if (c.terminal) {
        ClientInTerminal client;
        if (c.pipe) {
            client.start("--url " + url_of(server.port()), "cat " + commands + " | ");
        } else {
            client.start("--url " + url_of(server.port()) + " < " + commands);
        }
        ASSERT_TRUE(client.finished()) << client.screen();
        EXPECT_TRUE(client.exited_with(0)) << client.screen();
        EXPECT_TRUE(client.terminal_restored());
    } else {
        const std::string client = std::string(VONDIK_CLIENT_BIN) + " --password secret --url " + url_of(server.port());
        const std::string line = c.pipe ? "cat " + commands + " | " + client : client + " < " + commands;
        const auto r = run_program({"/bin/sh", "-c", line}, {{"VONDIK_NO_RESUME", kUnset}}, 20s, true);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    }

    EXPECT_TRUE(server.wait_for_log(c.resumable ? "session ended by the client" : "client session ended"))
        << server.log();
    EXPECT_TRUE(eventually([&] { return children_of(server.pid()).empty(); })) << server.log();
    EXPECT_EQ(server.log().find("session detached"), std::string::npos) << server.log();
    std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(Input, InputEnds,
                         ::testing::Values(EndOfInput{"ResumableFileInATerminal", true, false, true},
                                           EndOfInput{"ResumablePipeInATerminal", true, true, true},
                                           EndOfInput{"ResumableFileWithoutTerminal", true, false, false},
                                           EndOfInput{"ResumablePipeWithoutTerminal", true, true, false},
                                           EndOfInput{"BaseFileInATerminal", false, false, true},
                                           EndOfInput{"BasePipeInATerminal", false, true, true},
                                           EndOfInput{"BaseFileWithoutTerminal", false, false, false},
                                           EndOfInput{"BasePipeWithoutTerminal", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Nothing read is lost across a reset

// A stream piped into the client, reset part way: the remote side gets every
// byte once, in order. The pipe stays open until the remote side has read
// it all and exited (the end of the input would end the session at once).
TEST(InputAcrossBreaks, APipedStreamArrivesWholeThroughAReset) {
    ServerProcess server(server_args(true));
    FaultProxy proxy(server.port());
    ClientInTerminal client;  // the terminal the client's raw mode needs
    const std::string data = text_of_size(2 * 1024 * 1024, 1);
    const std::string got = client.dir() + "/got";
    write_file(client.dir() + "/input",
               "stty -echo; head -c " + std::to_string(data.size()) + " > " + got + "; exit\n" + data);
    const std::string fifo = client.dir() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The shell keeps a writer of the pipe open (descriptor 3), so the
    // client's input does not end when the stream has been written.
    client.start("--url " + proxy.url() + " < " + fifo + " > " + client.dir() + "/out",
                 "exec 3<> " + fifo + "; cat " + client.dir() + "/input >&3 & ");
    std::mt19937 random(std::random_device{}());
    const std::size_t at = std::uniform_int_distribution<std::size_t>(200'000, 1'500'000)(random);
    ASSERT_TRUE(eventually([&] { return proxy.received(FaultProxy::Direction::ToServer) >= at; }, 20s))
        << client.screen();
    proxy.reset();
    ASSERT_TRUE(client.finished(60s)) << client.screen() << server.log();
    EXPECT_TRUE(client.exited_with(0)) << client.screen();
    EXPECT_GE(proxy.accepted(), 2);
    EXPECT_TRUE(read_file(got) == data) << "got " << read_file(got).size() << " bytes of " << data.size();
}

// A paste typed into the terminal, reset at a random byte: the remote side
// gets every byte once, in order, also what was typed while the client
// reconnected.
TEST(InputAcrossBreaks, APasteArrivesWholeThroughAReset) {
    ServerProcess server(server_args(true));
    FaultProxy proxy(server.port());
    ClientInTerminal client;
    client.start("--url " + proxy.url());
    const std::string data = text_of_size(1024 * 1024, 2);
    const std::string got = client.dir() + "/got";
    ASSERT_TRUE(client.remote("stty raw -echo; echo rea''dy; head -c " + std::to_string(data.size()) + " > " + got +
                                  "; stty sane; echo do''ne",
                              "ready"))
        << client.screen();
    const std::string paste = client.dir() + "/paste";
    write_file(paste, data);
    const auto before = proxy.received(FaultProxy::Direction::ToServer);
    client.paste(paste);
    std::mt19937 random(std::random_device{}());
    const std::size_t at = before + std::uniform_int_distribution<std::size_t>(1, data.size() - 1)(random);
    ASSERT_TRUE(eventually([&] { return proxy.received(FaultProxy::Direction::ToServer) >= at; }, 20s))
        << client.screen();
    proxy.reset();
    ASSERT_TRUE(client.wait_for("done", 60s)) << client.screen() << server.log();
    EXPECT_GE(proxy.accepted(), 2);
    EXPECT_TRUE(read_file(got) == data) << "got " << read_file(got).size() << " bytes of " << data.size();
    client.type("exit");
    ASSERT_TRUE(client.finished()) << client.screen();
    EXPECT_TRUE(client.exited_with(0)) << client.screen();
}

// ---------------------------------------------------------------------------
// A reset while the server holds input back

class HeldBack : public ::testing::TestWithParam<bool> {};

// The shell never reads, so the server stops reading the connection once
// its queue is full; a reset then still ends (or detaches) the session at
// once.
TEST_P(HeldBack, AResetIsNoticedWhileTheShellDoesNotRead) {
    const bool resumable = GetParam();
    ServerProcess server(server_args(resumable));
    FaultProxy proxy(server.port());
    std::thread writer;
    {
        Peer peer(proxy.port());
        if (resumable) {
            // A Login that asks for a resumable session.
            peer.upgrade();
            ASSERT_TRUE(peer.handshake());
            peer.send_control(protocol::Login{"admin", SecretString("secret"), 80, 24, protocol::Resume{}});
            const auto reply = peer.read_packet();
            ASSERT_TRUE(reply);
            const auto auth = protocol::parse_server_control(reply->body);
            ASSERT_TRUE(auth && std::holds_alternative<protocol::Auth>(*auth));
            ASSERT_TRUE(std::get<protocol::Auth>(*auth).resume);
        } else {
            ASSERT_EQ(peer.login(), (protocol::ServerControl{protocol::Auth{true, "authenticated"}}));
        }
        // The terminal takes input until its buffer is full (no echo, no
        // line editing that would drop what overflows), then no more.
        peer.send_data("stty -echo -icanon; exec sleep 600\n");
        // The shell has become the program that never reads.
        ASSERT_TRUE(eventually([&] {
            const auto children = children_of(server.pid());
            return children.size() == 1 && read_file("/proc/" + std::to_string(children[0]) + "/comm") == "sleep\n";
        }));
        // More than every queue and buffer holds: the writer blocks until
        // the reset, which ends its send.
        writer = std::thread([&peer] {
            try {
                const std::string chunk(8192, 'x');
                for (int i = 0; i < 2048; ++i) peer.send_data(chunk);
            } catch (const std::exception&) {}
        });
        // The server has stopped reading: bytes wait in its socket.
        ASSERT_TRUE(eventually([&] { return unread_on_port(server.port()) > 0; }, 20s)) << server.log();
        proxy.reset();
        writer.join();
    }
    EXPECT_TRUE(server.wait_for_log(resumable ? "session detached" : "client session ended", 10s)) << server.log();
    if (!resumable) EXPECT_TRUE(eventually([&] { return children_of(server.pid()).empty(); })) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Input, HeldBack, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Resumable" : "Base"; });

// A program that floods the terminal before it reads the input waiting for
// it: the server holds that input back and stops reading the connection, so
// the client's confirmations of the output wait behind it. The output must
// still arrive whole, then the program reads its input, and the session
// ends as usual (flow control on, as by default). Through a slow link the
// window is nearly always full when the input is held back, with nothing
// confirmed since.
class InputHeldBack : public ::testing::TestWithParam<bool> {};

TEST_P(InputHeldBack, AFloodBeforeTheInputIsReadStillEnds) {
    const bool through_link = GetParam();
    ServerProcess server(server_args(false));
    std::optional<LinkEmulator> link;
    if (through_link) link.emplace(server.port(), symmetric_link(10'000'000, 20ms));
    ClientInTerminal client;
    const std::string data = text_of_size(1024 * 1024, 3);
    // Outlasts sending the input by far.
    const std::size_t flood = (through_link ? 8 : 32) * 1024 * 1024;
    const std::string got = client.dir() + "/got";
    write_file(client.dir() + "/input", "stty -echo raw; head -c " + std::to_string(flood) +
                                            " /dev/zero | tr '\\0' x; echo; head -c " +
                                            std::to_string(data.size()) + " > " + got + "; stty sane; exit\n" +
                                            data);
    const std::string fifo = client.dir() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = client.dir() + "/out";
    client.start("--url " + (link ? link->url() : url_of(server.port())) + " < " + fifo + " > " + out,
                 "exec 3<> " + fifo + "; cat " + client.dir() + "/input >&3 & ");
    ASSERT_TRUE(client.finished(60s)) << client.screen() << server.log();
    EXPECT_TRUE(client.exited_with(0)) << client.screen();
    const std::string shown = read_file(out);
    EXPECT_NE(shown.find(std::string(flood, 'x')), std::string::npos) << shown.size() << " bytes shown";
    EXPECT_TRUE(read_file(got) == data) << "got " << read_file(got).size() << " bytes of " << data.size();
}

INSTANTIATE_TEST_SUITE_P(Input, InputHeldBack, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThroughASlowLink" : "Loopback"; });

}  // namespace
