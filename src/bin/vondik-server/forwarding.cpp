#include "forwarding.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "forward/listen_scope.hpp"
#include "forward_io/connector.hpp"
#include "forward_io/endpoint_text.hpp"
#include "logging.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::server {
namespace {

namespace asio = boost::asio;

}  // namespace

// What outlives a call: the policy, the client, what each stream is for
// the log, and the listeners (their accept loops hold this).
struct Forwarding::Shared {
    forward::Policy policy;
    Peer peer;
    std::map<protocol::StreamId, std::pair<std::string, std::string>> described;  // direction, target
    std::map<protocol::ListenerId, std::shared_ptr<forward_io::Listeners>> listeners;
    // Each listen's answer, so that one repeated after a reattachment (its
    // answer lost) is answered again; nullopt while it is being opened.
    std::map<protocol::ListenerId, std::optional<forward::StreamMessage>> listen_answers;
    bool closed = false;

    void answer_listen(forward_io::StreamHub& hub, forward::StreamMessage answer) {
        const protocol::ListenerId id = std::visit(
            [](const auto& m) -> protocol::ListenerId {
                if constexpr (requires { m.id; }) return m.id;
                return 0;
            },
            answer);
        listen_answers[id] = answer;
        hub.queue(std::move(answer));
    }
};

Forwarding::Forwarding(const asio::any_io_executor& executor, forward::Policy policy, Peer peer,
                       forward_io::StreamHub::Wake wake_writer)
        : shared_(std::make_shared<Shared>(Shared{std::move(policy), std::move(peer), {}, {}, {}, false})) {
    std::weak_ptr<Shared> weak = shared_;
    hub_ = forward_io::StreamHub::make(
        executor, forward::Side::Server, std::move(wake_writer),
        [weak](protocol::StreamId id, const forward_io::StreamEnd& end) {
            const auto shared = weak.lock();
            if (!shared) return;
            const auto it = shared->described.find(id);
            if (it == shared->described.end()) return;
            log::peer_event(log::Level::Info, "forwarded stream ended", shared->peer,
                            {{"stream", std::to_string(id)},
                             {"direction", it->second.first},
                             {"target", it->second.second},
                             {"bytes_to_client", std::to_string(end.sent)},
                             {"bytes_from_client", std::to_string(end.received)},
                             {"end", end.how}});
            shared->described.erase(it);
        });
}

Forwarding::~Forwarding() { close(); }

void Forwarding::close() {
    if (shared_->closed) return;
    shared_->closed = true;
    for (auto& [id, listeners] : shared_->listeners) listeners->close();
    shared_->listeners.clear();
    hub_->close_all();
}

Result<void> Forwarding::from_client(const protocol::ClientControl& message) {
    if (const auto* open_message = std::get_if<protocol::Open>(&message)) return open(*open_message);
    if (const auto* listen_message = std::get_if<protocol::Listen>(&message)) {
        listen(*listen_message);
        return {};
    }
    auto handled = hub_->stream_message(message);
    if (!handled) return std::move(handled).error();
    return {};
}

Result<void> Forwarding::open(const protocol::Open& open) {
    auto taken = hub_->table().peer_opens(open.id);
    if (!taken) return std::move(taken).error();
    const std::string target = forward_io::host_port_text(open.host, open.port);
    if (!*taken) {
        log::peer_event(log::Level::Warn, "forwarding refused", shared_->peer,
                        {{"target", target}, {"reason", "too many streams"}});
        return {};
    }
    const forward::Verdict verdict = shared_->policy.may_open(open.host, open.port);
    if (!verdict.allowed()) {
        log::peer_event(log::Level::Warn, "forwarding refused", shared_->peer,
                        {{"target", target}, {"reason", verdict.reason()}});
        hub_->refuse(open.id, protocol::RefusalCause::Denied, std::string(verdict.reason()));
        return {};
    }
    shared_->described[open.id] = {"to target", target};
    auto connect = [](std::shared_ptr<forward_io::StreamHub> hub, std::shared_ptr<Shared> shared,
                      protocol::Open asked) -> asio::awaitable<void> {
        auto connected = co_await forward_io::connect_to(co_await asio::this_coro::executor, asked.host, asked.port);
        if (shared->closed) co_return;
        if (auto* failed = std::get_if<forward_io::ConnectFailed>(&connected)) {
            log::peer_event(log::Level::Warn, "forwarding refused", shared->peer,
                            {{"target", forward_io::host_port_text(asked.host, asked.port)},
                             {"reason", failed->message}});
            shared->described.erase(asked.id);
            hub->refuse(asked.id, forward_io::refusal_cause(failed->failure), failed->message);
            co_return;
        }
        hub->connected(asked.id, std::make_unique<forward_io::SocketStream>(
                                    std::move(std::get<asio::ip::tcp::socket>(connected))));
    };
    asio::co_spawn(hub_->executor(), connect(hub_, shared_, open), asio::detached);
    return {};
}

void Forwarding::listen(const protocol::Listen& listen) {
    if (const auto known = shared_->listen_answers.find(listen.id); known != shared_->listen_answers.end()) {
        // A repeat: answered again once there is an answer.
        if (known->second) hub_->queue(*known->second);
        return;
    }
    shared_->listen_answers[listen.id] = std::nullopt;
    const auto bind = forward::bind_of_listen_host(listen.host);
    const forward::Verdict verdict = shared_->policy.may_listen(bind, listen.port);
    const std::string where = forward_io::host_port_text(listen.host.empty() ? "localhost" : listen.host, listen.port);
    if (!verdict.allowed()) {
        log::peer_event(log::Level::Warn, "remote listener refused", shared_->peer,
                        {{"listen", where}, {"reason", verdict.reason()}});
        shared_->answer_listen(*hub_, protocol::ListenRefused{listen.id, std::string(verdict.reason())});
        return;
    }
    auto run = [](std::shared_ptr<forward_io::StreamHub> hub, std::shared_ptr<Shared> shared, protocol::Listen asked,
                  forward::ListenScope scope, std::string asked_where) -> asio::awaitable<void> {
        auto opened = co_await forward_io::open_listeners(co_await asio::this_coro::executor, scope, asked.port);
        if (shared->closed) co_return;
        if (!opened) {
            const std::string reason(opened.error().message());
            log::peer_event(log::Level::Warn, "remote listener refused", shared->peer,
                            {{"listen", asked_where}, {"reason", reason}});
            shared->answer_listen(*hub, protocol::ListenRefused{asked.id, reason});
            co_return;
        }
        auto listeners = std::make_shared<forward_io::Listeners>(std::move(*opened));
        shared->listeners[asked.id] = listeners;
        log::peer_event(log::Level::Info, "remote listener opened", shared->peer,
                        {{"listen", forward::describe(scope)}, {"port", std::to_string(listeners->port())}});
        shared->answer_listen(*hub, protocol::Listening{asked.id, listeners->port()});
        for (;;) {
            auto accepted = co_await listeners->accept();
            if (shared->closed || !accepted) co_return;
            const auto id = hub->table().open();
            if (!id) {
                log::peer_event(log::Level::Warn, "remote connection refused", shared->peer,
                                {{"from", accepted->peer}, {"reason", "too many streams"}});
                continue;
            }
            shared->described[*id] = {"from listener " + std::to_string(listeners->port()), accepted->peer};
            hub->queue(protocol::Incoming{*id, asked.id, accepted->peer});
            hub->attach(*id, std::make_unique<forward_io::SocketStream>(std::move(accepted->socket)));
        }
    };
    asio::co_spawn(hub_->executor(), run(hub_, shared_, listen, shared_->policy.listen_scope(bind), where),
                   asio::detached);
}

}  // namespace vondik::server
