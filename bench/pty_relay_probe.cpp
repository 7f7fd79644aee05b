// The least a remote shell has to do with terminal output, as a reference
// for bench/compare_ssh.py: `cat FILE` runs on a fresh pseudo-terminal; this
// process reads the master in blocking 8 KiB reads and writes each read to a
// loopback TCP connection; a second process receives (acknowledging at once,
// as vondik does) and writes every receive to standard output. No
// encryption, no framing, no event loop.
//
//   vondik_pty_relay FILE > pipe

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "vondik_pty_relay: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

bool write_all(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<std::size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

// The receiving side: socket to standard output, one write per receive.
[[noreturn]] void receive(const sockaddr_in& address) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        die("connect");
    }
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        if (!write_all(STDOUT_FILENO, buffer.data(), n)) die("write");
    }
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vondik_pty_relay FILE\n");
        return 2;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        die("listen");
    }
    const pid_t receiver = ::fork();
    if (receiver < 0) die("fork");
    if (receiver == 0) receive(address);
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) die("accept");
    ::close(listener);

    int master = -1;
    const pid_t writer = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (writer < 0) die("forkpty");
    if (writer == 0) {
        ::execlp("cat", "cat", argv[1], static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    std::array<char, 8192> buffer{};
    for (;;) {
        const ssize_t n = ::read(master, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once cat has exited and its output is drained
        if (!write_all(connection, buffer.data(), n)) die("send");
    }
    ::close(connection);
    int status = 0;
    ::waitpid(writer, &status, 0);
    ::waitpid(receiver, nullptr, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
