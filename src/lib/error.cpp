#include "error.hpp"

#include <cstdio>

namespace vondik {

Error Error::msg(std::string message) { return Error(std::move(message)); }

Error Error::from(const std::error_code& ec) { return Error(ec.message()); }

Error Error::from_os(int err) { return from(std::error_code(err, std::system_category())); }

Error Error::from_exception(const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("unknown exception");
    }
}

Error Error::runtime(std::string message) { return Error(std::move(message), Kind::Runtime); }

Error Error::interrupted() { return Error("interrupted", Kind::Interrupted); }

Error Error::context(std::string outer) const {
    return Error(std::move(outer), kind_, std::make_shared<const Error>(*this));
}

namespace {

// Appends `text`, putting `indent` before every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.append(text.substr(start));
            return;
        }
        out.append(text.substr(start, nl + 1 - start));
        out.append(indent);
        start = nl + 1;
    }
}

}  // namespace

std::string format_report(const Error& error) {
    std::string out = "Error: ";
    out.append(error.message());

    const Error* first = error.cause();
    if (first != nullptr) {
        out.append("\n\nCaused by:");
        const bool numbered = first->cause() != nullptr;
        int n = 0;
        for (const Error* c = first; c != nullptr; c = c->cause(), ++n) {
            out.push_back('\n');
            if (numbered) {
                char label[32];
                std::snprintf(label, sizeof label, "%5d: ", n);
                out.append(label);
                append_indented(out, c->message(), "       ");
            } else {
                out.append("    ");
                append_indented(out, c->message(), "    ");
            }
        }
    }
    out.push_back('\n');
    return out;
}

}  // namespace vondik
