#include "gateway/model/session_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "nmb/base/util.h"

using namespace gateway;

TEST(SessionRecovery, SequenceWraps) {
    EXPECT_EQ(1, nextSequence(0));
    EXPECT_EQ(999999, nextSequence(999998));
    EXPECT_EQ(0, nextSequence(999999));
}

TEST(SessionRecovery, TotalArithmetic) {
    struct Case { uint32_t total, size, sum; } cases[] = {
        {0, 71, 71},
        {999999990, 9, 999999999},
        {999999990, 10, 1},
        {999999990, 20, 11},
        {999999999, 1, 1},
        {500, 398, 898},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.sum, totalAdd(c.total, c.size)) << c.total << "+" << c.size;
        EXPECT_TRUE(totalsMatch(c.total, totalSub(c.sum, c.size))) << c.sum << "-" << c.size;
        EXPECT_EQ(c.size % TOTAL_WRAP, totalDistance(c.total, c.sum));
    }
    EXPECT_EQ(999999990u, totalSub(11, 20));
    EXPECT_EQ(20u, totalDistance(999999990u, 11u));
    EXPECT_EQ(TOTAL_WRAP - 20, totalDistance(11u, 999999990u));
    EXPECT_TRUE(totalsMatch(0, 999999999u));
    EXPECT_FALSE(totalsMatch(1, 2));
}

TEST(SessionRecovery, RetentionKeepsWithinTheLimitOneAtATime) {
    std::list<uint32_t> list;
    uint32_t retained = 0;
    auto size = [](uint32_t s) { return s; };
    // 45 full messages of 398 bytes fit 17,920; the 46th pushes the oldest out.
    for (int i = 0; i < 45; ++i) EXPECT_EQ(0u, saveRetention(list, retained, 17920u, 398u, size));
    EXPECT_EQ(45u, list.size());
    EXPECT_EQ(17910u, retained);
    EXPECT_EQ(398u, saveRetention(list, retained, 17920u, 398u, size));
    EXPECT_EQ(45u, list.size());
    EXPECT_EQ(17910u, retained);

    // Many small ones, then a large one: only one leaves per save.
    list.clear();
    retained = 0;
    for (int i = 0; i < 100; ++i) saveRetention(list, retained, 1000u, 10u, size);
    EXPECT_EQ(1000u, retained);
    EXPECT_EQ(10u, saveRetention(list, retained, 1000u, 398u, size));
    EXPECT_EQ(1388u, retained);
    EXPECT_EQ(100u, list.size());

    // A limit below one message still keeps the message just sent.
    list.clear();
    retained = 0;
    EXPECT_EQ(0u, saveRetention(list, retained, 5u, 10u, size));
    EXPECT_EQ(10u, saveRetention(list, retained, 5u, 20u, size));
    EXPECT_EQ(1u, list.size());
    EXPECT_EQ(20u, list.back());
}

// With a spare list, the same entries stay and leave; once the list has been
// full, each new entry lives in the node the oldest left behind.
TEST(SessionRecovery, RetentionWithSpareNodesReusesThem) {
    auto size = [](uint32_t s) { return s; };
    std::mt19937 rng(12);
    std::list<uint32_t> plain, reused, spare;
    uint32_t plainRetained = 0, reusedRetained = 0;
    std::set<const uint32_t*> nodes;
    size_t reusedNodes = 0, longest = 0;
    for (int i = 0; i < 2000; ++i) {
        uint32_t body = 1 + rng() % 398;
        const uint32_t limit = 17920;
        const uint32_t* free = spare.empty() ? nullptr : &spare.front();
        EXPECT_EQ(saveRetention(plain, plainRetained, limit, body, size),
                  saveRetention(reused, reusedRetained, limit, body, size, &spare));
        if (free) {
            EXPECT_EQ(free, &reused.back()) << i;
            ++reusedNodes;
        }
        nodes.insert(&reused.back());
        longest = std::max(longest, reused.size());
        ASSERT_EQ(plain, reused) << i;
        ASSERT_EQ(plainRetained, reusedRetained);
    }
    EXPECT_GT(reusedNodes, 1800u);
    // No more nodes than the longest list held, and the one it took before
    // its first entry left.
    EXPECT_LE(nodes.size(), longest + 1);
}

namespace {
std::vector<RetainedMessage> workedExample() {
    return {{400, 9200}, {400, 9600}, {400, 10000}};
}
}  // namespace

TEST(SessionRecovery, ResendPlans) {
    struct Case {
        const char* what;
        uint32_t broker;
        SyncOutcome outcome;
        LostReason lost;
        size_t first;
        uint32_t firstSize;
        bool partial;
        uint32_t retainedAfter;
    } cases[] = {
        {"tail of the second, then the third", 9500, SYNC_RESEND, LOST_NONE, 1, 100, true, 400},
        {"before the oldest", 8700, SYNC_NOT_RETAINED, LOST_BEFORE_MESSAGE, 0, 0, false, 1200},
        {"one byte before the oldest", 8799, SYNC_NOT_RETAINED, LOST_BEFORE_MESSAGE, 0, 0, false, 1200},
        {"exactly the start of the oldest", 8800, SYNC_RESEND, LOST_NONE, 0, 400, false, 0},
        {"on a boundary: the rest whole", 9600, SYNC_RESEND, LOST_NONE, 2, 400, false, 800},
        {"one byte short", 9999, SYNC_RESEND, LOST_NONE, 2, 1, true, 800},
        {"equal", 10000, SYNC_NOTHING_LOST, LOST_NONE, 0, 0, false, 1200},
        {"too big", 10001, SYNC_TOO_BIG, LOST_NONE, 0, 0, false, 1200},
        {"not a total", 4000000000u, SYNC_TOO_BIG, LOST_NONE, 0, 0, false, 1200},
    };
    for (const auto& c : cases) {
        ResendPlan p = planResend(workedExample(), 1200, 10000, c.broker);
        EXPECT_EQ(c.outcome, p.outcome) << c.what;
        EXPECT_EQ(c.lost, p.lost) << c.what;
        if (c.outcome == SYNC_RESEND) {
            EXPECT_EQ(10000 - c.broker, p.missing) << c.what;
            EXPECT_EQ(c.first, p.first) << c.what;
            EXPECT_EQ(c.firstSize, p.firstSize) << c.what;
            EXPECT_EQ(c.partial, p.partial) << c.what;
        }
        EXPECT_EQ(c.retainedAfter, p.retainedAfter) << c.what;
    }
    ResendPlan empty = planResend({}, 0, 10000, 9000);
    EXPECT_EQ(SYNC_NOT_RETAINED, empty.outcome);
    EXPECT_EQ(LOST_NOTHING_ABOVE, empty.lost);
    EXPECT_EQ(1000u, empty.missing);
}

TEST(SessionRecovery, ResendPlansAcrossTheTotalWrap) {
    // Three 400-byte messages whose totals straddle the wrap.
    uint32_t t0 = 999999500u;
    uint32_t t1 = totalAdd(t0, 400);  // 999,999,900
    uint32_t t2 = totalAdd(t1, 400);  // 301
    uint32_t t3 = totalAdd(t2, 400);  // 701
    ASSERT_EQ(301u, t2);
    std::vector<RetainedMessage> r = {{400, t1}, {400, t2}, {400, t3}};
    // The broker is still before the wrap: 100 bytes into the second message.
    ResendPlan p = planResend(r, 1200, t3, 999999999u);  // 999,999,900 + 99
    EXPECT_EQ(SYNC_RESEND, p.outcome);
    EXPECT_EQ(1u, p.first);
    EXPECT_EQ(301u, p.firstSize);
    EXPECT_TRUE(p.partial);
    EXPECT_EQ(701u, p.missing);
    // Past the wrap.
    p = planResend(r, 1200, t3, 1);
    EXPECT_EQ(SYNC_RESEND, p.outcome);
    EXPECT_EQ(1u, p.first);
    EXPECT_EQ(300u, p.firstSize);
    // Ahead of the sent total across the wrap is too big, not "behind".
    p = planResend(r, 1200, 999999990u, 5);
    EXPECT_EQ(SYNC_TOO_BIG, p.outcome);
    // Older than the retained range across the wrap.
    p = planResend(r, 1200, t3, 999999000u);
    EXPECT_EQ(SYNC_NOT_RETAINED, p.outcome);
}

namespace {

// A message of the simulated stream: its body and the total it was sent with.
struct Msg {
    std::string body;
    uint32_t total;
};

}  // namespace

// Sends a random stream through the retention rule, breaks it at a random
// point of the retained range, and checks that the resend carries exactly the
// missing bytes, in order, each message arriving at the total it first had.
TEST(SessionRecovery, ResendRebuildsTheStreamExactly) {
    std::mt19937 rng(4711);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::unique_ptr<Msg>> owner;
        std::list<Msg*> retention, scrap;
        uint32_t retained = 0, limit = 17920;
        uint32_t sent = (round % 2) ? 999990000u + rng() % 9000 : rng() % 5000;
        std::string stream;  // every byte sent, in order
        std::vector<uint32_t> streamTotals;
        int count = 50 + rng() % 80;
        for (int i = 0; i < count; ++i) {
            owner.push_back(std::make_unique<Msg>());
            Msg* m = owner.back().get();
            int n = 1 + rng() % 398;
            for (int k = 0; k < n; ++k) m->body += static_cast<char>('a' + rng() % 26);
            sent = totalAdd(sent, n);
            m->total = sent;
            stream += m->body;
            saveRetention(retention, retained, limit, m, [](Msg* x) { return uint32_t(x->body.size()); });
        }
        // Client data saved during the outage stays behind the resend.
        owner.push_back(std::make_unique<Msg>(Msg{"SAVED", 0}));
        scrap.push_back(owner.back().get());

        uint32_t lostBytes = 1 + rng() % retained;  // somewhere in the retained range
        uint32_t broker = totalSub(sent, lostBytes);
        std::vector<RetainedMessage> desc;
        for (Msg* m : retention) desc.push_back({uint32_t(m->body.size()), m->total});
        ResendPlan plan = planResend(desc, retained, sent, broker);
        ASSERT_EQ(SYNC_RESEND, plan.outcome) << round;
        ASSERT_EQ(lostBytes, plan.missing);

        moveResendToScrap(retention, scrap, plan, [&](Msg* m, uint32_t size) {
            if (size == m->body.size()) return m;
            owner.push_back(std::make_unique<Msg>(Msg{m->body.substr(m->body.size() - size), m->total}));
            return owner.back().get();
        });
        uint32_t left = 0;
        for (Msg* m : retention) left += uint32_t(m->body.size());
        EXPECT_EQ(plan.retainedAfter, left);

        std::string resent;
        uint32_t total = broker;
        ASSERT_FALSE(scrap.empty());
        for (Msg* m : scrap) {
            if (m->total == 0) {
                EXPECT_EQ(m, scrap.back());  // saved data last
                continue;
            }
            total = totalAdd(total, uint32_t(m->body.size()));
            EXPECT_TRUE(totalsMatch(total, m->total)) << round;
            resent += m->body;
        }
        EXPECT_TRUE(totalsMatch(total, sent));
        EXPECT_EQ(stream.substr(stream.size() - lostBytes), resent) << round;
    }
}

TEST(SessionRecovery, RetrySpacing) {
    struct Case {
        const char* what;
        int64_t now, start, lastAttempt;
        bool shortWait;
        bool giveUp;
        int wait;
    } cases[] = {
        {"connect failed at once: the long wait", 5, 0, 5, false, false, 5},
        {"connect failed after 6 s: the short wait", 11, 0, 5, false, false, 2},
        {"exactly RETRY_INTERVAL after the attempt", 10, 0, 5, false, false, 2},
        {"handshake failure: the short wait", 6, 0, 5, true, false, 2},
        {"one second before MAX_RETRY_TIME", 179, 0, 178, false, false, 5},
        {"at MAX_RETRY_TIME", 180, 0, 178, false, true, 0},
        {"past MAX_RETRY_TIME", 500, 0, 490, true, true, 0},
    };
    for (const auto& c : cases) {
        RetryChoice r = chooseRetry(c.now, c.start, c.lastAttempt, c.shortWait, 5, 180);
        EXPECT_EQ(c.giveUp, r.giveUp) << c.what;
        if (!c.giveUp) {
            EXPECT_EQ(c.wait, r.waitSeconds) << c.what;
        }
    }
    EXPECT_TRUE(withinRetryTime(179, 0, 180));
    EXPECT_FALSE(withinRetryTime(180, 0, 180));
    EXPECT_TRUE(isConnectionRefused(nmb_util::E_CONN_REFUSED));
    EXPECT_FALSE(isConnectionRefused(110));  // timed out
    EXPECT_FALSE(isConnectionRefused(0));
}

TEST(SessionRecovery, ClockIsMonotonic) {
    int64_t a = sessionClockNow();
    int64_t b = sessionClockNow();
    EXPECT_LE(a, b);
}
