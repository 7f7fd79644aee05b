#include "password_prompt.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

#include "crypto/primitives.hpp"

namespace vondik::client {
namespace {

Error os_error(int err) { return Error::from(std::error_code(err, std::system_category())); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// An open descriptor, closed on destruction.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

PasswordEditor::~PasswordEditor() { crypto::secure_wipe(typed_.data(), typed_.size()); }

void PasswordEditor::erase_last_character() {
    // A whole UTF-8 character: continuation bytes, then the lead byte.
    while (!typed_.empty() && (static_cast<unsigned char>(typed_.back()) & 0xC0) == 0x80) typed_.pop_back();
    if (!typed_.empty()) typed_.pop_back();
}

void PasswordEditor::erase_last_word() {
    // The blanks after the word, then the word; the blank before it stays.
    while (!typed_.empty() && is_blank(typed_.back())) typed_.pop_back();
    while (!typed_.empty() && !is_blank(typed_.back())) typed_.pop_back();
}

PasswordEditor::Step PasswordEditor::feed(unsigned char byte) {
    switch (byte) {
        case '\r':
        case '\n':
            return Step::Done;
        case 0x08:
        case 0x7F:
            erase_last_character();
            return Step::More;
        case 0x15:  // Ctrl-U
            crypto::secure_wipe(typed_.data(), typed_.size());
            typed_.clear();
            return Step::More;
        case 0x17:  // Ctrl-W
            erase_last_word();
            return Step::More;
        case 0x04:  // Ctrl-D
            return typed_.empty() ? Step::EndOfFile : Step::More;
        case 0x03:  // Ctrl-C
            crypto::secure_wipe(typed_.data(), typed_.size());
            typed_.clear();
            return Step::Interrupt;
        default:
            typed_.push_back(static_cast<char>(byte));
            return Step::More;
    }
}

std::string PasswordEditor::take() {
    std::string out = std::move(typed_);
    typed_.clear();
    return out;
}

Result<std::string> prompt_password() {
    Fd out{::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC)};
    if (out.fd < 0) return os_error(errno);
    write_all(out.fd, "Password: ");
    ::tcdrain(out.fd);

    Fd in{::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC)};
    if (in.fd < 0) return os_error(errno);
    termios saved{};
    const bool terminal = ::isatty(in.fd) == 1;
    if (terminal) {
        if (::tcgetattr(in.fd, &saved) != 0) return os_error(errno);
        termios raw = saved;
        ::cfmakeraw(&raw);
        raw.c_oflag = saved.c_oflag;  // keep output processing for the prompt's line feed
        if (::tcsetattr(in.fd, TCSAFLUSH, &raw) != 0) return os_error(errno);
    }
    const auto restore = [&] {
        if (terminal) ::tcsetattr(in.fd, TCSAFLUSH, &saved);
    };

    PasswordEditor editor;
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(in.fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            restore();
            return os_error(err);
        }
        // The end of a non-terminal input counts as Ctrl-D.
        const auto step = editor.feed(n == 0 ? 0x04 : byte);
        if (step == PasswordEditor::Step::More) {
            if (n == 0) {  // end of input with something typed: take it
                restore();
                write_all(out.fd, "\n");
                return editor.take();
            }
            continue;
        }
        restore();
        write_all(out.fd, "\n");
        if (step == PasswordEditor::Step::Done) return editor.take();
        if (step == PasswordEditor::Step::EndOfFile) return Error::msg("unexpected end of file");
        // Ctrl-C: the program ends as by the interrupt signal (no handler
        // is installed for it).
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
        return Error::msg("interrupted");
    }
}

}  // namespace vondik::client
