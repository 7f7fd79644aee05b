#include "forward/streams.hpp"

#include <algorithm>
#include <string>

namespace vondik::forward {
namespace {

Error streams_violation(const std::string& what, protocol::StreamId id) {
    return Error::msg(what + " for stream " + std::to_string(id) + ", which was never opened");
}

}  // namespace

Stream* Streams::find(protocol::StreamId id) noexcept {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

std::optional<protocol::StreamId> Streams::open() {
    if (streams_.size() >= kMaxStreams || next_id_ > UINT32_MAX - 2) return std::nullopt;
    const protocol::StreamId id = next_id_;
    next_id_ += 2;
    streams_.try_emplace(id, id, true);
    window_total_ += Stream::kInitialWindow;
    return id;
}

Result<Stream*> Streams::known(protocol::StreamId id, const char* what) {
    const bool opened = is_own(id) ? (id != 0 && id < next_id_) : (id != 0 && id <= last_peer_id_);
    if (!opened) return streams_violation(what, id);
    return find(id);
}

void Streams::queue(StreamMessage message) {
    if (const auto* open = std::get_if<protocol::Open>(&message)) unanswered_opens_.insert_or_assign(open->id, message);
    if (const auto* incoming = std::get_if<protocol::Incoming>(&message)) {
        unanswered_opens_.insert_or_assign(incoming->id, message);
    }
    if (const auto* listen = std::get_if<protocol::Listen>(&message)) unanswered_listens_.insert_or_assign(listen->id, *listen);
    messages_.push_back(std::move(message));
}

Result<void> Streams::peer_opened(protocol::StreamId id) {
    if (!is_own(id)) return Error::msg("opened for stream " + std::to_string(id) + ", which the peer opened itself");
    auto stream = known(id, "opened");
    if (!stream) return std::move(stream).error();
    unanswered_opens_.erase(id);
    return {};
}

Result<bool> Streams::peer_refused(protocol::StreamId id) {
    if (!is_own(id)) return Error::msg("refused for stream " + std::to_string(id) + ", which the peer opened itself");
    auto stream = known(id, "refused");
    if (!stream) return std::move(stream).error();
    if (*stream == nullptr) return false;
    erase(id);
    return true;
}

Result<bool> Streams::peer_opens(protocol::StreamId id) {
    if (id == 0 || is_own(id)) return Error::msg("an open for stream " + std::to_string(id) + ", an id of this side's");
    if (id <= last_peer_id_) {
        // A repeat: its answer may have been lost with a connection.
        if (const Stream* stream = find(id)) {
            if (stream->is_connected()) queue(protocol::Opened{id});
        } else {
            queue(protocol::Close{id});
        }
        return false;
    }
    last_peer_id_ = id;
    if (streams_.size() >= kMaxStreams) {
        queue(protocol::Refused{id, protocol::RefusalCause::Denied, "too many streams"});
        return false;
    }
    streams_.try_emplace(id, id, false);
    window_total_ += Stream::kInitialWindow;
    return true;
}

void Streams::connected(protocol::StreamId id) {
    Stream* stream = find(id);
    if (stream == nullptr) return;
    stream->connected();
    queue(protocol::Opened{id});
}

void Streams::refuse(protocol::StreamId id, protocol::RefusalCause cause, std::string reason) {
    if (find(id) == nullptr) return;
    erase(id);
    queue(protocol::Refused{id, cause, std::move(reason)});
}

Result<Touched> Streams::peer_data(protocol::StreamId id, ByteView bytes, clock::time_point now) {
    auto stream = known(id, "bytes");
    if (!stream) return std::move(stream).error();
    if (*stream == nullptr) return Touched::Gone;
    if (auto taken = (*stream)->peer_data(bytes, now); !taken) return std::move(taken).error();
    return Touched::Open;
}

Result<Touched> Streams::peer_credit(const protocol::Credit& credit, clock::time_point now) {
    auto stream = known(credit.id, "a credit");
    if (!stream) return std::move(stream).error();
    if (*stream == nullptr) {
        queue(protocol::Close{credit.id});
        return Touched::Gone;
    }
    auto confirmed = (*stream)->peer_credit(credit.received, credit.window);
    if (!confirmed) return std::move(confirmed).error();
    if (*confirmed > 0) {
        path_confirmed_ = std::min(path_sent_, path_confirmed_ + *confirmed);
        path_.confirmed(path_confirmed_, now);
    }
    return settle(credit.id) ? Touched::Gone : Touched::Open;
}

Result<Touched> Streams::peer_shut(protocol::StreamId id, clock::time_point now) {
    auto stream = known(id, "a shut");
    if (!stream) return std::move(stream).error();
    if (*stream == nullptr) return Touched::Gone;
    if (auto shut = (*stream)->peer_shut(now); !shut) return std::move(shut).error();
    return Touched::Open;
}

bool Streams::peer_closed(protocol::StreamId id) {
    if (find(id) == nullptr) return false;
    erase(id);
    return true;
}

void Streams::local_failed(protocol::StreamId id) {
    if (find(id) == nullptr) return;
    erase(id);
    queue(protocol::Close{id});
}

bool Streams::settle(protocol::StreamId id) {
    Stream* stream = find(id);
    if (stream == nullptr) return true;
    if (!stream->over()) return false;
    erase(id);
    return true;
}

void Streams::erase(protocol::StreamId id) {
    unanswered_opens_.erase(id);
    const auto it = streams_.find(id);
    if (it == streams_.end()) return;
    window_total_ -= it->second.window();
    // What it had on the way will never be confirmed: it leaves the path's
    // count, or the other streams would wait for it for ever.
    path_confirmed_ = std::min(path_sent_, path_confirmed_ + it->second.in_flight());
    streams_.erase(it);
}

std::size_t Streams::path_room() const noexcept {
    const std::uint64_t on_the_way = path_sent_ - path_confirmed_;
    const std::size_t window = path_.window();
    return on_the_way >= window ? 0 : window - static_cast<std::size_t>(on_the_way);
}

std::optional<StreamAction> Streams::next_of(Stream& stream, clock::time_point now) {
    const protocol::StreamId id = stream.id();
    if (stream.credit_due(now)) {
        std::size_t grown = 0;
        const protocol::Credit credit =
            stream.take_credit(kSessionWindow > window_total_ ? kSessionWindow - window_total_ : 0, grown);
        window_total_ += grown;
        settle(id);
        return SendMessage{credit};
    }
    if (const std::size_t size = stream.sendable(path_room()); size > 0) {
        SendBytes send{id, stream.next_offset(), size};
        stream.sent(size);
        path_sent_ += size;
        path_.sent(path_sent_, now);
        return send;
    }
    if (stream.shut_due()) {
        stream.shut_sent();
        return SendMessage{protocol::Shut{id}};
    }
    return std::nullopt;
}

StreamAction Streams::next(clock::time_point now) {
    if (!messages_.empty()) {
        StreamMessage message = std::move(messages_.front());
        messages_.pop_front();
        return SendMessage{std::move(message)};
    }
    // Round the table from the stream after the last one that sent.
    clock::time_point until = clock::time_point::max();
    auto start = streams_.upper_bound(turn_);
    for (std::size_t seen = 0; seen < streams_.size(); ++seen, ++start) {
        if (start == streams_.end()) start = streams_.begin();
        // next_of may remove the stream: its id is kept first.
        const protocol::StreamId id = start->first;
        Stream& stream = start->second;
        until = std::min(until, stream.credit_due_at());
        if (auto action = next_of(stream, now)) {
            turn_ = id;
            return std::move(*action);
        }
    }
    return WaitUntil{until};
}

ByteView Streams::bytes(const SendBytes& send) const noexcept {
    const auto it = streams_.find(send.id);
    if (it == streams_.end()) return {};
    return it->second.bytes(send.offset, send.size);
}

bool Streams::has_unsent() const noexcept {
    return std::any_of(streams_.begin(), streams_.end(), [](const auto& s) { return s.second.has_unsent(); });
}

bool Streams::has_unwritten() const noexcept {
    return std::any_of(streams_.begin(), streams_.end(), [](const auto& s) {
        return s.second.is_connected() && (s.second.waiting() > 0 || s.second.shut_to_write());
    });
}

void Streams::reattached() {
    for (auto& [id, stream] : streams_) stream.reattached();
    // What may have been lost with the connection is asked again.
    for (const auto& [id, listen] : unanswered_listens_) messages_.push_back(listen);
    for (const auto& [id, open] : unanswered_opens_) messages_.push_back(open);
    path_ = FlowWindow{};
    path_sent_ = path_confirmed_ = 0;
}

}  // namespace vondik::forward
