#include "sender.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vondik::sending;
using vondik::Bytes;
using vondik::ByteView;
using vondik::protocol::Agreement;
using vondik::protocol::kStreamChunk;
using vondik::protocol::kTerminalChunk;
using vondik::protocol::PacketKind;
using namespace std::chrono_literals;

const clock::time_point t0 = clock::time_point{} + 1h;

// What was agreed, by name.
constexpr Agreement kBase{false, false, false, true};
constexpr Agreement kFlow{false, true, false, true};
constexpr Agreement kResumable{true, false, false, true};
constexpr Agreement kResumableFlow{true, true, false, true};
constexpr Agreement kPipes{false, false, true, false};
constexpr Agreement kPipesFlow{false, true, true, false};
constexpr Agreement kCommandPty{false, false, true, true};
constexpr Agreement kResumablePipes{true, false, true, false};

constexpr std::size_t kBound = 1024 * 1024;  // the server's default

Bytes filler(std::size_t n) { return Bytes(n, 'x'); }

// Reads what the program may give, `total` bytes at most, as the pump does.
void fill(OutputSender& s, std::size_t total, PacketKind kind = PacketKind::Data) {
    while (total > 0) {
        const std::size_t n = std::min(s.may_read(), total);
        if (n == 0) return;
        s.produced(filler(n), kind);
        total -= n;
    }
}

// Sends what next() offers as data, as the relay does; returns what came
// after it.
Action send_all(OutputSender& s, clock::time_point now = t0) {
    for (;;) {
        Action a = s.next(now);
        const auto* d = std::get_if<SendData>(&a);
        if (d == nullptr) return a;
        EXPECT_EQ(s.bytes(*d).size(), d->size);
        s.sending(*d, now);
        s.sent(*d);
    }
}

// A sender attached to a connection from the start.
OutputSender attached(Agreement agreed, std::size_t bound = kBound) {
    OutputSender s(agreed, bound);
    s.attached(0);
    return s;
}

struct Row {
    const char* name;
    std::function<Action()> run;
    Action want;
};

void check(const std::vector<Row>& rows) {
    for (const auto& r : rows) EXPECT_EQ(r.run(), r.want) << r.name;
}

// A window's worth of output sent, none of it confirmed: the window is full.
// (The window is FlowWindow::kFloor before anything is measured.)
constexpr std::size_t kWindow = vondik::FlowWindow::kFloor;

TEST(OutputSender, TheFixesOfTheHeldInputAndTheWindow) {
    check({
        // A base session with flow control confirms its output as sent
        // while its input is held back: the client's Acks wait behind that
        // input (a program that floods before it reads deadlocked).
        {"held input: output done once sent",
         [] {
             auto s = attached(kFlow);
             s.input_held(true);
             fill(s, 3 * kTerminalChunk);
             (void)send_all(s);
             return Action{SendAck{s.confirmed()}};
         },
         SendAck{3 * kTerminalChunk}},
        // A base session whose window is full and whose input is then held
        // back sends on: the window gives way (the session hung waiting for
        // Acks that could not arrive).
        {"held input: a full window gives way for sending",
         [] {
             auto s = attached(kFlow);
             fill(s, kWindow);
             (void)send_all(s);
             s.produced(filler(100), PacketKind::Data);  // (read while the window had room)
             const Action before = s.next(t0);
             EXPECT_TRUE(std::holds_alternative<Wait>(before)) << before;
             s.input_held(true);
             return s.next(t0);
         },
         SendData{kWindow, 100, PacketKind::Data}},
        // ... and for reading the program: a window full of output already
        // sent (nothing left to send, so nothing confirmed as sent) reads on.
        {"held input: a full window gives way for reading",
         [] {
             auto s = attached(kFlow);
             fill(s, kWindow);
             (void)send_all(s);
             EXPECT_EQ(s.may_read(), 0U);
             s.input_held(true);
             return Action{Read{s.may_read()}};
         },
         Read{kTerminalChunk}},
        // A reattaching client's count confirms what it has, as an Ack: with
        // flow control the output it held filled the new window with
        // nothing on its way to be confirmed, and the session stalled.
        {"reattached: the client's count confirms",
         [] {
             auto s = attached(kResumableFlow);
             fill(s, kWindow);
             (void)send_all(s);
             s.detached();
             s.attached(kWindow);  // its last Ack lost with the old connection
             s.produced(filler(10), PacketKind::Data);
             return s.next(t0);
         },
         SendData{kWindow, 10, PacketKind::Data}},
        // A resumable session with flow control, detached, reads only
        // within its own bound.
        {"resumable with flow, detached: its bound",
         [] {
             OutputSender s(kResumableFlow, 4 * kTerminalChunk);
             fill(s, 100 * kTerminalChunk);
             return Action{SendAck{s.produced()}};
         },
         SendAck{4 * kTerminalChunk}},
        // Attached, up to kAttachedBoundFactor times its bound (the window
        // may ask for more), not beyond.
        {"resumable with flow, attached: four times its bound",
         [] {
             auto s = attached(kResumableFlow, kWindow / 8);
             fill(s, 100 * kTerminalChunk);
             return Action{SendAck{s.produced()}};
         },
         SendAck{kWindow / 2}},
        // ... and at its bound again once detached.
        {"resumable with flow, detached again: its bound",
         [] {
             auto s = attached(kResumableFlow, kWindow / 8);
             fill(s, 3 * kTerminalChunk);
             s.detached();
             return Action{Read{s.may_read()}};
         },
         Read{0}},
        // After the last message a base session with flow control waits
        // for the client's last Acks (a proxy would else reset the end of
        // the output away); one without flow control does not.
        {"flow: the last Acks awaited",
         [] {
             auto s = attached(kFlow);
             fill(s, 2 * kTerminalChunk);
             s.ended();
             const Action last = send_all(s);
             s.sent(SendLast{});
             EXPECT_TRUE(s.awaiting_last_acks());
             EXPECT_EQ(s.confirmed(2 * kTerminalChunk, t0), Confirmation::Taken);
             EXPECT_FALSE(s.awaiting_last_acks());
             return last;
         },
         SendLast{}},
    });
}

TEST(OutputSender, EachMode) {
    check({
        {"base: reads a few chunks ahead, no more",
         [] {
             OutputSender s(kBase, kBound);
             fill(s, 100 * kTerminalChunk);
             return Action{Read{static_cast<std::size_t>(s.produced())}};
         },
         Read{8 * kTerminalChunk}},
        {"base: sends in a terminal's packets",
         [] {
             auto s = attached(kBase);
             fill(s, 3 * kTerminalChunk);
             return s.next(t0);
         },
         SendData{0, kTerminalChunk, PacketKind::Data}},
        {"base: what is sent is done",
         [] {
             auto s = attached(kBase);
             fill(s, 100 * kTerminalChunk);
             (void)send_all(s);
             return Action{SendAck{s.confirmed()}};
         },
         SendAck{8 * kTerminalChunk}},
        {"base: Acks change nothing",
         [] {
             auto s = attached(kBase);
             fill(s, kTerminalChunk);
             return Action{SendAck{static_cast<std::uint64_t>(s.confirmed(10, t0))}};
         },
         SendAck{static_cast<std::uint64_t>(Confirmation::Ignored)}},
        {"base: the last message after all the output",
         [] {
             auto s = attached(kBase);
             fill(s, kTerminalChunk);
             s.ended();
             EXPECT_EQ(s.next(t0), (Action{SendData{0, kTerminalChunk, PacketKind::Data}}));
             return send_all(s);
         },
         SendLast{}},
        {"base: once",
         [] {
             auto s = attached(kBase);
             s.ended();
             s.sent(SendLast{});
             EXPECT_FALSE(s.awaiting_last_acks());
             return s.next(t0);
         },
         Wait{clock::time_point::max(), false}},
        {"resumable: keeps what it sent until the client confirms it",
         [] {
             auto s = attached(kResumable);
             fill(s, 3 * kTerminalChunk);
             (void)send_all(s);
             const auto kept = s.produced() - s.confirmed();
             EXPECT_EQ(s.confirmed(kTerminalChunk, t0), Confirmation::Taken);
             return Action{SendAck{kept + s.confirmed()}};
         },
         SendAck{3 * kTerminalChunk + kTerminalChunk}},
        {"resumable: a count beyond what was produced",
         [] {
             auto s = attached(kResumable);
             fill(s, kTerminalChunk);
             return Action{SendAck{static_cast<std::uint64_t>(s.confirmed(kTerminalChunk + 1, t0))}};
         },
         SendAck{static_cast<std::uint64_t>(Confirmation::Beyond)}},
        {"resumable: reads up to its bound",
         [] {
             OutputSender s(kResumable, 5 * kTerminalChunk);
             fill(s, 100 * kTerminalChunk);
             return Action{SendAck{s.produced()}};
         },
         SendAck{5 * kTerminalChunk}},
        {"resumable: sends from the reattaching client's count",
         [] {
             auto s = attached(kResumable);
             fill(s, 3 * kTerminalChunk);
             (void)send_all(s);
             s.detached();
             EXPECT_TRUE(s.can_resume_from(kTerminalChunk + 5));
             EXPECT_FALSE(s.can_resume_from(3 * kTerminalChunk + 1));
             s.attached(kTerminalChunk + 5);
             return s.next(t0);
         },
         SendData{kTerminalChunk + 5, kTerminalChunk - 5, PacketKind::Data}},
        {"resumable: confirmed output cannot be resumed from",
         [] {
             auto s = attached(kResumable);
             fill(s, 3 * kTerminalChunk);
             (void)send_all(s);
             (void)s.confirmed(2 * kTerminalChunk, t0);
             return Action{Read{s.can_resume_from(kTerminalChunk) ? 1U : 0U}};
         },
         Read{0}},
        {"resumable: the input's Ack, 100 ms after its first byte",
         [] {
             auto s = attached(kResumable);
             EXPECT_TRUE(s.input_received(10, t0));
             EXPECT_EQ(s.next(t0 + 99ms), (Action{Wait{t0 + 100ms, false}}));
             return s.next(t0 + 100ms);
         },
         SendAck{10}},
        {"resumable: the input's Ack before output",
         [] {
             auto s = attached(kResumable);
             fill(s, kTerminalChunk);
             (void)s.input_received(128 * 1024, t0);
             return s.next(t0);
         },
         SendAck{128 * 1024}},
        {"resumable: the Ack taken",
         [] {
             auto s = attached(kResumable);
             (void)s.input_received(10, t0);
             s.sent(SendAck{10});
             return s.next(t0 + 1s);
         },
         Wait{clock::time_point::max(), false}},
        {"base: no Acks of the input",
         [] {
             auto s = attached(kBase);
             EXPECT_FALSE(s.input_received(200 * 1024, t0));
             return s.next(t0 + 1s);
         },
         Wait{clock::time_point::max(), false}},
        {"flow: reads within the window",
         [] {
             auto s = attached(kFlow);
             fill(s, 100 * kWindow);
             return Action{Read{static_cast<std::size_t>(s.produced())}};
         },
         Read{kWindow}},
        {"flow: sends within the window",
         [] {
             auto s = attached(kFlow);
             fill(s, kWindow);
             (void)send_all(s);
             s.produced(filler(100), PacketKind::Data);
             EXPECT_EQ(s.next(t0), (Action{Wait{clock::time_point::max(), false}}));
             // (Confirmed at once: nothing measured, the window stays.)
             EXPECT_EQ(s.confirmed(kTerminalChunk, t0), Confirmation::Taken);
             return s.next(t0);
         },
         SendData{kWindow, 100, PacketKind::Data}},
        {"command on pipes: large packets",
         [] {
             auto s = attached(kPipes);
             fill(s, 3 * kStreamChunk);
             return s.next(t0);
         },
         SendData{0, kStreamChunk, PacketKind::Data}},
        {"command on pipes with flow: large packets still",
         [] {
             auto s = attached(kPipesFlow);
             fill(s, 3 * kStreamChunk);
             return s.next(t0);
         },
         SendData{0, kStreamChunk, PacketKind::Data}},
        {"command on pipes: a packet holds one stream",
         [] {
             auto s = attached(kPipes);
             s.produced(filler(100), PacketKind::Data);
             s.produced(filler(50), PacketKind::ErrorOutput);
             const Action first = s.next(t0);
             EXPECT_EQ(first, (Action{SendData{0, 100, PacketKind::Data}}));
             s.sent(std::get<SendData>(first));
             return s.next(t0);
         },
         SendData{100, 50, PacketKind::ErrorOutput}},
        {"resumable command: the streams' kinds again after a reattachment",
         [] {
             auto s = attached(kResumablePipes);
             s.produced(filler(100), PacketKind::ErrorOutput);
             s.produced(filler(100), PacketKind::Data);
             (void)send_all(s);
             s.detached();
             s.attached(50);
             return s.next(t0);
         },
         SendData{50, 50, PacketKind::ErrorOutput}},
        {"command on a pty: a terminal's packets",
         [] {
             auto s = attached(kCommandPty);
             fill(s, 3 * kTerminalChunk);
             return s.next(t0);
         },
         SendData{0, kTerminalChunk, PacketKind::Data}},
        {"command: its closed input told once, before more output",
         [] {
             auto s = attached(kPipes);
             fill(s, kTerminalChunk);
             s.input_closed();
             EXPECT_EQ(s.next(t0), Action{SendInputClosed{}});
             s.sent(SendInputClosed{});
             s.input_closed();
             return s.next(t0);
         },
         SendData{0, kTerminalChunk, PacketKind::Data}},
        {"command: its closed input told again on a new connection",
         [] {
             auto s = attached(kResumablePipes);
             s.input_closed();
             s.sent(SendInputClosed{});
             s.detached();
             s.attached(0);
             return s.next(t0);
         },
         SendInputClosed{}},
        {"the shell: no such message",
         [] {
             auto s = attached(kBase);
             s.input_closed();
             return s.next(t0);
         },
         Wait{clock::time_point::max(), false}},
    });
}

// --- the client's input ----------------------------------------------------

InputSender connected(Agreement agreed) {
    InputSender s(agreed);
    s.connected(t0);
    s.size_checked(t0);
    return s;
}

// Reads `n` bytes as the relay does after a Read.
void read(InputSender& s, std::size_t n) { s.produced(filler(n)); }

TEST(InputSender, EachMode) {
    check({
        {"the window's size first",
         [] {
             InputSender s(kBase);
             s.connected(t0);
             return s.next(t0);
         },
         CheckSize{}},
        {"then a read", [] { return connected(kBase).next(t0); }, Read{kTerminalChunk}},
        {"the next size check by the wait",
         [] {
             auto s = connected(kBase);
             s.drained();
             return s.next(t0);
         },
         Wait{t0 + InputSender::kSizeCheckEvery, true}},
        {"a command on pipes: no sizes, bulk reads",
         [] {
             InputSender s(kPipes);
             s.connected(t0);
             return s.next(t0);
         },
         Read{kStreamChunk}},
        {"a command on pipes waits for its input only",
         [] {
             InputSender s(kPipes);
             s.connected(t0);
             s.drained();
             return s.next(t0);
         },
         Wait{clock::time_point::max(), true}},
        {"input read is sent before more is read",
         [] {
             auto s = connected(kBase);
             read(s, 10);
             return s.next(t0);
         },
         SendData{0, 10, PacketKind::Data}},
        {"an Ack before the input",
         [] {
             auto s = connected(kFlow);
             read(s, 10);
             EXPECT_TRUE(s.output_received(20, t0));
             return s.next(t0 + 2ms);
         },
         SendAck{20}},
        {"a backlog of output for a slow reader holds its Acks back",
         [] {
             auto s = connected(kFlow);
             s.drained();
             (void)s.output_received(200 * 1024, t0);
             s.output_backlog(true);
             return s.next(t0 + 2ms);
         },
         Wait{t0 + InputSender::kSizeCheckEvery, true}},
        {"... until it is written",
         [] {
             auto s = connected(kFlow);
             (void)s.output_received(200 * 1024, t0);
             s.output_backlog(true);
             s.output_backlog(false);
             return s.next(t0 + 2ms);
         },
         SendAck{200 * 1024}},
        {"flow: the Ack's delay bounds the wait",
         [] {
             auto s = connected(kFlow);
             s.drained();
             (void)s.output_received(20, t0);
             return s.next(t0 + 1ms);
         },
         Wait{t0 + 2ms, true}},
        {"base: no Acks",
         [] {
             auto s = connected(kBase);
             EXPECT_FALSE(s.output_received(200 * 1024, t0));
             return s.next(t0);
         },
         Read{kTerminalChunk}},
        {"base: what is sent is done",
         [] {
             auto s = connected(kBase);
             read(s, InputSender::kMaxUnconfirmed);
             for (;;) {
                 const Action a = s.next(t0);
                 const auto* d = std::get_if<SendData>(&a);
                 if (d == nullptr) break;
                 s.sent(*d);
             }
             return s.next(t0);
         },
         Read{kTerminalChunk}},
        {"resumable: kept until confirmed, no reads beyond the bound",
         [] {
             auto s = connected(kResumable);
             read(s, InputSender::kMaxUnconfirmed);
             for (;;) {
                 const Action a = s.next(t0);
                 const auto* d = std::get_if<SendData>(&a);
                 if (d == nullptr) return a;
                 s.sent(*d);
             }
         },
         Wait{t0 + InputSender::kSizeCheckEvery, false}},
        {"resumable: reads again once confirmed",
         [] {
             auto s = connected(kResumable);
             read(s, InputSender::kMaxUnconfirmed);
             EXPECT_EQ(s.room_to_read(), 0U);
             EXPECT_EQ(s.confirmed(InputSender::kMaxUnconfirmed + 1), Confirmation::Beyond);
             EXPECT_EQ(s.confirmed(kTerminalChunk), Confirmation::Taken);
             return Action{Read{s.room_to_read()}};
         },
         Read{kTerminalChunk}},
        {"resumable: sent again from the server's count on a new connection",
         [] {
             auto s = connected(kResumable);
             read(s, 100);
             s.sent(SendData{0, 100, PacketKind::Data});
             EXPECT_TRUE(s.resumed(40));
             s.connected(t0);
             s.size_checked(t0);
             return s.next(t0);
         },
         SendData{40, 60, PacketKind::Data}},
        {"resumable: a server that claims input never sent",
         [] {
             auto s = connected(kResumable);
             read(s, 100);
             return Action{Read{s.resumed(101) ? 1U : 0U}};
         },
         Read{0}},
        {"the end of the input ends a base session's relay",
         [] {
             auto s = connected(kBase);
             s.input_ended();
             return s.next(t0);
         },
         Finish{false}},
        {"... after the input read before it",
         [] {
             auto s = connected(kBase);
             read(s, 10);
             s.input_ended();
             return s.next(t0);
         },
         SendData{0, 10, PacketKind::Data}},
        {"the end of the input ends a resumable session on purpose",
         [] {
             auto s = connected(kResumable);
             s.input_ended();
             return s.next(t0);
         },
         Finish{true}},
        {"a command's input ends with Eof",
         [] {
             auto s = connected(kPipes);
             s.input_ended();
             return s.next(t0);
         },
         SendEof{}},
        {"then the session goes on",
         [] {
             auto s = connected(kResumablePipes);
             s.input_ended();
             s.sent(SendEof{});
             return s.next(t0);
         },
         Wait{clock::time_point::max(), false}},
        {"Eof again on a new connection",
         [] {
             auto s = connected(kResumablePipes);
             s.input_ended();
             s.sent(SendEof{});
             s.connected(t0);
             return s.next(t0);
         },
         SendEof{}},
        {"the server's end confirmed first",
         [] {
             auto s = connected(kResumable);
             read(s, 10);
             s.server_ended();
             return s.next(t0);
         },
         SendEnd{}},
        {"the command's input closed: what was read and not sent is dropped",
         [] {
             auto s = connected(kPipes);
             read(s, 10);
             s.input_closed();
             EXPECT_EQ(s.room_to_read(), 0U);
             return s.next(t0);
         },
         SendEof{}},
    });
}

TEST(Senders, AreAskedInTheirOrder) {
    auto terminal = attached(kResumable);
    auto other = attached(kResumable);
    const std::array<const OutputSender*, 2> both{&terminal, &other};
    (void)other.input_received(10, t0);
    EXPECT_EQ(next_among<OutputSender>(both, t0), (Next{2, Wait{t0 + 100ms, false}}));
    fill(other, 10);
    EXPECT_EQ(next_among<OutputSender>(both, t0), (Next{1, SendData{0, 10, PacketKind::Data}}));
    fill(terminal, 5);
    EXPECT_EQ(next_among<OutputSender>(both, t0), (Next{0, SendData{0, 5, PacketKind::Data}}));
}

TEST(Senders, ActionsPrintReadably) {
    std::ostringstream out;
    out << Action{SendData{5, 10, PacketKind::ErrorOutput}} << " " << Action{Wait{}} << " " << Action{Finish{true}};
    EXPECT_EQ(out.str(), "SendData{5+10 errors} Wait{never} Finish{End}");
}

}  // namespace
