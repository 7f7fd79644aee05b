#include "host_profile.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "sys/unique_fd.hpp"

namespace vondik::client {

namespace {

// A hosts file is a few lines; anything this large is not one.
constexpr std::size_t kMaxHostsFileSize = 1 << 20;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// $HOME, else the account's home directory.
std::string home_directory() {
    std::string home = env("HOME");
    if (!home.empty()) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return {};
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Result<std::string> resolve_path(std::string_view key, const std::string& file, const std::string& hosts_file,
                                 std::string_view home) {
    if (file == "~" || file.rfind("~/", 0) == 0) {
        if (home.empty()) return Error::msg(std::string(key) + " starts with ~ but there is no home directory");
        return std::string(home) + file.substr(1);
    }
    if (!file.empty() && file.front() == '/') return file;
    return directory_of(hosts_file) + "/" + file;
}

Result<std::string> string_value(const toml::node& node, std::string_view key, const std::string& where) {
    const auto* text = node.as_string();
    if (text == nullptr) return Error::msg(where + ": " + std::string(key) + " must be a string");
    return text->get();
}

// One string, or a list of them.
Result<std::vector<std::string>> string_list(const toml::node& node, std::string_view key, const std::string& where) {
    std::vector<const toml::node*> items;
    if (const auto* list = node.as_array()) {
        for (const auto& item : *list) items.push_back(&item);
    } else {
        items.push_back(&node);
    }
    std::vector<std::string> values;
    for (const toml::node* item : items) {
        const auto* text = item->as_string();
        if (text == nullptr)
            return Error::msg(where + ": " + std::string(key) + " must be a string or a list of strings");
        values.push_back(text->get());
    }
    return values;
}

// A forwarding key: one text in its option's form, or a list of them.
template <class Forward>
Result<void> forward_list(const toml::node& node, std::string_view key, const std::string& where,
                          Result<Forward> (*parse)(std::string_view), std::vector<Forward>& into) {
    auto texts = string_list(node, key, where);
    if (!texts) return std::move(texts).error();
    for (const std::string& text : *texts) {
        auto forward = parse(text);
        if (!forward)
            return Error::msg(where + ": " + std::string(key) + ": " + std::string(forward.error().message()));
        into.push_back(std::move(*forward));
    }
    return {};
}

// The profile's forwarding keys; false for any other key.
Result<bool> read_forward_key(std::string_view key, const toml::node& node, const std::string& where,
                              forward::ForwardOptions& options) {
    if (key == "local_forward") {
        auto read = forward_list(node, key, where, &forward::parse_local_forward, options.local);
        if (!read) return std::move(read).error();
        return true;
    }
    if (key == "remote_forward") {
        auto read = forward_list(node, key, where, &forward::parse_remote_forward, options.remote);
        if (!read) return std::move(read).error();
        return true;
    }
    if (key == "dynamic_forward") {
        auto read = forward_list(node, key, where, &forward::parse_dynamic_forward, options.dynamic);
        if (!read) return std::move(read).error();
        return true;
    }
    std::optional<bool>* flag = nullptr;
    if (key == "exit_on_forward_failure") flag = &options.exit_on_forward_failure;
    if (key == "gateway_ports") flag = &options.gateway_ports;
    if (flag == nullptr) return false;
    const auto* value = node.as_boolean();
    if (value == nullptr) return Error::msg(where + ": " + std::string(key) + " must be true or false");
    *flag = value->get();
    return true;
}

}  // namespace

std::string default_hosts_file() {
    const std::string xdg = env("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as every XDG program does: the
    // file would otherwise depend on the directory the client started in.
    if (!xdg.empty() && xdg.front() == '/') return xdg + "/vondik/hosts.toml";
    const std::string home = home_directory();
    if (home.empty() || home.front() != '/') return {};
    return home + "/.config/vondik/hosts.toml";
}

Result<HostProfile> parse_host_profile(std::string_view text, const std::string& path, std::string_view name,
                                       std::string_view home) {
    toml::table doc;
    try {
        doc = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return Error::msg(path + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": " +
                          std::string(e.description()));
    }
    const std::string where = path + ": [" + std::string(name) + "]";
    const toml::node* entry = doc.get(name);
    if (entry == nullptr) return Error::msg("no host named \"" + std::string(name) + "\" in " + path);
    const toml::table* host = entry->as_table();
    if (host == nullptr) return Error::msg(where + " is not a table");

    HostProfile profile;
    bool has_url = false;
    for (const auto& [key, node] : *host) {
        if (key == "ca_file") {
            auto files = string_list(node, "ca_file", where);
            if (!files) return std::move(files).error();
            for (const std::string& file : *files) {
                auto resolved = resolve_path("ca_file", file, path, home);
                if (!resolved) return Error::msg(where + ": " + std::string(resolved.error().message()));
                profile.ca_files.push_back(std::move(*resolved));
            }
            continue;
        }
        if (key == "pin") {
            auto pins = string_list(node, "pin", where);
            if (!pins) return std::move(pins).error();
            profile.pins = std::move(*pins);
            continue;
        }
        if (key == "system_roots") {
            const auto* flag = node.as_boolean();
            if (flag == nullptr) return Error::msg(where + ": system_roots must be true or false");
            profile.system_roots = flag->get();
            continue;
        }
        auto forwarding = read_forward_key(key.str(), node, where, profile.forwards);
        if (!forwarding) return std::move(forwarding).error();
        if (*forwarding) continue;
        auto value = string_value(node, key.str(), where);
        if (!value) return std::move(value).error();
        if (key == "url") {
            profile.url = std::move(*value);
            has_url = true;
        } else if (key == "username") {
            profile.username = std::move(*value);
        } else if (key == "e2ee_key_file") {
            auto resolved = resolve_path("e2ee_key_file", *value, path, home);
            if (!resolved) return Error::msg(where + ": " + std::string(resolved.error().message()));
            profile.e2ee_key_file = std::move(*resolved);
        } else if (key == "password_file") {
            auto resolved = resolve_path("password_file", *value, path, home);
            if (!resolved) return Error::msg(where + ": " + std::string(resolved.error().message()));
            profile.password_file = std::move(*resolved);
        } else if (key == "proxy") {
            profile.proxy = SecretString::take(*value);
        } else if (key == "proxy_password_file") {
            auto resolved = resolve_path("proxy_password_file", *value, path, home);
            if (!resolved) return Error::msg(where + ": " + std::string(resolved.error().message()));
            profile.proxy_password_file = std::move(*resolved);
        } else {
            return Error::msg(
                where + ": unknown key " + std::string(key.str()) +
                " (known: url, username, password_file, e2ee_key_file, ca_file, system_roots, pin, proxy, "
                "proxy_password_file, local_forward, remote_forward, dynamic_forward, exit_on_forward_failure, "
                "gateway_ports)");
        }
    }
    if (!has_url) return Error::msg(where + " has no url");
    return profile;
}

Result<HostProfile> load_host_profile(const std::string& path, std::string_view name) {
    if (path.empty()) return Error::msg("no hosts file to read: give --hosts-file, or set HOME");
    const auto cannot_read = [&path](int err) {
        return Error::msg("cannot read hosts file " + path + ": " + std::string(Error::from_os(err).message()));
    };
    const sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return cannot_read(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return cannot_read(errno);
    if (!S_ISREG(st.st_mode)) return Error::msg(path + " is not a regular file");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Error::msg(path + " can be written by others than its owner: make it private (chmod go-w " + path + ")");
    }
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return cannot_read(errno);
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        if (text.size() > kMaxHostsFileSize) return Error::msg(path + " is too large for a hosts file");
    }
    return parse_host_profile(text, path, name, home_directory());
}

}  // namespace vondik::client
