/*
 * Tests Context_Manager_t: how it numbers, hands out, reuses and finds contexts, and how start and
 * stop behave. It also covers how verifyExecution and runEvent apply a context's answer, and how
 * runCompletion delivers a finished message when its context, message or handle changes meanwhile.
 * Races are made repeatable by holding a context's m_lock in the test thread. BlockingThread then
 * waits until the worker sleeps in a futex before the test changes state and unlocks. Global hooks
 * such as the pool sleep and the socket ops are set back by the test that changes them.
 */
#include "nmb/core/context_manager.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nmb/core/context.h"
#include "nmb/base/pool_sleep.h"
#include "support/core_fixtures.h"
#include "support/fake_engine.h"
#include "support/log_capture.h"

using nmb_test::CoreSet;
using nmb_test::FakeEngine;
using nmb_test::LogCapture;
using nmb_test::TestContext;
using nmb_test::TestManager;

namespace {

// A thread that runs `body`, and a way to know that it is blocked: the tests
// below hold a context's lock and must act only once the worker waits for
// it (a fixed sleep is not enough on a loaded machine).
class BlockingThread {
public:
    // The thread stores its kernel thread id before running body; waitUntilBlocked needs it to
    // find the thread's /proc entry, and until then m_tid stays 0.
    explicit BlockingThread(std::function<void()> body)
        : m_thread([this, body] {
              m_tid = static_cast<long>(::syscall(SYS_gettid));
              body();
          }) {}
    // Joins if the test did not, so an ASSERT that returns early never destroys a joinable
    // std::thread, which would call std::terminate.
    ~BlockingThread() {
        if (m_thread.joinable()) m_thread.join();
    }
    void join() { m_thread.join(); }
    // True once the thread sleeps in a futex wait (at most 10 s). Under
    // qemu's user mode the file shows the host's call number.
    bool waitUntilBlocked() {
        // Polls every 1 ms, at most 10000 times. The first field of /proc/self/task/<tid>/syscall
        // is the number of the call the thread is blocked in. While the thread runs, that field is
        // not a number, so the read fails and polling goes on. A futex wait means it sleeps on the
        // lock the test holds.
        for (int i = 0; i < 10000; ++i) {
            long tid = m_tid.load();
            if (tid != 0) {
                std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
                long nr = -1;
                if (in >> nr && (nr == SYS_futex || (sizeof(void*) == 4 && nr == kHostFutex))) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    static constexpr long kHostFutex = 202;  // x86_64
    // Declared before m_thread, so it is set to 0 before the thread starts and writes its id.
    std::atomic<long> m_tid{0};
    std::thread m_thread;
};

// Counts overlapping matches too, since each search resumes one past the last match: "aa" occurs 2
// times in "aaa".
int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

struct Managers : ::testing::Test {
    FakeEngine engine;
    CoreSet s;

    TestContext* take(Handle_t* h = nullptr, char type = 0) {
        return static_cast<TestContext*>(s.manager.newContext(h, type));
    }
    // A context with a connected socket handle and a read posted on it.
    TestContext* withRead(unsigned& handleId, unsigned& messageId) {
        // Uses EXPECT because the helper returns a value. The connect completes before the read is
        // posted, so the context has already seen one message, which later counts include.
        TestContext* c = take();
        handleId = c->SocketHandleCreate(nullptr, HANDLE_TYPE_SOCKET);
        EXPECT_EQ(c->SocketHandleConnect(handleId, "h", 1, false), 0);
        EXPECT_EQ(engine.complete(engine.find(handleId, MSG_CONNECT).messageId, 0), nmb::DISPATCH_DONE);
        EXPECT_EQ(c->HandleRead(handleId, 16), 0);
        messageId = engine.find(handleId, MSG_READ).messageId;
        return c;
    }
};

}  // namespace

// Ids are handed out downward from 0xFFFFFFFF, the id whose number is 1. Once the next id is set
// to 1, the ids after it are 0xFFFFFFFE and 0xFFFFFFFD, never 0.
TEST_F(Managers, ContextIdsCountDownFromTheTopAndSkipZero) {
    TestContext* first = take();
    EXPECT_EQ(first->m_id, 0xFFFFFFFFu);
    EXPECT_EQ(Context_t::number(first->m_id), 1);
    EXPECT_EQ(take()->m_id, 0xFFFFFFFEu);
    s.manager.setNextContextIdForTest(1);
    EXPECT_EQ(take()->m_id, 1u);
    EXPECT_EQ(take()->m_id, 0xFFFFFFFEu);
    EXPECT_EQ(take()->m_id, 0xFFFFFFFDu);
}

// start returns -1 without a message pool and -2 without a handle pool. On a running manager it
// returns 0 and changes nothing, and port 0 opens no listener. Once stopped, contexts are freed,
// every finder and allocator returns null, and info reports the pool counts. A new start reuses
// the same pool.
TEST_F(Managers, StartStopAndTheFindersOfAStoppedManager) {
    Message_Pool_t messages;
    Handle_Pool_t handles;
    TestManager noMessages(nullptr, &handles), noHandles(&messages, nullptr);
    EXPECT_EQ(noMessages.start(), -1);
    EXPECT_EQ(noHandles.start(), -2);

    EXPECT_EQ(s.manager.start(), 0);  // already running: nothing changes
    EXPECT_EQ(s.manager.start(0, 0, nullptr, nullptr, false), 0);
    EXPECT_EQ(engine.listens(), 0);  // no port, no listener
    EXPECT_EQ(s.manager.start(5000, 0, nullptr, nullptr, false), 0);
    EXPECT_EQ(engine.listens(), 1);
    EXPECT_EQ(s.manager.getPort(), 5000);

    Handle_t* h = s.manager.getHandleToUse(HANDLE_ACCEPT, HANDLE_TYPE_SOCKET);
    TestContext* c = take(h);
    unsigned id = c->m_id;
    // Taken and unlocked before stop, so the lookups below ask for a message that is still in use;
    // it is given back at the end.
    Message_t* m = s.manager.getMessageLocked(8);
    m->m_lock.unlock();

    s.manager.stop();
    EXPECT_FALSE(s.manager.isRunning());
    EXPECT_EQ(c->m_status.load(), CTX_FREE);
    EXPECT_EQ(s.manager.newContext(nullptr, 0), nullptr);
    EXPECT_EQ(s.manager.getMessageLocked(8), nullptr);
    EXPECT_EQ(s.manager.findMessage(m->m_id), nullptr);
    EXPECT_EQ(s.manager.findMessageHandled(m->m_id), nullptr);
    EXPECT_EQ(s.manager.findHandle(h->m_id), nullptr);
    EXPECT_EQ(s.manager.findHandleToUse(h->m_id), nullptr);
    EXPECT_EQ(s.manager.getHandleToUse(HANDLE_CONNECTING, HANDLE_TYPE_SOCKET), nullptr);
    EXPECT_EQ(s.manager.findContext(id), nullptr);
    EXPECT_EQ(s.manager.findContextToRun(id), nullptr);
    std::string info;
    s.manager.info(info);
    EXPECT_EQ(info,
              "\nContext Manager stopped.\n"
              "\n*** Context Pool Info ***\nFree    = 1\nClosing = 0\nIdle    = 0\nStaled  = 0\n"
              "Running = 0\nTotal   = 1\n");

    // Started again, the pool is reused.
    EXPECT_EQ(s.manager.start(), 0);
    EXPECT_EQ(take(), c);
    m->freeForUse();
}

TEST_F(Managers, ListenerFailuresLeaveTheManagerStopped) {
    engine.listenError = 98;
    // The listener's error (98 here) becomes start's result and the manager stays stopped, with
    // the port still recorded.
    EXPECT_EQ(s.manager.start(6000, 0, nullptr, nullptr, false), 98);
    EXPECT_FALSE(s.manager.isRunning());
    EXPECT_EQ(s.manager.getPort(), 6000);
    // A listener that fails without saying why is not reported as success.
    engine.listenError = 0;
    // A copy of the current socket ops with only the listener replaced; setSocketOps(nullptr)
    // right after keeps later starts off it.
    nmb::SocketOps failing = *nmb::socketOps();
    failing.socketOpenAndListen = [](Context_Manager_t*, int, int&, char, Logical_Protocols_Parms*) {
        return false;
    };
    nmb::setSocketOps(&failing);
    EXPECT_NE(s.manager.start(6001, 0, nullptr, nullptr, false), 0);
    EXPECT_FALSE(s.manager.isRunning());
    nmb::setSocketOps(nullptr);
    // An inter-process listener on a name the system refuses cannot start.
    EXPECT_EQ(s.manager.start(0, 0, nullptr, "canal/x", false), -2);
}

// Runs verifyExecution once per row on a fresh context and main handle. A running context follows
// its answer: CONTINUE leads to idle, STALED to staled, and a quit or any value outside the enum
// to free with its main handle closed. A closing or free context ends free whatever the answer,
// and its handle stays open. Every row stores the answer in m_lastEvaluate, and each invalid value
// gets its own error line.
TEST_F(Managers, VerifyExecutionAppliesEveryAnswer) {
    LogCapture log;
    using namespace Nimbo;
    struct Case {
        Context_Status_e before;
        int answer;
        Context_Status_e after;
        bool mainClosed;
    };
    const Case cases[] = {
        {CTX_RUNNING, CONTEXT_CONTINUE, CTX_IDLE, false},
        {CTX_RUNNING, CONTEXT_STALED, CTX_STALED, false},
        {CTX_RUNNING, CONTEXT_QUIT_OK, CTX_FREE, true},
        {CTX_RUNNING, CONTEXT_QUIT_WITH_ERROR, CTX_FREE, true},
        {CTX_RUNNING, 7, CTX_FREE, true},
        {CTX_RUNNING, -1, CTX_FREE, true},
        {CTX_CLOSING, CONTEXT_CONTINUE, CTX_FREE, false},
        {CTX_CLOSING, CONTEXT_STALED, CTX_FREE, false},
        {CTX_FREE, CONTEXT_CONTINUE, CTX_FREE, false},
        {CTX_FREE, CONTEXT_STALED, CTX_FREE, false},
        {CTX_STALED, CONTEXT_CONTINUE, CTX_IDLE, false},
        {CTX_IDLE, CONTEXT_STALED, CTX_STALED, false},
    };
    for (const Case& c : cases) {
        Handle_t* h = s.manager.getHandleToUse(HANDLE_ACCEPT, HANDLE_TYPE_SOCKET);
        h->setInUse(false);
        TestContext* ctx = take(h);
        ctx->m_status = c.before;
        Context_Manager_t::verifyExecution(ctx, static_cast<Context_Evaluate_e>(c.answer));
        EXPECT_EQ(ctx->m_status.load(), c.after) << c.before << "/" << c.answer;
        EXPECT_EQ(ctx->m_lastEvaluate, c.answer);
        EXPECT_EQ(h->m_state.load() == HANDLE_CLOSE, c.mainClosed) << c.before << "/" << c.answer;
        // Reset to idle and closed, so no row leaves a context in use for the next one.
        ctx->m_status = CTX_IDLE;
        ctx->Close();
    }
    EXPECT_EQ(log.count("NCT"), 4);
    EXPECT_EQ(log.count(" E invalid result 7\n"), 1);
    EXPECT_EQ(log.count(" E invalid result -1\n"), 1);
    EXPECT_EQ(log.count(" N *** closing context\n"), 2);
}

// Close inside a context's own event only marks it closing; runEvent finishes the close when the
// event returns, even on CONTINUE. The old id then finds nothing, and id 0 is refused.
TEST_F(Managers, ContextClosedDuringItsOwnEventEndsFree) {
    TestContext* c = take();
    unsigned id = c->m_id;
    EXPECT_TRUE(s.manager.runEvent(
        id,
        [](Context_t* ctx, void*) {
            EXPECT_EQ(static_cast<TestContext*>(ctx)->m_status.load(), CTX_RUNNING);
            ctx->Close();
            EXPECT_EQ(static_cast<TestContext*>(ctx)->m_status.load(), CTX_CLOSING);
            return Nimbo::CONTEXT_CONTINUE;
        },
        nullptr));
    EXPECT_EQ(c->m_status.load(), CTX_FREE);
    EXPECT_FALSE(s.manager.runEvent(id, [](Context_t*, void*) { return Nimbo::CONTEXT_CONTINUE; }, nullptr));
    EXPECT_FALSE(s.manager.runEvent(0, nullptr, nullptr));
}

// runEvent applies the event's answer to the status. With false as its fourth argument, an answer
// outside the enum (9) still frees the context but writes no "invalid result" line.
TEST_F(Managers, EventAnswersAreAppliedAndAnInvalidOneMayBeLoggedByTheCaller) {
    LogCapture log;
    TestContext* c = take();
    unsigned id = c->m_id;
    EXPECT_TRUE(s.manager.runEvent(id, [](Context_t*, void*) { return Nimbo::CONTEXT_STALED; }, nullptr));
    EXPECT_EQ(c->m_status.load(), CTX_STALED);
    // A finder leaves the status to whoever takes the lock.
    EXPECT_EQ(s.manager.findContextToRun(id), c);
    EXPECT_EQ(c->m_status.load(), CTX_STALED);
    EXPECT_TRUE(s.manager.runEvent(
        id, [](Context_t*, void*) { return static_cast<Nimbo::Context_Evaluate_e>(9); }, nullptr, false));
    EXPECT_EQ(c->m_status.load(), CTX_FREE);
    EXPECT_EQ(log.count("invalid result"), 0);
}

// A closed context is reused only for a request of its own type: type 2 allocates a second
// context, while the next type 1 request gets a back. Reuse runs init again with the reused flag
// and gives a new id: 0xFFFFFFFD, the third one handed out, not the old one. It also links context
// and handle both ways, and the last answer reads CONTEXT_STALED. With refuse set, a new type 1
// request returns null and the pool still holds two contexts.
TEST_F(Managers, FreeContextOfTheSameTypeIsReused) {
    TestContext* a = take(nullptr, 1);
    EXPECT_EQ(a->inits, 1);
    EXPECT_FALSE(a->lastInitReused);
    a->Close();
    TestContext* b = take(nullptr, 2);
    EXPECT_NE(b, a);
    EXPECT_EQ(s.manager.allocations, 2);
    Handle_t* h = s.manager.getHandleToUse(HANDLE_ACCEPT, HANDLE_TYPE_SOCKET);
    TestContext* again = take(h, 1);
    EXPECT_EQ(again, a);
    EXPECT_EQ(a->inits, 2);
    EXPECT_TRUE(a->lastInitReused);
    EXPECT_EQ(a->m_id, 0xFFFFFFFDu);
    EXPECT_EQ(h->m_ctxId, a->m_id.load());
    EXPECT_EQ(a->m_mainHandle, h->m_id.load());
    EXPECT_EQ(a->getLastEvaluate(), Nimbo::CONTEXT_STALED);
    EXPECT_EQ(s.manager.allocations, 2);
    s.manager.refuse = true;
    EXPECT_EQ(take(nullptr, 1), nullptr);
    EXPECT_EQ(s.manager.m_contextPool->size(), 2u);
}

// Shutdown while one context's event never returns. The pool sleep is replaced by a recorder, so
// the retries run at once and can be counted. stop frees the idle context, retries 600 times with
// one stderr line each, then reports failure with 601 tries and the stuck context's status. Once
// released, the event returns CONTINUE and the stuck context ends idle.
TEST_F(Managers, ShutdownReportsAContextWhoseEventNeverEnds) {
    std::vector<unsigned> sleeps;
    // The hook lambda captures nothing, so it reaches the vector through this static pointer.
    static std::vector<unsigned>* s_sleeps;
    s_sleeps = &sleeps;
    nmb::setPoolSleepForTest([](unsigned ms) { s_sleeps->push_back(ms); });
    TestContext* idle = take();
    TestContext* stuck = take();
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
    struct Arg {
        std::mutex* mu;
        std::condition_variable* cv;
        bool* inside;
        bool* release;
    } arg{&mu, &cv, &inside, &release};
    std::thread runner([&] {
        s.manager.runEvent(
            stuck->m_id,
            [](Context_t*, void* p) {
                Arg* a = static_cast<Arg*>(p);
                std::unique_lock<std::mutex> l(*a->mu);
                *a->inside = true;
                a->cv->notify_all();
                a->cv->wait(l, [a] { return *a->release; });
                return Nimbo::CONTEXT_CONTINUE;
            },
            &arg);
    });
    {
        // stop is called only after the event signals it is inside, so the context is running when
        // stop looks at it.
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return inside; });
    }
    testing::internal::CaptureStderr();
    s.manager.stop();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(idle->m_status.load(), CTX_FREE);
    EXPECT_EQ(sleeps.size(), 600u);
    EXPECT_EQ(countOf(err, " Executando ctx: "), 600);  // from the second call on
    EXPECT_EQ(countOf(err, "### 2/2 try: 1/600 Executando ctx: "), 1);
    EXPECT_EQ(countOf(err, "### 2/2 try: 600/600 Executando ctx: "), 1);
    EXPECT_EQ(countOf(err, "### Nao conseguiu fechar todos Contextos (tentativas: 601)"), 1);
    EXPECT_EQ(countOf(err, " ficou com status: 4; ["), 1);
    {
        std::lock_guard<std::mutex> l(mu);
        release = true;
    }
    cv.notify_all();
    runner.join();
    EXPECT_EQ(stuck->m_status.load(), CTX_IDLE);
    // Set back to a no-op: s_sleeps would point at a dead vector once the test returns.
    nmb::setPoolSleepForTest([](unsigned) {});
}

// --- dispatch of completions ---------------------------------------------

TEST_F(Managers, CompletionWaitsForABusyContextAndIsNotDropped) {
    // The test holds the context's lock and marks it RUNNING, as if another event ran. result is
    // still -1 once the worker sleeps, which shows runCompletion waits instead of dropping the
    // read. After the unlock, the read is delivered, the result is DISPATCH_DONE and the message
    // is free.
    unsigned h, id;
    TestContext* c = withRead(h, id);
    Message_t* m = s.manager.findMessageHandled(id);
    ASSERT_NE(m, nullptr);
    std::atomic<int> result{-1};
    c->m_lock.lock();  // another event of the context runs
    c->m_status = CTX_RUNNING;
    BlockingThread worker([&] {
        result = Context_Manager_t::runCompletion(
            m,
            [](Message_t*, Handle_t*, Context_t*, void*, int& r, unsigned& n) {
                r = 0;
                n = 0;
                return nmb::FINISH_COMPLETE;
            },
            nullptr);
    });
    ASSERT_TRUE(worker.waitUntilBlocked());
    EXPECT_EQ(result.load(), -1);  // waiting
    c->m_status = CTX_IDLE;
    c->m_lock.unlock();
    worker.join();
    EXPECT_EQ(result.load(), nmb::DISPATCH_DONE);
    EXPECT_EQ(c->seen().back().type, MSG_READ);
    EXPECT_EQ(m->status(), MSG_FREE);
}

// Each block holds the context's lock while a worker waits in runCompletion, changes one thing,
// then unlocks and checks what the worker did with the message.
TEST_F(Managers, CompletionDroppedOnlyForGoneMessagesHandlesAndContexts) {
    auto complete = [](Message_t*, Handle_t*, Context_t*, void*, int& r, unsigned& n) {
        r = 0;
        n = 0;
        return nmb::FINISH_COMPLETE;
    };
    // Released while the worker waited for the lock: not touched.
    {
        unsigned h, id;
        TestContext* c = withRead(h, id);
        Message_t* m = s.manager.findMessageHandled(id);
        c->m_lock.lock();
        std::atomic<int> r{-1};
        BlockingThread w([&] { r = Context_Manager_t::runCompletion(m, complete, nullptr); });
        ASSERT_TRUE(w.waitUntilBlocked());
        m->freeForUse();
        c->m_lock.unlock();
        w.join();
        EXPECT_EQ(r.load(), nmb::DISPATCH_MESSAGE_FREE);
        size_t before = c->seen().size();
        EXPECT_EQ(before, 1u);  // only the connect
    }
    // The context was closed while the worker waited: the message goes back.
    {
        unsigned h, id;
        TestContext* c = withRead(h, id);
        Message_t* m = s.manager.findMessageHandled(id);
        c->m_lock.lock();
        std::atomic<int> r{-1};
        BlockingThread w([&] { r = Context_Manager_t::runCompletion(m, complete, nullptr); });
        ASSERT_TRUE(w.waitUntilBlocked());
        c->m_mainHandle = 0;  // the handle itself stays open
        c->Close();
        c->m_lock.unlock();
        w.join();
        EXPECT_EQ(r.load(), nmb::DISPATCH_CONTEXT_GONE);
        EXPECT_EQ(m->status(), MSG_FREE);
    }
    // The handle was closed by force while the worker waited: the read
    // completes to the context with the abort, once, and goes back.
    {
        unsigned h, id;
        TestContext* c = withRead(h, id);
        Message_t* m = s.manager.findMessageHandled(id);
        c->m_lock.lock();
        std::atomic<int> r{-1};
        BlockingThread w([&] { r = Context_Manager_t::runCompletion(m, complete, nullptr); });
        ASSERT_TRUE(w.waitUntilBlocked());
        c->HandleClose(h, true);
        c->m_lock.unlock();
        w.join();
        EXPECT_EQ(r.load(), nmb::DISPATCH_DONE);
        EXPECT_EQ(m->status(), MSG_FREE);
        EXPECT_EQ(c->m_status.load(), CTX_IDLE);
        std::vector<TestContext::Seen> a = c->aborted();
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].type, MSG_READ);
        EXPECT_EQ(a[0].result, ECANCELED);
        EXPECT_EQ(a[0].handleId, h);
    }
    // Nothing to do yet: armed again, the context back to its status.
    {
        unsigned h, id;
        TestContext* c = withRead(h, id);
        // Set to STALED first, so the check below shows that runCompletion puts the earlier status
        // back after a rearm.
        c->m_status = CTX_STALED;
        Message_t* m = s.manager.findMessageHandled(id);
        nmb::Dispatch_e r = Context_Manager_t::runCompletion(
            m,
            [](Message_t* msg, Handle_t* hd, Context_t* ctx, void*, int&, unsigned&) {
                EXPECT_EQ(static_cast<TestContext*>(ctx)->m_status.load(), CTX_RUNNING);
                EXPECT_TRUE(hd->m_inUse.load());
                EXPECT_TRUE(msg->setRollbackPosted());
                return nmb::FINISH_REARMED;
            },
            nullptr);
        EXPECT_EQ(r, nmb::DISPATCH_REARMED);
        EXPECT_EQ(m->status(), MSG_POSTED);
        EXPECT_EQ(c->m_status.load(), CTX_STALED);
        EXPECT_FALSE(s.manager.findHandle(h)->m_inUse.load());
        EXPECT_EQ(engine.complete(id, 0, "later"), nmb::DISPATCH_DONE);
        EXPECT_EQ(c->seen().back().data, "later");
    }
    // A stopped manager turns the completion away and releases the message.
    {
        unsigned h, id;
        withRead(h, id);
        Message_t* m = s.manager.findMessageHandled(id);
        // Cleared directly rather than through stop, so contexts stay as they are; it is set back
        // right after the check.
        s.manager.m_running = 0;
        EXPECT_EQ(Context_Manager_t::runCompletion(m, complete, nullptr), nmb::DISPATCH_NO_MANAGER);
        EXPECT_EQ(m->status(), MSG_FREE);
        s.manager.m_running = 1;
    }
}

// While the worker waited, the message was freed and taken again under another handle id.
// runCompletion sees it now belongs elsewhere, returns DISPATCH_MESSAGE_REUSED and leaves it
// posted, so the test frees it.
TEST_F(Managers, CompletionTakenForAnotherHandleMeanwhileIsLeftAlone) {
    unsigned h, id;
    TestContext* c = withRead(h, id);
    Message_t* m = s.manager.findMessageHandled(id);
    c->m_lock.lock();
    std::atomic<int> r{-1};
    BlockingThread w([&] {
        r = Context_Manager_t::runCompletion(
            m,
            [](Message_t*, Handle_t*, Context_t*, void*, int&, unsigned&) { return nmb::FINISH_COMPLETE; },
            nullptr);
    });
    ASSERT_TRUE(w.waitUntilBlocked());
    // Released and taken again for another operation.
    m->freeForUse();
    ASSERT_TRUE(m->getForUse(4, 12345));
    m->m_handleId = 999;
    c->m_lock.unlock();
    w.join();
    EXPECT_EQ(r.load(), nmb::DISPATCH_MESSAGE_REUSED);
    EXPECT_EQ(m->status(), MSG_POSTED);
    m->freeForUse();
}

// engine.accept goes through the manager to a new context with an accepting handle; the context's
// first message is the accept, and it is idle afterwards.
TEST_F(Managers, AcceptedConnectionReachesItsContext) {
    Handle_t* h = nullptr;
    TestContext* c = static_cast<TestContext*>(engine.accept(&s.manager, 0, &h));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(h->m_state.load(), HANDLE_ACCEPT);
    EXPECT_EQ(c->m_mainHandle, h->m_id.load());
    ASSERT_EQ(c->seen().size(), 1u);
    EXPECT_EQ(c->seen()[0].type, MSG_ACCEPT);
    EXPECT_EQ(c->m_status.load(), CTX_IDLE);
}

// Completions and notifications delivered to one context from two threads:
// the context never runs two events at once and loses none.
TEST_F(Managers, TwoThreadsDeliveringToOneContextNeverOverlapAndLoseNothing) {
    // Two threads race for one context, 1000 times each. The read handler posts the next read, so
    // the completion thread waits until a read is posted (id 0 means none yet) and completes it.
    // The notification thread runs events that alternate CONTINUE and STALED. inside counts
    // handlers running at once, so a value other than 0 on entry is an overlap.
    constexpr int kRounds = 1000;
    unsigned h, first;
    TestContext* c = withRead(h, first);
    unsigned ctxId = c->m_id;
    // Static because the event lambda given to runEvent captures nothing and must still reach the
    // counters.
    static std::atomic<int> inside;
    static std::atomic<int> overlaps;
    static std::atomic<int> events;
    inside = 0;
    overlaps = 0;
    events = 0;
    c->onMessage = [h](TestContext* self, Message_t*) {
        if (inside.fetch_add(1) != 0) ++overlaps;
        EXPECT_EQ(self->m_status.load(), CTX_RUNNING);
        int rc = self->HandleRead(h, 16);  // the next read, as a relay would
        EXPECT_EQ(rc, 0);
        std::this_thread::yield();
        inside.fetch_sub(1);
        return Nimbo::CONTEXT_CONTINUE;
    };
    std::atomic<int> completed{0}, dropped{0};
    std::thread completions([&] {
        for (int i = 0; i < kRounds; ++i) {
            unsigned id = 0;
            while ((id = engine.find(h, MSG_READ).messageId) == 0) std::this_thread::yield();
            nmb::Dispatch_e r = engine.complete(id, 0, "d");
            if (r == nmb::DISPATCH_DONE)
                ++completed;
            else
                ++dropped;
        }
    });
    std::thread notifications([&] {
        for (int i = 0; i < kRounds; ++i) {
            bool ran = s.manager.runEvent(
                ctxId,
                [](Context_t*, void*) {
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    ++events;
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                    return (events.load() % 2) ? Nimbo::CONTEXT_CONTINUE : Nimbo::CONTEXT_STALED;
                },
                nullptr);
            if (!ran) ++dropped;
        }
    });
    completions.join();
    notifications.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(dropped.load(), 0);
    EXPECT_EQ(completed.load(), kRounds);
    EXPECT_EQ(events.load(), kRounds);
    EXPECT_EQ(c->seen().size(), size_t{kRounds} + 1);  // and the connect
    EXPECT_NE(c->m_status.load(), CTX_RUNNING);
    c->onMessage = nullptr;
}

namespace {

// A manager whose class hands out the same context every time.
class OneContextManager : public Context_Manager_t {
public:
    // The destructor stops the manager while only still exists, since members are destroyed after
    // the destructor body runs.
    OneContextManager(Message_Pool_t* m, Handle_Pool_t* h) : Context_Manager_t(m, h), only(this) {}
    ~OneContextManager() override { stop(); }
    Context_t* allocNewContext(char) override { return &only; }
    TestContext only;
};

}  // namespace

// only is still taken when the second request asks the class again, so that request is refused
// with null and only keeps its first id, 0xFFFFFFFF.
TEST(ContextPool, AContextStillTakenIsNotGivenToASecondConnection) {
    Message_Pool_t messages;
    Handle_Pool_t handles;
    OneContextManager manager(&messages, &handles);
    ASSERT_EQ(manager.start(), 0);
    // The context's type (0) matches neither request: each one asks the
    // manager's class, which hands out the same context.
    Context_t* first = manager.newContext(nullptr, 1);
    ASSERT_EQ(first, &manager.only);
    EXPECT_EQ(manager.newContext(nullptr, 2), nullptr);
    EXPECT_EQ(manager.only.m_id, 0xFFFFFFFFu);
    manager.stop();
    // The pool would delete its contexts: this one is a member.
    manager.m_contextPool->m_contexts.clear();
}

// Finders over hundreds of contexts: a closed context is not found, a
// reused one only under its new id.
TEST_F(Managers, ContextLookupsAfterCloseAndReuse) {
    // Every third of 400 contexts is closed, and neither finder returns it by its old id. New
    // requests reuse the closed ones in pool order, each under a new id, so the old id still finds
    // nothing and the pool stays at 400.
    constexpr int kCount = 400;
    std::vector<Context_t*> cs;
    std::vector<unsigned> ids;
    for (int i = 0; i < kCount; ++i) {
        cs.push_back(s.manager.newContext(nullptr, 0));
        ASSERT_NE(cs.back(), nullptr);
        ids.push_back(cs.back()->m_id);
    }
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(s.manager.findContext(ids[i]), cs[i]) << i;
        ASSERT_EQ(s.manager.findContextToRun(ids[i]), cs[i]) << i;
    }
    for (int i = 0; i < kCount; i += 3) cs[i]->Close();
    for (int i = 0; i < kCount; i += 3) {
        EXPECT_EQ(s.manager.findContext(ids[i]), nullptr) << i;
        EXPECT_EQ(s.manager.findContextToRun(ids[i]), nullptr) << i;
    }
    for (int i = 0; i < kCount; i += 3) {
        Context_t* c = s.manager.newContext(nullptr, 0);
        ASSERT_EQ(c, cs[i]);  // first fit
        EXPECT_EQ(s.manager.findContext(ids[i]), nullptr);
        ids[i] = c->m_id;
    }
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(s.manager.findContext(ids[i]), cs[i]) << i;
    EXPECT_EQ(s.manager.m_contextPool->size(), static_cast<unsigned>(kCount));

    // A context of the pool taken directly is still found.
    cs[1]->Close();
    // setInUse with an explicit id, not through newContext: findContext still finds a context by
    // the id it now holds.
    ASSERT_TRUE(cs[1]->setInUse(0x1234u, &s.messages, nullptr));
    EXPECT_EQ(s.manager.findContext(0x1234u), cs[1]);
}

// Memory that runs out inside a context's handler ends that context alone,
// with a log line; the thread (the engine's or the worker pool's) goes on,
// and the other contexts keep being served.
TEST_F(Managers, OutOfMemoryInAHandlerEndsOnlyThatContext) {
    // The handler throws std::bad_alloc. runCompletion catches it and returns DISPATCH_DONE; it
    // frees the context (id 0) and the message, closes its socket and logs once. runEvent with a
    // throwing event still returns true and frees that context.
    LogCapture log;
    unsigned h1, id1, h2, id2;
    TestContext* failing = withRead(h1, id1);
    TestContext* other = withRead(h2, id2);
    failing->onMessage = [](TestContext*, Message_t* m) -> Nimbo::Context_Evaluate_e {
        if (m->m_type == MSG_READ) throw std::bad_alloc();
        return Nimbo::CONTEXT_CONTINUE;
    };
    Message_t* m1 = s.manager.findMessageHandled(id1);
    ASSERT_NE(m1, nullptr);
    nmb::Dispatch_e d = nmb::DISPATCH_NO_MESSAGE;
    EXPECT_NO_THROW(d = Context_Manager_t::runCompletion(
                        m1,
                        [](Message_t*, Handle_t*, Context_t*, void*, int& r, unsigned& n) {
                            r = 0;
                            n = 4;
                            return nmb::FINISH_COMPLETE;
                        },
                        nullptr));
    EXPECT_EQ(d, nmb::DISPATCH_DONE);
    EXPECT_EQ(failing->m_status.load(), CTX_FREE);
    EXPECT_EQ(failing->m_id, 0u);
    EXPECT_EQ(m1->status(), MSG_FREE);
    EXPECT_EQ(s.manager.findHandle(h1), nullptr);  // its socket closed with it
    EXPECT_EQ(log.count("out of memory, closing context"), 1);

    // The same on a timer's or a notification's delivery.
    unsigned otherId = other->m_id;
    bool ran = false;
    EXPECT_NO_THROW(ran = s.manager.runEvent(
                        otherId, [](Context_t*, void*) -> Nimbo::Context_Evaluate_e { throw std::bad_alloc(); },
                        nullptr, false));
    EXPECT_TRUE(ran);
    EXPECT_EQ(other->m_status.load(), CTX_FREE);
    EXPECT_EQ(log.count("out of memory, closing context"), 2);

    // A new connection is served as before (by a context given back).
    failing->onMessage = nullptr;
    unsigned h3, id3;
    TestContext* third = withRead(h3, id3);
    EXPECT_EQ(engine.complete(id3, 0, "abcd"), nmb::DISPATCH_DONE);
    EXPECT_EQ(third->seen().back().type, MSG_READ);
    EXPECT_EQ(third->seen().back().data, "abcd");
    EXPECT_NE(third->m_status.load(), CTX_FREE);
}
