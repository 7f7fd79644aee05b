#pragma once
// What the server allows of port forwarding, in sshd's terms, as values
// read from its options; the server asks before it opens a connection for
// the client or listens for it. Matching is on the text the client sent:
// no name is resolved.
//
//   --allow-forwarding yes|local|remote|no   (yes, also written all: both
//       ways; local: the client's side asks for connections, -L, -D and
//       -W; remote: the server listens for the client, -R; no: neither)
//   --permit-open host:port|any|none         where the server connects
//       for the client. Repeated, or several separated by blanks; '*'
//       for the host or the port matches any; an IPv6 address in
//       brackets; hosts compared without regard to case. Default any.
//   --permit-listen [host:]port|any|none     where the server listens for
//       the client. As --permit-open, but the host is a pattern ('*' any
//       run of characters, '?' one) and may be left out (any host). A
//       client that names no address is taken to ask for "localhost", as
//       ssh asks; port 0 (the server chooses) only under a '*' port or
//       any. Default any.
//   --gateway-ports no|yes|clientspecified   where a listener binds: no,
//       loopback whatever the client asked; yes, every address;
//       clientspecified, the client's bind address read as
//       bind_addresses reads it (none or "localhost": loopback, empty or
//       "*": every address).
//
// Keywords are read in any case. A refusal says what was refused and the
// option that refused it.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forward/listen_scope.hpp"
#include "result.hpp"

namespace vondik::forward {

enum class AllowForwarding { All, Local, Remote, None };
enum class GatewayPorts { No, Yes, ClientSpecified };

// One entry of --permit-open; an absent host or port is '*'.
struct OpenRule {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    [[nodiscard]] bool matches(std::string_view host, std::uint16_t port) const;
    bool operator==(const OpenRule&) const = default;
};

// One entry of --permit-listen; an absent host pattern is any host, an
// absent port '*' (any, 0 too).
struct ListenRule {
    std::optional<std::string> host_pattern;
    std::optional<std::uint16_t> port;
    [[nodiscard]] bool matches(const std::optional<std::string>& bind, std::uint16_t port) const;
    bool operator==(const ListenRule&) const = default;
};

// any, or a list of rules of which one must match (none: an empty list).
template <class Rule>
class PermitList {
public:
    [[nodiscard]] static PermitList any() { return PermitList(std::nullopt); }
    [[nodiscard]] static PermitList only(std::vector<Rule> rules) { return PermitList(std::move(rules)); }

    template <class... Request>
    [[nodiscard]] bool permits(const Request&... request) const {
        return !rules_ || std::any_of(rules_->begin(), rules_->end(),
                                      [&](const Rule& rule) { return rule.matches(request...); });
    }
    [[nodiscard]] bool is_any() const noexcept { return !rules_; }
    bool operator==(const PermitList&) const = default;

private:
    explicit PermitList(std::optional<std::vector<Rule>> rules) : rules_(std::move(rules)) {}
    std::optional<std::vector<Rule>> rules_;
};

using PermitOpen = PermitList<OpenRule>;
using PermitListen = PermitList<ListenRule>;

// Each option's value, or an error that names the option and the bad
// value. No texts at all is the default, any; "any" and "none" stand alone.
[[nodiscard]] Result<AllowForwarding> parse_allow_forwarding(std::string_view text);
[[nodiscard]] Result<PermitOpen> parse_permit_open(const std::vector<std::string>& texts);
[[nodiscard]] Result<PermitListen> parse_permit_listen(const std::vector<std::string>& texts);
[[nodiscard]] Result<GatewayPorts> parse_gateway_ports(std::string_view text);

// Allowed, or refused with the reason the user is shown.
class Verdict {
public:
    [[nodiscard]] static Verdict allow() { return Verdict(std::nullopt); }
    [[nodiscard]] static Verdict refuse(std::string reason) { return Verdict(std::move(reason)); }
    [[nodiscard]] bool allowed() const noexcept { return !reason_; }
    // Empty when allowed.
    [[nodiscard]] std::string_view reason() const noexcept { return reason_ ? *reason_ : std::string_view(); }

private:
    explicit Verdict(std::optional<std::string> reason) : reason_(std::move(reason)) {}
    std::optional<std::string> reason_;
};

// The defaults allow everything, with listeners on loopback.
struct Policy {
    AllowForwarding allow = AllowForwarding::All;
    PermitOpen permit_open = PermitOpen::any();
    PermitListen permit_listen = PermitListen::any();
    GatewayPorts gateway_ports = GatewayPorts::No;

    // A connection to host:port for the client (-L, -D, -W).
    [[nodiscard]] Verdict may_open(std::string_view host, std::uint16_t port) const;
    // A listener for the client (-R) at its bind address (absent when it
    // named none), on `port` (0: the server chooses).
    [[nodiscard]] Verdict may_listen(const std::optional<std::string>& bind, std::uint16_t port) const;
    // Where that listener binds.
    [[nodiscard]] ListenScope listen_scope(const std::optional<std::string>& client_bind) const;
};

}  // namespace vondik::forward
