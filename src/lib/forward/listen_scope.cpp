#include "listen_scope.hpp"

#include "ascii.hpp"

namespace vondik::forward {

ListenScope bind_addresses(const std::optional<std::string>& bind, bool gateway_ports) {
    if (!bind) return gateway_ports ? ListenScope::all() : ListenScope::loopback();
    if (bind->empty() || *bind == "*") return ListenScope::all();
    if (ascii_iequal(*bind, "localhost")) return ListenScope::loopback();
    return ListenScope::address(*bind);
}

std::string listen_host_of(const std::optional<std::string>& bind) {
    if (!bind) return {};
    return bind->empty() ? "*" : *bind;
}

std::optional<std::string> bind_of_listen_host(std::string_view host) {
    if (host.empty()) return std::nullopt;
    return std::string(host);
}

std::string describe(const ListenScope& scope) {
    switch (scope.scope()) {
    case Scope::Loopback: return "loopback";
    case Scope::All: return "all addresses";
    case Scope::Address: return scope.address();
    }
    return {};
}

}  // namespace vondik::forward
