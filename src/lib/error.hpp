#pragma once
// Error values: a message with an optional chain of causes.
//
// Each layer that passes an error up adds one line of context with
// `context()`, which makes a new outermost message and keeps the old error
// behind it as the cause. The top of the program prints the whole chain once,
// with `format_report()`.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace vondik {

class Error {
public:
    // Built only through the factories: an Error that converted implicitly
    // from a string would make Result<std::string> ambiguous.
    [[nodiscard]] static Error msg(std::string message);
    [[nodiscard]] static Error from(const std::error_code& ec);

    // A new error whose message is `outer` and whose cause is *this.
    [[nodiscard]] Error context(std::string outer) const;

    [[nodiscard]] std::string_view message() const noexcept { return message_; }
    // The wrapped error, or nullptr at the root of the chain.
    [[nodiscard]] const Error* cause() const noexcept { return cause_.get(); }

private:
    explicit Error(std::string message, std::shared_ptr<const Error> cause = nullptr)
        : message_(std::move(message)), cause_(std::move(cause)) {}

    std::string message_;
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
