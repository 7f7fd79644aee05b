#include "support/client_terminal.hpp"

#include <cstdlib>

#include "support/process.hpp"

namespace vondik::test {

ClientInTerminal::ClientInTerminal(int cols, int rows) : tmux_(cols, rows), dir_(temp_dir()) {}

ClientInTerminal::~ClientInTerminal() { std::system(("rm -rf " + dir_).c_str()); }

void ClientInTerminal::start(const std::string& args, const std::string& before) {
    // The quotes keep the typed line from matching what is waited for.
    tmux_.type("stty -a > " + dir_ + "/before; " + before + "env -u VONDIK_KEEPALIVE_SECS -u VONDIK_NO_RESUME " +
               std::string(VONDIK_CLIENT_BIN) + " --password secret " + args + "; echo STA''TUS=$?; stty -a > " + dir_ +
               "/after; echo DO''NE");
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
    return !before.empty() && !after.empty() && settings(before) == settings(after);
}

}  // namespace vondik::test
