#include "forward_options.hpp"

#include "ascii.hpp"

namespace vondik::forward {

namespace {

// The yes/no keys: the name as ssh_config writes it and where its value goes.
struct FlagKey {
    std::string_view key;
    std::string_view name;
    std::optional<bool> ForwardOptions::*field;
};

constexpr FlagKey kForwardFlagKeys[] = {
    {"exitonforwardfailure", "ExitOnForwardFailure", &ForwardOptions::exit_on_forward_failure},
    {"gatewayports", "GatewayPorts", &ForwardOptions::gateway_ports},
    {"clearallforwardings", "ClearAllForwardings", &ForwardOptions::clear_all_forwardings},
};

Result<bool> read_forward_flag(std::string_view name, const std::vector<std::string>& arguments) {
    if (arguments.size() != 1) {
        return Error::msg(std::string(arguments.empty() ? "missing value" : "more than one value") + " for " +
                          std::string(name) + ": expected yes or no");
    }
    const std::string value = ascii_lower(arguments.front());
    if (value == "yes" || value == "true") return true;
    if (value == "no" || value == "false") return false;
    return Error::msg("invalid value '" + arguments.front() + "' for " + std::string(name) + ": expected yes or no");
}

// A forwarding's arguments as one text in its option's form: "8080" and
// "db:80" read as "8080:db:80".
Result<std::string> forward_text(std::string_view name, const std::vector<std::string>& arguments,
                                 std::size_t most) {
    if (arguments.empty() || arguments.size() > most) {
        return Error::msg(std::string(arguments.empty() ? "missing value" : "too many values") + " for " +
                          std::string(name));
    }
    std::string text = arguments.front();
    if (arguments.size() == 2) text += ":" + arguments.back();
    return text;
}

template <class Forward>
Result<bool> add_forward(std::string_view name, const std::vector<std::string>& arguments, std::size_t most,
                         Result<Forward> (*parse)(std::string_view), std::vector<Forward>& into) {
    const auto text = forward_text(name, arguments, most);
    if (!text) return text.error();
    auto forward = parse(*text);
    if (!forward) return Error::msg(std::string(name) + ": " + std::string(forward.error().message()));
    into.push_back(std::move(*forward));
    return true;
}

}  // namespace

Result<bool> apply_forward_option(std::string_view key, const std::vector<std::string>& arguments,
                                  ForwardOptions& options) {
    for (const auto& flag : kForwardFlagKeys) {
        if (key != flag.key) continue;
        const auto value = read_forward_flag(flag.name, arguments);
        if (!value) return value.error();
        auto& field = options.*flag.field;
        if (!field) field = *value;  // the first one counts
        return true;
    }
    if (key == "localforward") return add_forward("LocalForward", arguments, 2, &parse_local_forward, options.local);
    if (key == "remoteforward") {
        return add_forward("RemoteForward", arguments, 2, &parse_remote_forward, options.remote);
    }
    if (key == "dynamicforward") {
        return add_forward("DynamicForward", arguments, 1, &parse_dynamic_forward, options.dynamic);
    }
    return false;
}

}  // namespace vondik::forward
