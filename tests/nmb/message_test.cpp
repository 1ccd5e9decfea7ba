#include "nmb/core/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nmb/base/pool_sleep.h"

namespace {

// Takes a message and gives back its id, leaving it taken and unlocked.
unsigned take(Message_Pool_t& pool, unsigned size = 0, Message_t** out = nullptr) {
    Message_t* m = pool.getMessageLocked(size);
    EXPECT_NE(m, nullptr);
    if (!m) return 0;
    m->m_lock.unlock();
    if (out) *out = m;
    return m->m_id;
}

int countLines(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::vector<unsigned> g_sleeps;
void recordSleep(unsigned ms) { g_sleeps.push_back(ms); }

}  // namespace

TEST(MessagePool, IdsStartAtOneAndWrapBeforeBit31) {
    struct Case {
        uint64_t seed;
        std::vector<unsigned> expected;
    };
    const Case cases[] = {
        {0, {1, 2, 3}},
        {0x7FFFFFFD, {0x7FFFFFFE, 0x7FFFFFFF, 1, 2}},
        // A counter beyond the range (never left so by the pool) still gives 1.
        {0x80000005, {1, 2}},
        {0xFFFFFFFF, {1, 2}},
        {0x17FFFFFFFull, {1}},
    };
    for (const Case& c : cases) {
        Message_Pool_t pool;
        pool.setNextIdForTest(c.seed);
        for (unsigned want : c.expected) {
            Message_t* m = nullptr;
            EXPECT_EQ(take(pool, 0, &m), want) << "seed " << c.seed;
            m->freeForUse();
        }
    }
}

TEST(MessagePool, ConcurrentTakesAcrossTheWrapGetDistinctValidIds) {
    Message_Pool_t pool;
    pool.setNextIdForTest(0x7FFFFFFFu - 3000);
    constexpr int kThreads = 4, kEach = 3000;
    std::vector<std::vector<unsigned>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&pool, &ids, t] {
            for (int i = 0; i < kEach; ++i) {
                Message_t* m = pool.getMessageLocked(0);
                ids[t].push_back(m->m_id);
                m->freeForUse();
                m->m_lock.unlock();
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<unsigned> all;
    for (auto& v : ids) {
        for (unsigned id : v) {
            EXPECT_NE(id, 0u);
            EXPECT_EQ(id & 0x80000000u, 0u);
            all.insert(id);
        }
    }
    EXPECT_EQ(all.size(), size_t{kThreads * kEach});
    EXPECT_TRUE(all.count(0x7FFFFFFFu));
    EXPECT_TRUE(all.count(1u));
}

// A message is a small record; its data block is taken with it and goes
// back when it is released, so a pooled message keeps no memory of what it
// carried. Released blocks wait in a reserve bounded per class (a burst of
// messages leaves at most that much behind), and the next message of the
// class takes one of them.
TEST(MessagePool, BlocksGoBackWithTheMessageAndTheReserveStaysSmall) {
    EXPECT_LE(sizeof(Message_t), 256u);
    Message_Pool_t pool;
    Message_t* m = nullptr;

    take(pool, 20480, &m);
    ASSERT_NE(m->m_data, nullptr);
    EXPECT_EQ(m->m_capacity, 20480u);
    m->m_data[20480] = '\0';  // size + 1 bytes: room for a terminator
    char* block = m->m_data;
    m->freeForUse();
    EXPECT_EQ(m->m_data, nullptr);
    EXPECT_EQ(m->m_capacity, 0u);

    Message_t* same = nullptr;
    take(pool, 20000, &same);
    ASSERT_EQ(same, m);  // first fit: the released message is taken again
    EXPECT_EQ(m->m_data, block);  // with the block of its class that waited
    m->freeForUse();

    take(pool, 0, &same);
    ASSERT_EQ(same, m);
    EXPECT_EQ(m->m_data, nullptr);
    EXPECT_EQ(m->m_capacity, 0u);
    EXPECT_EQ(m->m_sent, 0u);
    EXPECT_EQ(m->m_status.load(), MSG_POSTED);
    m->freeForUse();

    // A burst of 400 messages of 2 KiB and 400 of 20 KiB, all released.
    // (Other classes' reserves hold what earlier threads left.)
    const size_t before = nmb::buffers::reservedBytes();
    std::vector<Message_t*> burst;
    for (int i = 0; i < 800; ++i) {
        Message_t* b = pool.getMessageLocked(i % 2 ? 2000 : 20000);
        ASSERT_NE(b, nullptr);
        b->m_lock.unlock();
        burst.push_back(b);
    }
    for (Message_t* b : burst) b->freeForUse();
    EXPECT_LE(nmb::buffers::reservedBytes(), before + 2u * 128u * 1024u);
}

// A read that waits for its socket holds no block; it gets one again, of
// its size, before its bytes come.
TEST(MessagePool, AWaitingReadHoldsNoBlockUntilItGetsOneAgain) {
    Message_Pool_t pool;
    Message_t* m = nullptr;
    take(pool, 4000, &m);
    m->releaseWaitingData();
    EXPECT_EQ(m->m_data, nullptr);
    EXPECT_EQ(m->m_capacity, 4000u);
    ASSERT_TRUE(m->ensureData());
    ASSERT_NE(m->m_data, nullptr);
    m->m_data[4000] = '\0';
    EXPECT_TRUE(m->ensureData());  // holding one already: kept
    m->freeForUse();
    EXPECT_EQ(m->m_data, nullptr);
}

// A size of 0xFFFFFFFF: the message either has its whole buffer and the
// terminator's byte, or the take fails as memory running out and the slot
// stays free. On i386 the size and its terminator wrap to an empty
// allocation, which must never be handed out.
TEST(MessagePool, ASizeOfAllOnesGetsItsWholeBufferOrFailsAsMemoryRunningOut) {
    Message_Pool_t pool;
    const unsigned size = 0xFFFFFFFFu;
    Message_t* m = nullptr;
    bool failed = false;
    try {
        m = pool.getMessageLocked(size);
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    if (sizeof(size_t) < 8) {
        EXPECT_TRUE(failed) << "a wrapped allocation was handed out";
    }
    if (!failed) {
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->m_capacity, size);
        m->m_data[0] = 'a';
        m->m_data[size] = '\0';
        m->m_lock.unlock();
        m->freeForUse();
    }
    // Nothing stays locked or taken: the same first slot is handed out.
    Message_t* next = nullptr;
    take(pool, 10, &next);
    ASSERT_NE(next, nullptr);
    if (m) {
        EXPECT_EQ(next, m);
    }
}

TEST(MessagePool, MessageIsHandedOutLockedByTheTaker) {
    Message_Pool_t pool;
    Message_t* m = pool.getMessageLocked(10);
    ASSERT_NE(m, nullptr);
    bool other = true;
    std::thread([&] { other = m->m_lock.tryLock(); }).join();
    EXPECT_FALSE(other);
    // Its completion cannot be taken before the poster lets go.
    std::atomic<bool> handled{false};
    std::thread completion([&] { handled = pool.findMessageHandled(m->m_id) != nullptr; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(handled.load());
    m->m_lock.unlock();
    completion.join();
    EXPECT_TRUE(handled.load());
}

TEST(MessagePool, StatusTransitionsAndASecondCompletionAfterRelease) {
    Message_Pool_t pool;
    Message_t* m = nullptr;
    unsigned id = take(pool, 100, &m);
    EXPECT_EQ(m->status(), MSG_POSTED);

    EXPECT_EQ(pool.findMessageHandled(id), m);
    EXPECT_EQ(m->status(), MSG_HANDLED);
    // A second completion while the first is processed is not handed out.
    EXPECT_EQ(pool.findMessageHandled(id), nullptr);
    EXPECT_FALSE(m->setHandled());
    EXPECT_FALSE(m->tryFreeForUse());
    EXPECT_EQ(m->status(), MSG_HANDLED);

    // Nothing to do yet: armed again.
    EXPECT_TRUE(m->setRollbackPosted());
    EXPECT_FALSE(m->setRollbackPosted());
    EXPECT_EQ(m->status(), MSG_POSTED);
    EXPECT_EQ(pool.findMessageHandled(id), m);

    m->freeForUse();
    EXPECT_EQ(m->status(), MSG_FREE);
    EXPECT_EQ(m->m_id, id);  // a released message keeps its id
    EXPECT_EQ(pool.findMessageHandled(id), nullptr);
    EXPECT_EQ(m->status(), MSG_FREE);
    EXPECT_EQ(pool.findMessage(id), m);

    EXPECT_EQ(pool.findMessage(0), nullptr);
    EXPECT_EQ(pool.findMessageHandled(0), nullptr);
    EXPECT_FALSE(m->setHandled());
    EXPECT_TRUE(m->tryFreeForUse());  // a free message: nothing to release
}

TEST(MessagePool, ReleasedMessageWithAnOldIdDoesNotHideTheTakenOne) {
    Message_Pool_t pool;
    Message_t* a = nullptr;
    Message_t* b = nullptr;
    unsigned idA = take(pool, 0, &a);
    pool.setNextIdForTest(0);  // as after a full turn of the counter
    unsigned idB = take(pool, 0, &b);
    ASSERT_EQ(idA, 1u);
    ASSERT_EQ(idB, 1u);
    a->freeForUse();  // the first entry now is free with the same id
    EXPECT_EQ(pool.findMessageHandled(1), b);
    EXPECT_EQ(b->status(), MSG_HANDLED);
    EXPECT_EQ(a->status(), MSG_FREE);
}

TEST(MessagePool, ReportCountsByStatusAndBufferMemory) {
    Message_Pool_t pool;
    std::string empty;
    pool.info(empty);
    EXPECT_EQ(empty,
              "\n*** Message Pool Info ***\n"
              "Free             =        0\n"
              "Posted in accept =        0\n"
              "Posted           =        0\n"
              "Handled          =        0\n"
              "Total            =        0\n"
              "Buffer memory    =        0 bytes\n");

    Message_t *accept, *read, *handled, *freed;
    take(pool, 72, &accept);
    accept->m_type = MSG_ACCEPT;
    take(pool, 30000, &read);
    read->m_type = MSG_READ;
    unsigned hid = take(pool, 10, &handled);
    handled->m_type = MSG_WRITE;
    ASSERT_EQ(pool.findMessageHandled(hid), handled);
    take(pool, 0, &freed);
    freed->freeForUse();

    std::string out = "before";
    pool.info(out);
    EXPECT_EQ(out,
              "before"
              "\n*** Message Pool Info ***\n"
              "Free             =        1\n"
              "Posted in accept =        1\n"
              "Posted           =        1\n"
              "Handled          =        1\n"
              "Total            =        4\n"
              "Buffer memory    =    33792 bytes\n");  // the blocks held: 2 x 512, 32768
    EXPECT_EQ(pool.size(), 4u);
}

TEST(MessagePool, ShutdownPassOfHandledMessagesReportsThenReleasesEverything) {
    g_sleeps.clear();
    nmb::setPoolSleepForTest(recordSleep);
    Message_Pool_t pool;
    Message_t *a, *b;
    unsigned ia = take(pool, 0, &a);
    unsigned ib = take(pool, 0, &b);
    a->m_handleId = 7;
    ASSERT_TRUE(pool.findMessageHandled(ia));
    ASSERT_TRUE(pool.findMessageHandled(ib));

    testing::internal::CaptureStderr();
    EXPECT_FALSE(pool.closeAll(0));
    std::string err = testing::internal::GetCapturedStderr();
    // Pass 0 is silent; passes 1 to 9 report each message; the tenth pass
    // gives up and releases them all.
    EXPECT_EQ(countLines(err, "try: 0000"), 0);
    EXPECT_EQ(countLines(err, "try: 0001 MSG: "), 2);
    EXPECT_EQ(countLines(err, "try: 0009 MSG: "), 2);
    EXPECT_EQ(countLines(err, "try: 0010"), 0);
    EXPECT_EQ(countLines(err, "(ERROR = 0) "), 18);
    EXPECT_EQ(countLines(err, " status: 2 HND: 7; ["), 9);
    EXPECT_EQ(g_sleeps, std::vector<unsigned>(9, 1000));
    EXPECT_EQ(a->status(), MSG_FREE);
    EXPECT_EQ(b->status(), MSG_FREE);
    EXPECT_TRUE(pool.closeAll(0));
    nmb::setPoolSleepForTest([](unsigned) {});
}

TEST(MessagePool, StopReleasesPostedMessagesWithoutReport) {
    g_sleeps.clear();
    nmb::setPoolSleepForTest(recordSleep);
    Message_Pool_t pool;
    Message_t* m;
    take(pool, 5000, &m);
    testing::internal::CaptureStderr();
    pool.stop();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(m->status(), MSG_FREE);
    EXPECT_EQ(m->m_data, nullptr);
    EXPECT_EQ(g_sleeps, std::vector<unsigned>{1000});
    nmb::setPoolSleepForTest([](unsigned) {});
}

TEST(MessagePool, DisplayNamesOfTheTypes) {
    const char* expected[] = {"NULL", "Accept from", "Connect to", "Read from", "Write to",
                              "HTTP_PAGE_REQUEST"};
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(MessageType[i], expected[i]);
}

// Finders and first fit over a pool of thousands of messages: every taken
// message is found by its id, a released one only by findMessage, reuse
// goes to the lowest free index, and the ids of reused messages no longer
// lead to them.
TEST(MessagePool, LookupsAndFirstFitAmongThousandsOfMessages) {
    Message_Pool_t pool;
    constexpr int kCount = 3000;
    std::vector<Message_t*> ms(kCount);
    std::vector<unsigned> ids(kCount);
    for (int i = 0; i < kCount; ++i) ids[i] = take(pool, 64, &ms[i]);
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(pool.findMessage(ids[i]), ms[i]) << i;
    // Release every third, from the top down: first fit still gives them
    // back from index 0 up.
    std::vector<int> released;
    for (int i = kCount - 1; i >= 0; i -= 3) {
        ms[i]->freeForUse();
        released.push_back(i);
    }
    std::sort(released.begin(), released.end());
    EXPECT_EQ(pool.findMessageHandled(ids[released[0]]), nullptr);
    EXPECT_EQ(pool.findMessage(ids[released[0]]), ms[released[0]]);
    for (int i : released) {
        Message_t* m = nullptr;
        unsigned id = take(pool, 10, &m);
        ASSERT_EQ(m, ms[i]);
        EXPECT_EQ(pool.findMessage(ids[i]), nullptr);  // the old id is gone
        ids[i] = id;
    }
    EXPECT_EQ(pool.size(), static_cast<unsigned>(kCount));
    for (int i = 0; i < kCount; i += 7) {
        ASSERT_EQ(pool.findMessageHandled(ids[i]), ms[i]) << i;
        EXPECT_TRUE(ms[i]->setRollbackPosted());
    }
    // A free message whose lock somebody holds for a moment is passed over.
    ms[10]->freeForUse();
    ms[20]->freeForUse();
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        ms[10]->m_lock.lock();
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ms[10]->m_lock.unlock();
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Message_t* m = nullptr;
    take(pool, 0, &m);
    EXPECT_EQ(m, ms[20]);
    release = true;
    holder.join();
    take(pool, 0, &m);
    EXPECT_EQ(m, ms[10]);
    for (Message_t* x : ms) x->freeForUse();
}

TEST(MessagePool, IdsRepeatedAfterTheWrapAreFoundInPoolOrder) {
    Message_Pool_t pool;
    Message_t *a, *b, *c;
    pool.setNextIdForTest(0x7FFFFFFEu);
    EXPECT_EQ(take(pool, 0, &a), 0x7FFFFFFFu);
    EXPECT_EQ(take(pool, 0, &b), 1u);
    pool.setNextIdForTest(0x7FFFFFFEu);
    EXPECT_EQ(take(pool, 0, &c), 0x7FFFFFFFu);  // the same id as a
    EXPECT_EQ(pool.findMessage(0x7FFFFFFFu), a);
    EXPECT_EQ(pool.findMessageHandled(0x7FFFFFFFu), a);
    // While a is being handled, a completion under the id finds a again
    // (the first message that is not free, as a scan from index 0 would)
    // and is dropped.
    EXPECT_EQ(pool.findMessageHandled(0x7FFFFFFFu), nullptr);
    a->freeForUse();
    EXPECT_EQ(pool.findMessageHandled(0x7FFFFFFFu), c);
    EXPECT_EQ(pool.findMessage(0x7FFFFFFFu), a);  // whatever its status
    // Reusing a under another id leaves c alone under the old one.
    Message_t* again = nullptr;
    EXPECT_EQ(take(pool, 0, &again), 1u);
    EXPECT_EQ(again, a);
    EXPECT_EQ(pool.findMessage(0x7FFFFFFFu), c);
    EXPECT_EQ(pool.findMessage(1u), a);  // lower index than b
    a->freeForUse();
    b->freeForUse();
    c->freeForUse();
}

TEST(MessagePool, MessageTakenDirectlyIsStillFoundByItsId) {
    Message_Pool_t pool;
    Message_t* m = nullptr;
    take(pool, 0, &m);
    m->freeForUse();
    ASSERT_TRUE(m->getForUse(4, 424242));
    EXPECT_EQ(pool.findMessage(424242), m);
    EXPECT_EQ(pool.findMessageHandled(424242), m);
    m->freeForUse();
    // A message outside any pool is taken and released as before.
    Message_t own;
    ASSERT_TRUE(own.getForUse(10, 5));
    EXPECT_EQ(own.status(), MSG_POSTED);
    own.freeForUse();
    EXPECT_EQ(own.status(), MSG_FREE);
}

// A thread keeps a few small blocks for itself: given back, they wait for
// its next take outside the shared reserve, and go to the reserve when the
// thread ends (nothing is lost with the thread).
TEST(MessageBlocks, AThreadsOwnBlocksGoToTheReserveWhenItEnds) {
    size_t before = 0, whileCached = 0;
    char* first = nullptr;
    char* again = nullptr;
    std::thread t([&] {
        uint8_t cls[4];
        char* blocks[4];
        for (int i = 0; i < 4; ++i) blocks[i] = nmb::buffers::take(100, cls[i]);
        first = blocks[3];
        before = nmb::buffers::reservedBytes();
        for (int i = 0; i < 4; ++i) nmb::buffers::give(blocks[i], cls[i]);
        whileCached = nmb::buffers::reservedBytes();
        uint8_t c;
        again = nmb::buffers::take(100, c);  // the last given, from the thread's own
        nmb::buffers::give(again, c);
    });
    t.join();
    EXPECT_EQ(whileCached, before);
    EXPECT_EQ(again, first);
    EXPECT_GE(nmb::buffers::reservedBytes(), before + 4 * 512);
}
