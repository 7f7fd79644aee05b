#include "ssh_command_line.hpp"

#include <utility>

#include "ascii.hpp"
#include "forward/fields.hpp"

namespace vondik::client {

namespace {

bool is_config_blank(char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view kBlanks = " \t";

// The value of a configuration line split into its arguments (see SshOption);
// nullopt for a quote left open.
std::optional<std::vector<std::string>> split_arguments(std::string_view text) {
    std::vector<std::string> arguments;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool escaped =
            c == '\\' && i + 1 < text.size() &&
            (text[i + 1] == '\\' || text[i + 1] == '"' || text[i + 1] == '\'' || (quote == 0 && text[i + 1] == ' '));
        if (escaped) {
            word += text[++i];
            in_word = true;
        } else if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
        } else if (is_config_blank(c)) {
            if (in_word) arguments.push_back(std::exchange(word, {}));
            in_word = false;
        } else if (c == '#' && !in_word) {
            break;  // a comment to the end of the line
        } else if (c == '"' || c == '\'') {
            quote = c;
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote != 0) return std::nullopt;
    if (in_word) arguments.push_back(std::move(word));
    return arguments;
}

// ssh's options that take a value, that mean something as flags, and that
// change nothing here.
bool takes_value(char c) { return std::string_view("lpoLRDW").find(c) != std::string_view::npos; }
bool is_ssh_flag(char c) { return std::string_view("nstTNg46AaCKkqvXxYy").find(c) != std::string_view::npos; }

// A word the option parser takes for an option: CLI11 reads "-" and "-5"
// (when there is no -5) as positional.
bool is_option(std::string_view word, const OptionTable& table) {
    const auto name_char = [](char c) { return c != '-' && c != '!' && c != ' ' && c != '\n'; };
    if (word.size() < 2 || word[0] != '-') return false;
    if (word[1] == '-') return word.size() > 2 && name_char(word[2]);
    if (word[1] >= '0' && word[1] <= '9') {
        return is_ssh_flag(word[1]) || table(word.substr(0, 2)) != OptionTakes::Unknown;
    }
    return name_char(word[1]);
}

// A word of short options that are all ssh's (up to one that takes the rest
// of the word, or the next word, as its value), whose value is there:
// anything else is the parser's to refuse, in its own words.
bool ssh_letters_only(std::string_view word, bool next_word) {
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (takes_value(word[i])) return i + 1 < word.size() || next_word;
        if (!is_ssh_flag(word[i])) return false;
    }
    return true;
}

// Whether an option word left to the parser has its value in the next word.
bool parser_value_follows(std::string_view word, const OptionTable& table) {
    if (word.substr(0, 2) == "--") {
        const auto eq = word.find('=');
        return eq == std::string_view::npos && table(word) == OptionTakes::Value;
    }
    // Stacked short options: one that takes a value takes the rest of the
    // word, or else the next word.
    for (std::size_t i = 1; i < word.size(); ++i) {
        const OptionTakes takes = table(std::string{'-', word[i]});
        if (takes == OptionTakes::Unknown) return false;
        if (takes == OptionTakes::Value) return i + 1 == word.size();
    }
    return false;
}

// One -o, applied as it comes: of -t, -T and RequestTTY the last counts;
// the forwarding lines as apply_forward_option applies them.
Result<void> apply_ssh_option(const std::string& text, SshCommandLine& line) {
    const std::string key = ssh_option_key(text);
    const bool counts = key == "user" || key == "port" || key == "requesttty" || key == "batchmode";
    const bool forwarding = key == "exitonforwardfailure" || key == "gatewayports" || key == "clearallforwardings" ||
                            key == "localforward" || key == "remoteforward" || key == "dynamicforward";
    if (!key.empty() && !counts && !forwarding) return {};  // means nothing here: ignored
    auto option = read_ssh_option(text);
    if (!option) return Error::msg("-o: " + std::string(option.error().message()));
    if (forwarding) {
        const auto applied = forward::apply_forward_option(key, option->arguments, line.forwards.options);
        if (!applied) return Error::msg("-o: " + std::string(applied.error().message()));
        return {};
    }
    if (option->arguments.size() > 1) {
        return Error::msg("-o: more than one value for " + key + " in \"" + text + "\"");
    }
    const std::string value = option->arguments.empty() ? std::string() : option->arguments.front();
    const std::string written = text.substr(text.find_first_not_of(kBlanks), key.size());
    const auto invalid = [&](const std::string& expected) {
        return Error::msg("-o: invalid value '" + value + "' for " + written + ": expected " + expected);
    };
    const std::string v = ascii_lower(value);
    if (key == "user") {
        if (value.empty()) return invalid("a user name");
        line.ssh_user = value;
    } else if (key == "port") {
        line.ssh_port = value;
    } else if (key == "requesttty") {
        if (v == "yes") {
            line.tty = TtyRequest::Yes;
        } else if (v == "force") {
            line.tty = TtyRequest::Force;
        } else if (v == "no") {
            line.tty = TtyRequest::No;
        } else if (v == "auto") {
            line.tty = TtyRequest::Auto;
        } else {
            return invalid("yes, no, force or auto");
        }
    } else {
        if (v != "yes" && v != "no") return invalid("yes or no");
        line.batch = v == "yes";
    }
    return {};
}

// A forwarding's text, read by `parse` and added to `into`; a bad one
// named with its option ("-L: bad local forwarding '8080:db': ...").
template <class Forward>
Result<void> add_forwarding(char option, const std::string& text, Result<Forward> (*parse)(std::string_view),
                            std::vector<Forward>& into) {
    auto forward = parse(text);
    if (!forward) return Error::msg(std::string{'-', option} + ": " + std::string(forward.error().message()));
    into.push_back(std::move(*forward));
    return {};
}

// -L, -R, -D and -W with their value.
Result<void> apply_forwarding(char option, const std::string& value, forward::ForwardRequest& request) {
    switch (option) {
    case 'L': return add_forwarding(option, value, &forward::parse_local_forward, request.options.local);
    case 'R': return add_forwarding(option, value, &forward::parse_remote_forward, request.options.remote);
    case 'D': return add_forwarding(option, value, &forward::parse_dynamic_forward, request.options.dynamic);
    default: break;
    }
    // -W: one standard input and output to forward.
    if (request.stdio) {
        return Error::msg("-W: given twice ('" + forward::host_port_text(request.stdio->host, request.stdio->port) +
                          "' and '" + value + "'): there is one standard input and output to forward");
    }
    auto stdio = forward::parse_stdio_forward(value);
    if (!stdio) return Error::msg("-W: " + std::string(stdio.error().message()));
    request.stdio = std::move(*stdio);
    return {};
}

// A word of ssh's short options; `next` gives the following word for an
// option whose value is not in this one.
template <class Next>
Result<void> apply_ssh_letters(std::string_view word, SshCommandLine& line, Next&& next) {
    for (std::size_t i = 1; i < word.size(); ++i) {
        const char c = word[i];
        if (takes_value(c)) {
            // ssh_letters_only made sure that there is a value.
            const std::string value = i + 1 < word.size() ? std::string(word.substr(i + 1)) : next();
            if (c == 'l') line.login = value;
            if (c == 'p') line.port = value;
            if (c == 'o') return apply_ssh_option(value, line);
            if (c == 'L' || c == 'R' || c == 'D' || c == 'W') return apply_forwarding(c, value, line.forwards);
            return {};
        }
        if (c == 'N') line.forwards.no_command = true;
        if (c == 'g') line.forwards.gateway_ports = true;
        if (c == 'n') line.no_input = true;
        if (c == 's') line.subsystem = true;
        if (c == 'q') line.quiet = true;
        if (c == 'T') line.tty = TtyRequest::No;
        // -t asks for one; a second -t (or -tt) insists.
        if (c == 't') line.tty = line.tty == TtyRequest::Yes ? TtyRequest::Force : TtyRequest::Yes;
    }
    return {};
}

}  // namespace

std::string ssh_option_key(std::string_view text) {
    const auto start = text.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return {};
    const auto end = text.find_first_of("= \t", start);
    return ascii_lower(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

Result<SshOption> read_ssh_option(std::string_view text) {
    SshOption option{ssh_option_key(text), {}};
    if (option.key.empty()) return Error::msg("expected KEY=VALUE, not \"" + std::string(text) + "\"");
    // After the key: blanks, at most one '=', blanks.
    auto from = text.find_first_not_of(kBlanks, text.find_first_not_of(kBlanks) + option.key.size());
    if (from != std::string_view::npos && text[from] == '=') from = text.find_first_not_of(kBlanks, from + 1);
    if (from == std::string_view::npos) return option;
    auto arguments = split_arguments(text.substr(from));
    if (!arguments) return Error::msg("invalid quotes in \"" + std::string(text) + "\"");
    option.arguments = std::move(*arguments);
    return option;
}

Result<SshCommandLine> parse_ssh_words(const std::vector<std::string>& words, const OptionTable& table) {
    SshCommandLine line;
    bool host_done = false;
    std::size_t i = 0;
    const auto next = [&]() -> std::string { return words[++i]; };
    for (; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (word == "--") {
            ++i;
            if (!host_done && !line.url_given && i < words.size()) line.host = words[i++];
            break;
        }
        if (!is_option(word, table)) {
            if (host_done || line.url_given) break;
            line.host = std::string(word);
            host_done = true;
            continue;
        }
        if (word[1] != '-' && ssh_letters_only(word, i + 1 < words.size())) {
            if (auto applied = apply_ssh_letters(word, line, next); !applied) return std::move(applied).error();
            continue;
        }
        if (word.substr(0, word.find('=')) == "--url") line.url_given = true;
        line.parser_words.push_back(i);
        if (parser_value_follows(word, table) && i + 1 < words.size()) line.parser_words.push_back(++i);
    }
    for (; i < words.size(); ++i) line.command.push_back(words[i]);
    return line;
}

UserAndPort resolve_user_and_port(const LoginSources& sources) {
    UserAndPort resolved{std::string(kDefaultUsername), std::nullopt};
    for (const auto* user :
         {&sources.option, &sources.ssh_user, &sources.host_user, &sources.variable, &sources.profile_user}) {
        if (*user) {
            resolved.username = **user;
            break;
        }
    }
    if (sources.port) {
        resolved.port = PortText{"-p", *sources.port};
    } else if (sources.ssh_port) {
        resolved.port = PortText{"-o Port", *sources.ssh_port};
    }
    return resolved;
}

PtyDecision decide_pty(TtyRequest request, bool input_is_terminal) {
    switch (request) {
    case TtyRequest::Force: return PtyDecision::Allocate;
    case TtyRequest::Yes: return input_is_terminal ? PtyDecision::Allocate : PtyDecision::NoneForLackOfTerminal;
    case TtyRequest::No:
    case TtyRequest::Auto: break;
    }
    return PtyDecision::None;
}

}  // namespace vondik::client
