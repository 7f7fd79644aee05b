#include "sender.hpp"

#include <algorithm>
#include <limits>

namespace vondik::sending {

namespace {

// A base session's log: what the connection is sending and a few reads
// behind it. The program's own buffer holds the rest.
constexpr std::size_t kBaseReads = 8;

std::size_t log_bound(const protocol::Agreement& agreed, std::size_t bound) {
    // With flow control, the log holds what the window allows on its way
    // and one read; the bound is only a backstop. (A resumable session's own
    // bound applies beside it: may_read.)
    if (agreed.flow) return FlowWindow::kLargest + agreed.chunk();
    return agreed.resumable ? bound : kBaseReads * agreed.chunk();
}

// Bulk data goes in large log chunks, a terminal's in the log's own.
std::size_t log_chunk(const protocol::Agreement& agreed) {
    return agreed.bulk() ? agreed.chunk() : SentLog::kDefaultChunk;
}

const char* kind_name(protocol::PacketKind kind) {
    switch (kind) {
    case protocol::PacketKind::Control: return "control";
    case protocol::PacketKind::Data: return "data";
    case protocol::PacketKind::ErrorOutput: return "errors";
    case protocol::PacketKind::Stream: return "stream";
    }
    return "?";
}

void print_time(std::ostream& out, clock::time_point t) {
    if (t == clock::time_point::max()) {
        out << "never";
    } else if (t == clock::time_point::min()) {
        out << "now";
    } else {
        out << std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() << "us";
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Action& action) {
    struct Print {
        std::ostream& out;
        void operator()(const SendData& d) const {
            out << "SendData{" << d.offset << "+" << d.size << " " << kind_name(d.kind) << "}";
        }
        void operator()(const SendAck& a) const { out << "SendAck{" << a.count << "}"; }
        void operator()(const SendLast&) const { out << "SendLast"; }
        void operator()(const SendInputClosed&) const { out << "SendInputClosed"; }
        void operator()(const SendEof&) const { out << "SendEof"; }
        void operator()(const SendEnd&) const { out << "SendEnd"; }
        void operator()(const Finish& f) const { out << "Finish{" << (f.end_session ? "End" : "") << "}"; }
        void operator()(const CheckSize&) const { out << "CheckSize"; }
        void operator()(const Read& r) const { out << "Read{" << r.most << "}"; }
        void operator()(const Wait& w) const {
            out << "Wait{";
            print_time(out, w.until);
            out << (w.or_input ? ", or input}" : "}");
        }
    };
    std::visit(Print{out}, action);
    return out;
}

// --- OutputSender --------------------------------------------------------

OutputSender::OutputSender(protocol::Agreement agreed, std::size_t bound)
        : agreed_(agreed),
          bound_(bound),
          log_(log_bound(agreed, bound), log_chunk(agreed)),
          input_(protocol::kResumeAckRule) {}

bool OutputSender::done_when_sent() const noexcept {
    // Always without the client's confirmations; and in a base session
    // while its connection is not read (the client's Acks wait behind the
    // held input).
    return !agreed_.output_confirmed() || (held_ && !agreed_.resumable);
}

bool OutputSender::window_applies() const noexcept {
    // Except while what is sent is done at once: a base session whose input
    // is held back may have filled its window before, and the Acks that
    // would open it cannot arrive then.
    return agreed_.flow && !done_when_sent();
}

std::size_t OutputSender::may_read() const noexcept {
    const std::size_t chunk = agreed_.chunk();
    if (!log_.has_room(chunk)) return 0;
    if (agreed_.resumable) {
        // Detached, a resumable session reads nothing more until what it
        // keeps is back within the bound; attached with flow control, the
        // window bounds it, up to a multiple of the bound.
        const std::size_t bound = agreed_.flow && attached_ ? kAttachedBoundFactor * bound_ : bound_;
        if (log_.unconfirmed() + chunk > bound) return 0;
    }
    // With flow control the program is read only as fast as the path
    // drains: what is unconfirmed stays within the window and one read.
    if (window_applies() && log_.unconfirmed() >= flow_.window()) return 0;
    return chunk;
}

void OutputSender::produced(ByteView bytes, protocol::PacketKind kind) {
    runs_.appended(log_.produced(), bytes.size(), kind);
    log_.append(bytes);
}

bool OutputSender::input_closed() noexcept {
    if (!agreed_.command || input_closed_ != InputClosed::No) return false;
    input_closed_ = InputClosed::ToTell;
    return true;
}

bool OutputSender::input_received(std::size_t n, clock::time_point now) noexcept {
    // Only a resumable session confirms its input.
    return agreed_.resumable && input_.received(n, now);
}

void OutputSender::attached(std::uint64_t received) noexcept {
    if (agreed_.resumable) {
        // What the client has counted it has is confirmed, as by an Ack.
        (void)log_.confirm(received);
        runs_.confirmed(received);
        input_.told_peer();
    }
    sent_ = received;
    // (Told again: the message may have been lost with the old connection.)
    if (input_closed_ == InputClosed::Told) input_closed_ = InputClosed::ToTell;
    if (agreed_.flow) flow_ = FlowWindow(received);
    last_sent_ = false;
    attached_ = true;
}

bool OutputSender::may_send() const noexcept {
    if (sent_ >= log_.produced()) return false;
    return !window_applies() || sent_ - log_.confirmed() < flow_.window();
}

Action OutputSender::next(clock::time_point now) const {
    if (agreed_.resumable && input_.due(now)) return SendAck{input_.total()};
    if (input_closed_ == InputClosed::ToTell && !last_sent_) return SendInputClosed{};
    if (may_send()) {
        // One packet holds bytes of one stream. A command's streams go in
        // large packets (the window still bounds what is on its way); with
        // flow control a terminal's in the window's chunk.
        const StreamRuns::Run run = runs_.at(sent_);
        const std::size_t most = agreed_.bulk() || !agreed_.flow ? agreed_.chunk() : flow_.chunk();
        const auto size =
            log_.read(sent_, static_cast<std::size_t>(std::min<std::uint64_t>(most, run.end - sent_))).size();
        return SendData{sent_, size, run.kind};
    }
    if (ended_ && !last_sent_ && sent_ == log_.produced()) return SendLast{};
    return Wait{input_.due_at(), false};
}

void OutputSender::sending(const SendData& data, clock::time_point now) {
    // (Not while the connection is not read: the window does not apply, and
    // no Ack will come for a while.)
    if (agreed_.flow && !held_) flow_.sent(data.offset + data.size, now);
}

bool OutputSender::sent(const SendData& data) {
    sent_ = data.offset + data.size;
    if (!done_when_sent()) return false;
    (void)log_.confirm(sent_);
    runs_.confirmed(sent_);
    return true;
}

void OutputSender::sent(const SendAck&) noexcept { (void)input_.take_ack(); }

Confirmation OutputSender::confirmed(std::uint64_t count, clock::time_point now) {
    if (!agreed_.output_confirmed()) return Confirmation::Ignored;
    if (!log_.confirm(count)) return Confirmation::Beyond;
    runs_.confirmed(count);
    if (agreed_.flow) flow_.confirmed(count, now);
    return Confirmation::Taken;
}

bool OutputSender::awaiting_last_acks() const noexcept { return window_applies() && log_.confirmed() < sent_; }

// --- InputSender ---------------------------------------------------------

InputSender::InputSender(protocol::Agreement agreed)
        : agreed_(agreed), log_(kMaxUnconfirmed, agreed.chunk()), output_(agreed.output_ack_rule()) {}

std::size_t InputSender::room_to_read() const noexcept {
    if (!agreed_.execute || input_ended_ || !log_.has_room(agreed_.chunk())) return 0;
    return agreed_.chunk();
}

void InputSender::input_closed() noexcept {
    closed_ = true;
    input_ended_ = true;
}

bool InputSender::output_received(std::size_t n, clock::time_point now) noexcept {
    return agreed_.output_confirmed() && output_.received(n, now);
}

bool InputSender::resumed(std::uint64_t count) noexcept {
    if (!log_.confirm(count)) return false;
    output_.told_peer();  // the Login carried the count
    return true;
}

void InputSender::connected(clock::time_point now) noexcept {
    sent_ = log_.confirmed();
    eof_sent_ = false;
    ready_ = true;
    next_check_ = now;
}

clock::time_point InputSender::wake_by() const noexcept {
    // The next size check (when sizes are sent) and the next Ack (when
    // output is confirmed).
    auto deadline = agreed_.pty ? next_check_ : clock::time_point::max();
    if (agreed_.output_confirmed() && !backlog_) deadline = std::min(deadline, output_.due_at());
    return deadline;
}

Action InputSender::next(clock::time_point now) const {
    if (server_ended_) return SendEnd{};
    if (agreed_.pty && now >= next_check_) return CheckSize{};
    if (agreed_.output_confirmed() && !backlog_ && output_.due(now)) return SendAck{output_.total()};
    // Nothing runs to take input (forwarding only): none is read, and the
    // session lasts until the client ends it.
    if (!agreed_.execute) return Wait{wake_by(), false};
    if (!closed_ && sent_ < log_.produced()) {
        return SendData{sent_, log_.read(sent_, agreed_.chunk()).size(), protocol::PacketKind::Data};
    }
    if (input_ended_ && agreed_.command) {
        // The command sees the end of its input after all of it (again on
        // a new connection: the server takes it once); the session goes on
        // until the command ends.
        if (!eof_sent_) return SendEof{};
        return Wait{wake_by(), false};
    }
    if (input_ended_) return Finish{agreed_.resumable};
    // Too much unconfirmed: no more input until the server's Ack.
    if (!log_.has_room(agreed_.chunk())) return Wait{wake_by(), false};
    if (ready_) return Read{agreed_.chunk()};
    return Wait{wake_by(), true};
}

void InputSender::sent(const SendData& data) {
    sent_ = data.offset + data.size;
    // A base session keeps nothing: what is sent is done.
    if (!agreed_.resumable) (void)log_.confirm(sent_);
}

void InputSender::sent(const SendAck&) noexcept { (void)output_.take_ack(); }

Confirmation InputSender::confirmed(std::uint64_t count) {
    if (!agreed_.resumable) return Confirmation::Ignored;
    return log_.confirm(count) ? Confirmation::Taken : Confirmation::Beyond;
}

}  // namespace vondik::sending
