// The relay's pumps on their own: the bookkeeping of the one outstanding
// read and write of a direction, and the broker messages put together from
// reads cut anywhere.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gateway/model/buffer.h"
#include "gateway/model/relay_pump.h"
#include "gateway/model/tunnel_header.h"

using namespace gateway;

namespace {

enum Step { POST_READ, READ_DONE, POST_WRITE, WRITE_DONE, SOURCE_CLOSED, SINK_CLOSED };

struct Action {
    Step step;
    bool accepted;  // what the record returns (closes: ignored)
};

bool apply(BrokerToClientPump& p, Step s) {
    switch (s) {
        case POST_READ: return p.readPosted();
        case READ_DONE: return p.readDone();
        case POST_WRITE: return p.writePosted();
        case WRITE_DONE: return p.writeDone();
        case SOURCE_CLOSED: p.sourceClosed(); return true;
        case SINK_CLOSED: p.sinkClosed(); return true;
    }
    return false;
}

// One broker message: header and body.
std::string message(char type, uint32_t sequence, uint32_t total, const std::string& body) {
    std::string m(tunnel::HEADER_SIZE, '\0');
    tunnel::buildHeader(reinterpret_cast<uint8_t*>(&m[0]), type, sequence, total, static_cast<uint32_t>(body.size()),
                        1234);
    return m + body;
}

// The messages a stream of broker reads yields, as "<type>:<body>".
struct Collector {
    Buffer buffer;
    BrokerToClientPump pump;
    std::vector<std::string> messages;

    explicit Collector(unsigned capacity = 512) {
        EXPECT_TRUE(buffer.alloc(capacity));
        pump.receiveBuffer = &buffer;
    }

    // One read's bytes, as the relay takes them (the header check reads
    // only the size here).
    void read(const std::string& bytes) {
        const char* p = bytes.data();
        uint32_t left = static_cast<uint32_t>(bytes.size());
        while (left > 0) {
            const char* body = nullptr;
            BrokerToClientPump::Collected got = pump.collect(p, left, &body);
            if (got == BrokerToClientPump::Collected::More) break;
            if (got == BrokerToClientPump::Collected::Header) {
                tunnel::HeaderFields f;
                ASSERT_EQ(tunnel::HEADER_OK, tunnel::parseHeader(reinterpret_cast<uint8_t*>(buffer.data), &f));
                ASSERT_LE(f.bodySize + tunnel::HEADER_SIZE, buffer.capacity);
                buffer.bodySize = f.bodySize;
                pump.headerChecked();
                got = pump.collect(p, left, &body);
                if (got == BrokerToClientPump::Collected::More) break;
            }
            ASSERT_EQ(BrokerToClientPump::Collected::Message, got);
            messages.push_back(std::string(1, buffer.data[tunnel::HEADER_TYPE_OFFSET]) + ":" +
                               std::string(body, buffer.bodySize));
            EXPECT_EQ(READ_NONE, pump.phase);
        }
    }
};

// Five messages of a batch: data of several sizes, an empty data message
// and a probe (no body).
std::string fiveMessages(std::vector<std::string>* expected) {
    const std::string bodies[] = {"alpha", std::string(200, 'b'), "", "", std::string(398, 'e')};
    const char types[] = {'D', 'D', 'P', 'D', 'D'};
    std::string s;
    uint32_t total = 0;
    for (int i = 0; i < 5; ++i) {
        total += static_cast<uint32_t>(bodies[i].size());
        s += message(types[i], static_cast<uint32_t>(i + 2), total, bodies[i]);
        expected->push_back(std::string(1, types[i]) + ":" + bodies[i]);
    }
    return s;
}

}  // namespace

// A direction has one read and one write outstanding at most, and takes
// off only what it posted; a close forgets what its socket had outstanding.
TEST(RelayPump, OneReadAndOneWriteAtMostAndOnlyWhatWasPosted) {
    struct Case {
        const char* what;
        std::vector<Action> actions;
        int reads, writes;
    } cases[] = {
        {"read and write at once", {{POST_READ, true}, {POST_WRITE, true}}, 1, 1},
        {"a second read is refused", {{POST_READ, true}, {POST_READ, false}}, 1, 0},
        {"a second write is refused", {{POST_WRITE, true}, {POST_WRITE, false}}, 0, 1},
        {"a write completion without a write", {{POST_READ, true}, {WRITE_DONE, false}}, 1, 0},
        {"a read completion without a read", {{POST_WRITE, true}, {READ_DONE, false}}, 0, 1},
        {"a completion counted twice", {{POST_READ, true}, {READ_DONE, true}, {READ_DONE, false}}, 0, 0},
        {"the source's close drops its read only",
         {{POST_READ, true}, {POST_WRITE, true}, {SOURCE_CLOSED, true}, {READ_DONE, false}},
         0,
         1},
        {"the sink's close drops its write only",
         {{POST_READ, true}, {POST_WRITE, true}, {SINK_CLOSED, true}, {WRITE_DONE, false}},
         1,
         0},
        {"a new read after a close", {{POST_READ, true}, {SOURCE_CLOSED, true}, {POST_READ, true}}, 1, 0},
    };
    for (const auto& c : cases) {
        BrokerToClientPump p;
        for (size_t i = 0; i < c.actions.size(); ++i)
            EXPECT_EQ(c.actions[i].accepted, apply(p, c.actions[i].step)) << c.what << " step " << i;
        EXPECT_EQ(c.reads, p.reads()) << c.what;
        EXPECT_EQ(c.writes, p.writes()) << c.what;
        EXPECT_EQ(c.reads == 0 && c.writes == 0, p.idle()) << c.what;
    }
}

// The broker's close drops the send's kind and the message put together
// so far; a new connection starts with nothing outstanding.
TEST(RelayPump, CloseAndResetForgetTheDirectionsState) {
    ClientToBrokerPump up;
    ASSERT_TRUE(up.writePosted());
    up.sendKind = SEND_DATA;
    up.sinkClosed();
    EXPECT_EQ(SEND_NONE, up.sendKind);
    EXPECT_TRUE(up.writePosted());  // the next link's first send
    ASSERT_TRUE(up.readPosted());
    up.reset();
    EXPECT_TRUE(up.idle());

    Collector c;
    ASSERT_TRUE(c.pump.readPosted());
    c.read(message('D', 2, 5, "hello").substr(0, 50));
    EXPECT_EQ(READ_HEADER, c.pump.phase);
    c.pump.reset();
    EXPECT_TRUE(c.pump.idle());
    EXPECT_EQ(READ_NONE, c.pump.phase);
    EXPECT_EQ(0u, c.pump.done);
    EXPECT_EQ(&c.buffer, c.pump.receiveBuffer);  // the Buffer stays with the context
}

// Reads cut anywhere (inside a header, inside a body, between messages, a
// byte at a time) yield the same messages as the whole stream in one read.
TEST(RelayPump, MessagesOfReadsCutAnywhereAreTheWholeStreams) {
    std::vector<std::string> expected;
    const std::string stream = fiveMessages(&expected);
    {
        Collector whole;
        whole.read(stream);
        EXPECT_EQ(expected, whole.messages);
    }
    // Every single cut.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        Collector c;
        c.read(stream.substr(0, cut));
        c.read(stream.substr(cut));
        ASSERT_EQ(expected, c.messages) << "cut at " << cut;
    }
    // Random cuts, down to a byte.
    std::mt19937 random(27);
    for (int round = 0; round < 200; ++round) {
        Collector c;
        size_t at = 0;
        while (at < stream.size()) {
            size_t n = 1 + random() % (round % 2 ? 8 : 300);
            c.read(stream.substr(at, n));
            at += n;
        }
        ASSERT_EQ(expected, c.messages) << "round " << round;
    }
}

// A break drops the message a read left unfinished, wherever it stopped:
// the next link's stream is taken from its first byte as a new message.
TEST(RelayPump, BreakDropsThePartialMessage) {
    std::vector<std::string> expected;
    const std::string stream = fiveMessages(&expected);
    const std::string first = message('D', 2, 3, "old");
    const size_t cuts[] = {
        1,                        // inside the header
        tunnel::HEADER_SIZE - 1,  // its last byte missing
        tunnel::HEADER_SIZE,      // the header whole, the body not begun
        tunnel::HEADER_SIZE + 2,  // inside the body
    };
    for (size_t cut : cuts) {
        Collector c;
        ASSERT_TRUE(c.pump.readPosted());
        ASSERT_TRUE(c.pump.readDone());
        c.read(first.substr(0, cut));
        EXPECT_TRUE(c.messages.empty()) << cut;
        c.pump.sourceClosed();  // the broker link broke
        c.read(stream);
        EXPECT_EQ(expected, c.messages) << "cut at " << cut;
    }
}

// A handshake reply never goes past the end of the receive Buffer, and
// takes only the bytes the reply still wants.
TEST(RelayPump, ReplyStaysWithinTheReceiveBuffer) {
    struct Case {
        unsigned capacity;
        uint32_t wanted;
        std::vector<uint32_t> reads;
        std::vector<uint32_t> taken;
        uint32_t done;
    } cases[] = {
        {185, 185, {185}, {185}, 185},
        {185, 185, {100, 100}, {100, 85}, 185},  // the second read carries more
        {185, 185, {1, 184, 5}, {1, 184, 0}, 185},
        {185, 300, {300}, {300}, 300},  // counted, but copied only up to the end
    };
    for (const auto& c : cases) {
        Buffer b;
        ASSERT_TRUE(b.alloc(c.capacity));
        BrokerToClientPump p;
        p.receiveBuffer = &b;
        p.expectReply(c.wanted);
        const std::string bytes(400, 'r');
        for (size_t i = 0; i < c.reads.size(); ++i)
            EXPECT_EQ(c.taken[i], p.collectReply(bytes.data(), c.reads[i])) << c.wanted << " read " << i;
        EXPECT_EQ(c.done, p.done);
        EXPECT_EQ(0u, p.wanted);
        EXPECT_EQ(std::string(std::min(c.capacity, c.done), 'r'), std::string(b.data, std::min(c.capacity, c.done)));
    }
}
