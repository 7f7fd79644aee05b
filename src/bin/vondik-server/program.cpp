#include "program.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/debug_text.hpp"
#include "protocol/packet.hpp"
#include "pty.hpp"

// GCC 12 inlines Asio's coroutine frame allocation and then takes the
// frame's matching operator delete for a mismatch: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::server {

// A command on three pipes, served on the session's event loop like the
// terminal: its standard input written through a TerminalInput, its output
// and errors read when the session has room.
class CommandPipes {
public:
    CommandPipes(ShellProcess process, asio::posix::stream_descriptor input, asio::posix::stream_descriptor output,
                 asio::posix::stream_descriptor errors)
            : process_(std::move(process)),
              input_(std::move(input)),
              output_(std::move(output)),
              errors_(std::move(errors)),
              writer_(input_) {}
    CommandPipes(const CommandPipes&) = delete;
    CommandPipes& operator=(const CommandPipes&) = delete;

    ShellProcess process_;
    asio::posix::stream_descriptor input_;
    asio::posix::stream_descriptor output_;
    asio::posix::stream_descriptor errors_;
    TerminalInput writer_;
    std::array<std::uint8_t, protocol::kStreamChunk> output_buffer_{};
    std::array<std::uint8_t, protocol::kStreamChunk> errors_buffer_{};
};

namespace {

using asio::as_tuple;
using asio::use_awaitable;

// The subsystems a server knows: "sftp", when it has a program for it.
Result<ShellCommand> subsystem_command(const std::string& name, const std::string& sftp_server,
                                       const std::vector<std::string>& hidden) {
    if (name != "sftp") return Error::msg("unknown subsystem " + protocol::debug_quoted(name));
    if (sftp_server.empty()) return Error::msg("this server has no sftp server (--sftp-server)");
    return build_shell_command(sftp_server, hidden);
}

// The longest argument Linux passes to a program: 32 pages of 4 KiB, its
// terminating NUL included (MAX_ARG_STRLEN).
constexpr std::size_t kMaxArgument = 32 * 4096 - 1;

// The shell's arguments for a command line: `-c TEXT`, as ever; a text
// longer than one argument may be is handed over in pieces that the shell
// joins and runs with eval, its positional parameters cleared first, so the
// command sees what `-c TEXT` would show it (a shell of the POSIX family).
void add_command_text(std::vector<std::string>& argv, const std::string& text) {
    argv.emplace_back("-c");
    if (text.size() <= kMaxArgument) {
        argv.push_back(text);
        return;
    }
    std::string joined;
    for (std::size_t part = 1; (part - 1) * kMaxArgument < text.size(); ++part) {
        joined += "${" + std::to_string(part) + "}";
    }
    argv.push_back("eval \"set --\n" + joined + "\"");
    std::string zero = argv.front();  // $0, as with -c TEXT
    argv.push_back(std::move(zero));
    for (std::size_t at = 0; at < text.size(); at += kMaxArgument) argv.push_back(text.substr(at, kMaxArgument));
}

Result<ShellCommand> command_for(const Launch& launch) {
    const std::vector<std::string> hidden(std::begin(kSecretEnvVars), std::end(kSecretEnvVars));
    if (!launch.command) return build_shell_command(launch.shell, hidden);
    const protocol::RemoteCommand& command = *launch.command;
    auto built = command.subsystem ? subsystem_command(command.text, launch.sftp_server, hidden)
                                   : build_shell_command(launch.shell, hidden);
    if (!built) return built;
    if (!command.subsystem) {
        // The text is one argument (or a few): the shell, not the server,
        // reads it.
        add_command_text(built->argv, command.text);
    }
    if (!command.pty) {
        // No terminal, so no terminal type.
        std::erase_if(built->env, [](const std::string& kv) { return kv.starts_with("TERM="); });
    }
    return built;
}

protocol::CommandEnd end_of(int status) {
    if (WIFSIGNALED(status)) {
        return {protocol::CommandEnd::How::Killed, static_cast<std::uint8_t>(WTERMSIG(status))};
    }
    return {protocol::CommandEnd::How::Exited, static_cast<std::uint8_t>(WEXITSTATUS(status))};
}

// Waits until `process` has exited and reaps it: on a pidfd, which the
// event loop reports readable at the exit, else by checks on a timer.
asio::awaitable<void> reaped(ShellProcess& process) {
    auto executor = co_await asio::this_coro::executor;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid(), 0));
    if (pidfd >= 0) {
        asio::posix::stream_descriptor exit(executor, pidfd);
        while (!process.try_reap()) {
            auto [ec] = co_await exit.async_wait(asio::posix::descriptor_base::wait_read, as_tuple(use_awaitable));
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) break;
        }
    }
    asio::steady_timer timer(executor);
    while (!process.try_reap()) {
        timer.expires_after(std::chrono::milliseconds(10));
        auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace

std::string command_name(const protocol::RemoteCommand& command) {
    if (command.subsystem) return "subsystem " + command.text;
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const auto start = std::find_if_not(command.text.begin(), command.text.end(), is_space);
    std::string word(start, std::find_if(start, command.text.end(), is_space));
    // NAME=VALUE before the command: the value may be a secret.
    if (const auto eq = word.find('='); eq != std::string::npos) word.replace(eq + 1, std::string::npos, "...");
    return word;
}

Program::~Program() = default;

asio::awaitable<Result<std::unique_ptr<Program>>> Program::start(const Launch& launch, std::uint16_t cols,
                                                                 std::uint16_t rows) {
    auto command = command_for(launch);
    if (!command) co_return std::move(command).error();
    std::unique_ptr<Program> program(new Program());
    program->command_ = launch.command.has_value();
    if (!launch.command || launch.command->pty) {
        auto terminal = co_await ShellTerminal::start(*command, cols, rows);
        if (!terminal) co_return std::move(terminal).error();
        program->terminal_ = std::move(*terminal);
        co_return std::move(program);
    }
    auto piped = spawn_on_pipes(*command);
    if (!piped) co_return std::move(piped).error();
    // From here the process exists: a failure below kills and reaps it (the
    // destructor of its ShellProcess).
    ShellProcess process(std::move(piped->process));
    auto input = co_await watched(std::move(piped->input), "command's input");
    if (!input) co_return std::move(input).error();
    auto output = co_await watched(std::move(piped->output), "command's output");
    if (!output) co_return std::move(output).error();
    auto errors = co_await watched(std::move(piped->errors), "command's errors");
    if (!errors) co_return std::move(errors).error();
    program->pipes_ =
        std::make_unique<CommandPipes>(std::move(process), std::move(*input), std::move(*output), std::move(*errors));
    co_return std::move(program);
}

std::optional<int> Program::terminal() noexcept {
    if (terminal_) return terminal_->master();
    return std::nullopt;
}

TerminalInput& Program::input() noexcept { return terminal_ ? terminal_->input() : pipes_->writer_; }

void Program::end_input() {
    if (pipes_) pipes_->writer_.finish();
}

asio::awaitable<PtyRead> Program::read_output() {
    if (terminal_) co_return co_await terminal_->read_output();
    co_return co_await read_available(pipes_->output_, pipes_->output_buffer_);
}

asio::awaitable<PtyRead> Program::read_errors() {
    if (terminal_) co_return PtyEof{};
    co_return co_await read_available(pipes_->errors_, pipes_->errors_buffer_);
}

asio::awaitable<std::optional<protocol::CommandEnd>> Program::exited() {
    if (!command_) co_return std::nullopt;
    ShellProcess& process = terminal_ ? terminal_->process() : pipes_->process_;
    co_await reaped(process);
    const auto status = process.wait_status();
    if (!status) co_return std::nullopt;
    co_return end_of(*status);
}

asio::awaitable<void> Program::end() {
    if (terminal_) co_return co_await terminal_->end_shell();
    // No terminal hangs up on the command's own children (the stages of a
    // pipeline): its whole process group, which it leads, hears it.
    if (!pipes_->process_.try_reap()) ::kill(-pipes_->process_.pid(), SIGHUP);
    co_await terminate_shell(pipes_->process_);
}

}  // namespace vondik::server
