#pragma once
// A TCP proxy on loopback that breaks connections on command, the way the
// networks between a client and its server do: a reset, a clean close, a
// black hole (nothing forwarded, nothing sent, the sockets left open, as
// when a laptop sleeps or a NAT forgets), a cut after so many more bytes in
// one direction, and closing connections that stay idle (as proxies do).
// It runs on a thread of its own; the commands apply to every connection
// open when they are given.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace vondik::test {

class FaultProxy {
public:
    enum class Direction { ToServer, ToClient };

    // Listens on 127.0.0.1 (a free port) and forwards every connection to
    // 127.0.0.1:`upstream_port`.
    explicit FaultProxy(int upstream_port);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    [[nodiscard]] int port() const;
    [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/"; }

    // The commands return once they have been applied.
    void reset();       // both sides get a reset
    void close();       // both sides see the connection end cleanly
    void black_hole();  // nothing more is forwarded, nothing sent; the sockets stay open
    void cut_after(Direction direction, std::size_t bytes);  // then a reset on both sides
    // From now on, a connection that forwards nothing for `idle` is closed
    // on both sides (also connections made later).
    void close_when_idle(std::chrono::milliseconds idle);
    // While offline, new connections are accepted and black-holed (as when
    // the network is down); open ones are not touched.
    void set_offline(bool offline);

    // Connections accepted so far, and those the idle rule closed.
    [[nodiscard]] int accepted() const;
    [[nodiscard]] int closed_as_idle() const;
    // Bytes read so far from the side that sends in `direction` (to the
    // server: the client's), over every connection, black-holed ones too:
    // a test waits for this to know a client's bytes left it.
    [[nodiscard]] std::size_t received(Direction direction) const;

private:
public:
    struct State;  // the proxy's thread and connections

private:
    std::unique_ptr<State> state_;
};

}  // namespace vondik::test
