#pragma once
// A fake HTTP proxy on loopback for the client's error paths: it takes
// connections one after another, reads each request up to the end of its
// header, and answers with a fixed text (then waits for the client to
// close), or closes without a word when the text is empty. Held, it keeps each answer back until released, so that a
// test can look at a client while it waits for the proxy.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vondik::test {

class CannedProxy {
public:
    explicit CannedProxy(std::string answer, bool held = false);
    ~CannedProxy();
    CannedProxy(const CannedProxy&) = delete;
    CannedProxy& operator=(const CannedProxy&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The first request's header, once it has arrived; nothing after `limit`.
    [[nodiscard]] std::optional<std::string> wait_for_request(
        std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Lets the held answers go.
    void release();

private:
    void serve();
    bool stopping();

    std::string answer_;
    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    bool held_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vondik::test
