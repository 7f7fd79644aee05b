#include "forward_policy.hpp"

#include "ascii.hpp"
#include "forward/fields.hpp"

namespace vondik::forward {

namespace {

// The host a client that names no bind address is taken to ask for.
constexpr std::string_view kListenHostUnnamed = "localhost";

char policy_lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` against a pattern of '*' (any run) and '?' (one character),
// without regard to the case of A-Z: the last '*' seen is retried one
// character further when the rest does not match.
bool policy_pattern_matches(std::string_view pattern, std::string_view text) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::optional<std::size_t> star;
    std::size_t star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || policy_lowered(pattern[p]) == policy_lowered(text[t]))) {
            ++p;
            ++t;
        } else if (star) {
            p = *star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The blank-separated words of an option's texts; "any" or "none" must
// be the only one. nullopt for any.
Result<std::optional<std::vector<std::string>>> permit_words(std::string_view option,
                                                              const std::vector<std::string>& texts) {
    std::vector<std::string> words;
    for (const auto& text : texts) {
        std::string_view rest = trim_blanks(text);
        if (rest.empty()) return Error::msg(std::string(option) + ": empty value");
        while (!rest.empty()) {
            const auto end = rest.find_first_of(" \t");
            words.emplace_back(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : trim_blanks(rest.substr(end));
        }
    }
    const auto keyword = [](const std::string& w) { return ascii_iequal(w, "any") || ascii_iequal(w, "none"); };
    if (words.empty()) return std::optional<std::vector<std::string>>();
    if (words.size() > 1 && std::any_of(words.begin(), words.end(), keyword)) {
        return Error::msg(std::string(option) + ": 'any' and 'none' stand alone, not among other entries");
    }
    if (ascii_iequal(words.front(), "any")) return std::optional<std::vector<std::string>>();
    if (ascii_iequal(words.front(), "none")) words.clear();
    return std::optional(std::move(words));
}

// A host and a port, or a port alone (with `host_optional`), each of
// which may be '*' (absent in the result).
struct PermitEntry {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
};

Result<PermitEntry> permit_entry(std::string_view option, std::string_view word, bool host_optional) {
    const auto fail = [&](std::string_view why) {
        return Error::msg(std::string(option) + ": bad entry '" + std::string(word) + "': " + std::string(why));
    };
    auto fields = split_fields(word);
    if (!fields) return fail(fields.error().message());
    if (fields->size() > 2) return fail(kTooManyFields);
    if (fields->size() == 1 && !host_optional) return fail("expected host:port, any or none");
    PermitEntry entry;
    if (fields->size() == 2) {
        const auto& host = fields->front();
        if (host.empty()) return fail("missing host");
        if (host != "*") entry.host = host;
    }
    const auto& port = fields->back();
    if (port != "*") {
        entry.port = read_port(port, 1);
        if (!entry.port) return fail("bad port '" + port + "' (expected a number from 1 to 65535, or *)");
    }
    return entry;
}

// A listener as the client asked for it, for a refusal: "port 8080",
// "10.0.0.1:8080", "*:8080" (every address), "a port the server chooses
// on '10.0.0.1'".
std::string describe_listen_request(const std::optional<std::string>& bind, std::uint16_t port) {
    if (port == 0) return "a port the server chooses" + (bind ? " on '" + *bind + "'" : std::string());
    if (!bind) return "port " + std::to_string(port);
    return host_port_text(bind->empty() ? std::string_view("*") : std::string_view(*bind), port);
}

}  // namespace

bool OpenRule::matches(std::string_view want_host, std::uint16_t want_port) const {
    return (!host || ascii_iequal(*host, want_host)) && (!port || *port == want_port);
}

bool ListenRule::matches(const std::optional<std::string>& bind, std::uint16_t want_port) const {
    const std::string_view asked = bind ? std::string_view(*bind) : kListenHostUnnamed;
    return (!host_pattern || policy_pattern_matches(*host_pattern, asked)) && (!port || *port == want_port);
}

Result<AllowForwarding> parse_allow_forwarding(std::string_view text) {
    const std::string value = ascii_lower(trim_blanks(text));
    if (value == "yes" || value == "all") return AllowForwarding::All;
    if (value == "local") return AllowForwarding::Local;
    if (value == "remote") return AllowForwarding::Remote;
    if (value == "no") return AllowForwarding::None;
    return Error::msg("--allow-forwarding: invalid value '" + std::string(text) +
                      "': expected yes, local, remote or no");
}

Result<GatewayPorts> parse_gateway_ports(std::string_view text) {
    const std::string value = ascii_lower(trim_blanks(text));
    if (value == "no") return GatewayPorts::No;
    if (value == "yes") return GatewayPorts::Yes;
    if (value == "clientspecified") return GatewayPorts::ClientSpecified;
    return Error::msg("--gateway-ports: invalid value '" + std::string(text) +
                      "': expected no, yes or clientspecified");
}

Result<PermitOpen> parse_permit_open(const std::vector<std::string>& texts) {
    constexpr std::string_view option = "--permit-open";
    auto words = permit_words(option, texts);
    if (!words) return words.error();
    if (!*words) return PermitOpen::any();
    std::vector<OpenRule> rules;
    for (const auto& word : **words) {
        auto entry = permit_entry(option, word, false);
        if (!entry) return entry.error();
        rules.push_back(OpenRule{std::move(entry->host), entry->port});
    }
    return PermitOpen::only(std::move(rules));
}

Result<PermitListen> parse_permit_listen(const std::vector<std::string>& texts) {
    constexpr std::string_view option = "--permit-listen";
    auto words = permit_words(option, texts);
    if (!words) return words.error();
    if (!*words) return PermitListen::any();
    std::vector<ListenRule> rules;
    for (const auto& word : **words) {
        auto entry = permit_entry(option, word, true);
        if (!entry) return entry.error();
        rules.push_back(ListenRule{std::move(entry->host), entry->port});
    }
    return PermitListen::only(std::move(rules));
}

Verdict Policy::may_open(std::string_view host, std::uint16_t port) const {
    if (allow == AllowForwarding::None) {
        return Verdict::refuse("TCP forwarding is disabled on this server (--allow-forwarding no)");
    }
    if (allow == AllowForwarding::Remote) {
        return Verdict::refuse(
            "local forwarding (-L, -D, -W) is disabled on this server (--allow-forwarding remote)");
    }
    if (!permit_open.permits(host, port)) {
        return Verdict::refuse("forwarding to " + host_port_text(host, port) +
                               " is not permitted by the server (--permit-open)");
    }
    return Verdict::allow();
}

Verdict Policy::may_listen(const std::optional<std::string>& bind, std::uint16_t port) const {
    if (allow == AllowForwarding::None) {
        return Verdict::refuse("TCP forwarding is disabled on this server (--allow-forwarding no)");
    }
    if (allow == AllowForwarding::Local) {
        return Verdict::refuse("remote forwarding is disabled on this server (--allow-forwarding local)");
    }
    if (!permit_listen.permits(bind, port)) {
        return Verdict::refuse("listening on " + describe_listen_request(bind, port) +
                               " is not permitted by the server (--permit-listen)");
    }
    return Verdict::allow();
}

ListenScope Policy::listen_scope(const std::optional<std::string>& client_bind) const {
    switch (gateway_ports) {
    case GatewayPorts::No: return ListenScope::loopback();
    case GatewayPorts::Yes: return ListenScope::all();
    case GatewayPorts::ClientSpecified: return bind_addresses(client_bind, false);
    }
    return ListenScope::loopback();
}

}  // namespace vondik::forward
