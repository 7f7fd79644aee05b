// vondik-server: accepts WebSocket connections and gives each authenticated
// client a shell on a pseudo-terminal, end-to-end encrypted.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>

#include "cli.hpp"
#include "cli/report.hpp"
#include "sys/malloc_tuning.hpp"
#include "listener.hpp"
#include "logging.hpp"
#include "runtime.hpp"

namespace {

using namespace vondik;
using namespace vondik::server;

constexpr const char* kNoKeyWarning =
    "warning: no end-to-end key is set, so the password is the key: whoever sees the first handshake message (a\n"
    "proxy on the way, say) can test guesses at the password offline. Set a long random key on both ends with\n"
    "--e2ee-key or VONDIK_E2EE_KEY, for example the output of: head -c 32 /dev/urandom | base64\n";

// Descriptors 0-2 are the shell's terminal in every child; make sure they are
// taken here so no socket or pipe of ours ever lands on them.
void keep_standard_descriptors_open() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) ::close(null);
        }
    }
}

int run(int argc, char** argv) {
    keep_standard_descriptors_open();
    // A client that vanishes must not kill the server with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    sys::keep_freed_memory();

    std::optional<Runtime> runtime;
    try {
        runtime.emplace(std::thread::hardware_concurrency());
    } catch (const std::exception&) {
        return cli::report(cli::runtime_not_built(Error::from_exception(std::current_exception()).message()));
    }

    log::install();

    auto parsed = parse_args(argc, argv);
    if (auto* exit = std::get_if<CliExit>(&parsed)) return exit->status;
    Args args = std::move(std::get<Args>(parsed));

    raise_descriptor_limit();
    auto acceptor = bind_listener(runtime->main(), args);
    if (!acceptor) return cli::report(acceptor.error());
    // On standard error, not in the log: the log's default filter would
    // hide a warning.
    if (!args.e2ee_key) std::fputs(kNoKeyWarning, stderr);
    log::event(log::Level::Info, "listening on ws://" + args.listen);

    std::optional<Result<void>> outcome;
    auto defences = std::make_shared<Defences>(args.max_pending_logins, args.max_detached);
    auto loop = accept_loop(*acceptor, session_settings(args), std::move(defences), *runtime);
    asio::co_spawn(runtime->main(), std::move(loop), [&](std::exception_ptr ep, Result<void> r) {
        outcome = ep ? Result<void>(Error::from_exception(ep)) : std::move(r);
        runtime->stop();
    });

    if (auto ran = runtime->run(); !ran) outcome = std::move(ran);
    if (outcome && !*outcome) return cli::report(outcome->error());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run(argc, argv);
    std::cout.flush();
    std::fflush(nullptr);
    // Sessions still running on other threads are not waited for.
    std::_Exit(status);
}
