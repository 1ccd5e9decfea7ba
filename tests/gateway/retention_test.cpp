// The session's retention on its own: real Buffers from a pool, messages
// framed as the session frames them, the broker socket's unacknowledged
// bytes told by the test.
#include "gateway/model/retention.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gateway/model/tunnel_header.h"

using namespace gateway;

namespace {

constexpr unsigned kPoolSize = 200;
constexpr unsigned kBufferSize = 512;
constexpr uint32_t kRoom = kBufferSize - tunnel::HEADER_SIZE;  // 398
constexpr uint32_t kSession = 12345678;

std::string bodyOf(const Buffer* b) { return std::string(b->data + tunnel::HEADER_SIZE, b->bodySize); }

// What the header of a Buffer says, next to what the Buffer records.
void expectHeaderMatches(const Buffer* b, const std::string& where) {
    tunnel::HeaderFields f;
    ASSERT_EQ(tunnel::HEADER_OK, tunnel::parseHeader(reinterpret_cast<const uint8_t*>(b->data), &f)) << where;
    EXPECT_EQ(b->bodySize, f.bodySize) << where;
    EXPECT_EQ(b->runningTotal, f.runningTotal) << where;
    EXPECT_EQ(kSession, f.sessionId) << where;
}

class RetentionTest : public ::testing::Test {
protected:
    void SetUp() override { start(17920); }

    // A new session with this minimum.
    void start(uint32_t minimum) {
        r.setPool(&pool);
        r.setUnacknowledged([this] {
            ++asks;
            return unacknowledged;
        });
        r.reset(minimum);
        stream.clear();
    }

    // Frames a data message as the session does (numbered, counted, its
    // header written) and keeps it; lastOfSend false: more messages follow
    // it in the same send. The last message's send is then posted, and
    // taken whole by the broker socket's kernel unless sendsWait.
    void send(const std::string& body, bool lastOfSend = true) {
        Buffer* b = pool.request();
        ASSERT_NE(nullptr, b);
        std::memcpy(b->data + tunnel::HEADER_SIZE, body.data(), body.size());
        b->bodySize = static_cast<uint32_t>(body.size());
        int seq = r.advanceSequence();
        b->runningTotal = r.countSent(b->bodySize);
        tunnel::writeHeader(reinterpret_cast<uint8_t*>(b->data), tunnel::TYPE_DATA, static_cast<uint32_t>(seq),
                            b->runningTotal, b->bodySize, kSession);
        r.keep(b, lastOfSend);
        if (lastOfSend && !sendsWait) r.sendWritten();
        stream += body;
    }
    void sendMany(size_t count, size_t size) {
        for (size_t i = 0; i < count; ++i) send(std::string(size, static_cast<char>('a' + (stream.size() + i) % 26)));
    }
    // count messages of size bytes framed for one send, as a client read's
    // batch is.
    void sendOneBatch(size_t count, size_t size) {
        for (size_t i = 0; i < count; ++i)
            send(std::string(size, static_cast<char>('a' + (stream.size() + i) % 26)), i + 1 == count);
    }
    // Client data held during an outage (running total 0).
    void holdClientData(const std::string& body) {
        Buffer* b = pool.request();
        std::memcpy(b->data + tunnel::HEADER_SIZE, body.data(), body.size());
        b->bodySize = static_cast<uint32_t>(body.size());
        b->runningTotal = 0;
        r.hold(b);
    }

    // The retained bodies in order, after checking what the list records:
    // each entry's header and retainedBytes their sum; unless a resend took
    // the list's end, the totals following one another and the last at
    // sentTotal.
    std::string retainedBodies(bool whole = true) {
        std::string out;
        uint64_t sum = 0;
        const Buffer* previous = nullptr;
        for (const Buffer* b : r.retentionList()) {
            expectHeaderMatches(b, "retained");
            if (previous && whole) {
                EXPECT_TRUE(totalsMatch(totalAdd(previous->runningTotal, b->bodySize), b->runningTotal));
            }
            out += bodyOf(b);
            sum += b->bodySize;
            previous = b;
        }
        if (previous && whole) {
            EXPECT_EQ(r.sentTotal(), previous->runningTotal);
        }
        EXPECT_EQ(sum, r.retainedBytes());
        return out;
    }
    std::string streamTail(size_t n) const { return stream.substr(stream.size() - n); }
    // Buffers out of the pool.
    size_t held() { return kPoolSize - pool.freeCount(); }

    // The session's first resend Buffer: the retained one when it goes
    // whole, else a new one with its last `size` bytes.
    Buffer* cut(Buffer* b, uint32_t size) {
        if (size >= b->bodySize) return b;
        Buffer* n = pool.request();
        std::memcpy(n->data + tunnel::HEADER_SIZE, b->data + tunnel::HEADER_SIZE + (b->bodySize - size), size);
        n->bodySize = size;
        n->runningTotal = b->runningTotal;
        tunnel::writeHeader(reinterpret_cast<uint8_t*>(n->data), tunnel::TYPE_DATA, 0, n->runningTotal, size, kSession);
        pool.giveBack(b);
        return n;
    }
    Retention::MakeFirst cutter() {
        return [this](Buffer* b, uint32_t size) { return cut(b, size); };
    }

    // Sends the scrap list as the session does: each Buffer numbered and
    // counted; a resend must arrive at the total it was first sent with.
    // Returns the resent bodies, then the held ones after a '|'.
    std::string sendScrap() {
        std::string resent, heldData;
        while (Buffer* b = r.takeScrap()) {
            r.advanceSequence();
            uint32_t total = r.countSent(b->bodySize);
            if (b->runningTotal != 0) {
                EXPECT_TRUE(heldData.empty()) << "a resend behind held client data";
                EXPECT_TRUE(totalsMatch(b->runningTotal, total)) << b->runningTotal << " sent at " << total;
                resent += bodyOf(b);
            } else {
                heldData += bodyOf(b);
            }
            pool.giveBack(b);
        }
        return resent + "|" + heldData;
    }

    ProtectedList<Buffer> pool{kPoolSize, kBufferSize};
    Retention r;
    long long unacknowledged = -2;  // no TCP socket to ask: the minimum alone
    int asks = 0;
    bool sendsWait = false;  // sends stay untaken by the kernel
    std::string stream;  // every body sent, in order
};

}  // namespace

// The minimum bounds the body bytes kept: at the limit everything stays, one
// byte past it the oldest leaves; a message that fits behind the last one
// once the Buffers would hold more than the minimum is joined to it (its
// Buffer back in the pool).
TEST_F(RetentionTest, KeepsUpToTheMinimumAndTrimsTheOldestPastIt) {
    struct Case {
        const char* what;
        uint32_t minimum;
        std::vector<uint32_t> sizes;
        size_t entries;
        uint32_t retained;
    } cases[] = {
        {"45 full messages fill 17,920 but for 10 bytes", 17920, std::vector<uint32_t>(45, 398), 45, 17910},
        {"the 46th pushes the oldest out", 17920, std::vector<uint32_t>(46, 398), 45, 17910},
        {"exactly at the limit: all stay", 1194, {398, 398, 398}, 3, 1194},
        {"one byte past it: the oldest leaves", 1194, {398, 398, 398, 1}, 3, 797},
        {"a small message joins the last retained one", 1194, {398, 398, 100, 50}, 3, 946},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.minimum);
        for (uint32_t s : c.sizes) send(std::string(s, static_cast<char>('a' + stream.size() % 26)));
        EXPECT_EQ(c.entries, r.retentionList().size());
        EXPECT_EQ(c.retained, r.retainedBytes());
        EXPECT_EQ(streamTail(c.retained), retainedBodies());
        EXPECT_EQ(r.retentionList().size(), held()) << "a Buffer that left the list was not given back";
        r.release();
    }
}

// trim takes the oldest off while more than the limit is held, down to the
// last message however small the limit.
TEST_F(RetentionTest, TrimStopsAtTheLimitAndNeverTakesTheLastMessage) {
    struct Case {
        uint32_t limit;
        size_t entries;
        uint32_t retained;
    } cases[] = {
        {1194, 3, 1194}, {1193, 2, 796}, {796, 2, 796}, {398, 1, 398}, {0, 1, 398},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        start(17920);
        sendMany(3, 398);
        r.trim(c.limit);
        EXPECT_EQ(c.entries, r.retentionList().size());
        EXPECT_EQ(c.retained, r.retainedBytes());
        EXPECT_EQ(streamTail(c.retained), retainedBodies());
        EXPECT_EQ(c.entries, held());
        r.release();
    }
}

// Past the minimum, what the broker's TCP has not acknowledged stays too;
// the count is asked only past the minimum, then once every 32 messages,
// and once the broker has the bytes the retention shrinks back.
TEST_F(RetentionTest, UnacknowledgedBytesStayUntilTheBrokerHasThem) {
    start(1194);
    unacknowledged = 20000;
    sendMany(3, 398);
    EXPECT_EQ(0, asks) << "asked while within the minimum";
    sendMany(17, 398);
    EXPECT_EQ(1, asks);
    EXPECT_EQ(20u, r.retentionList().size());
    EXPECT_EQ(20u * 398, r.retainedBytes());
    EXPECT_EQ(stream, retainedBodies());

    // The broker acknowledged everything: not seen before the next ask,
    // which comes within 32 calls.
    unacknowledged = 0;
    int calls = 0;
    while (asks == 1 && calls < 40) {
        EXPECT_EQ(20u * 398, r.retainedBytes()) << "trimmed without asking, call " << calls;
        r.trimAcknowledged();
        ++calls;
    }
    EXPECT_EQ(2, asks);
    EXPECT_LE(calls, 32);
    EXPECT_EQ(3u, r.retentionList().size());
    EXPECT_EQ(1194u, r.retainedBytes());
    EXPECT_EQ(3u, held());

    // Within the minimum, data from the broker asks nothing.
    for (int i = 0; i < 40; ++i) r.trimAcknowledged();
    EXPECT_EQ(2, asks);

    // A new link is asked at once.
    unacknowledged = 20000;
    r.newLink();
    send(std::string(398, 'z'));
    EXPECT_EQ(3, asks);
    EXPECT_EQ(4u, r.retentionList().size());
}

// The messages of one send cannot be acknowledged before the last of them
// is kept: the count is asked at most once for them all, at the last, and
// until then nothing the broker may lack leaves the list.
TEST_F(RetentionTest, MessagesOfOneSendAskTheCountOnceAtTheirLast) {
    start(1194);
    unacknowledged = 20000;
    struct Step {
        const char* what;
        size_t messages;     // of one send, 398 bytes each
        int unacknowledged;  // what the broker's TCP tells meanwhile
        int asks;            // asked so far
        uint32_t retained;   // body bytes retained after the send
    } steps[] = {
        {"past the minimum: asked at once", 4, 20000, 1, 4 * 398},
        // The send not yet posted is not in the kernel's count: it stays on
        // top of what the kernel tells.
        {"100 messages: asked once, at the last", 100, 20000, 2, 104 * 398},
        {"10 more: within 32 calls, not asked", 10, 20000, 2, 114 * 398},
        // The 40 messages not yet posted, 15,920 bytes, more than the
        // minimum holds: they alone stay.
        {"all acknowledged: asked at the last of 40", 40, 0, 3, 40 * 398},
    };
    for (const Step& st : steps) {
        unacknowledged = st.unacknowledged;
        sendOneBatch(st.messages, 398);
        EXPECT_EQ(st.asks, asks) << st.what;
        EXPECT_EQ(st.retained, r.retainedBytes()) << st.what;
        EXPECT_EQ(streamTail(st.retained), retainedBodies()) << st.what;
    }
    // The same 100 messages kept as sends of their own: asked every 32.
    start(1194);
    unacknowledged = 20000;
    asks = 0;
    sendMany(104, 398);
    EXPECT_EQ(1 + 100 / 32, asks);
}

// A send larger than the minimum, not yet taken by the broker socket's
// kernel (put together, or waiting for room in the socket): its bytes are
// in no count the kernel gives, and none is acknowledged, so all of them
// stay whatever the kernel tells; once it took the send, what it has
// acknowledged leaves.
TEST_F(RetentionTest, ASendTheKernelHasNotTakenStaysWhateverItTells) {
    unacknowledged = 0;
    sendsWait = true;
    sendOneBatch(127, 398);
    EXPECT_GE(asks, 2);
    EXPECT_EQ(127u * 398, r.retainedBytes());
    EXPECT_EQ(stream, retainedBodies());
    // Data from the broker meanwhile asks again, and trims nothing.
    const int before = asks;
    for (int i = 0; i < 40; ++i) r.trimAcknowledged();
    EXPECT_GT(asks, before);
    EXPECT_EQ(127u * 398, r.retainedBytes());

    // Taken and acknowledged: back to the minimum at the next ask.
    r.sendWritten();
    for (int i = 0; i < 40; ++i) r.trimAcknowledged();
    EXPECT_EQ(17920u / 398 * 398, r.retainedBytes());
    EXPECT_EQ(streamTail(17920 / 398 * 398), retainedBodies());
}

// Thousands of 1-byte messages: past the minimum they are joined into the
// last retained Buffer (its own goes back), so the memory held stays within
// about three times the minimum, and every joined entry is one stretch of
// the stream with a header that says so.
TEST_F(RetentionTest, SmallMessagesAreJoinedSoMemoryStaysBounded) {
    const uint32_t minimum = 17920;
    const int count = 30000;
    start(minimum);
    size_t most = 0;
    for (int i = 0; i < count; ++i) {
        send(std::string(1, static_cast<char>('A' + i % 53)));
        most = std::max(most, held());
    }
    // One Buffer per byte (30,000) without the joins.
    EXPECT_LE(most * kBufferSize, 3u * minimum) << most;
    EXPECT_GT(r.retainedBytes(), minimum - kRoom);
    EXPECT_EQ(streamTail(r.retainedBytes()), retainedBodies());
    EXPECT_EQ(static_cast<uint32_t>(count), r.sentTotal());
    for (const Buffer* b : r.retentionList()) EXPECT_LE(b->bodySize, kRoom);
    r.release();
    EXPECT_EQ(0u, held());
}

// The broker's total against what is retained: nothing lost, a resend (the
// message it cuts as a message of its own, then every later one, ahead of
// client data held meanwhile), or no resend possible. The retained entries
// are 398 bytes, 360 (one-byte messages joined), 50 and 398, after bytes
// that are no longer retained; the same before the total's wrap.
TEST_F(RetentionTest, ResendStartsExactlyWhereTheBrokerStopped) {
    struct Case {
        const char* what;
        uint32_t behind;  // bytes the broker lacks
        SyncOutcome outcome;
        size_t queued;
    } cases[] = {
        {"nothing lost", 0, SYNC_NOTHING_LOST, 0},
        {"one byte: the tail of the last message", 1, SYNC_RESEND, 1},
        {"on a boundary: the last message whole", 398, SYNC_RESEND, 1},
        {"inside the 50-byte message", 400, SYNC_RESEND, 2},
        {"on the boundary before it", 448, SYNC_RESEND, 2},
        {"inside the joined stretch", 548, SYNC_RESEND, 3},
        {"the start of the oldest", 1206, SYNC_RESEND, 4},
        {"one byte before the oldest", 1207, SYNC_NOT_RETAINED, 0},
        {"ahead of what was sent", TOTAL_WRAP - 1, SYNC_TOO_BIG, 0},
    };
    for (uint32_t before : {500u, 999999700u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", from " + std::to_string(before));
            start(1300);
            r.countSent(before);
            send(std::string(398, 'p'));
            for (int i = 0; i < 360; ++i) send(std::string(1, static_cast<char>('0' + i % 10)));
            send(std::string(50, 'q'));
            send(std::string(398, 'r'));
            ASSERT_EQ(4u, r.retentionList().size()) << "the one-byte messages were not joined";
            ASSERT_EQ(stream, retainedBodies());
            holdClientData("held1");
            holdClientData("held2");

            const uint32_t sent = r.sentTotal();
            const uint32_t broker = totalSub(sent, c.behind);
            ResendPlan plan = r.plan(broker);
            EXPECT_EQ(c.outcome, plan.outcome);
            size_t queued = r.moveToScrap(plan, cutter());
            EXPECT_EQ(c.queued, queued);
            if (c.outcome != SYNC_RESEND) {
                // Nothing moves.
                EXPECT_EQ(sent, r.sentTotal());
                EXPECT_EQ(stream, retainedBodies());
                EXPECT_EQ(2u, r.scrapList().size());
            } else {
                // The retention keeps the entries before the first resent one.
                EXPECT_EQ(broker, r.sentTotal());
                EXPECT_EQ(4u - queued, r.retentionList().size());
                EXPECT_EQ(plan.retainedAfter, r.retainedBytes());
                std::string kept = retainedBodies(false);
                EXPECT_EQ(stream.substr(0, kept.size()), kept);
                EXPECT_EQ(queued + 2, r.scrapList().size());
                for (const Buffer* b : r.scrapList()) {
                    if (b->runningTotal != 0) expectHeaderMatches(b, "resent");
                }
                EXPECT_EQ(streamTail(c.behind) + "|held1held2", sendScrap());
                EXPECT_TRUE(totalsMatch(totalAdd(sent, 10), r.sentTotal()));
            }
            r.release();
            EXPECT_EQ(0u, held());
        }
    }
}

// A random stream through the retention (joins, trims and the unacknowledged
// count changing as it goes), broken at a random point of what is retained:
// the resend carries exactly the missing bytes, each at its first total.
TEST_F(RetentionTest, ResendRebuildsARandomStreamExactly) {
    std::mt19937 rng(20240);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        start(1024 + rng() % 8192);
        r.countSent(round % 2 ? 999990000u + rng() % 9000 : rng() % 5000);
        int count = 20 + static_cast<int>(rng() % 60);
        for (int i = 0; i < count; ++i) {
            unacknowledged = static_cast<long long>(rng() % 3) * 4000 - 2;
            uint32_t n = rng() % 4 == 0 ? 1 + rng() % 5 : 1 + rng() % kRoom;
            std::string body;
            for (uint32_t k = 0; k < n; ++k) body += static_cast<char>('a' + rng() % 26);
            send(body);
        }
        ASSERT_EQ(streamTail(r.retainedBytes()), retainedBodies());
        holdClientData("saved");
        const uint32_t sent = r.sentTotal();
        const uint32_t lost = 1 + rng() % r.retainedBytes();
        ResendPlan plan = r.plan(totalSub(sent, lost));
        ASSERT_EQ(SYNC_RESEND, plan.outcome);
        ASSERT_GT(r.moveToScrap(plan, cutter()), 0u);
        EXPECT_EQ(streamTail(lost) + "|saved", sendScrap());
        EXPECT_TRUE(totalsMatch(totalAdd(sent, 5), r.sentTotal()));
        r.release();
        ASSERT_EQ(0u, held());
    }
}

// No Buffer for the cut message: nothing moves, and every Buffer still goes
// back with the release.
TEST_F(RetentionTest, ResendWithoutABufferForTheCutChangesNothing) {
    sendMany(3, 398);
    holdClientData("held");
    const uint32_t sent = r.sentTotal();
    ResendPlan plan = r.plan(sent - 500);
    ASSERT_EQ(SYNC_RESEND, plan.outcome);
    Buffer* offered = nullptr;
    EXPECT_EQ(0u, r.moveToScrap(plan, [&](Buffer* b, uint32_t) {
        offered = b;
        return static_cast<Buffer*>(nullptr);
    }));
    EXPECT_EQ(*std::next(r.retentionList().begin()), offered);
    EXPECT_EQ(sent, r.sentTotal());
    EXPECT_EQ(3u * 398, r.retainedBytes());
    EXPECT_EQ(stream, retainedBodies());
    EXPECT_EQ(1u, r.scrapList().size());
    EXPECT_EQ(4u, held());
    r.release();
    EXPECT_EQ(0u, held());
}

// Whatever the lists hold goes back to the pool: with release, with a new
// session, and with the retention's end; the numbering starts again.
TEST_F(RetentionTest, EveryBufferGoesBackToThePool) {
    {
        Retention scoped;
        scoped.setPool(&pool);
        scoped.reset(1000);
        for (int i = 0; i < 5; ++i) {
            Buffer* b = pool.request();
            b->bodySize = 300;
            b->runningTotal = scoped.countSent(300);
            scoped.keep(b);
            scoped.hold(pool.request());
        }
        EXPECT_EQ(5u + 5u, held());
    }
    EXPECT_EQ(0u, held()) << "the retention's end kept Buffers";

    sendMany(10, 200);
    holdClientData("a");
    ResendPlan plan = r.plan(totalSub(r.sentTotal(), 250));
    ASSERT_EQ(2u, r.moveToScrap(plan, cutter()));
    EXPECT_EQ(11u, held());
    r.reset(17920);
    EXPECT_EQ(0u, held());
    EXPECT_EQ(0, r.sendSequence());
    EXPECT_EQ(0u, r.sentTotal());
    EXPECT_EQ(0u, r.retainedBytes());
    EXPECT_TRUE(r.retentionList().empty());
    EXPECT_TRUE(r.scrapList().empty());
    EXPECT_EQ(nullptr, r.takeScrap());
    EXPECT_EQ(1, r.advanceSequence());
}

// The numbering wraps as the header's fields do.
TEST_F(RetentionTest, SequenceAndTotalWrap) {
    for (int i = 0; i < 999999; ++i) r.advanceSequence();
    EXPECT_EQ(999999, r.sendSequence());
    EXPECT_EQ(0, r.advanceSequence());
    r.countSent(999999990u);
    EXPECT_EQ(11u, r.countSent(20));
}
