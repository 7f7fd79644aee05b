#include "tmux.hpp"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "process.hpp"

namespace vondik::test {
namespace {

ProcessResult tmux(const std::string& socket, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-L", socket, "-f", "/dev/null"});
    return run_program(args, {{"TMUX", kUnset}});
}

}  // namespace

Tmux::Tmux(int cols, int rows) {
    static std::atomic<int> counter{0};
    socket_ = "vondik-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    auto r = tmux(socket_, {"new-session", "-d", "-s", "t", "-x", std::to_string(cols), "-y", std::to_string(rows),
                            "env", "PS1=$ ", "sh"});
    if (r.status != 0) throw std::runtime_error("tmux: " + r.err);
    tmux(socket_, {"set-option", "-g", "status", "off"});
    resize(cols, rows);
    wait_for("$");
}

Tmux::~Tmux() { tmux(socket_, {"kill-server"}); }

void Tmux::type(const std::string& text, bool enter) {
    tmux(socket_, {"send-keys", "-t", "t", "-l", text});
    if (enter) keys("Enter");
}

void Tmux::keys(const std::string& names) { tmux(socket_, {"send-keys", "-t", "t", names}); }

void Tmux::paste(const std::string& path) {
    tmux(socket_, {"load-buffer", "-b", "paste", path});
    tmux(socket_, {"paste-buffer", "-r", "-d", "-b", "paste", "-t", "t"});
}

void Tmux::resize(int cols, int rows) {
    tmux(socket_, {"resize-window", "-t", "t", "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

std::string Tmux::screen() const { return tmux(socket_, {"capture-pane", "-p", "-t", "t"}).out; }

bool Tmux::wait_for(const std::string& text, std::chrono::milliseconds limit) const {
    return eventually([&] { return screen().find(text) != std::string::npos; }, limit);
}

}  // namespace vondik::test
