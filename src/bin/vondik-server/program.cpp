#include "program.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "child_process.hpp"
#include "protocol/debug_text.hpp"
#include "protocol/packet.hpp"
#include "terminal.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::server {

// The shell or a command on a pseudo-terminal. Its output is read, and its
// input written, by the session's own coroutines on the session's event
// loop, with no thread of its own: a keystroke and its echo cost the session
// one wake-up each, and the terminal is read only when the session has room
// for what it reads, so a program that prints faster than the client takes
// it blocks in its write.
//
// The session holds the master and its connection, and nothing else; the
// master is closed when the terminal goes, so a background job that keeps
// the terminal side open does not keep the session's descriptor.
class ProgramOnTerminal {
public:
    ProgramOnTerminal(ChildProcess process, asio::posix::stream_descriptor master)
            : process_(std::move(process)), master_(std::move(master)), writer_(master_) {}
    ProgramOnTerminal(const ProgramOnTerminal&) = delete;
    ProgramOnTerminal& operator=(const ProgramOnTerminal&) = delete;

    ChildProcess process_;
    asio::posix::stream_descriptor master_;  // non-blocking
    InputWriter writer_;
    std::array<std::uint8_t, kTerminalReadSize> buffer_{};
};

// A command on three pipes, served on the session's event loop like the
// terminal: its standard input written through an InputWriter, its output
// and errors read when the session has room.
class ProgramOnPipes {
public:
    ProgramOnPipes(ChildProcess process, asio::posix::stream_descriptor input, asio::posix::stream_descriptor output,
                   asio::posix::stream_descriptor errors)
            : process_(std::move(process)),
              input_(std::move(input)),
              output_(std::move(output)),
              errors_(std::move(errors)),
              writer_(input_) {}
    ProgramOnPipes(const ProgramOnPipes&) = delete;
    ProgramOnPipes& operator=(const ProgramOnPipes&) = delete;

    ChildProcess process_;
    asio::posix::stream_descriptor input_;
    asio::posix::stream_descriptor output_;
    asio::posix::stream_descriptor errors_;
    InputWriter writer_;
    std::array<std::uint8_t, protocol::kStreamChunk> output_buffer_{};
    std::array<std::uint8_t, protocol::kStreamChunk> errors_buffer_{};
};

namespace {

// The subsystems a server knows: "sftp", when it has a program for it.
Result<ChildCommand> subsystem_command(const std::string& name, const std::string& sftp_server,
                                       const std::vector<std::string>& hidden) {
    if (name != "sftp") return Error::msg("unknown subsystem " + protocol::debug_quoted(name));
    if (sftp_server.empty()) return Error::msg("this server has no sftp server (--sftp-server)");
    return build_child_command(sftp_server, hidden);
}

Result<ChildCommand> command_for(const Launch& launch) {
    const std::vector<std::string> hidden(std::begin(kSecretEnvVars), std::end(kSecretEnvVars));
    if (!launch.command) return build_child_command(launch.shell, hidden);
    const protocol::RemoteCommand& command = *launch.command;
    auto built = command.subsystem ? subsystem_command(command.text, launch.sftp_server, hidden)
                                   : build_child_command(launch.shell, hidden);
    if (!built) return built;
    if (!command.subsystem) {
        // The text is one argument: the shell, not the server, reads it.
        built->argv.emplace_back("-c");
        built->argv.push_back(command.text);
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
        const auto [c, r] = protocol::normalize_size(cols, rows);
        auto pty = open_pty(c, r);
        if (!pty) co_return std::move(pty).error();
        auto child = spawn_on_terminal(*command, pty->terminal_name.c_str());
        if (!child) co_return std::move(child).error();
        // The child has its own descriptors on the terminal side by now.
        pty->terminal.reset();
        // From here the child exists: every way out ends it (end(), or for
        // a failure below the SIGKILL and wait of its destructor).
        // Non-blocking: the session reads and writes it without waiting,
        // and waits on its event loop.
        ChildProcess process(std::move(*child));
        auto master = co_await watched(std::move(pty->master), "terminal");
        if (!master) co_return std::move(master).error();
        program->terminal_ = std::make_unique<ProgramOnTerminal>(std::move(process), std::move(*master));
        co_return std::move(program);
    }
    auto piped = spawn_on_pipes(*command);
    if (!piped) co_return std::move(piped).error();
    // From here the process exists: a failure below kills and reaps it (the
    // destructor of its ChildProcess).
    ChildProcess process(std::move(piped->process));
    auto input = co_await watched(std::move(piped->input), "command's input");
    if (!input) co_return std::move(input).error();
    auto output = co_await watched(std::move(piped->output), "command's output");
    if (!output) co_return std::move(output).error();
    auto errors = co_await watched(std::move(piped->errors), "command's errors");
    if (!errors) co_return std::move(errors).error();
    program->pipes_ =
        std::make_unique<ProgramOnPipes>(std::move(process), std::move(*input), std::move(*output), std::move(*errors));
    co_return std::move(program);
}

std::optional<int> Program::terminal() noexcept {
    if (terminal_) return terminal_->master_.native_handle();
    return std::nullopt;
}

InputWriter& Program::input() noexcept { return terminal_ ? terminal_->writer_ : pipes_->writer_; }

void Program::end_input() {
    if (pipes_) pipes_->writer_.finish();
}

asio::awaitable<ProgramRead> Program::read_output() {
    if (terminal_) co_return co_await read_available(terminal_->master_, terminal_->buffer_);
    co_return co_await read_available(pipes_->output_, pipes_->output_buffer_);
}

asio::awaitable<ProgramRead> Program::read_errors() {
    if (terminal_) co_return OutputEnd{};
    co_return co_await read_available(pipes_->errors_, pipes_->errors_buffer_);
}

asio::awaitable<std::optional<protocol::CommandEnd>> Program::exited() {
    if (!command_) co_return std::nullopt;
    ChildProcess& process = terminal_ ? terminal_->process_ : pipes_->process_;
    co_await reaped(process);
    const auto status = process.wait_status();
    if (!status) co_return std::nullopt;
    co_return end_of(*status);
}

asio::awaitable<void> Program::end() {
    if (terminal_) co_return co_await terminate_child(terminal_->process_);
    // No terminal hangs up on the command's own children (the stages of a
    // pipeline): its whole process group, which it leads, hears it.
    if (!pipes_->process_.try_reap()) ::kill(-pipes_->process_.pid(), SIGHUP);
    co_await terminate_child(pipes_->process_);
}

}  // namespace vondik::server
