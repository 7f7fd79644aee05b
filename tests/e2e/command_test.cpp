// Remote commands with the real programs and the real tools: the client as
// ssh's stand-in for scripts, rsync, scp, sftp and git, with the password
// in a host profile, as a cron job or a CI pipeline has it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/control.hpp"
#include "protocol/offer.hpp"
#include "support/fault_proxy.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"
#include "support/test_pki.hpp"

namespace {

using namespace vondik;
using namespace vondik::test;
using namespace std::chrono_literals;

std::string client_dir() {
    const std::string bin = VONDIK_CLIENT_BIN;
    return bin.substr(0, bin.rfind('/'));
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// A server, and a hosts file whose profile "box" reaches it with the
// password in a file; scripts run with the client on PATH and the hosts
// file in the environment, so the tools find both as they find ssh.
class Commands : public ::testing::Test {
protected:
    explicit Commands(std::vector<std::string> server_args = {}) : server_(std::move(server_args)) {
        write_file(dir_ + "/pw", "secret\n");
        profile("ws://127.0.0.1:" + std::to_string(server_.port()) + "/");
    }

    void profile(const std::string& url, const std::string& extra = "") {
        write_file(dir_ + "/hosts.toml", "[box]\nurl = \"" + url + "\"\npassword_file = \"pw\"\n" + extra);
    }

    // `script` in sh, in the test's directory (D in its environment).
    ProcessResult sh(const std::string& script, bool without_terminal = false,
                     std::chrono::milliseconds limit = 60s) const {
        const char* path = std::getenv("PATH");
        return run_program({"/bin/sh", "-c", "cd \"$D\" && " + script},
                           {{"D", dir_},
                            {"PATH", client_dir() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                            {"VONDIK_HOSTS_FILE", dir_ + "/hosts.toml"},
                            {"VONDIK_PASSWORD", kUnset},
                            {"VONDIK_URL", kUnset},
                            {"VONDIK_HOST", kUnset},
                            {"HOME", dir_}},
                           limit, without_terminal);
    }

    std::string dir_ = temp_dir();
    ServerProcess server_;
};

struct StatusCase {
    const char* command;
    int status;
};

class CommandStatus : public Commands, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CommandStatus, IsTheClientsOwn) {
    const auto r = sh(std::string("vondik-client box '") + GetParam().command + "'");
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, CommandStatus,
                         ::testing::Values(StatusCase{"exit 0", 0}, StatusCase{"exit 1", 1}, StatusCase{"exit 42", 42},
                                           StatusCase{"exit 255", 255}, StatusCase{"kill -TERM $$", 128 + 15},
                                           StatusCase{"kill -KILL $$", 128 + 9}, StatusCase{"kill -INT $$", 128 + 2},
                                           StatusCase{"kill -SEGV $$", 128 + 11}));

TEST_F(Commands, StreamsStayApartAndTheLogNamesOnlyTheCommand) {
    const auto r = sh("vondik-client box echo out 'hidden-arg;' echo err '>&2'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "out hidden-arg\n");
    EXPECT_EQ(r.err, "err\n");
    ASSERT_TRUE(server_.wait_for_log("command ended"));
    EXPECT_NE(server_.log().find("command=echo"), std::string::npos) << server_.log();
    EXPECT_EQ(server_.log().find("hidden-arg"), std::string::npos) << server_.log();

    const auto quiet = sh("vondik-client box true");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
}

TEST_F(Commands, BinaryDataBothWaysAndTheEndOfInput) {
    const auto r = sh(
        "head -c 6000000 /dev/urandom > in.bin && "
        "vondik-client box \"cat > $D/remote.bin\" < in.bin && "
        "vondik-client box \"cat $D/remote.bin\" > back.bin && "
        "sha256sum < in.bin && sha256sum < remote.bin && sha256sum < back.bin && "
        "printf abc | vondik-client box 'cat; echo after'");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string first = r.out.substr(0, r.out.find('\n') + 1);
    EXPECT_EQ(r.out, first + first + first + "abcafter\n");
}

// Output that cannot be written (a pipe whose reader has gone, a full
// device) is dropped with one warning on standard error while that can be
// written; the other stream goes on, and the command's status is the exit.
TEST_F(Commands, OutputThatCannotBeWrittenIsDroppedAndTheStatusStands) {
    struct Case {
        const char* name;
        std::string script;
        std::string out;
        std::vector<std::string> in_err;  // each once
    };
    const std::string command = "'head -c 1000000 /dev/zero; echo to-err >&2; exit 3'";
    for (const auto& c : std::vector<Case>{
             {"standard output to a pipe whose reader has gone",
              "{ vondik-client box " + command + "; echo \"status $?\" >&2; } | head -c 1 >/dev/null",
              "",
              {"to-err\n", "status 3\n", "the command's output could not be written (Broken pipe)"}},
             {"standard output to a full device",
              "vondik-client box " + command + " >/dev/full; echo \"status $?\" >&2",
              "",
              {"to-err\n", "status 3\n", "the command's output could not be written (No space left on device)"}},
             {"standard error to a full device",
              "vondik-client box 'echo to-out; echo to-err >&2; exit 4' 2>/dev/full; echo \"status $?\"",
              "to-out\nstatus 4\n",
              {}},
         }) {
        const auto r = sh(c.script);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        for (const auto& part : c.in_err) {
            const auto at = r.err.find(part);
            EXPECT_NE(at, std::string::npos) << c.name << ": " << r.err;
            EXPECT_EQ(r.err.find(part, at + 1), std::string::npos) << c.name << ": " << r.err;
        }
        if (c.in_err.empty()) {
            EXPECT_EQ(r.err, "") << c.name;
        }
    }
}

// A reader that stops reading one stream holds back only that stream:
// standard output goes on while nobody reads standard error (the reader
// of standard error starts only once 1 MB of standard output came), and
// nothing of either is lost. Before, the client stopped at the first
// packet of standard error that its pipe could not take, and both waited.
// (Both streams share the server's flow window, as ssh's share a channel's:
// the other stream moves what that window lets through beside the waiting
// one's backlog, a few megabytes, not all.)
TEST_F(Commands, ASlowReaderOfOneStreamHoldsBackOnlyThatStream) {
    const auto r = sh(
        "mkfifo e m; "
        "{ read x <m; wc -c; } <e >err.count & "
        "vondik-client box 'head -c 30000000 /dev/zero >&2 & head -c 30000000 /dev/zero; wait' 2>e | "
        "{ head -c 1000000 >/dev/null; echo moved >m; wc -c; }; "
        "wait; cat err.count",
        false, 30s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "29000000\n30000000\n") << r.err;
}

// Once the command has closed its standard input, the server says so and
// the client reads no more of its own: `yes` is not pumped for nothing
// while the command runs on. (dd counts what the client took; before, it
// took hundreds of megabytes in those two seconds.)
TEST_F(Commands, InputIsNotReadAfterTheCommandClosedIt) {
    const auto r = sh(
        "yes | (trap '' PIPE; exec dd bs=65536 2>dd.txt) | "
        "vondik-client box 'head -c 10 >/dev/null; exec 0<&-; sleep 2; echo end'; echo \"status $?\"; "
        "sed -n 's/^\\([0-9]*\\) bytes.*/\\1/p' dd.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = r.out.find("end\nstatus 0\n");
    ASSERT_EQ(lines, 0U) << r.out << r.err;
    const std::string count = r.out.substr(std::string("end\nstatus 0\n").size());
    ASSERT_FALSE(count.empty()) << r.out;
    EXPECT_LT(std::stoull(count), 32ULL * 1024 * 1024) << "bytes the client read";
}

TEST_F(Commands, RunWithoutAControllingTerminal) {
    const auto r = sh("vondik-client box 'echo no tty; exit 3'", true);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "no tty\n");
    // Without a password and without a terminal to ask for one on.
    write_file(dir_ + "/hosts.toml",
               "[box]\nurl = \"ws://127.0.0.1:" + std::to_string(server_.port()) + "/\"\n");
    const auto asked = sh("vondik-client box true", true);
    EXPECT_EQ(asked.status, 255);
    EXPECT_NE(asked.err.find("no terminal to ask for it on"), std::string::npos) << asked.err;
}

TEST_F(Commands, RsyncCopiesATreeThatASecondRunFindsIdentical) {
    const auto r = sh(
        "mkdir -p src/sub dst && head -c 2000000 /dev/urandom > src/a.bin && head -c 70000 /dev/urandom > "
        "src/sub/b.bin && printf 'text\\n' > src/t.txt && chmod 0750 src/sub && chmod 0604 src/t.txt && "
        "ln -s sub/b.bin src/link && "
        "rsync -a -e vondik-client src/ box:$D/dst/ && "
        "rsync -ai -n -e vondik-client src/ box:$D/dst/ && echo second-run-done");
    ASSERT_EQ(r.status, 0) << r.err;
    // The second run itemises nothing: no file differs.
    EXPECT_EQ(r.out, "second-run-done\n");
    const auto same = sh("diff -r src dst && test -L dst/link && stat -c %a dst/sub dst/t.txt");
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_EQ(same.out, "750\n604\n");
}

TEST_F(Commands, ScpAndSftpCopyBothWays) {
    const auto r = sh(
        "head -c 300000 /dev/urandom > f.bin && mkdir up down && "
        "scp -q -S vondik-client f.bin box:$D/up/s.bin && "
        "scp -q -O -S vondik-client f.bin box:$D/up/o.bin && "
        "scp -q -S vondik-client box:$D/up/s.bin down/s.bin && "
        "scp -q -O -S vondik-client box:$D/up/o.bin down/o.bin && "
        "printf \"put f.bin $D/up/p.bin\\nget $D/up/p.bin down/p.bin\\n\" > batch && "
        "sftp -q -S vondik-client -b batch box >/dev/null && "
        "for f in up/s.bin up/o.bin up/p.bin down/s.bin down/o.bin down/p.bin; do cmp f.bin $f || exit 9; done");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(Commands, GitClonesAndPushes) {
    const auto r = sh(
        "git init -q --bare remote.git && git init -q seed && cd seed && git config user.email t@e && "
        "git config user.name t && echo one > f && git add f && git commit -qm one && "
        "GIT_SSH_COMMAND=vondik-client git push -q box:$D/remote.git HEAD:refs/heads/main && cd .. && "
        "GIT_SSH_COMMAND=vondik-client git clone -q -b main box:$D/remote.git work && cd work && "
        "git config user.email t@e && git config user.name t && echo two >> f && git commit -qam two && "
        "GIT_SSH_COMMAND=vondik-client git push -q origin main && "
        "git --git-dir=$D/remote.git log --format=%s main");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "two\none\n");
}

TEST_F(Commands, RsyncThroughATlsTerminatingProxy) {
    TestPki pki("DNS:localhost,IP:127.0.0.1");
    const int port = free_port();
    auto proxy = tls_proxy(pki, port, server_.port());
    write_file(dir_ + "/ca.pem", pki.ca_pem);
    profile("wss://localhost:" + std::to_string(port) + "/", "ca_file = \"ca.pem\"\n");
    const auto r = sh(
        "mkdir -p src && head -c 1000000 /dev/urandom > src/a.bin && rsync -a -e vondik-client src/ box:$D/dst/ && "
        "cmp src/a.bin dst/a.bin");
    EXPECT_EQ(r.status, 0) << r.err;
}

// -n as ssh has it: standard input is not read. A loop that feeds its own
// input to the loop's `read` keeps every line (without -n the first client
// takes the rest), and a command whose input never ends ends at once
// (a fifo held open for writing, which without -n would keep `cat` waiting).
TEST_F(Commands, DashNReadsNothingAsSshDoes) {
    const auto loop = sh("printf 'l1\\nl2\\nl3\\n' | while read h; do vondik-client -n box \"echo got-$h\"; done");
    EXPECT_EQ(loop.status, 0) << loop.err;
    EXPECT_EQ(loop.out, "got-l1\ngot-l2\ngot-l3\n");

    const auto held = sh("mkfifo held && exec 3<>held && vondik-client -n box 'cat; echo cat-ended' < held");
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(held.out, "cat-ended\n");
}

// Standard descriptors closed when the client starts: each is opened on
// /dev/null, as ssh has them, so the command reads no input (rather than
// the client's own eventfd, which hung it), and a closed output costs
// neither the status nor the other stream.
struct ClosedCase {
    const char* name;
    const char* script;
    int status;
    const char* out;
    const char* err;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

std::string closed_case_name(const ::testing::TestParamInfo<ClosedCase>& info) { return info.param.name; }

class ClosedDescriptor : public Commands, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedDescriptor, IsNullAsWithSsh) {
    const auto r = sh(GetParam().script);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, ClosedDescriptor,
    ::testing::Values(
        ClosedCase{"Input", "vondik-client box 'echo hi; wc -c' <&-", 0, "hi\n0\n", ""},
        ClosedCase{"Output", "vondik-client box 'echo to-out; echo to-err >&2; exit 3' >&-", 3, "", "to-err\n"},
        ClosedCase{"Errors", "vondik-client box 'echo to-out; echo to-err >&2; exit 4' 2>&-", 4, "to-out\n", ""}),
    closed_case_name);

// -o read as ssh reads its configuration: ansible's quoted values, as it
// passes them. The profile's user name and port are wrong; only the
// unquoted -o User and -o Port reach the server.
TEST_F(Commands, QuotedOptionsAsAnsiblePassesThem) {
    profile("ws://127.0.0.1:1/", "username = \"nobody\"\n");
    const std::string port = std::to_string(server_.port());
    const auto r =
        sh("vondik-client -C -o ControlMaster=auto -o ControlPersist=60s -o 'User=\"admin\"' "
           "-o ConnectTimeout=10 -o 'ControlPath=\"" +
           dir_ + "/cp/a b\"' -o 'Port=\"" + port + "\"' box '/bin/sh -c '\"'\"'echo ansible-ok && sleep 0'\"'\"''");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ansible-ok\n");
}

// -t as ssh has it: without a terminal on standard input, a notice and no
// pseudo-terminal (the streams apart, no CR); -tt insists (one stream, CR
// LF); -q keeps the notice back.
TEST_F(Commands, DashTWithoutATerminalAsSshDoes) {
    const std::string script = "'echo out; echo err >&2; exit 5' </dev/null";
    const auto t = sh("vondik-client -t box " + script);
    EXPECT_EQ(t.status, 5) << t.err;
    EXPECT_EQ(t.out, "out\n");
    EXPECT_EQ(t.err, "Pseudo-terminal will not be allocated because stdin is not a terminal.\nerr\n");

    const auto quiet = sh("vondik-client -q -t box " + script);
    EXPECT_EQ(quiet.status, 5);
    EXPECT_EQ(quiet.err, "err\n");

    const auto tt = sh("vondik-client -tt box " + script);
    EXPECT_EQ(tt.status, 5) << tt.err;
    EXPECT_EQ(tt.out, "out\r\nerr\r\n");
    EXPECT_EQ(tt.err, "");
}

// A shell with -n reads nothing and runs until it ends by itself, its
// output shown; the input the client was given is left for what follows.
class ShellWithoutInput : public Commands {
protected:
    ShellWithoutInput() : Commands({"--shell", shell_path()}) {
        write_file(shell_path(), "#!/bin/sh\necho shell-ran-without-input\nexit 0\n", 0755);
    }
    static std::string shell_path() {
        static const std::string path = temp_dir() + "/shell.sh";
        return path;
    }
};

TEST_F(ShellWithoutInput, RunsAndLeavesTheInput) {
    const auto r = sh("printf 'left for cat\\n' | { vondik-client -n box; cat; }");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("shell-ran-without-input"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("left for cat\n"), std::string::npos) << r.out;
}

// A command does not have to fit in one packet: longer than the login's
// packet, its text follows the login (where the server offers that), up to
// 1 MiB; the shell gets it whole even past the 128 KiB Linux allows one
// argument. The text here is built from arguments of 95 000 bytes, since
// the client's own arguments have that bound too.
struct LongCase {
    const char* what;
    const char* script;
    const char* out;
};

class LongCommand : public Commands, public ::testing::WithParamInterface<LongCase> {};

TEST_P(LongCommand, RunsWhole) {
    const auto r = sh(std::string("a=$(head -c 95000 /dev/zero | tr '\\0' A); ") + GetParam().script);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, LongCommand,
    ::testing::Values(
        // 100 000 bytes: more than the login's packet holds, less than one argument.
        LongCase{"OneArgument", "vondik-client box echo \"$(head -c 100000 /dev/zero | tr '\\0' A)\" | wc -c",
                 "100001\n"},
        // Exactly 1 MiB of text, "printf %s " and ten arguments of 95 000
        // and one of 98 548 and " | wc -c", counted remotely.
        LongCase{"OneMebibyte",
                 "vondik-client box printf %s \"$a\" \"$a\" \"$a\" \"$a\" \"$a\" \"$a\" \"$a\" \"$a\" \"$a\" \"$a\" "
                 "\"$(head -c 98548 /dev/zero | tr '\\0' A)\" '| wc -c'",
                 "1048548\n"}),
    [](const ::testing::TestParamInfo<LongCase>& param) { return std::string(param.param.what); });

// A text past one argument's bound reaches the shell in pieces: the
// command still sees what a short one sees of itself (no positional
// parameters, the same $0).
TEST_F(Commands, ALongCommandSeesWhatAShortOneSees) {
    const auto shorter = sh("vondik-client box 'echo \"$# $0\"; :'");
    const auto longer = sh("a=$(head -c 95000 /dev/zero | tr '\\0' A); vondik-client box 'echo \"$# $0\"; :' \"$a\" \"$a\"");
    EXPECT_EQ(shorter.status, 0) << shorter.err;
    EXPECT_EQ(longer.status, 0) << longer.err;
    EXPECT_EQ(shorter.out.substr(0, 2), "0 ") << shorter.out;
    EXPECT_EQ(longer.out, shorter.out);
}

TEST_F(Commands, ACommandBeyondOneMebibyteIsRefusedWithTheLimit) {
    const auto r = sh("a=$(head -c 95000 /dev/zero | tr '\\0' A); vondik-client box printf %s \"$a\" \"$a\" \"$a\" "
                      "\"$a\" \"$a\" \"$a\" \"$a\" \"$a\" \"$a\" \"$a\" \"$(head -c 98549 /dev/zero | tr '\\0' A)\" "
                      "'| wc -c'");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("the command is too long: 1048577 bytes, where the server takes at most 1048576"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

// The server's own bound, for a client that announces more text than it
// takes: a negative Auth that names it.
TEST_F(Commands, TheServerRefusesATextBeyondItsBoundAndNamesIt) {
    Peer peer(server_.port());
    peer.upgrade();
    ASSERT_TRUE(peer.handshake());
    protocol::Login login{"admin", SecretString("secret"), 80, 24};
    login.command = protocol::RemoteCommand{"", false, false, protocol::kMaxCommandBytes + 1};
    peer.send_control(login);
    const auto packet = peer.read_packet();
    ASSERT_TRUE(packet);
    const auto reply = protocol::parse_server_control(packet->body);
    ASSERT_TRUE(reply) << reply.error().message();
    const protocol::ServerControl refused =
        protocol::Auth{false, "the command is too long: this server takes at most 1048576 bytes"};
    EXPECT_EQ(*reply, refused);
}

// A wrong password, with the password as the end-to-end key (no key
// given): the server ends the connection after handshake message 1 without
// a word, and the client says what that probably means; a command fails as
// 255, the shell as 1.
struct WrongPasswordCase {
    const char* name;
    const char* arguments;  // after the host
    int status;
};

class WrongPassword : public Commands, public ::testing::WithParamInterface<WrongPasswordCase> {};

TEST_P(WrongPassword, IsNamedAsTheLikelyCause) {
    write_file(dir_ + "/pw", "not-the-secret\n");
    const auto r = sh(std::string("vondik-client box") + GetParam().arguments);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_NE(r.err.find("the server closed the connection after the first handshake message: the password, or the "
                         "end-to-end key, probably differs from the server's"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, WrongPassword,
                         ::testing::Values(WrongPasswordCase{"command", " true", 255},
                                           WrongPasswordCase{"shell", "", 1}),
                         [](const auto& row) { return std::string(row.param.name); });

class RefusingServer : public Commands {
protected:
    RefusingServer() : Commands({"--no-commands"}) {}
};

TEST_F(RefusingServer, SaysSoAndFailsAs255) {
    const auto r = sh("vondik-client box true");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("does not run remote commands"), std::string::npos) << r.err;
}

class ResumingServer : public Commands {
protected:
    ResumingServer() : Commands({"--resume-window-secs", "30"}) {}
};

TEST_F(ResumingServer, RsyncCompletesAcrossBreaksWithIdenticalFiles) {
    FaultProxy proxy(server_.port());
    profile(proxy.url());
    ASSERT_EQ(sh("mkdir -p src/d && head -c 6000000 /dev/urandom > src/a.bin && head -c 3000000 /dev/urandom > "
                 "src/d/b.bin")
                  .status,
              0);
    ProcessResult copied;
    std::thread rsync([&] { copied = sh("rsync -a -e vondik-client src/ box:$D/dst/", false, 120s); });
    // A reset each time another 1.5 MB of the client's bytes have reached
    // the proxy: every break falls while the files flow.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (std::size_t at = 1'500'000; at <= 6'000'000; at += 1'500'000) {
        while (proxy.received(FaultProxy::Direction::ToServer) < at && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        proxy.reset();
    }
    rsync.join();
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_GE(proxy.accepted(), 4);
    const auto same = sh("diff -r src dst && rsync -ai -n -e vondik-client src/ box:$D/dst/ && echo same");
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "same\n");
}

}  // namespace
