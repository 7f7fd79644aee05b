#pragma once
// Where a forwarding's listener binds: the loopback addresses (127.0.0.1
// and ::1), every address, or one address as written. A value, no socket:
// the listener resolves the address when it binds.
//
// The client's rule for its own listeners (-L, -D), as ssh has it: no bind
// address, loopback, unless GatewayPorts (or -g) asks for every address;
// "localhost", loopback; "*" or an empty address, every address; any other
// address, that one. The server reads a remote listener's bind address
// (-R) by the same rule when its --gateway-ports lets the client choose.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vondik::forward {

enum class Scope { Loopback, All, Address };

class ListenScope {
public:
    [[nodiscard]] static ListenScope loopback() { return ListenScope(Scope::Loopback, {}); }
    [[nodiscard]] static ListenScope all() { return ListenScope(Scope::All, {}); }
    [[nodiscard]] static ListenScope address(std::string address) {
        return ListenScope(Scope::Address, std::move(address));
    }

    [[nodiscard]] Scope scope() const noexcept { return scope_; }
    // The address of Scope::Address; empty for the others.
    [[nodiscard]] const std::string& address() const noexcept { return address_; }

    bool operator==(const ListenScope&) const = default;

private:
    ListenScope(Scope scope, std::string address) : scope_(scope), address_(std::move(address)) {}

    Scope scope_;
    std::string address_;
};

// The rule above. "localhost" in any case (a host name's case means nothing).
[[nodiscard]] ListenScope bind_addresses(const std::optional<std::string>& bind, bool gateway_ports);

// A remote listener's bind address in the listen message, whose empty host
// means "none named" (the server's default, loopback): an empty bind
// address, which means every address as "*" does, goes as "*". The
// server reads the host back with bind_of_listen_host; a bind address
// read either way means the same to bind_addresses.
[[nodiscard]] std::string listen_host_of(const std::optional<std::string>& bind);
[[nodiscard]] std::optional<std::string> bind_of_listen_host(std::string_view host);

// For messages and logs: "loopback", "all addresses", "10.0.0.1".
[[nodiscard]] std::string describe(const ListenScope& scope);

}  // namespace vondik::forward
