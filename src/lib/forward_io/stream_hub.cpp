#include "forward_io/stream_hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <vector>

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::forward_io {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

struct StreamHub::End {
    End(protocol::StreamId stream_id, std::unique_ptr<ByteStream> local, const asio::any_io_executor& executor)
            : id(stream_id), stream(std::move(local)), reader(executor), writer(executor) {}
    protocol::StreamId id;
    std::unique_ptr<ByteStream> stream;
    concurrency::Wakeup reader;  // the stream has room to read into
    concurrency::Wakeup writer;  // bytes or the shut arrived
    StreamEnd stats;
    bool closed = false;
};

std::shared_ptr<StreamHub> StreamHub::make(const asio::any_io_executor& executor, forward::Side side, Wake wake_writer,
                                           Ended ended) {
    return std::shared_ptr<StreamHub>(new StreamHub(executor, side, std::move(wake_writer), std::move(ended)));
}

StreamHub::StreamHub(const asio::any_io_executor& executor, forward::Side side, Wake wake_writer, Ended ended)
        : executor_(executor), table_(side), wake_writer_(std::move(wake_writer)), ended_(std::move(ended)) {}

void StreamHub::attach(protocol::StreamId id, std::unique_ptr<ByteStream> local, Bytes leftover) {
    forward::Stream* stream = table_.find(id);
    if (stream == nullptr) {
        local->close();
        return;
    }
    if (!leftover.empty()) stream->produced(leftover);
    auto end = std::make_shared<End>(id, std::move(local), executor_);
    end->stats.sent = leftover.size();
    ends_[id] = end;
    asio::co_spawn(executor_, read_loop(shared_from_this(), end), asio::detached);
    asio::co_spawn(executor_, write_loop(shared_from_this(), end), asio::detached);
    wake_writer_();
}

void StreamHub::connected(protocol::StreamId id, std::unique_ptr<ByteStream> end) {
    table_.connected(id);
    attach(id, std::move(end));
}

void StreamHub::refuse(protocol::StreamId id, protocol::RefusalCause cause, std::string reason) {
    table_.refuse(id, cause, std::move(reason));
    wake_writer_();
}

void StreamHub::queue(forward::StreamMessage message) {
    table_.queue(std::move(message));
    wake_writer_();
}

void StreamHub::wake_end(protocol::StreamId id) {
    const auto it = ends_.find(id);
    if (it == ends_.end()) return;
    it->second->reader.notify();
    it->second->writer.notify();
}

void StreamHub::sweep(protocol::StreamId id, const std::string& how) {
    if (table_.find(id) != nullptr) return;
    if (const auto answer = answers_.find(id); answer != answers_.end()) {
        // A stream of ours that went before it was answered.
        auto told = std::move(answer->second);
        answers_.erase(answer);
        told(protocol::Refused{id, protocol::RefusalCause::Failed, how});
    }
    const auto it = ends_.find(id);
    if (it == ends_.end()) return;
    const std::shared_ptr<End> end = it->second;
    ends_.erase(it);
    end->closed = true;
    end->stream->close();
    end->reader.notify();
    end->writer.notify();
    end->stats.how = how;
    if (ended_) ended_(id, end->stats);
}

void StreamHub::failed(protocol::StreamId id, const Error& error) {
    table_.local_failed(id);
    sweep(id, "reset: " + std::string(error.message()));
    wake_writer_();
}

Result<void> StreamHub::bytes(protocol::StreamId id, ByteView bytes) {
    auto touched = table_.peer_data(id, bytes, clock::now());
    if (!touched) return std::move(touched).error();
    if (*touched == forward::Touched::Open) wake_end(id);
    wake_writer_();
    return {};
}

Result<void> StreamHub::credit(const protocol::Credit& credit) {
    auto touched = table_.peer_credit(credit, clock::now());
    if (!touched) return std::move(touched).error();
    if (*touched == forward::Touched::Open) {
        wake_end(credit.id);
    } else {
        sweep(credit.id, "closed");
    }
    wake_writer_();
    return {};
}

Result<void> StreamHub::shut(protocol::StreamId id) {
    auto touched = table_.peer_shut(id, clock::now());
    if (!touched) return std::move(touched).error();
    wake_end(id);
    wake_writer_();
    return {};
}

void StreamHub::close(protocol::StreamId id) {
    if (table_.peer_closed(id)) sweep(id, "closed by the peer");
}

Result<void> StreamHub::opened(protocol::StreamId id) {
    if (auto known = table_.peer_opened(id); !known) return known;
    if (const auto answer = answers_.find(id); answer != answers_.end()) {
        auto told = std::move(answer->second);
        answers_.erase(answer);
        told(std::nullopt);
    }
    return {};
}

Result<void> StreamHub::refused(const protocol::Refused& refused) {
    auto was = table_.peer_refused(refused.id);
    if (!was) return std::move(was).error();
    if (const auto answer = answers_.find(refused.id); answer != answers_.end()) {
        auto told = std::move(answer->second);
        answers_.erase(answer);
        told(refused);
    }
    sweep(refused.id, "refused: " + refused.reason);
    return {};
}

forward::StreamAction StreamHub::next(clock::time_point now) {
    forward::StreamAction action = table_.next(now);
    if (const auto* message = std::get_if<forward::SendMessage>(&action)) {
        // A credit may have been the last thing a stream had to say.
        if (const auto* credit = std::get_if<protocol::Credit>(&message->message)) sweep(credit->id, "closed");
    }
    return action;
}

void StreamHub::close_all() {
    std::vector<protocol::StreamId> ids;
    for (const auto& [id, end] : ends_) ids.push_back(id);
    for (const auto id : ids) {
        (void)table_.peer_closed(id);
        sweep(id, "the session ended");
    }
    answers_.clear();
}

asio::awaitable<void> StreamHub::read_loop(std::shared_ptr<StreamHub> self, std::shared_ptr<End> end) {
    std::vector<std::uint8_t> buffer(protocol::kMaxStreamBytes);
    for (;;) {
        if (end->closed) co_return;
        forward::Stream* stream = self->table_.find(end->id);
        if (stream == nullptr) co_return;
        const std::size_t most = stream->may_read();
        if (most == 0) {
            if (stream->local_has_ended()) co_return;
            if (!co_await end->reader.wait_until()) co_return;
            continue;
        }
        auto read = co_await end->stream->read_some(std::span(buffer.data(), most));
        if (end->closed) co_return;
        stream = self->table_.find(end->id);
        if (stream == nullptr) co_return;
        if (!read) {
            self->failed(end->id, read.error());
            co_return;
        }
        if (*read == 0) {
            stream->local_ended();
        } else {
            stream->produced(ByteView(buffer.data(), *read));
            end->stats.sent += *read;
        }
        self->wake_writer_();
    }
}

asio::awaitable<void> StreamHub::write_loop(std::shared_ptr<StreamHub> self, std::shared_ptr<End> end) {
    Bytes copy;
    for (;;) {
        if (end->closed) co_return;
        forward::Stream* stream = self->table_.find(end->id);
        if (stream == nullptr) co_return;
        if (const ByteView waiting = stream->to_write(); !waiting.empty()) {
            copy.assign(waiting.begin(), waiting.end());
            auto written = co_await end->stream->write_all(copy);
            if (end->closed) co_return;
            if (!written) {
                self->failed(end->id, written.error());
                co_return;
            }
            stream = self->table_.find(end->id);
            if (stream == nullptr) co_return;
            stream->written(copy.size());
            end->stats.received += copy.size();
            self->wake_writer_();  // a credit may be due
            continue;
        }
        if (stream->shut_to_write()) {
            (void)end->stream->shut_write();
            stream->shut_written();
            self->wake_writer_();
            continue;
        }
        if (!co_await end->writer.wait_until()) co_return;
    }
}

}  // namespace vondik::forward_io
