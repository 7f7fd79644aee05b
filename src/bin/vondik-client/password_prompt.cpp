#include "password_prompt.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "sys/unique_fd.hpp"

namespace vondik::client {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The prompt's terminal without echo or line editing of its own, for as
// long as the guard lives; output processing stays on for the line feed
// after the prompt. Nothing changes when the input is not a terminal.
class NoEchoGuard {
public:
    [[nodiscard]] static Result<NoEchoGuard> enter(int fd) {
        if (::isatty(fd) != 1) return NoEchoGuard(-1, {});
        termios saved{};
        if (::tcgetattr(fd, &saved) != 0) return Error::from_os(errno);
        termios raw = saved;
        ::cfmakeraw(&raw);
        raw.c_oflag = saved.c_oflag;
        if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) return Error::from_os(errno);
        return NoEchoGuard(fd, saved);
    }
    NoEchoGuard(NoEchoGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_) {}
    NoEchoGuard(const NoEchoGuard&) = delete;
    NoEchoGuard& operator=(const NoEchoGuard&) = delete;
    NoEchoGuard& operator=(NoEchoGuard&&) = delete;
    ~NoEchoGuard() {
        if (fd_ >= 0) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }

private:
    NoEchoGuard(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
    int fd_;
    termios saved_;
};

// Feeds the editor until it reaches a step other than More. The end of a
// non-terminal input counts as Ctrl-D, or as the end of the line once
// something was typed.
Result<PasswordEditor::Step> read_line(int fd, PasswordEditor& editor) {
    auto guard = NoEchoGuard::enter(fd);
    if (!guard) return std::move(guard).error();
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::from_os(errno);
        const auto step = editor.feed(n == 0 ? 0x04 : byte);
        if (step != PasswordEditor::Step::More) return step;
        if (n == 0) return PasswordEditor::Step::Done;
    }
}

}  // namespace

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
    case '\n': return Step::Done;
    case 0x08:
    case 0x7F:  // Backspace, Delete
        erase_last_character();
        return Step::More;
    case 0x15:  // Ctrl-U
        typed_.clear();
        return Step::More;
    case 0x17:  // Ctrl-W
        erase_last_word();
        return Step::More;
    case 0x04:  // Ctrl-D
        return typed_.empty() ? Step::EndOfFile : Step::More;
    case 0x03:  // Ctrl-C
        typed_.clear();
        return Step::Interrupt;
    default:  // typed
        typed_.push_back(static_cast<char>(byte));
        return Step::More;
    }
}

SecretString PasswordEditor::take() { return std::move(typed_); }

Result<SecretString> prompt_password() {
    const sys::UniqueFd out(::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!out) return Error::from_os(errno);
    write_all(out.get(), "Password: ");
    ::tcdrain(out.get());

    const sys::UniqueFd in(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!in) return Error::from_os(errno);
    PasswordEditor editor;
    // The terminal is restored by the time read_line returns.
    auto step = read_line(in.get(), editor);
    if (!step) return std::move(step).error();
    write_all(out.get(), "\n");
    switch (*step) {
    case PasswordEditor::Step::EndOfFile: return Error::msg("unexpected end of file");
    case PasswordEditor::Step::Interrupt: return Error::interrupted();
    default: return editor.take();
    }
}

}  // namespace vondik::client
