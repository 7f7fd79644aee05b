#include "common.hpp"

#include <charconv>
#include <cstdlib>

#include "cli/secret_file.hpp"
#include "protocol/utf8.hpp"

namespace vondik::cli {

void add_version_flag(CLI::App& app, const std::string& program) {
    app.set_version_flag("--version", program + " " + VONDIK_VERSION, "Print the version and exit");
}

CLI::Option* add_keepalive_option(CLI::App& app, std::string& text, const std::string& help) {
    text = "0";
    return app.add_option("--keepalive-secs", text, help)
        ->envname("VONDIK_KEEPALIVE_SECS")
        ->type_name("SECONDS")
        ->capture_default_str();
}

std::uint64_t whole_number(const std::string& option, const std::string& text, std::uint64_t min, std::uint64_t max,
                           const std::string& expected) {
    std::uint64_t value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size() || value < min || value > max) {
        throw CLI::ValidationError(option, "invalid value '" + text + "': expected " + expected);
    }
    return value;
}

std::chrono::seconds keepalive_from(const std::string& text) {
    constexpr std::uint64_t kMax = 86400;
    return std::chrono::seconds(whole_number("--keepalive-secs", text, 0, kMax,
                                             "a whole number of seconds from 0 (off) to " + std::to_string(kMax)));
}

CliExit exit_for(const CLI::App& app, const CLI::ParseError& e) {
    const int status = app.exit(e);
    return CliExit{e.get_name() == "CallForHelp" ? 0 : (status == 0 ? 0 : 2)};
}

void take_empty_env_values(CLI::App& app) {
    for (auto* opt : app.get_options()) {
        if (opt->count() > 0 || opt->get_envname().empty()) continue;
        if (const char* v = std::getenv(opt->get_envname().c_str()); v != nullptr) opt->add_result(std::string(v));
    }
}

void require_utf8(std::initializer_list<NamedValue> values) {
    for (const auto& [name, value] : values) {
        if (!protocol::is_valid_utf8(*value)) throw CLI::ValidationError(name, "value is not valid UTF-8");
    }
}

SecretString take_secret(CLI::Option& option, std::string& parsed) {
    // The parser keeps the texts it was given; they are ours to wipe.
    for (const std::string& result : option.results()) {
        secure_wipe(const_cast<char*>(result.data()), result.size());
    }
    return SecretString::take(parsed);
}

SecretFrom choose_secret(int argc, char** argv, const CLI::Option& value, const CLI::Option& file) {
    const std::string value_name = "--" + value.get_single_name();
    const std::string file_name = "--" + file.get_single_name();
    const bool value_given = on_command_line(argc, argv, value_name);
    const bool file_given = on_command_line(argc, argv, file_name);
    if (value_given && file_given) throw CLI::ValidationError(file_name, "cannot be given together with " + value_name);
    if (value_given) return SecretFrom::Value;
    if (file_given) return SecretFrom::File;
    if (value.count() > 0 && file.count() > 0) {
        throw CLI::ValidationError(file.get_envname(), "cannot be set together with " + value.get_envname());
    }
    if (value.count() > 0) return SecretFrom::Value;
    if (file.count() > 0) return SecretFrom::File;
    return SecretFrom::Nowhere;
}

SecretString secret_from_file(const CLI::Option& file, bool private_only) {
    const std::string path = file.as<std::string>();
    auto secret = read_secret_file(path, private_only);
    if (!secret) throw CLI::ValidationError("--" + file.get_single_name(), std::string(secret.error().message()));
    if (!protocol::is_valid_utf8(secret->view())) {
        throw CLI::ValidationError("--" + file.get_single_name(), path + " is not valid UTF-8");
    }
    return std::move(*secret);
}

SecretFileOptions add_secret_file_options(CLI::App& app, const std::string& rule) {
    SecretFileOptions options{};
    const std::string password_help = "the password from this file (" + rule + ")";
    const std::string key_help = "the end-to-end key from this file (" + rule + ")";
    options.password =
        app.add_option("--password-file", password_help)->envname("VONDIK_PASSWORD_FILE")->type_name("PATH");
    options.e2ee_key = app.add_option("--e2ee-key-file", key_help)->envname("VONDIK_E2EE_KEY_FILE")->type_name("PATH");
    return options;
}

}  // namespace vondik::cli
