#include "secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/unique_fd.hpp"

namespace vondik::cli {

Result<SecretString> read_secret_file(const std::string& path, bool private_only) {
    const sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return Error::from_os(errno).context("cannot read " + path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::from_os(errno).context("cannot read " + path);
    if (!S_ISREG(st.st_mode)) return Error::msg(path + " is not a regular file");
    if (private_only && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return Error::msg(path + " can be read by others than its owner: make it private (chmod 600 " + path + ")");
    }
    SecretString secret;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            secure_wipe(buffer, sizeof buffer);
            return Error::from_os(err).context("cannot read " + path);
        }
        if (n == 0) break;
        secret.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    secure_wipe(buffer, sizeof buffer);
    if (!secret.empty() && secret.back() == '\n') secret.pop_back();
    if (secret.view().find('\n') != std::string_view::npos) return Error::msg(path + " holds more than one line");
    return secret;
}

bool on_command_line(int argc, char** argv, std::string_view option) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return false;
        if (arg == option ||
            (arg.size() > option.size() && arg.substr(0, option.size()) == option && arg[option.size()] == '=')) {
            return true;
        }
    }
    return false;
}

}  // namespace vondik::cli
