#pragma once
// A forwarding's listening sockets: every address of its scope on one port.
//
// - Loopback binds 127.0.0.1 and ::1; every address, 0.0.0.0 and :: (the
//   IPv6 socket IPv6-only, so that both bind); an address, that one, a
//   name resolved first (each of its addresses).
// - Port 0: the first address gets a port from the kernel and the others
//   bind the same; when it is taken on another address the whole set is
//   tried again with a new port, a few times.
// - An address that cannot be bound while another can is a warning, and
//   the listener goes on with the others, as ssh does (a machine without
//   IPv6 still forwards on 127.0.0.1). None bound is the error, naming
//   each address: "cannot listen on 127.0.0.1:8080: Address already in use".
// - SO_REUSEADDR, and the system's largest backlog, as the server's own
//   listener has.
//
// accept() takes a connection from whichever address has one, in turn, so
// that one busy address does not starve another. The socket has
// TCP_NODELAY, as the connector's: a forwarded interactive protocol's small
// writes go out at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "forward/listen_scope.hpp"
#include "result.hpp"

namespace vondik::forward_io {

// A connection taken by a listener, and its peer as text ("127.0.0.1:51234",
// "[::1]:51234").
struct Accepted {
    boost::asio::ip::tcp::socket socket;
    std::string peer;
};

class Listeners {
public:
    Listeners(Listeners&&) noexcept = default;
    Listeners& operator=(Listeners&&) noexcept = default;

    // The port every address is bound on.
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    // Where it listens, in the order bound.
    [[nodiscard]] std::vector<boost::asio::ip::tcp::endpoint> endpoints() const;
    // The addresses that could not be bound, each "cannot listen on ...".
    [[nodiscard]] const std::vector<std::string>& warnings() const noexcept { return warnings_; }

    // The next connection on any address. A failure of the listener itself
    // (closed, cancelled, out of descriptors) is returned; one accept's own
    // (the connection reset before it was taken) is skipped. One accept at
    // a time.
    [[nodiscard]] boost::asio::awaitable<Result<Accepted>> accept();
    // Closes every socket; a pending accept ends with operation_aborted.
    void close();

private:
    friend boost::asio::awaitable<Result<Listeners>> open_listeners(boost::asio::any_io_executor,
                                                                    forward::ListenScope, std::uint16_t);
    Listeners(std::vector<boost::asio::ip::tcp::acceptor> acceptors, std::uint16_t port,
              std::vector<std::string> warnings)
            : acceptors_(std::move(acceptors)), port_(port), warnings_(std::move(warnings)) {}

    std::vector<boost::asio::ip::tcp::acceptor> acceptors_;
    std::uint16_t port_;
    std::vector<std::string> warnings_;
    std::size_t next_ = 0;  // the acceptor asked first at the next accept
};

// Binds and listens as above. A coroutine because a named address is
// resolved, without holding the event loop.
[[nodiscard]] boost::asio::awaitable<Result<Listeners>> open_listeners(boost::asio::any_io_executor executor,
                                                                       forward::ListenScope scope,
                                                                       std::uint16_t port);

// The addresses a scope binds, in order; a name is resolved (passively,
// as a listener's address). An empty list is not returned: an address
// that resolves to none is an error.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> listen_addresses(
    boost::asio::any_io_executor executor, forward::ListenScope scope);

}  // namespace vondik::forward_io
