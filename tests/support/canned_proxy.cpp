#include "canned_proxy.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace vondik::test {

CannedProxy::CannedProxy(std::string answer, bool held) : answer_(std::move(answer)), held_(held) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("the canned proxy cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

CannedProxy::~CannedProxy() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    ::close(listener_);
}

std::optional<std::string> CannedProxy::wait_for_request(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [this] { return !requests_.empty(); })) return std::nullopt;
    return requests_.front();
}

void CannedProxy::release() {
    {
        const std::lock_guard lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

bool CannedProxy::stopping() {
    const std::lock_guard lock(mutex_);
    return stopping_;
}

void CannedProxy::serve() {
    for (;;) {
        if (stopping()) return;
        // Wakes now and then to see whether the proxy is going away.
        pollfd pfd{listener_, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::string request;
        std::array<char, 4096> chunk{};
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(conn, chunk.data(), chunk.size());
            if (n <= 0) break;
            request.append(chunk.data(), static_cast<std::size_t>(n));
        }
        {
            std::unique_lock lock(mutex_);
            requests_.push_back(request);
            changed_.notify_all();
            changed_.wait(lock, [this] { return !held_ || stopping_; });
        }
        if (!answer_.empty()) {
            (void)!::write(conn, answer_.data(), answer_.size());
            // The client closes first, having read all of it.
            while (!stopping()) {
                pollfd readable{conn, POLLIN, 0};
                if (::poll(&readable, 1, 50) <= 0) continue;
                if (::read(conn, chunk.data(), chunk.size()) <= 0) break;
            }
        }
        ::shutdown(conn, SHUT_RDWR);
        ::close(conn);
    }
}

}  // namespace vondik::test
