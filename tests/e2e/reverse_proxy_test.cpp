// The real programs through nginx proxying the WebSocket to the server, as
// a company puts one in front of its servers: the end of a session's output
// arrives whole even though nginx closes the client's side the moment the
// server's side ends.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/client_terminal.hpp"
#include "support/process.hpp"

namespace {

using namespace vondik::test;
using namespace std::chrono_literals;

// nginx in the foreground on a port of its own, with its defaults (its
// buffers, its way of closing) for an upgraded connection.
class Nginx {
public:
    explicit Nginx(int server_port) {
        std::ofstream(dir_ + "/nginx.conf")
            << "worker_processes 1;\ndaemon off;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_
            << "/error.log;\nevents {}\nhttp {\n  access_log off;\n  server {\n    listen 127.0.0.1:" << port_
            << ";\n    location / {\n      proxy_pass http://127.0.0.1:" << server_port
            << ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
               "      proxy_set_header Connection \"upgrade\";\n    }\n  }\n}\n";
        process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
            "/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"});
        if (!eventually([&] { return is_listening(port_); })) {
            throw std::runtime_error("nginx did not start: " + read_file(dir_ + "/error.log"));
        }
    }
    ~Nginx() {
        process_.reset();
        std::system(("rm -rf " + dir_).c_str());
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    std::string dir_ = temp_dir();
    int port_ = free_port();
    std::unique_ptr<BackgroundProcess> process_;
};

// A shell that prints 8 MB and exits: nginx holds part of it when the
// server's side ends, while the client still confirms what it gets. Were
// the server to end its side before those confirmations were in, nginx
// would close the client's side with them unread, and the reset that sends
// would drop the end of the output.
TEST(ThroughNginx, TheEndOfTheOutputArrivesWhole) {
    ServerProcess server({"--shell", "sh"});
    Nginx nginx(server.port());
    for (int run = 0; run < 3; ++run) {
        ClientInTerminal client;
        const std::string out = client.dir() + "/out";
        client.start("--url " + nginx.url() + " > " + out);
        client.type("stty raw; head -c 8000000 /dev/zero | tr '\\0' x; exit");
        ASSERT_TRUE(client.finished(60s)) << client.screen() << server.log();
        EXPECT_TRUE(client.exited_with(0)) << client.screen();
        const std::string shown = read_file(out);
        EXPECT_NE(shown.find(std::string(8'000'000, 'x')), std::string::npos)
            << "run " << run << ": " << shown.size() << " bytes shown; " << client.screen();
    }
}

}  // namespace
