#pragma once
// The client's command line as ssh reads its own, as plain functions of
// their inputs: the words split into the program's options, HOST, ssh's
// options and the command; one -o as ssh reads a line of its configuration;
// where the user name and the port come from; whether a command gets a
// pseudo-terminal.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forward/client_forwards.hpp"
#include "result.hpp"

namespace vondik::client {

// What is asked of the pseudo-terminal by -t (Yes; twice, Force), -T (No)
// and -o RequestTTY (yes, force, no, auto); the last one given counts.
// Auto is none for a command, as ssh has it.
enum class TtyRequest { Auto, No, Yes, Force };

// One -o as ssh reads a line of its configuration: "Key=Value", "Key Value"
// or "Key = Value", the key in any case; the value split into arguments at
// white space, double or single quotes around an argument (or part of one)
// removed, a backslash before a quote, a backslash or a space taking it as
// it is, and a word starting with # ending the line.
struct SshOption {
    std::string key;                     // lower case: "user"
    std::vector<std::string> arguments;  // `User="admin"`: {"admin"}
    bool operator==(const SshOption&) const = default;
};

// The key alone ("" when there is none), lower case; nothing else is read.
[[nodiscard]] std::string ssh_option_key(std::string_view text);

// Fails without a key ("expected KEY=VALUE") and on a quote left open
// ("invalid quotes").
[[nodiscard]] Result<SshOption> read_ssh_option(std::string_view text);

// What the program's option parser knows of an option ("--url", "-G"):
// nothing, a flag, or an option that takes a value.
enum class OptionTakes { Unknown, Nothing, Value };
using OptionTable = std::function<OptionTakes(std::string_view name)>;

// The command line split as ssh splits it: options up to HOST, the first
// word that is not an option (unless --url came before it: then there is no
// HOST word), options again, and from the next word that is not an option
// (or the first, after --url) the command, whose words are all the
// command's, options or not. "--" ends the options.
//
// ssh's own options are read here: -l USER, -p PORT, -o OPTION, -n, -s,
// -t, -T, the forwardings (-L, -R, -D, -W, -N, -g), and those that change
// nothing (-4 -6 -A -a -C -K -k -q -v -X -x -Y -y), stacked in one word or
// not, a value in the same word or the next.
// The rest of the options (the program's long options, and anything
// unknown, which the parser refuses) are left for the parser, by their
// places among the words; which of them take a value comes from `table`,
// so that the split and the parse cannot disagree.
struct SshCommandLine {
    std::vector<std::size_t> parser_words{};  // indexes in the words, in order
    bool url_given = false;                   // --url came before the command
    std::optional<std::string> host{};        // the HOST word, as written
    std::vector<std::string> command{};       // the command's words
    std::optional<std::string> login{};       // -l, the last one
    std::optional<std::string> port{};        // -p, the last one
    std::optional<std::string> ssh_user{};    // -o User
    std::optional<std::string> ssh_port{};    // -o Port
    bool batch = false;                       // -o BatchMode=yes
    bool subsystem = false;                   // -s
    bool no_input = false;                    // -n
    bool quiet = false;                       // -q
    TtyRequest tty = TtyRequest::Auto;
    // -L, -R, -D and -o's forwarding lines in their order; -W, -N, -g.
    forward::ForwardRequest forwards{};
    bool operator==(const SshCommandLine&) const = default;
};

// The words without the program's name. Fails on a bad value of an -o that
// counts, naming the option: "-o: invalid value 'maybe' for RequestTTY: ...";
// on a bad forwarding, naming the option and its text: "-L: bad local
// forwarding '8080:db': ..."; and on a second -W.
[[nodiscard]] Result<SshCommandLine> parse_ssh_words(const std::vector<std::string>& words, const OptionTable& table);

// Where the user name and the port may come from, in the order they count:
//
//   user name   -l or --username   -o User   USER@HOST   VONDIK_USERNAME   the profile's   admin
//   port        -p                 -o Port   the URL's
//
// Each is absent when that source does not give it.
struct LoginSources {
    std::optional<std::string> option;        // -l or --username on the command line
    std::optional<std::string> ssh_user;      // -o User
    std::optional<std::string> host_user;     // USER@HOST
    std::optional<std::string> variable;      // VONDIK_USERNAME (empty is a name)
    std::optional<std::string> profile_user;  // the host profile's username
    std::optional<std::string> port;          // -p
    std::optional<std::string> ssh_port;      // -o Port
};

inline constexpr std::string_view kDefaultUsername = "admin";

struct PortText {
    std::string option;  // where it came from, for errors: "-p", "-o Port"
    std::string text;    // as written, checked where it is used
    bool operator==(const PortText&) const = default;
};

struct UserAndPort {
    std::string username;
    std::optional<PortText> port;  // absent: the URL's
    bool operator==(const UserAndPort&) const = default;
};

[[nodiscard]] UserAndPort resolve_user_and_port(const LoginSources& sources);

// Whether a command that asked for a pseudo-terminal gets one, as ssh
// decides: -t (and RequestTTY yes) only when standard input is a terminal
// that is read (not with -n), with a notice otherwise; -tt (RequestTTY
// force) always; -T, RequestTTY no and auto, none.
enum class PtyDecision { Allocate, None, NoneForLackOfTerminal };
[[nodiscard]] PtyDecision decide_pty(TtyRequest request, bool input_is_terminal);

// What ssh says when -t finds no terminal on standard input.
inline constexpr std::string_view kNoPtyNotice =
    "Pseudo-terminal will not be allocated because stdin is not a terminal.";

}  // namespace vondik::client
