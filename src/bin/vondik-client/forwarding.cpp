#include "forwarding.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>
#include <vector>

#include "forward/listen_scope.hpp"
#include "forward_io/connector.hpp"
#include "forward_io/endpoint_text.hpp"
#include "forward_io/listeners.hpp"
#include "forward_io/socks_front.hpp"
#include "forward_io/stdio_stream.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::client {
namespace {

namespace asio = boost::asio;

void tell_user(const std::string& text) {
    const std::string line = "vondik-client: " + text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

struct Forwarding::Shared {
    forward::ClientForwards forwards;
    std::vector<std::shared_ptr<forward_io::Listeners>> listeners;
    std::map<protocol::ListenerId, forward::RemoteForward> remote;  // -R by listener id
    std::map<protocol::ListenerId, bool> remote_answered;            // told once, however often answered
    std::optional<protocol::StreamId> stdio;                         // -W's stream
    bool stdio_over = false;
    std::optional<Error> failure;
    bool closed = false;

    // A forwarding could not be set up: the session ends for it when it is
    // to, else a warning.
    void failed(const std::string& text, bool fatal) {
        if (fatal || forwards.exit_on_forward_failure) {
            if (!failure) failure = Error::msg(text);
        } else {
            tell_user(text);
        }
    }
};

Forwarding::Forwarding(const asio::any_io_executor& executor, forward::ClientForwards forwards,
                       forward_io::StreamHub::Wake wake_writer)
        : shared_(std::make_shared<Shared>()) {
    shared_->forwards = std::move(forwards);
    std::weak_ptr<Shared> weak = shared_;
    hub_ = forward_io::StreamHub::make(executor, forward::Side::Client, std::move(wake_writer),
                                       [weak](protocol::StreamId id, const forward_io::StreamEnd&) {
                                           const auto shared = weak.lock();
                                           if (shared && shared->stdio == id) shared->stdio_over = true;
                                       });
}

Forwarding::~Forwarding() { close(); }

void Forwarding::close() {
    if (shared_->closed) return;
    shared_->closed = true;
    for (auto& listeners : shared_->listeners) listeners->close();
    hub_->close_all();
}

bool Forwarding::finished() const noexcept { return shared_->failure.has_value() || shared_->stdio_over; }

std::optional<Error> Forwarding::failure() const { return shared_->failure; }

namespace {

// Each connection to a -L listener is a stream to its target, opened at
// once: its first bytes go with the open.
asio::awaitable<void> serve_local(std::shared_ptr<forward_io::StreamHub> hub,
                                  std::shared_ptr<forward_io::Listeners> listeners, forward::LocalForward forward) {
    for (;;) {
        auto accepted = co_await listeners->accept();
        if (!accepted) co_return;
        const auto id = hub->table().open();
        if (!id) {
            tell_user("too many streams: a connection to port " + std::to_string(listeners->port()) + " is closed");
            continue;
        }
        hub->queue(protocol::Open{*id, forward.host, forward.host_port});
        hub->attach(*id, std::make_unique<forward_io::SocketStream>(std::move(accepted->socket)));
    }
}

// One SOCKS client: its request, the stream to the target it names, and
// its answer once the server has answered.
asio::awaitable<void> serve_socks_client(std::shared_ptr<forward_io::StreamHub> hub, asio::ip::tcp::socket socket) {
    auto front = std::make_shared<forward_io::SocksFront>(std::move(socket));
    auto request = co_await front->read_request();
    if (!request) co_return;
    const auto id = hub->table().open();
    if (!id) {
        (void)co_await front->answer_refused(protocol::RefusalCause::Denied);
        co_return;
    }
    // The answer decides what the SOCKS client hears; the local end is
    // attached only after its success reply.
    auto leftover = std::make_shared<Bytes>(std::move(request->leftover));
    hub->on_answer(*id, [hub, front, leftover, id = *id](std::optional<protocol::Refused> refused) {
        auto answer = [](std::shared_ptr<forward_io::StreamHub> h, std::shared_ptr<forward_io::SocksFront> f,
                         std::shared_ptr<Bytes> rest, protocol::StreamId stream,
                         std::optional<protocol::Refused> why) -> asio::awaitable<void> {
            if (why) {
                (void)co_await f->answer_refused(why->cause);
                co_return;
            }
            auto answered = co_await f->answer_opened();
            if (!answered) {
                h->table().local_failed(stream);
                co_return;
            }
            h->attach(stream, std::make_unique<forward_io::SocketStream>(std::move(*answered)), std::move(*rest));
        };
        asio::co_spawn(hub->executor(), answer(hub, front, leftover, id, std::move(refused)), asio::detached);
    });
    hub->queue(protocol::Open{*id, request->target.host, request->target.port});
}

asio::awaitable<void> serve_socks(std::shared_ptr<forward_io::StreamHub> hub,
                                  std::shared_ptr<forward_io::Listeners> listeners) {
    for (;;) {
        auto accepted = co_await listeners->accept();
        if (!accepted) co_return;
        asio::co_spawn(hub->executor(), serve_socks_client(hub, std::move(accepted->socket)), asio::detached);
    }
}

}  // namespace

asio::awaitable<Result<void>> Forwarding::start() {
    const auto executor = co_await asio::this_coro::executor;
    auto& forwards = shared_->forwards;
    if (forwards.stdio) {
        auto stdio = forward_io::StdioStream::open(executor, STDIN_FILENO, STDOUT_FILENO);
        if (!stdio) co_return std::move(stdio).error().context("standard input and output");
        const auto id = hub_->table().open();
        shared_->stdio = id;
        hub_->on_answer(*id, [shared = shared_, target = forward_io::host_port_text(forwards.stdio->host,
                                                                                      forwards.stdio->port)](
                                 std::optional<protocol::Refused> refused) {
            if (refused) shared->failed("cannot forward to " + target + ": " + refused->reason, true);
        });
        hub_->queue(protocol::Open{*id, forwards.stdio->host, forwards.stdio->port});
        hub_->attach(*id, std::make_unique<forward_io::StdioStream>(std::move(*stdio)));
    }
    // -L and -D alike: listeners on the scope their bind address and -g
    // give; each accepted connection served by `serve`.
    auto listen_locally = [&](const std::optional<std::string>& bind, std::uint16_t port,
                              auto serve) -> asio::awaitable<Result<void>> {
        auto opened =
            co_await forward_io::open_listeners(executor, forward::bind_addresses(bind, forwards.gateway_ports), port);
        if (!opened) {
            shared_->failed(std::string(opened.error().message()), false);
            if (shared_->failure) co_return *shared_->failure;
            co_return Result<void>{};
        }
        for (const auto& w : opened->warnings()) tell_user(w);
        auto listeners = std::make_shared<forward_io::Listeners>(std::move(*opened));
        shared_->listeners.push_back(listeners);
        asio::co_spawn(executor, serve(listeners), asio::detached);
        co_return Result<void>{};
    };
    for (const auto& local : forwards.local) {
        auto serve = [this, local](std::shared_ptr<forward_io::Listeners> l) { return serve_local(hub_, l, local); };
        if (auto made = co_await listen_locally(local.bind, local.port, serve); !made) co_return made;
    }
    for (const auto& dynamic : forwards.dynamic) {
        auto serve = [this](std::shared_ptr<forward_io::Listeners> l) { return serve_socks(hub_, l); };
        if (auto made = co_await listen_locally(dynamic.bind, dynamic.port, serve); !made) co_return made;
    }
    protocol::ListenerId next_listener = 1;
    for (const auto& remote : forwards.remote) {
        shared_->remote[next_listener] = remote;
        hub_->queue(protocol::Listen{next_listener, forward::listen_host_of(remote.bind), remote.port});
        ++next_listener;
    }
    co_return Result<void>{};
}

Result<void> Forwarding::from_server(const protocol::ServerControl& message) {
    if (const auto* listening = std::get_if<protocol::Listening>(&message)) {
        hub_->table().listen_answered(listening->id);
        if (std::exchange(shared_->remote_answered[listening->id], true)) return {};
        const auto it = shared_->remote.find(listening->id);
        if (it != shared_->remote.end() && it->second.port == 0) {
            // As ssh says it, for scripts that read it.
            tell_user("Allocated port " + std::to_string(listening->port) + " for remote forward to " +
                 forward_io::host_port_text(it->second.host, it->second.host_port));
        }
        return {};
    }
    if (const auto* refused = std::get_if<protocol::ListenRefused>(&message)) {
        hub_->table().listen_answered(refused->id);
        if (std::exchange(shared_->remote_answered[refused->id], true)) return {};
        const auto it = shared_->remote.find(refused->id);
        const std::string port = it == shared_->remote.end() ? "?" : std::to_string(it->second.port);
        shared_->failed("remote port forwarding failed for listen port " + port + ": " + refused->reason, false);
        return {};
    }
    if (const auto* incoming = std::get_if<protocol::Incoming>(&message)) {
        auto taken = hub_->table().peer_opens(incoming->id);
        if (!taken) return std::move(taken).error();
        if (!*taken) return {};
        const auto it = shared_->remote.find(incoming->listener);
        if (it == shared_->remote.end()) {
            hub_->refuse(incoming->id, protocol::RefusalCause::Failed, "no such listener");
            return {};
        }
        auto connect = [](std::shared_ptr<forward_io::StreamHub> hub, std::shared_ptr<Shared> shared,
                          protocol::StreamId id, forward::RemoteForward target) -> asio::awaitable<void> {
            auto connected =
                co_await forward_io::connect_to(co_await asio::this_coro::executor, target.host, target.host_port);
            if (shared->closed) co_return;
            if (auto* failed = std::get_if<forward_io::ConnectFailed>(&connected)) {
                tell_user(failed->message);
                hub->refuse(id, forward_io::refusal_cause(failed->failure), failed->message);
                co_return;
            }
            hub->connected(id, std::make_unique<forward_io::SocketStream>(
                                   std::move(std::get<asio::ip::tcp::socket>(connected))));
        };
        asio::co_spawn(hub_->executor(), connect(hub_, shared_, incoming->id, it->second), asio::detached);
        return {};
    }
    auto handled = hub_->stream_message(message);
    if (!handled) return std::move(handled).error();
    return {};
}

}  // namespace vondik::client
