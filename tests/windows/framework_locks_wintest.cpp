// The framework's locks that are slim reader/writer locks on Windows (a
// handle's state, message-list and socket locks, the message pool's, the
// context manager's, the unique counter's): many threads taking, looking up and closing at once,
// and the check that turns a holder's second take into a line instead of a
// silent hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "nmb/core/context_manager.h"
#include "nmb/base/cs_lock.h"
#include "nmb/core/handle.h"
#include "nmb/core/message.h"
#include "nmb/base/windows/srw_lock.h"

static_assert(std::is_same<decltype(Handle_t::m_stateLock), SRWLock_t>::value, "state lock");
static_assert(std::is_same<decltype(Handle_t::m_msgLock), SRWLock_t>::value, "message-list lock");
static_assert(std::is_same<decltype(Handle_t::m_socketLock), SRWLock_t>::value, "socket lock");
static_assert(std::is_same<decltype(Context_Manager_t::m_lock), SRWLock_t>::value, "manager lock");
static_assert(std::is_same<nmb_util::UniqueCounter::lock_type, SRWLock_t>::value, "unique counter lock");
// Taken again by their holders: recursive.
static_assert(std::is_same<decltype(Message_t::m_lock), CS__Lock_t>::value, "message lock");

namespace {

// Runs fn on a thread of its own; false when it has not finished within
// the limit (the thread is then left blocked: the process ends it).
bool finishes(std::function<void()> fn, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn, done] {
        fn();
        *done = true;
    });
    auto until = std::chrono::steady_clock::now() + limit;
    while (!*done && std::chrono::steady_clock::now() < until) Sleep(5);
    if (!*done) {
        t.detach();
        return false;
    }
    t.join();
    return true;
}

bool otherThreadCanTake(SRWLock_t& lock) {
    bool took = false;
    std::thread([&] {
        if (TryAcquireSRWLockExclusive(lock.native())) {
            took = true;
            ReleaseSRWLockExclusive(lock.native());
        }
    }).join();
    return took;
}

}  // namespace

// A holder that takes its lock again is reported once per take and goes
// on: the nested hold is given back by its own unlock, and the lock stays
// shut to other threads until the outer hold ends.
TEST(SwitchedLocks, ReentryByTheHolderIsReportedInsteadOfBlocking) {
    struct Case {
        const char* name;
        std::function<void(SRWLock_t&)> outer, inner, innerEnd, outerEnd;
        bool othersShutOutMeanwhile;
    };
    const Case cases[] = {
        {"lock, lock", [](SRWLock_t& l) { l.lock(); }, [](SRWLock_t& l) { l.lock(); },
         [](SRWLock_t& l) { l.unlock(); }, [](SRWLock_t& l) { l.unlock(); }, true},
        {"lock, lockShared", [](SRWLock_t& l) { l.lock(); }, [](SRWLock_t& l) { l.lockShared(); },
         [](SRWLock_t& l) { l.unlockShared(); }, [](SRWLock_t& l) { l.unlock(); }, true},
        {"lockShared, lockShared", [](SRWLock_t& l) { l.lockShared(); }, [](SRWLock_t& l) { l.lockShared(); },
         [](SRWLock_t& l) { l.unlockShared(); }, [](SRWLock_t& l) { l.unlockShared(); }, true},
        {"lock, tryLock refused", [](SRWLock_t& l) { l.lock(); },
         [](SRWLock_t& l) { EXPECT_FALSE(l.tryLock()); }, [](SRWLock_t&) {}, [](SRWLock_t& l) { l.unlock(); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SRWLock_t lock;
        unsigned long before = SRWLock_t::reentries();
        bool shutOut = false;
        testing::internal::CaptureStderr();
        bool done = finishes([&] {
            c.outer(lock);
            c.inner(lock);
            c.innerEnd(lock);
            shutOut = !otherThreadCanTake(lock);
            c.outerEnd(lock);
        });
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(done) << "the second take blocked its holder";
        EXPECT_EQ(SRWLock_t::reentries(), before + 1);
        EXPECT_NE(err.find("taken again by the thread that holds it"), std::string::npos) << err;
        EXPECT_EQ(shutOut, c.othersShutOutMeanwhile);
        EXPECT_FALSE(lock.isHeld());
        EXPECT_TRUE(otherThreadCanTake(lock));
    }
}

// The same through the framework's own calls: a handle's list look-up made
// while its list lock is held.
TEST(SwitchedLocks, ReentryThroughAHandleIsReported) {
    Handle_Pool_t pool;
    Handle_t* h = pool.getHandleToUse(HANDLE_IDLE, HANDLE_TYPE_NONE);
    ASSERT_NE(h, nullptr);
    unsigned long before = SRWLock_t::reentries();
    unsigned counted = 99;
    testing::internal::CaptureStderr();
    bool done = finishes([&] {
        CS__Guard_t g(h->m_msgLock);
        counted = h->postedCount();
    });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done);
    EXPECT_EQ(counted, 0u);
    EXPECT_EQ(SRWLock_t::reentries(), before + 1);
    EXPECT_NE(err.find("taken again by the thread that holds it"), std::string::npos) << err;
    EXPECT_FALSE(h->m_msgLock.isHeld());
    h->setInUse(false);
    EXPECT_TRUE(h->Close(false, false));
}

// The counter of the broker's ids under many threads: every value once,
// and its lock never taken twice by one thread.
TEST(SwitchedLocks, UniqueCounterGivesEachValueOnceUnderManyThreads) {
    nmb_util::UniqueCounter c;
    unsigned long before = SRWLock_t::reentries();
    const int kThreads = 8, kEach = 2000;
    std::vector<std::vector<int32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) got[t].push_back(i % 2 ? c.getNext() : c.getCurrent());
        });
    for (std::thread& t : threads) t.join();
    std::vector<int> seen(kThreads * kEach, 0);
    for (const auto& v : got)
        for (int32_t x : v) {
            ASSERT_GE(x, 0);
            ASSERT_LT(x, kThreads * kEach);
            ++seen[x];
        }
    for (int n : seen) EXPECT_EQ(n, 1);
    EXPECT_EQ(c.getNext(), kThreads * kEach);
    EXPECT_EQ(SRWLock_t::reentries(), before);
}

// Threads take handles and messages, post, look them up and close them,
// while others count the pools and close every idle handle: every look-up
// finds what its thread holds, every close of a handle by its holder
// succeeds, nothing is left taken, and no lock is taken twice by a thread.
TEST(SwitchedLocks, HandlesAndMessagesUnderManyThreads) {
    Message_Pool_t messages;
    Handle_Pool_t handles;
    unsigned long before = SRWLock_t::reentries();
    const int kWorkers = 6, kRounds = 1500;
    // Each check counts its failures apart, so that a failure names it.
    enum Check {
        kFindHandle,
        kFindHandleToUse,
        kMessageTaken,
        kMessageAdded,
        kFindMessage,
        kPostedCount,
        kNoIpcSocket,
        kCloseWithMessagePosted,
        kFindMessageHandled,
        kMessageDeleted,
        kCloseWithoutMessages,
        kPoolInfo,
        kChecks
    };
    const char* const names[kChecks] = {
        "findHandle finds the handle its thread holds",
        "findHandleToUse finds the handle its thread holds",
        "a message is taken",
        "the message is added to its handle",
        "findMessage finds the posted message",
        "the handle counts one posted message",
        "a socket handle has no inter-process socket",
        "the holder's close with a message posted succeeds",
        "findMessageHandled finds the posted message",
        "the message is deleted from its handle",
        "the holder's close without messages succeeds",
        "the message pool reports itself",
    };
    std::atomic<int> failed[kChecks] = {};
    auto check = [&](bool ok, Check c) {
        if (!ok) ++failed[c];
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                Handle_t* h = handles.getHandleToUse(HANDLE_IDLE, HANDLE_TYPE_NONE);
                unsigned id = h->m_id;
                check(handles.findHandle(id) == h, kFindHandle);
                check(handles.findHandleToUse(id) == h, kFindHandleToUse);
                Message_t* m = messages.getMessageLocked(i % 2 ? 64 : 4097);
                check(m != nullptr, kMessageTaken);
                if (!m) {
                    h->closeTaken(id, true, false);
                    continue;
                }
                m->m_handleId = id;
                m->m_type = MSG_READ;
                check(h->addMessage(m) == 0, kMessageAdded);
                unsigned mid = m->m_id;
                m->m_lock.unlock();
                check(messages.findMessage(mid) == m, kFindMessage);
                check(h->postedCount() == 1, kPostedCount);
                check(h->ipcAsyncSocket() == nullptr, kNoIpcSocket);
                if (i % 3 == 0) {
                    // Closed with its message posted: the close gives it back.
                    check(h->closeTaken(id, true, false), kCloseWithMessagePosted);
                } else {
                    check(messages.findMessageHandled(mid) == m, kFindMessageHandled);
                    check(h->delMessage(m), kMessageDeleted);
                    m->freeForUse();
                    check(h->closeTaken(id, true, false), kCloseWithoutMessages);
                }
            }
        });
    threads.emplace_back([&] {
        while (!stop) {
            std::string out;
            messages.info(out);
            handles.info(out);
            check(out.find("Message Pool Info") != std::string::npos, kPoolInfo);
            handles.closeAll(0);
        }
    });
    for (int w = 0; w < kWorkers; ++w) threads[w].join();
    stop = true;
    threads.back().join();
    for (int c = 0; c < kChecks; ++c) EXPECT_EQ(failed[c].load(), 0) << "failed: " << names[c];
    EXPECT_EQ(SRWLock_t::reentries(), before);
    EXPECT_TRUE(handles.closeAll(0));
    std::string out;
    messages.info(out);
    std::string free = "Free             = " + std::string(8 - std::to_string(messages.size()).size(), ' ') +
                       std::to_string(messages.size());
    EXPECT_NE(out.find(free), std::string::npos) << out;
}

// The interleaving the test above meets by chance, forced through the
// pool's close hook: a holder closes its handle, and just before the close
// holds the handle the pool closes every idle handle and another thread
// takes one and lets it go. The holder's close succeeds and closes its own
// handle only, with the slim locks taken once each.
TEST(SwitchedLocks, AHolderClosesItsHandleWhileThePoolClosesIdleOnes) {
    Handle_Pool_t handles;
    unsigned long before = SRWLock_t::reentries();
    Handle_t* h = handles.getHandleToUse(HANDLE_IDLE, HANDLE_TYPE_NONE);
    unsigned id = h->m_id;
    Handle_t* other = nullptr;
    unsigned otherId = 0;
    handles.setCloseHookForTest([&](Handle_t*) {
        if (other) return;
        std::thread([&] {
            handles.closeAll(0);
            other = handles.getHandleToUse(HANDLE_IDLE, HANDLE_TYPE_NONE);
            otherId = other->m_id;
            other->setInUse(false);
        }).join();
    });
    EXPECT_TRUE(h->closeTaken(id, true, false));
    handles.setCloseHookForTest(nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(h->m_state.load(), HANDLE_CLOSE);
    EXPECT_EQ(handles.findHandle(id), nullptr);
    EXPECT_EQ(handles.findHandle(otherId), other);
    EXPECT_EQ(other->m_state.load(), HANDLE_IDLE);
    EXPECT_EQ(SRWLock_t::reentries(), before);
    EXPECT_TRUE(handles.closeAll(0));
}
