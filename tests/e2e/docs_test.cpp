// The man pages (doc/man) and the bash completions (completions/) against the
// real programs: the options that --help lists, the options the man page
// documents and the options the completion offers are the same, each with
// its variable and default in the man page; the checkers pass on the pages
// and scripts; and the completion completes host names and file names.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

using namespace vondik::test;
using Names = std::set<std::string>;

struct Program {
    std::string name;
    std::string binary;
};
const Program kPrograms[] = {{"vondik-server", VONDIK_SERVER_BIN}, {"vondik-client", VONDIK_CLIENT_BIN}};

std::string source_file(const std::string& relative) { return std::string(VONDIK_SOURCE_DIR) + "/" + relative; }
std::string man_page(const Program& p) { return source_file("doc/man/" + p.name + ".1"); }
std::string completion(const Program& p) { return source_file("completions/" + p.name); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "in A, not in B: x, y; in B, not in A: z", or "" when the sets agree.
std::string differences(const Names& a, const std::string& a_name, const Names& b, const std::string& b_name) {
    auto list = [](const Names& from, const Names& minus) {
        std::string out;
        for (const auto& n : from) {
            if (minus.count(n) == 0) out += (out.empty() ? "" : ", ") + n;
        }
        return out;
    };
    const std::string only_a = list(a, b);
    const std::string only_b = list(b, a);
    std::string out;
    if (!only_a.empty()) out += "in " + a_name + ", not in " + b_name + ": " + only_a;
    if (!only_b.empty()) {
        out += std::string(out.empty() ? "" : "; ") + "in " + b_name + ", not in " + a_name + ": " + only_b;
    }
    return out;
}

// Whether `token` occurs in `text` as a whole word: not inside a longer name
// (VONDIK_E2EE_KEY in VONDIK_E2EE_KEY_FILE) or a longer number.
bool has_token(const std::string& text, const std::string& token) {
    auto inside = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
        const bool starts = at == 0 || !inside(text[at - 1]);
        const std::size_t end = at + token.size();
        // A sentence may end right after it ("Default: 128."), but 10 is not
        // in 10.0.0.2.
        const bool dotted = end + 1 < text.size() && text[end] == '.' && inside(text[end + 1]);
        const bool ends = end == text.size() || (!inside(text[end]) && !dotted);
        if (starts && ends) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// --help, as CLI11 prints it

struct HelpEntry {
    std::string env;            // its variable, from "(Env:NAME)"
    std::string default_value;  // from "TYPE=DEFAULT"
};

struct Help {
    std::map<std::string, HelpEntry> entries;  // "--long" options and positional names
    Names variables;                           // every VONDIK_ name in the text
};

// Entry lines are indented by two spaces under "Options:" or "Positionals:";
// descriptions that do not fit are indented further.
Help parse_help(const std::string& text) {
    Help help;
    bool in_block = false;
    const std::regex env_re(R"(\(Env:([A-Za-z0-9_]+)\))");
    for (const auto& line : lines_of(text)) {
        if (line == "Options:" || line == "Positionals:") {
            in_block = true;
            continue;
        }
        if (line.empty() || line[0] != ' ') {
            in_block = false;
            continue;
        }
        if (!in_block || line.size() < 3 || line[1] != ' ' || line[2] == ' ') continue;
        std::istringstream words(line);
        std::string names;
        std::string type;
        words >> names >> type;
        std::string name;
        std::istringstream parts(names);
        for (std::string part; std::getline(parts, part, ',');) {
            if (part.rfind("--", 0) == 0) name = part;
        }
        if (name.empty() && names[0] != '-') name = names;  // a positional
        if (name.empty()) continue;                         // a short option alone
        HelpEntry entry;
        if (std::smatch m; std::regex_search(line, m, env_re)) entry.env = m[1];
        if (const auto eq = type.find('='); eq != std::string::npos && type[0] != '(') {
            entry.default_value = type.substr(eq + 1);
        }
        help.entries[name] = entry;
    }
    const std::regex var_re("VONDIK_[A-Z0-9_]+");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), var_re); it != std::sregex_iterator(); ++it) {
        help.variables.insert(it->str());
    }
    return help;
}

// The program run with `flag` (--help, --version) by a user whose home is
// `home` (the help shows it as ~) and who has no XDG_CONFIG_HOME.
ProcessResult run_flag(const Program& p, const std::string& home, const std::string& flag) {
    return run_program({p.binary, flag}, {{"HOME", home}, {"XDG_CONFIG_HOME", kUnset}}, std::chrono::seconds(10));
}

std::string with_tilde(std::string value, const std::string& home) {
    if (value.rfind(home + "/", 0) == 0) value = "~" + value.substr(home.size());
    return value;
}

// ---------------------------------------------------------------------------
// man(7) source

// The text of one escape-laden line, as far as these checks need it: font
// changes and zero-width escapes dropped, \- and the common glyphs mapped.
std::string unescape(const std::string& s) {
    static const std::map<std::string, std::string> glyphs = {{"aq", "'"},  {"dq", "\""}, {"ti", "~"},  {"ha", "^"},
                                                              {"rs", "\\"}, {"bu", "*"},  {"lq", "\""}, {"rq", "\""},
                                                              {"em", "--"}, {"en", "-"}};
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        std::string glyph;
        if (c == '(' && i + 2 < s.size()) {
            glyph = s.substr(i + 1, 2);
            i += 2;
        } else if (c == '[') {
            const auto close = s.find(']', i);
            glyph = s.substr(i + 1, close - i - 1);
            i = close;
        } else if (c == 'f' && i + 1 < s.size()) {
            if (s[i + 1] == '(') {
                i += 3;
            } else if (s[i + 1] == '[') {
                i = s.find(']', i);
            } else {
                i += 1;
            }
            continue;
        } else if (c == '-' || c == '\\') {
            out += c;
        } else if (c == 'e') {
            out += '\\';
        } else if (c == ' ' || c == '~') {
            out += ' ';
        }  // \& \c \% \: \/ \, and the rest: nothing
        if (!glyph.empty()) out += glyphs.count(glyph) ? glyphs.at(glyph) : "?";
    }
    return out;
}

// A macro's arguments, quotes honoured.
std::vector<std::string> macro_arguments(const std::string& rest) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        if (i == rest.size()) break;
        std::string arg;
        if (rest[i] == '"') {
            for (++i; i < rest.size(); ++i) {
                if (rest[i] == '"' && i + 1 < rest.size() && rest[i + 1] == '"') {
                    arg += '"';
                    ++i;
                } else if (rest[i] == '"') {
                    ++i;
                    break;
                } else {
                    arg += rest[i];
                }
            }
        } else {
            while (i < rest.size() && rest[i] != ' ') arg += rest[i++];
        }
        args.push_back(arg);
    }
    return args;
}

// The text a source line contributes: font macros joined as they print,
// other requests nothing.
std::string plain(const std::string& line) {
    if (line.empty() || (line[0] != '.' && line[0] != '\'')) return unescape(line);
    const auto space = line.find(' ');
    const std::string macro = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    static const Names spaced = {"B", "I", "SM", "SB"};
    static const Names alternating = {"BR", "RB", "BI", "IB", "IR", "RI"};
    if (spaced.count(macro) == 0 && alternating.count(macro) == 0) return {};
    std::string out;
    for (const auto& arg : macro_arguments(rest)) {
        if (!out.empty() && spaced.count(macro) > 0) out += ' ';
        out += unescape(arg);
    }
    return out;
}

// A section of the page: its tagged paragraphs (.TP, with .TQ for further
// tags of the same paragraph) and their bodies as plain text.
struct Tagged {
    std::vector<std::string> tags;
    std::string body;
};

struct ManPage {
    std::vector<std::string> title;  // the .TH arguments
    std::map<std::string, std::vector<Tagged>> sections;
};

ManPage parse_man(const std::string& source) {
    ManPage page;
    std::vector<Tagged>* section = nullptr;
    bool tag_next = false;
    for (const auto& line : lines_of(source)) {
        if (line.rfind(".\\\"", 0) == 0 || line.rfind("'\\\"", 0) == 0) continue;
        if (line.rfind(".TH ", 0) == 0) page.title = macro_arguments(line.substr(4));
        if (line.rfind(".SH ", 0) == 0) {
            const auto args = macro_arguments(line.substr(4));
            std::string name;
            for (const auto& a : args) name += (name.empty() ? "" : " ") + a;
            section = &page.sections[name];
            continue;
        }
        if (section == nullptr) continue;
        if (line == ".TP") {
            section->emplace_back();
            tag_next = true;
        } else if (line == ".TQ") {
            tag_next = true;
        } else if (tag_next) {
            if (section->empty()) section->emplace_back();
            section->back().tags.push_back(plain(line));
            tag_next = false;
        } else if (!section->empty()) {
            const std::string text = plain(line);
            if (!text.empty()) section->back().body += (section->back().body.empty() ? "" : " ") + text;
        }
    }
    return page;
}

// The options (and positional arguments) an OPTIONS paragraph documents:
// the --long names of its tags, or an upper-case name alone.
Names documented_names(const Tagged& paragraph) {
    Names names;
    const std::regex long_re("--[a-z0-9][a-z0-9-]*");
    const std::regex positional_re("[A-Z][A-Z0-9_]*");
    for (const auto& tag : paragraph.tags) {
        bool found = false;
        for (auto it = std::sregex_iterator(tag.begin(), tag.end(), long_re); it != std::sregex_iterator(); ++it) {
            names.insert(it->str());
            found = true;
        }
        if (!found && std::regex_match(tag, positional_re)) names.insert(tag);
    }
    return names;
}

// ---------------------------------------------------------------------------
// The completion, run as bash runs it: the script sourced, COMP_WORDS and
// COMP_CWORD set, the function `complete -p` names called with the command,
// the word and the word before it. With bash-completion's helpers loaded
// first, or in a bare shell.

enum class Helpers { Without, With };
constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";

constexpr const char* kRunCompletion = R"sh(
script=$1 program=$2 helpers=$3
shift 3
if [ -n "$helpers" ]; then
    . "$helpers" || exit 3
    declare -F _init_completion >/dev/null || exit 3
fi
. "$script" || exit 4
spec=$(complete -p "$program") || exit 5
function=${spec##* -F }
function=${function%% *}
COMP_WORDS=("$program" "$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$function" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" || exit 6
if ((${#COMPREPLY[@]} > 0)); then printf '%s\n' "${COMPREPLY[@]}"; fi
)sh";

// The candidates for the last of `words` (the words after the program).
Names complete(const Program& p, const std::vector<std::string>& words, Helpers helpers,
               const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = {"/bin/bash", "--norc", "--noprofile", "-c", kRunCompletion, "bash"};
    argv.insert(argv.end(), {completion(p), p.name, helpers == Helpers::With ? kBashCompletion : ""});
    argv.insert(argv.end(), words.begin(), words.end());
    const auto r = run_program(argv, env, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 0) << p.name << " completion failed (3: no bash-completion, scripts/install-deps installs "
                           << "it; 4: the script did not load; 5: it registers nothing for the program; 6: its "
                           << "function failed)\n"
                           << r.err;
    EXPECT_EQ(r.err, "") << p.name;
    Names out;
    for (const auto& line : lines_of(r.out)) out.insert(line);
    return out;
}

const char* mode_name(Helpers h) { return h == Helpers::With ? "with bash-completion" : "without bash-completion"; }

// A scratch directory, removed with the test.
class TempDir {
public:
    TempDir() : path_(temp_dir()) {}
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }
    void write(const std::string& relative, const std::string& text) const {
        const std::filesystem::path file = path_ + "/" + relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

private:
    std::string path_;
};

// ---------------------------------------------------------------------------

TEST(Docs, HelpManPageAndCompletionAgreeOnTheOptions) {
    const TempDir home;
    for (const auto& p : kPrograms) {
        SCOPED_TRACE(p.name);
        const auto r = run_flag(p, home.path(), "--help");
        ASSERT_EQ(r.status, 0) << r.err;
        const Help help = parse_help(r.out);
        Names help_names;
        Names help_options;
        for (const auto& [name, entry] : help.entries) {
            help_names.insert(name);
            if (name.rfind("--", 0) == 0) help_options.insert(name);
        }
        ASSERT_FALSE(help_options.empty()) << r.out;

        const ManPage page = parse_man(read_file(man_page(p)));
        ASSERT_EQ(page.sections.count("OPTIONS"), 1u) << man_page(p) << " has no OPTIONS section";
        Names man_names;
        std::map<std::string, std::string> body_of;
        for (const auto& paragraph : page.sections.at("OPTIONS")) {
            for (const auto& name : documented_names(paragraph)) {
                man_names.insert(name);
                body_of[name] = paragraph.body;
            }
        }
        EXPECT_EQ(differences(help_names, "--help", man_names, "the man page's OPTIONS"), "");

        // Each option's paragraph names its variable and its default.
        for (const auto& [name, entry] : help.entries) {
            if (body_of.count(name) == 0) continue;  // reported above
            if (!entry.env.empty()) {
                EXPECT_TRUE(has_token(body_of[name], entry.env))
                    << "the man page's " << name << " does not name its variable " << entry.env << ": "
                    << body_of[name];
            }
            const std::string value = with_tilde(entry.default_value, home.path());
            if (!value.empty()) {
                EXPECT_TRUE(has_token(body_of[name], value))
                    << "the man page's " << name << " does not give its default " << value << ": " << body_of[name];
            }
        }

        // Every variable --help names has its paragraph in ENVIRONMENT.
        ASSERT_EQ(page.sections.count("ENVIRONMENT"), 1u) << man_page(p) << " has no ENVIRONMENT section";
        Names environment;
        const std::regex var_re("VONDIK_[A-Z0-9_]+");
        for (const auto& paragraph : page.sections.at("ENVIRONMENT")) {
            for (const auto& tag : paragraph.tags) {
                for (auto it = std::sregex_iterator(tag.begin(), tag.end(), var_re); it != std::sregex_iterator();
                     ++it) {
                    environment.insert(it->str());
                }
            }
        }
        Names missing;
        for (const auto& v : help.variables) {
            if (environment.count(v) == 0) missing.insert(v);
        }
        EXPECT_EQ(differences(missing, "--help", {}, "the man page's ENVIRONMENT"), "");

        // What `PROGRAM --<Tab>` offers, with and without bash-completion.
        for (const Helpers helpers : {Helpers::Without, Helpers::With}) {
            const Names offered = complete(p, {"--"}, helpers, {});
            EXPECT_EQ(differences(help_options, "--help", offered,
                                  std::string("the completion (") + mode_name(helpers) + ")"),
                      "");
        }

        // The page is of the version the program says it is.
        const auto version = run_flag(p, home.path(), "--version");
        ASSERT_GE(page.title.size(), 4u) << man_page(p) << ": .TH needs a source such as \"vondik 0.1.0\"";
        const std::string source = page.title[3];
        ASSERT_EQ(source.rfind("vondik ", 0), 0u) << source;
        EXPECT_EQ(version.status, 0) << version.err;
        EXPECT_EQ(version.out, p.name + " " + source.substr(7) + "\n") << "the man page is of " << source;
    }
}

TEST(Docs, ManPagesRenderAndCompletionsPassTheirCheckers) {
    for (const char* tool : {"/usr/bin/groff", "/usr/bin/man", "/usr/bin/shellcheck"}) {
        ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is missing: run scripts/install-deps";
    }
    for (const auto& p : kPrograms) {
        struct Check {
            std::vector<std::string> argv;
            bool prints;  // whether standard output is the rendered page
        };
        const Check checks[] = {
            {{"/usr/bin/groff", "-ww", "-z", "-man", man_page(p)}, false},
            {{"/usr/bin/man", "--warnings", "-l", man_page(p)}, true},
            {{"/bin/bash", "-n", completion(p)}, false},
            {{"/usr/bin/shellcheck", completion(p)}, false},
        };
        for (const auto& check : checks) {
            const auto r = run_program(check.argv, {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}}, std::chrono::seconds(20));
            const std::string what = check.argv[0] + " " + check.argv.back();
            EXPECT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
            EXPECT_EQ(r.err, "") << what;
            if (check.prints) {
                EXPECT_NE(r.out.find("SYNOPSIS"), std::string::npos) << what << "\n" << r.out;
            } else {
                EXPECT_EQ(r.out, "") << what;
            }
        }
    }
}

TEST(Docs, CompletionCompletesHostNamesAndFileNames) {
    const TempDir dir;
    const std::string d = dir.path();
    dir.write("hosts.toml",
              "# profiles\n[work]\nurl = \"wss://shell.example.com/vondik\"\n\n  [ home-lab ]  # the lab\n"
              "url = \"ws://10.0.0.2:7681\"\nnote = \"[not-a-host]\"\n[[array]]\n[dotted.name]\n");
    dir.write("other.toml", "[elsewhere]\nurl = \"ws://127.0.0.1:1\"\n");
    dir.write("xdg/vondik/hosts.toml", "[from-xdg]\nurl = \"ws://127.0.0.1:1\"\n");
    dir.write("home/.config/vondik/hosts.toml", "[from-home]\nurl = \"ws://127.0.0.1:1\"\n");
    dir.write("secrets/password.txt", "pw\n");
    dir.write("secrets/passphrase", "pw\n");
    dir.write("secrets/key", "k\n");
    std::filesystem::create_directory(d + "/secrets/sub");
    const std::string hosts = d + "/hosts.toml";
    const std::string s = d + "/secrets/";

    Names shells;
    for (const auto& line : lines_of(read_file("/etc/shells"))) {
        if (line.rfind("/", 0) == 0) shells.insert(line);
    }
    ASSERT_FALSE(shells.empty());

    const Program& server = kPrograms[0];
    const Program& client = kPrograms[1];
    struct Row {
        const Program& program;
        std::vector<std::string> words;  // "=" stands alone, as bash splits "--opt=value"
        std::map<std::string, std::string> env;
        Names expected;
    };
    const Row rows[] = {
        // HOST: the hosts file of --hosts-file, VONDIK_HOSTS_FILE, XDG_CONFIG_HOME, HOME, in that order.
        {client, {"--hosts-file", hosts, ""}, {}, {"work", "home-lab"}},
        {client, {"--hosts-file", "=", hosts, "h"}, {}, {"home-lab"}},
        {client, {"--hosts-file=" + hosts, "--username", "bob", ""}, {}, {"work", "home-lab"}},
        {client, {"--hosts-file", hosts, ""}, {{"VONDIK_HOSTS_FILE", d + "/other.toml"}}, {"work", "home-lab"}},
        {client, {""}, {{"VONDIK_HOSTS_FILE", d + "/other.toml"}}, {"elsewhere"}},
        {client, {""}, {{"XDG_CONFIG_HOME", d + "/xdg"}}, {"from-xdg"}},
        {client, {""}, {{"XDG_CONFIG_HOME", ""}, {"HOME", d + "/home"}}, {"from-home"}},
        // Only one HOST.
        {client, {"--hosts-file", hosts, "work", ""}, {}, {}},
        // Files after the options that name one; nothing after a secret.
        {client, {"--password-file", s + "pa"}, {}, {s + "password.txt", s + "passphrase"}},
        {client, {"--e2ee-key-file", "=", s + "k"}, {}, {s + "key"}},
        {client, {"--hosts-file", d + "/o"}, {}, {d + "/other.toml"}},
        {server, {"--password-file", s}, {}, {s + "password.txt", s + "passphrase", s + "key", s + "sub"}},
        {server, {"--e2ee-key-file", s + "k"}, {}, {s + "key"}},
        {client, {"--password", ""}, {}, {}},
        {server, {"--e2ee-key", ""}, {}, {}},
        {server, {"--shell", ""}, {}, shells},
        // The forwarding options: the server's keywords; the client's
        // forwardings take their word, so HOST comes after them.
        {server, {"--allow-forwarding", ""}, {}, {"yes", "local", "remote", "no"}},
        {server, {"--gateway-ports=c"}, {}, {"--gateway-ports=clientspecified"}},
        {server, {"--permit-open", "n"}, {}, {"none"}},
        {client, {"--hosts-file", hosts, "-L", ""}, {}, {}},
        {client, {"--hosts-file", hosts, "-L", "8080:db:80", "-D", "1080", "-N", "w"}, {}, {"work"}},
        {client, {"-W", "target:22", "--hosts-file", hosts, ""}, {}, {"work", "home-lab"}},
    };
    for (const auto& row : rows) {
        std::map<std::string, std::string> env = {
            {"HOME", d + "/nobody"}, {"XDG_CONFIG_HOME", kUnset}, {"VONDIK_HOSTS_FILE", kUnset}};
        for (const auto& [k, v] : row.env) env[k] = v;
        std::string line = row.program.name;
        for (const auto& w : row.words) line += " " + (w.empty() ? "''" : w);
        for (const Helpers helpers : {Helpers::Without, Helpers::With}) {
            const Names got = complete(row.program, row.words, helpers, env);
            EXPECT_EQ(differences(row.expected, "expected", got, "offered"), "")
                << line << " (" << mode_name(helpers) << ")";
        }
    }
}

}  // namespace
