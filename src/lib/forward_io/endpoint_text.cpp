#include "endpoint_text.hpp"

#include <cstdio>

namespace vondik::forward_io {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    return host_port_text(endpoint.address().to_string(), endpoint.port());
}

std::string host_port_text(std::string_view host, std::uint16_t port) {
    const bool brackets = host.find(':') != std::string_view::npos;
    std::string text;
    if (brackets) text += '[';
    text += host;
    if (brackets) text += ']';
    text += ':';
    text += std::to_string(port);
    return text;
}

std::string seconds_text(std::chrono::steady_clock::duration duration) {
    const double seconds = std::chrono::duration_cast<std::chrono::duration<double>>(duration).count();
    char text[48];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

}  // namespace vondik::forward_io
