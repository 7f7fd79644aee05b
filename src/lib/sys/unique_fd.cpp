#include "unique_fd.hpp"

#include <unistd.h>

namespace vondik::sys {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace vondik::sys
