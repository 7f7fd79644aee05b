#include "process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vondik::test {
namespace {

std::vector<std::string> make_env(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv(*e);
        const auto eq = kv.find('=');
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Tests read logs and errors as plain text.
    env["NO_COLOR"] = "1";
    for (const auto& [k, v] : extra) {
        if (v == kUnset) {
            env.erase(k);
        } else {
            env[k] = v;
        }
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd, int err_fd,
            bool new_session = false) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    std::vector<char*> e;
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        if (new_session) {
            ::setsid();
        } else {
            ::setpgid(0, 0);
        }
        // Nothing of the test's own: a socket of a proxy in the test,
        // held open by a child, would not close (nor reset) when the proxy
        // closes it.
        ::closefrom(3);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    return pid;
}

int wait_status(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace

std::string temp_dir() {
    std::string tmpl = "/tmp/vondik-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return tmpl;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int free_port(bool v6) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int port = 0;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin6_port);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

ProcessResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds limit, bool without_terminal) {
    const std::string dir = temp_dir();
    const std::string out_path = dir + "/out", err_path = dir + "/err";
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = spawn(argv, make_env(env), out, err, without_terminal);
    ::close(out);
    ::close(err);
    int status = -1;
    const bool done = eventually(
        [&] {
            int st = 0;
            const pid_t r = ::waitpid(pid, &st, WNOHANG);
            if (r != pid) return false;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        },
        limit);
    if (!done) {
        ::kill(pid, SIGKILL);
        status = wait_status(pid);
    }
    ProcessResult r{status, read_file(out_path), read_file(err_path)};
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    ::rmdir(dir.c_str());
    return r;
}

ServerProcess::ServerProcess(std::vector<std::string> args, std::map<std::string, std::string> env, bool v6) {
    port_ = free_port(v6);
    log_path_ = temp_dir() + "/server.log";
    std::vector<std::string> argv{VONDIK_SERVER_BIN, "--listen",
                                  (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_)};
    bool has_password = env.count("VONDIK_PASSWORD") > 0;
    for (const auto& a : args) has_password = has_password || a.rfind("--password", 0) == 0;
    if (!has_password) {
        argv.push_back("--password");
        argv.push_back("secret");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    if (env.count("VONDIK_LOG") == 0) env["VONDIK_LOG"] = "info";
    const int out = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = spawn(argv, make_env(env), out, 2);
    ::close(out);
    if (!eventually([&] { return is_listening(port_, v6) || !process_exists(pid_); }) || !is_listening(port_, v6)) {
        throw std::runtime_error("server did not start: " + log());
    }
}

ServerProcess::~ServerProcess() {
    kill_now();
    std::remove(log_path_.c_str());
    ::rmdir(log_path_.substr(0, log_path_.rfind('/')).c_str());
}

void ServerProcess::kill_now() {
    if (pid_ <= 0) return;
    // The server's process group holds the shells it started too.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait_status(pid_);
    pid_ = -1;
}

std::string ServerProcess::log() const { return read_file(log_path_); }

bool ServerProcess::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env) {
    pid_ = spawn(argv, make_env(env), 2, 2);
}

BackgroundProcess::~BackgroundProcess() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait_status(pid_);
}

int count_fds(pid_t pid) {
    int n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

int count_threads(pid_t pid) {
    int n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/children"));
            pid_t c;
            while (in >> c) out.push_back(c);
        }
        ::closedir(d);
    }
    return out;
}

bool process_exists(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    // A zombie still answers kill(0); it counts as gone here.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

bool is_listening(int port, bool v6) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    std::istringstream in(read_file(v6 ? "/proc/net/tcp6" : "/proc/net/tcp"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state;
        fields >> sl >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) return true;
    }
    return false;
}

std::size_t unread_on_port(int port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    std::istringstream in(read_file("/proc/net/tcp"));
    std::string line;
    std::size_t unread = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues;
        fields >> sl >> local >> remote >> state >> queues;
        // Established connections accepted on the port: "tx_queue:rx_queue" in hex.
        if (state != "01" || local.size() <= 5 || local.compare(local.size() - 5, 5, hex) != 0) continue;
        const auto colon = queues.find(':');
        if (colon != std::string::npos) unread += std::stoul(queues.substr(colon + 1), nullptr, 16);
    }
    return unread;
}

}  // namespace vondik::test
