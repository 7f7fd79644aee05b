#include "forward/streams.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vondik::ByteView;
using vondik::Bytes;
using vondik::forward::clock;
using vondik::forward::SendBytes;
using vondik::forward::SendMessage;
using vondik::forward::Side;
using vondik::forward::Stream;
using vondik::forward::StreamAction;
using vondik::forward::Streams;
using vondik::forward::Touched;
using vondik::forward::WaitUntil;
namespace protocol = vondik::protocol;

template <class T>
T or_else(vondik::Result<T> r, T fallback) {
    return r ? *r : fallback;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// One side's local connections: what each stream's connection has been
// given, and whether its writing half was shut.
struct Locals {
    std::map<protocol::StreamId, Bytes> written;
    std::map<protocol::StreamId, bool> shut;
    bool reading = true;  // the local connections take what waits for them
};

// Two tables joined back to back: what one sends, the other receives, in
// order, as over one connection. A violation fails the test.
struct Pair {
    Streams client{Side::Client};
    Streams server{Side::Server};
    Locals client_locals, server_locals;
    clock::time_point now = clock::time_point{} + 1h;
    std::vector<std::string> log;  // the messages, as they went

    // The peer's side of a message or bytes.
    void deliver(Streams& to, Locals& locals, const StreamAction& action, const Streams& from) {
        if (const auto* bytes = std::get_if<SendBytes>(&action)) {
            const ByteView view = from.bytes(*bytes);
            ASSERT_EQ(view.size(), bytes->size);
            ASSERT_TRUE(to.peer_data(bytes->id, view, now));
            return;
        }
        const auto& message = std::get<SendMessage>(action).message;
        std::visit(
            [&](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, protocol::Open>) {
                    log.push_back("open " + std::to_string(m.id));
                    auto opens = to.peer_opens(m.id);
                    ASSERT_TRUE(opens);
                    if (*opens) to.connected(m.id);
                } else if constexpr (std::is_same_v<M, protocol::Opened>) {
                    log.push_back("opened " + std::to_string(m.id));
                    ASSERT_TRUE(to.peer_opened(m.id));
                } else if constexpr (std::is_same_v<M, protocol::Refused>) {
                    log.push_back("refused " + std::to_string(m.id) + " " + m.reason);
                    ASSERT_TRUE(to.peer_refused(m.id));
                } else if constexpr (std::is_same_v<M, protocol::Credit>) {
                    ASSERT_TRUE(to.peer_credit(m, now));
                } else if constexpr (std::is_same_v<M, protocol::Shut>) {
                    log.push_back("shut " + std::to_string(m.id));
                    ASSERT_TRUE(to.peer_shut(m.id, now));
                } else if constexpr (std::is_same_v<M, protocol::Close>) {
                    log.push_back("close " + std::to_string(m.id));
                    (void)to.peer_closed(m.id);
                } else {
                    FAIL() << "unexpected message";
                }
            },
            message);
        (void)locals;
    }

    // Each side's local connections take what waits for them.
    static void write_locals(Streams& side, Locals& locals) {
        if (!locals.reading) return;
        std::vector<protocol::StreamId> ids;
        for (protocol::StreamId id = 1; id < 20000; ++id) {
            if (side.find(id) != nullptr) ids.push_back(id);
            if (ids.size() == side.size()) break;
        }
        for (const auto id : ids) {
            Stream* s = side.find(id);
            for (ByteView w = s->to_write(); !w.empty(); w = s->to_write()) {
                auto& out = locals.written[id];
                out.insert(out.end(), w.begin(), w.end());
                s->written(w.size());
            }
            if (s->shut_to_write()) {
                s->shut_written();
                locals.shut[id] = true;
            }
            (void)side.settle(id);
        }
    }

    // Runs both sides until neither has anything to send now; the clock
    // moves to the next due time when both wait for one (at most `rounds`).
    void run(int rounds = 10000) {
        for (int i = 0; i < rounds; ++i) {
            write_locals(client, client_locals);
            write_locals(server, server_locals);
            const StreamAction c = client.next(now);
            if (!std::holds_alternative<WaitUntil>(c)) {
                deliver(server, server_locals, c, client);
                continue;
            }
            const StreamAction s = server.next(now);
            if (!std::holds_alternative<WaitUntil>(s)) {
                deliver(client, client_locals, s, server);
                continue;
            }
            const auto until = std::min(std::get<WaitUntil>(c).until, std::get<WaitUntil>(s).until);
            if (until == clock::time_point::max()) return;
            now = std::max(now, until);
        }
        FAIL() << "still sending after " << rounds << " rounds";
    }
};

// Feeds a stream's local connection with `bytes` as far as the stream takes
// them; returns how many it took.
std::size_t feed(Stream& s, ByteView bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        const std::size_t most = s.may_read();
        if (most == 0) break;
        const std::size_t n = std::min(most, bytes.size() - taken);
        s.produced(bytes.subspan(taken, n));
        taken += n;
    }
    return taken;
}

// Both directions of several streams arrive whole and in order, with
// reading interleaved with sending; shuts both ways end the streams on both
// sides.
TEST(Streams, CarryBytesBothWaysAndEndOnBothShuts) {
    Pair p;
    std::vector<protocol::StreamId> ids;
    for (int i = 0; i < 3; ++i) {
        const auto id = p.client.open();
        ASSERT_TRUE(id);
        p.client.queue(protocol::Open{*id, "h", 80});
        ids.push_back(*id);
    }
    EXPECT_EQ(ids, (std::vector<protocol::StreamId>{1, 3, 5}));
    std::map<protocol::StreamId, Bytes> up, down;
    std::map<protocol::StreamId, std::size_t> up_fed, down_fed;
    for (const auto id : ids) {
        up[id] = pattern(300000 + id, static_cast<std::uint8_t>(id));
        down[id] = pattern(200000 + id * 1000, static_cast<std::uint8_t>(id + 100));
    }
    p.run();  // the opens and their answers
    for (int round = 0; round < 200; ++round) {
        for (const auto id : ids) {
            if (Stream* c = p.client.find(id)) up_fed[id] += feed(*c, ByteView(up[id]).subspan(up_fed[id]));
            if (Stream* s = p.server.find(id)) down_fed[id] += feed(*s, ByteView(down[id]).subspan(down_fed[id]));
            if (up_fed[id] == up[id].size()) p.client.find(id)->local_ended();
            if (down_fed[id] == down[id].size()) p.server.find(id)->local_ended();
        }
        p.run();
        if (p.client.size() == 0 && p.server.size() == 0) break;
    }
    for (const auto id : ids) {
        EXPECT_EQ(p.server_locals.written[id], up[id]) << id;
        EXPECT_EQ(p.client_locals.written[id], down[id]) << id;
        EXPECT_TRUE(p.server_locals.shut[id]) << id;
        EXPECT_TRUE(p.client_locals.shut[id]) << id;
    }
    EXPECT_EQ(p.client.size(), 0u);
    EXPECT_EQ(p.server.size(), 0u);
    EXPECT_EQ(p.client.window_total(), 0u);
}

// A stream whose reader does not read holds back its own sender at its
// window, and no other stream.
TEST(Streams, ASlowReaderHoldsBackOnlyItsStream) {
    Pair p;
    const auto slow = *p.client.open();
    const auto fast = *p.client.open();
    p.client.queue(protocol::Open{slow, "h", 1});
    p.client.queue(protocol::Open{fast, "h", 2});
    p.run();
    const Bytes big = pattern(1000000, 1);
    // The server's local connection of `slow` takes nothing.
    std::size_t slow_fed = 0, fast_fed = 0;
    for (int round = 0; round < 100; ++round) {
        slow_fed += feed(*p.client.find(slow), ByteView(big).subspan(slow_fed));
        fast_fed += feed(*p.client.find(fast), ByteView(big).subspan(fast_fed));
        // Only `fast` is written on the server's side.
        Stream* f = p.server.find(fast);
        for (ByteView w = f->to_write(); !w.empty(); w = f->to_write()) {
            auto& out = p.server_locals.written[fast];
            out.insert(out.end(), w.begin(), w.end());
            f->written(w.size());
        }
        p.server_locals.reading = false;
        p.run();
    }
    EXPECT_EQ(fast_fed, big.size());
    EXPECT_EQ(p.server_locals.written[fast], big);
    EXPECT_EQ(slow_fed, Stream::kInitialWindow);
    EXPECT_EQ(p.server.find(slow)->waiting(), Stream::kInitialWindow);
    EXPECT_EQ(p.client.find(slow)->may_read(), 0u);
}

// A peer that always fills the window it was offered, over a path that
// delivers its credits only after it has used the whole window: that is
// when the window, not the reader, holds the stream back.
struct FillingPeer {
    std::map<protocol::StreamId, std::uint64_t> sent, edge;

    // One round trip: every stream filled to its edge, the local connections
    // take it all, and the credits come back.
    void round(Streams& receiver, const std::vector<protocol::StreamId>& ids, clock::time_point now) {
        const Bytes piece(protocol::kMaxStreamBytes, 'z');
        for (const auto id : ids) {
            if (!edge.contains(id)) edge[id] = Stream::kInitialWindow;
            while (sent[id] < edge[id]) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), edge[id] - sent[id]));
                ASSERT_TRUE(receiver.peer_data(id, ByteView(piece).first(n), now));
                sent[id] += n;
            }
            Stream* s = receiver.find(id);
            for (ByteView w = s->to_write(); !w.empty(); w = s->to_write()) s->written(w.size());
        }
        for (StreamAction a = receiver.next(now); !std::holds_alternative<WaitUntil>(a); a = receiver.next(now)) {
            const auto* credit = std::get_if<protocol::Credit>(&std::get<SendMessage>(a).message);
            if (credit != nullptr) edge[credit->id] = std::max(edge[credit->id], credit->received + credit->window);
        }
    }
};

// The window grows while the reader keeps up and the window is what holds
// the sender back, up to its most; all streams' windows together stay
// within the session's.
TEST(Streams, WindowsGrowForAFastReaderWithinTheirBounds) {
    const auto now = clock::time_point{} + 1h;
    Streams server(Side::Server);
    std::vector<protocol::StreamId> ids;
    for (protocol::StreamId id = 1; id <= 13; id += 2) {
        ASSERT_TRUE(or_else(server.peer_opens(id), false));
        server.connected(id);
        ids.push_back(id);
    }
    FillingPeer peer;
    std::size_t last = 0;
    for (int round = 0; round < 3; ++round) {
        peer.round(server, {1}, now);
        EXPECT_GT(server.find(1)->window(), last) << round;
        last = server.find(1)->window();
    }
    for (int round = 0; round < 10; ++round) peer.round(server, {1}, now);
    EXPECT_EQ(server.find(1)->window(), Stream::kMaxWindow);
    for (int round = 0; round < 12; ++round) peer.round(server, ids, now);
    EXPECT_LE(server.window_total(), Streams::kSessionWindow);
    EXPECT_GT(server.window_total(), Streams::kSessionWindow - Stream::kMaxWindow);
}

// A reader that keeps what arrived waiting does not let the window grow,
// however full the peer keeps it.
TEST(Streams, WindowsDoNotGrowForASlowReader) {
    const auto now = clock::time_point{} + 1h;
    Streams server(Side::Server);
    ASSERT_TRUE(or_else(server.peer_opens(1), false));
    server.connected(1);
    const Bytes piece(1000, 'z');
    for (int round = 0; round < 100; ++round) {
        // Each round the reader takes half of what waits, and the peer
        // fills the window again.
        Stream* s = server.find(1);
        std::size_t half = s->waiting() / 2;
        for (ByteView w = s->to_write(); half > 0 && !w.empty(); w = s->to_write()) {
            const std::size_t n = std::min(half, w.size());
            s->written(n);
            half -= n;
        }
        for (StreamAction a = server.next(now); !std::holds_alternative<WaitUntil>(a); a = server.next(now)) {}
        // Up to the edge: the next piece would be beyond it.
        while (server.peer_data(1, piece, now)) {}
    }
    EXPECT_EQ(server.find(1)->window(), Stream::kInitialWindow);
    EXPECT_LE(server.find(1)->waiting(), Stream::kInitialWindow);
}

// Each stream with something to send gets a packet in turn.
TEST(Streams, TakeTurnsAmongStreams) {
    Streams client(Side::Client);
    const auto a = *client.open();
    const auto b = *client.open();
    const auto c = *client.open();
    // Each has more than the path's first window takes in one round.
    const Bytes bytes = pattern(30000, 0);
    for (const auto id : {a, b, c}) (void)feed(*client.find(id), bytes);
    std::vector<protocol::StreamId> order;
    const auto now = clock::time_point{} + 1h;
    for (StreamAction action = client.next(now); std::holds_alternative<SendBytes>(action); action = client.next(now)) {
        order.push_back(std::get<SendBytes>(action).id);
    }
    EXPECT_EQ(order, (std::vector<protocol::StreamId>{a, b, c}));
}

// What a peer must not do ends the session: each case names what was wrong.
TEST(Streams, ViolationsAreErrors) {
    const auto now = clock::time_point{} + 1h;
    struct Case {
        const char* name;
        std::function<vondik::Result<void>(Streams&)> act;
        std::string error;
    };
    const Bytes too_many(Stream::kInitialWindow + 1, 'x');
    auto as_void = [](auto r) -> vondik::Result<void> {
        if (!r) return std::move(r).error();
        return {};
    };
    const std::vector<Case> cases{
        {"bytes for a stream never opened", [&](Streams& s) { return as_void(s.peer_data(7, vondik::bytes_of("x"), now)); },
         "bytes for stream 7, which was never opened"},
        {"a credit for a stream of ours never opened",
         [&](Streams& s) { return as_void(s.peer_credit(protocol::Credit{4, 0, 1}, now)); },
         "a credit for stream 4, which was never opened"},
        {"an open with our parity", [&](Streams& s) { return as_void(s.peer_opens(2)); },
         "an open for stream 2, an id of this side's"},
        {"an open of id 0", [&](Streams& s) { return as_void(s.peer_opens(0)); }, "an open for stream 0, an id of this side's"},
        {"bytes beyond the window",
         [&](Streams& s) {
             (void)s.peer_opens(1);
             return as_void(s.peer_data(1, too_many, now));
         },
         "stream 1: bytes beyond its window (65537 against 65536)"},
        {"bytes after the shut",
         [&](Streams& s) {
             (void)s.peer_opens(1);
             (void)s.peer_shut(1, now);
             return as_void(s.peer_data(1, vondik::bytes_of("x"), now));
         },
         "stream 1: bytes after its shut"},
        {"a shut twice",
         [&](Streams& s) {
             (void)s.peer_opens(1);
             (void)s.peer_shut(1, now);
             return as_void(s.peer_shut(1, now));
         },
         "stream 1: shut twice"},
        {"a credit for bytes never sent",
         [&](Streams& s) {
             (void)s.peer_opens(1);
             return as_void(s.peer_credit(protocol::Credit{1, 1, 0}, now));
         },
         "stream 1: a credit for bytes never sent"},
        {"refused for the peer's own stream",
         [&](Streams& s) {
             (void)s.peer_opens(1);
             return as_void(s.peer_refused(1));
         },
         "refused for stream 1, which the peer opened itself"},
    };
    for (const auto& c : cases) {
        Streams server(Side::Server);
        const auto r = c.act(server);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
}

// Opens beyond the bound are refused, and the session goes on.
TEST(Streams, OpensBeyondTheBoundAreRefused) {
    Streams server(Side::Server);
    protocol::StreamId id = 1;
    for (std::size_t i = 0; i < Streams::kMaxStreams; ++i, id += 2) ASSERT_TRUE(or_else(server.peer_opens(id), false));
    const auto refused = server.peer_opens(id);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    const StreamAction action = server.next(clock::time_point{} + 1h);
    const auto* message = std::get_if<SendMessage>(&action);
    ASSERT_NE(message, nullptr);
    const auto* refusal = std::get_if<protocol::Refused>(&message->message);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->id, id);
    EXPECT_EQ(refusal->cause, protocol::RefusalCause::Denied);
    EXPECT_EQ(refusal->reason, "too many streams");
    EXPECT_FALSE(server.open());  // nor may this side open one
}

// Late messages for a stream that is gone are taken silently; a credit is
// answered with close, so a peer that kept the stream learns it is gone.
TEST(Streams, LateMessagesForAStreamThatIsGone) {
    const auto now = clock::time_point{} + 1h;
    Streams server(Side::Server);
    ASSERT_TRUE(or_else(server.peer_opens(1), false));
    server.local_failed(1);
    const StreamAction close = server.next(now);
    ASSERT_TRUE(std::holds_alternative<SendMessage>(close));
    EXPECT_TRUE(std::holds_alternative<protocol::Close>(std::get<SendMessage>(close).message));
    EXPECT_EQ(or_else(server.peer_data(1, vondik::bytes_of("late"), now), Touched::Open), Touched::Gone);
    EXPECT_EQ(or_else(server.peer_credit(protocol::Credit{1, 0, 5}, now), Touched::Open), Touched::Gone);
    const StreamAction answer = server.next(now);
    ASSERT_TRUE(std::holds_alternative<SendMessage>(answer));
    const auto* again = std::get_if<protocol::Close>(&std::get<SendMessage>(answer).message);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->id, 1u);
    EXPECT_FALSE(server.peer_closed(1));
}

// An open repeated after a reattachment (its answer was lost) is answered
// again: opened for a connected stream, close for one that is gone.
TEST(Streams, RepeatedOpensAreAnsweredAgain) {
    const auto now = clock::time_point{} + 1h;
    Streams server(Side::Server);
    ASSERT_TRUE(or_else(server.peer_opens(1), false));
    ASSERT_TRUE(or_else(server.peer_opens(3), false));
    server.connected(1);
    server.refuse(3, protocol::RefusalCause::Refused, "nobody there");
    while (!std::holds_alternative<WaitUntil>(server.next(now))) {}
    EXPECT_FALSE(or_else(server.peer_opens(1), true));
    EXPECT_FALSE(or_else(server.peer_opens(3), true));
    std::vector<std::string> answers;
    for (StreamAction a = server.next(now); !std::holds_alternative<WaitUntil>(a); a = server.next(now)) {
        const auto& m = std::get<SendMessage>(a).message;
        if (const auto* opened = std::get_if<protocol::Opened>(&m)) answers.push_back("opened " + std::to_string(opened->id));
        if (const auto* close = std::get_if<protocol::Close>(&m)) answers.push_back("close " + std::to_string(close->id));
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"opened 1", "close 3"}));
}

// Bytes on their way in a stream that is closed before they are confirmed
// leave the path's count: the other streams go on.
TEST(Streams, AClosedStreamsBytesOnTheWayFreeThePath) {
    const auto now = clock::time_point{} + 1h;
    Streams client(Side::Client);
    const auto closed = *client.open();
    const auto other = *client.open();
    const Bytes bytes = pattern(Stream::kInitialWindow, 2);
    (void)feed(*client.find(closed), bytes);
    // The first stream fills the path's first window, and is closed.
    std::size_t sent = 0;
    for (StreamAction a = client.next(now); std::holds_alternative<SendBytes>(a); a = client.next(now)) {
        sent += std::get<SendBytes>(a).size;
    }
    ASSERT_EQ(sent, Stream::kInitialWindow);
    (void)feed(*client.find(other), bytes);
    ASSERT_TRUE(std::holds_alternative<WaitUntil>(client.next(now)));
    EXPECT_TRUE(client.peer_closed(closed));
    const StreamAction next = client.next(now);
    ASSERT_TRUE(std::holds_alternative<SendBytes>(next));
    EXPECT_EQ(std::get<SendBytes>(next).id, other);
}

// After a break each side tells its count, and bytes lost on the way are
// sent again from the peer's: the stream arrives whole, each byte once.
TEST(Streams, ABreakLosesNothingAndRepeatsNothing) {
    Pair p;
    const auto id = *p.client.open();
    p.client.queue(protocol::Open{id, "h", 1});
    p.run();
    const Bytes bytes = pattern(Stream::kInitialWindow, 9);
    ASSERT_EQ(feed(*p.client.find(id), bytes), bytes.size());
    // Two packets go (the largest, and the rest); the second is lost with
    // the connection.
    const StreamAction first = p.client.next(p.now);
    ASSERT_TRUE(std::holds_alternative<SendBytes>(first));
    p.deliver(p.server, p.server_locals, first, p.client);
    const StreamAction lost = p.client.next(p.now);
    ASSERT_TRUE(std::holds_alternative<SendBytes>(lost));
    EXPECT_EQ(std::get<SendBytes>(lost).offset, std::get<SendBytes>(first).size);
    p.client.reattached();
    p.server.reattached();
    p.run();
    Pair::write_locals(p.server, p.server_locals);
    EXPECT_EQ(p.server_locals.written[id], bytes);
}

// An open lost with the connection is sent again after the reattachment,
// and its stream's bytes follow it.
TEST(Streams, AnOpenLostInABreakIsSentAgain) {
    Pair p;
    const auto id = *p.client.open();
    p.client.queue(protocol::Open{id, "h", 1});
    const StreamAction lost = p.client.next(p.now);
    ASSERT_TRUE(std::holds_alternative<SendMessage>(lost));
    const Bytes bytes = pattern(1000, 4);
    ASSERT_EQ(feed(*p.client.find(id), bytes), bytes.size());
    p.client.reattached();
    p.server.reattached();
    p.run();
    EXPECT_EQ(p.log, (std::vector<std::string>{"open 1", "opened 1"}));
    Pair::write_locals(p.server, p.server_locals);
    EXPECT_EQ(p.server_locals.written[id], bytes);
}

}  // namespace
