#include "sys/standard_fds.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace vondik::sys {

void open_closed_standard_descriptors() noexcept {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) continue;
        // The lowest free descriptor is this one: the lower ones are open.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) ::close(null);
    }
}

}  // namespace vondik::sys
