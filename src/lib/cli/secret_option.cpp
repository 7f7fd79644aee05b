#include "secret_option.hpp"

#include <unistd.h>

#include <cstdlib>

#include "cli/argv_scrub.hpp"
#include "cli/common.hpp"
#include "cli/secret_file.hpp"
#include "protocol/utf8.hpp"

namespace vondik::cli {

namespace {

// The value option or the file option, by the precedence of the header;
// nothing is read yet.
SecretFrom choose_source(int argc, char** argv, const CLI::Option& value, const CLI::Option& file) {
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

// The secret in the file named by `file`'s result, checked like any other
// value.
SecretString secret_from_file(const CLI::Option& file, bool private_only) {
    const std::string name = "--" + file.get_single_name();
    const std::string path = file.as<std::string>();
    auto secret = read_secret_file(path, private_only);
    if (!secret) throw CLI::ValidationError(name, std::string(secret.error().message()));
    if (!protocol::is_valid_utf8(secret->view())) throw CLI::ValidationError(name, path + " is not valid UTF-8");
    return std::move(*secret);
}

// A credential systemd passes to the service (LoadCredential=,
// SetCredential=): the file NAME in $CREDENTIALS_DIRECTORY, when there is one.
std::optional<SecretString> credential(const std::string& name) {
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
    // Not checked for privacy: systemd makes the directory readable by this
    // service alone, and where it grants that through an ACL the file's
    // group bits show the ACL's mask (0440), not a group that may read it.
    auto secret = read_secret_file(path, false);
    if (!secret) throw CLI::ValidationError("CREDENTIALS_DIRECTORY", std::string(secret.error().message()));
    return std::move(*secret);
}

}  // namespace

CLI::Option* SecretOption::add_value_option(CLI::App& app, const SecretSpec& spec) {
    // No variable is bound: the value stays in the option's results alone,
    // the one copy there is to wipe.
    return app.add_option(spec.option, CLI::callback_t{}, spec.help)->envname(spec.variable)->type_name(spec.type_name);
}

CLI::Option* SecretOption::add_file_option(CLI::App& app, const SecretSpec& spec) {
    return app.add_option(spec.option + "-file", CLI::callback_t{}, spec.file_help)
        ->envname(spec.variable + "_FILE")
        ->type_name("PATH");
}

SecretOption::SecretOption(const SecretSpec& spec, CLI::Option* value, CLI::Option* file)
        : option_(spec.option),
          credential_(spec.credential),
          private_file_(spec.private_file),
          value_(value),
          file_(file) {}

SecretOption::~SecretOption() {
    std::string none;
    (void)take_secret(*value_, none);
}

SecretFrom SecretOption::choose(int argc, char** argv) {
    if (from_) return *from_;
    SecretFrom from = choose_source(argc, argv, *value_, *file_);
    if (from == SecretFrom::File) read_ = secret_from_file(*file_, private_file_);
    if (from == SecretFrom::Nowhere && !credential_.empty()) {
        read_ = credential(credential_);
        if (read_) from = SecretFrom::Credential;
    }
    from_ = from;
    return from;
}

std::optional<SecretString> SecretOption::take(int argc, char** argv) {
    const SecretFrom from = choose(argc, argv);
    if (taken_) return std::nullopt;
    std::string text;
    if (from == SecretFrom::Value) value_->results(text);
    // The value is taken even when another source wins, so that it is wiped.
    SecretString value = take_secret(*value_, text);
    taken_ = true;
    if (from == SecretFrom::Value && !protocol::is_valid_utf8(value.view())) {
        throw CLI::ValidationError(option_, "value is not valid UTF-8");
    }
    scrub_argv(argc, argv, {option_});
    switch (from) {
    case SecretFrom::Value: return value;
    case SecretFrom::File:
    case SecretFrom::Credential: return std::exchange(read_, std::nullopt);
    case SecretFrom::Nowhere: break;
    }
    return std::nullopt;
}

}  // namespace vondik::cli
