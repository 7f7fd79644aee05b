#include "support/client_terminal.hpp"

#include <cstdlib>

#include "support/process.hpp"

namespace vondik::test {

ClientInTerminal::ClientInTerminal(int cols, int rows) : tmux_(cols, rows), dir_(temp_dir()) {}

ClientInTerminal::~ClientInTerminal() { std::system(("rm -rf " + dir_).c_str()); }

void ClientInTerminal::start_as_typed(const std::string& args, const std::string& before) {
    // The quotes keep the typed line from matching what is waited for.
    tmux_.type("stty -a > " + dir_ + "/before; grep flags /proc/$$/fdinfo/0 > " + dir_ + "/flags-before; " + before +
               "env -u VONDIK_KEEPALIVE_SECS -u VONDIK_NO_RESUME " + std::string(VONDIK_CLIENT_BIN) + " " + args +
               "; echo STA''TUS=$?; " + take_settings_after() + "; echo DO''NE");
}

std::string ClientInTerminal::take_settings_after() const {
    return "stty -a > " + dir_ + "/after; grep flags /proc/$$/fdinfo/0 > " + dir_ + "/flags-after";
}

bool ClientInTerminal::remote(const std::string& command, const std::string& marker, std::chrono::milliseconds limit) {
    tmux_.type(command);
    return tmux_.wait_for(marker, limit);
}

bool ClientInTerminal::exited_with(int status) const {
    return screen().find("STATUS=" + std::to_string(status)) != std::string::npos;
}

bool ClientInTerminal::terminal_restored() const {
    const auto settings = [](const std::string& stty) { return stty.substr(stty.find('\n')); };
    const std::string before = read_file(dir_ + "/before"), after = read_file(dir_ + "/after");
    const std::string flags_before = read_file(dir_ + "/flags-before"), flags_after = read_file(dir_ + "/flags-after");
    return !before.empty() && !after.empty() && settings(before) == settings(after) && !flags_before.empty() &&
           flags_before == flags_after;
}

}  // namespace vondik::test
