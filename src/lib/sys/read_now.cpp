#include "read_now.hpp"

#include <unistd.h>

#include <cerrno>

namespace vondik::sys {

ReadNow read_now(int fd, std::span<std::uint8_t> buffer) noexcept {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) return {ReadNow::Kind::Bytes, static_cast<std::size_t>(n)};
        if (n == 0) return {ReadNow::Kind::End};
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return {ReadNow::Kind::Empty};
        return {ReadNow::Kind::Failed, 0, errno};
    }
}

}  // namespace vondik::sys
