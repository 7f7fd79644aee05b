#pragma once
// What a session runs: the interactive shell on a pseudo-terminal, or one
// command, on a pseudo-terminal or on three pipes.
//
// A command runs through the configured shell (`shell -c TEXT`), the text
// passed whole as one argument, as the account's shell would run it at a
// prompt; a subsystem ("sftp") runs the program configured for it. Without
// a terminal the command's standard output and standard error are read
// apart, and the end of the client's input closes its standard input. The
// session learns how a command ended (its status, or the signal that
// killed it) once it has exited; the shell's end is the end of its
// terminal, as always.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "descriptor_read.hpp"
#include "input_writer.hpp"
#include "protocol/control.hpp"
#include "result.hpp"
#include "ws_stream.hpp"

namespace vondik::server {

// What a session is asked to run, with what the server settles it by.
struct Launch {
    std::string shell;                               // the configured shell
    std::optional<protocol::RemoteCommand> command;  // instead of the interactive shell
    std::string sftp_server;                         // the sftp subsystem's program; empty: none
};

// A command as the log names it: its first word, never its arguments (they
// may hold anything), and only the name of a variable it assigns first.
// A subsystem is named as such ("subsystem sftp").
[[nodiscard]] std::string command_name(const protocol::RemoteCommand& command);

class ProgramOnTerminal;
class ProgramOnPipes;

class Program {
public:
    // Starts what `launch` names on the calling coroutine's executor: the
    // shell or a command on a pseudo-terminal of the size (normalised), or a
    // command on pipes. A subsystem the server has no program for is an
    // error.
    static asio::awaitable<Result<std::unique_ptr<Program>>> start(const Launch& launch, std::uint16_t cols,
                                                                   std::uint16_t rows);
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program();

    // The pseudo-terminal's master, for window sizes; none for pipes.
    [[nodiscard]] std::optional<int> terminal() noexcept;
    [[nodiscard]] InputWriter& input() noexcept;
    // The client's input has ended: a command on pipes sees the end of its
    // standard input once what waits has been written. A terminal stays
    // open (a program on it reads keys, not an end).
    void end_input();

    // The next output (the terminal's, or the command's standard output) and
    // the next standard error (OutputEnd at once on a terminal). One read
    // of each at a time.
    asio::awaitable<ProgramRead> read_output();
    asio::awaitable<ProgramRead> read_errors();

    // After the output has ended: how a command ended, once it has exited;
    // nullopt at once for the interactive shell.
    asio::awaitable<std::optional<protocol::CommandEnd>> exited();

    // Ends what still runs (SIGHUP, then SIGKILL if it lingers) and reaps it.
    asio::awaitable<void> end();

private:
    Program() = default;
    bool command_ = false;
    std::unique_ptr<ProgramOnTerminal> terminal_;
    std::unique_ptr<ProgramOnPipes> pipes_;
};

}  // namespace vondik::server
