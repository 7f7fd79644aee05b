#pragma once
// Error values: a message with an optional chain of causes.
//
// Each layer that passes an error up adds one line of context with
// `context()`, which makes a new outermost message and keeps the old error
// behind it as the cause. The top of the program prints the whole chain once,
// with `format_report()`.

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace vondik {

class Error {
public:
    // What `main` makes of an error that reaches it. Most are failures of
    // the session (an `Error: ...` report); a runtime failure means the
    // program could not run at all (its message alone, a status of its
    // own); an interruption is the user's Ctrl-C, which ends the program as
    // the interrupt signal would.
    enum class Kind { Failure, Runtime, Interrupted };

    // Built only through the factories: an Error that converted implicitly
    // from a string would make Result<std::string> ambiguous.
    [[nodiscard]] static Error msg(std::string message);
    [[nodiscard]] static Error from(const std::error_code& ec);
    // errno (or another OS error number) as an error value.
    [[nodiscard]] static Error from_os(int err);
    // The message of a caught exception ("unknown exception" when it is not
    // a std::exception).
    [[nodiscard]] static Error from_exception(const std::exception_ptr& ep);
    [[nodiscard]] static Error runtime(std::string message);
    [[nodiscard]] static Error interrupted();

    // A new error whose message is `outer` and whose cause is *this; it
    // keeps the kind of *this.
    [[nodiscard]] Error context(std::string outer) const;

    [[nodiscard]] std::string_view message() const noexcept { return message_; }
    // The wrapped error, or nullptr at the root of the chain.
    [[nodiscard]] const Error* cause() const noexcept { return cause_.get(); }
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

private:
    explicit Error(std::string message, Kind kind = Kind::Failure, std::shared_ptr<const Error> cause = nullptr)
            : message_(std::move(message)), kind_(kind), cause_(std::move(cause)) {}

    std::string message_;
    Kind kind_;
    std::shared_ptr<const Error> cause_;
};

// The fatal report both programs print on standard error:
//
//   Error: <message>
//
//   Caused by:
//       <cause>                      (one cause)
//
//   Caused by:
//       0: <cause>                   (two or more, numbered from 0)
//       1: <cause>
//
// Further lines of a multi-line message are indented to line up with the
// text above them. The report ends with a line feed.
[[nodiscard]] std::string format_report(const Error& error);

}  // namespace vondik
