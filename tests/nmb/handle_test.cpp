/*
 * Tests the handle and its pool against a fake engine that records closed sockets, posted
 * operations and receive timers. `CoreSet` supplies the manager and the message pool. The tests
 * cover how ids are handed out and reused, when `Close` refuses or goes ahead, what happens to
 * messages still attached at close, how a post is routed by message type, and the pool's report,
 * shutdown and lookups. `Close` refuses a handle whose in-use mark is set, so each test clears the
 * mark with `setInUse(false)` before closing and before the pool is destroyed.
 */
#include "nmb/core/handle.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nmb/core/message.h"
#include "nmb/base/pool_sleep.h"
#include "nmb/core/socket_layer.h"
#include "support/core_fixtures.h"
#include "support/fake_engine.h"

using nmb_test::CoreSet;
using nmb_test::FakeEngine;
using nmb_test::TestContext;

namespace {

// Counts overlapping matches, because each search resumes one past the start of the last match:
// "aa" occurs three times in "aaaa".
int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The pool's sleep hook is installed as a plain function, so the pauses it sees are kept in a
// global that the stop test reads and clears.
std::vector<unsigned> g_sleeps;
void recordSleep(unsigned ms) { g_sleeps.push_back(ms); }

// A message taken for the handle as a context would post it.
Message_t* postedOn(CoreSet& s, Handle_t* h, Message_Type_e type) {
    // The message comes back locked. It stays locked until it has been attached to the handle, and
    // is then unlocked so a later `Close` can take its lock.
    Message_t* m = s.messages.getMessageLocked(100);
    m->m_type = type;
    m->m_handleId = static_cast<uint32_t>(h->m_id);
    m->m_manager = &s.manager;
    // `addMessage` accepts a message only when its `m_handleId` equals the handle's id (a mismatch
    // gives -1, as a later test shows), so the id must be set first.
    EXPECT_EQ(h->addMessage(m), 0);
    m->m_lock.unlock();
    return m;
}

}  // namespace

TEST(HandlePool, IdsSkipZeroAndFindersIgnoreZero) {
    // The counter is set two below the wrap. The next id is `0xFFFFFFFF`, then the counter wraps,
    // 0 is skipped, and the second handle gets 1.
    nmb::setLastHandleForTest(0xFFFFFFFEull);
    Handle_Pool_t pool;
    Handle_t* a = pool.getHandleToUse(HANDLE_CONNECTING, HANDLE_TYPE_SOCKET);
    Handle_t* b = pool.getHandleToUse(HANDLE_LISTEN, HANDLE_TYPE_SOCKET);
    EXPECT_EQ(a->m_id, 0xFFFFFFFFu);
    EXPECT_EQ(b->m_id, 1u);
    // Id 0 marks a free handle, so both finders return null for it instead of matching a closed
    // slot.
    EXPECT_EQ(pool.findHandle(0), nullptr);
    EXPECT_EQ(pool.findHandleToUse(0), nullptr);
    EXPECT_EQ(pool.findHandle(1), b);
    EXPECT_EQ(b->m_state.load(), HANDLE_LISTEN);
    EXPECT_EQ(b->m_socket, nmb::kInvalidSocket);
    EXPECT_TRUE(b->m_inUse.load());

    // `findHandleToUse` finds a released handle and sets its in-use mark again, which the next
    // check confirms.
    b->setInUse(false);
    EXPECT_EQ(pool.findHandleToUse(1), b);
    EXPECT_TRUE(b->m_inUse.load());
    a->setInUse(false);
    b->setInUse(false);
}

TEST(HandlePool, ClosedHandleIsReusedFirstFitUnderANewId) {
    FakeEngine engine;
    Handle_Pool_t pool;
    Handle_t* a = pool.getHandleToUse(HANDLE_CONNECTING, HANDLE_TYPE_SOCKET);
    Handle_t* b = pool.getHandleToUse(HANDLE_CONNECTING, HANDLE_TYPE_SOCKET);
    unsigned oldId = a->m_id;
    a->m_ctxId = 77;
    a->m_socket = 42;
    // The in-use mark has to be cleared here, or `Close` would refuse.
    a->setInUse(false);
    // `Close` hands socket 42 to the engine and resets the id, the context id and the type,
    // leaving the slot free.
    EXPECT_TRUE(a->Close(false, false));
    EXPECT_EQ(a->m_state.load(), HANDLE_CLOSE);
    EXPECT_EQ(a->m_id, 0u);
    EXPECT_EQ(a->m_ctxId, 0u);
    EXPECT_EQ(a->m_type.load(), HANDLE_TYPE_NONE);
    EXPECT_EQ(engine.closedSockets(), std::vector<int>{42});

    // First fit: `a` is the first closed slot, so it comes back under a fresh id with the
    // requested IPC type and no IPC socket yet.
    Handle_t* c = pool.getHandleToUse(HANDLE_ACCEPTING, HANDLE_TYPE_IPC);
    EXPECT_EQ(c, a);
    EXPECT_NE(c->m_id, oldId);
    EXPECT_EQ(c->m_type.load(), HANDLE_TYPE_IPC);
    EXPECT_EQ(c->m_ipcSocket, nullptr);
    EXPECT_EQ(pool.findHandle(oldId), nullptr);
    // The pool still holds two handles: the reuse added no slot.
    EXPECT_EQ(pool.size(), 2u);
    b->setInUse(false);
    c->setInUse(false);
}

TEST(Handle, CloseRules) {
    FakeEngine engine;
    CoreSet s;

    // Closed: true, nothing changes.
    Handle_t idle;
    // A default-built handle is already closed, so `Close` returns true without touching the
    // engine.
    EXPECT_TRUE(idle.Close(false, false));
    EXPECT_TRUE(engine.closedSockets().empty());

    // In use: refused, even when forced, and left as it is.
    Handle_t* h = s.manager.getHandleToUse(HANDLE_CONNECTING, HANDLE_TYPE_SOCKET);
    h->m_socket = 5;
    // The refusal of an in-use handle holds even with the second argument (force) set, and the
    // state and socket stay as they were.
    EXPECT_FALSE(h->Close(false, true));
    EXPECT_EQ(h->m_state.load(), HANDLE_CONNECTING);
    EXPECT_EQ(h->m_socket, 5);
    h->setInUse(false);

    // A connect being started is refused once, then the close goes on.
    h->m_connecting = true;
    testing::internal::CaptureStderr();
    // With `m_connecting` set, the first `Close` clears the flag, logs one line and returns false
    // without closing. The next `Close` goes through and closes socket 5.
    EXPECT_FALSE(h->Close(false, false));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(err, "IGNORE CLOSE ISCONN"), 1);
    EXPECT_FALSE(h->m_connecting.load());
    EXPECT_EQ(h->m_socket, 5);
    // A count of 0 shows the refused path released `m_stateLock` on its way out.
    EXPECT_EQ(h->m_stateLock.count(), 0);
    EXPECT_TRUE(h->Close(false, false));
    EXPECT_EQ(engine.closedSockets(), std::vector<int>{5});
}

TEST(Handle, ClosingReleasesPostedMessagesAndKeepsHandledOnesUnlessForced) {
    FakeEngine engine;
    CoreSet s;
    Handle_t* h = s.manager.getHandleToUse(HANDLE_CONNECT, HANDLE_TYPE_SOCKET);
    h->setInUse(false);
    Message_t* posted = postedOn(s, h, MSG_READ);
    Message_t* handled = postedOn(s, h, MSG_WRITE);
    ASSERT_TRUE(s.messages.findMessageHandled(handled->m_id));
    unsigned hid = h->m_id;

    // Not forced: the handled message makes the close fail; the posted one
    // is given back all the same, since the socket has left the engine.
    EXPECT_FALSE(h->Close(false, false));
    EXPECT_EQ(posted->status(), MSG_FREE);
    EXPECT_EQ(posted->m_handleId, 0u);
    EXPECT_EQ(handled->status(), MSG_HANDLED);
    EXPECT_EQ(h->m_id, hid);
    // Only the handled message remains on the handle; the posted one was detached and freed with
    // its handle id cleared.
    EXPECT_EQ(h->postedCount(), 1u);

    // The emptied slot is skipped by later walks.
    EXPECT_FALSE(h->closeAllMessages(false));
    EXPECT_TRUE(h->delMessage(handled));
    EXPECT_EQ(h->postedCount(), 0u);
    EXPECT_EQ(h->addMessage(handled), 0);

    // Forced: the handled message stays with its worker, the handle closes.
    EXPECT_TRUE(h->Close(false, true));
    EXPECT_EQ(h->m_state.load(), HANDLE_CLOSE);
    EXPECT_EQ(handled->status(), MSG_HANDLED);
    handled->freeForUse();
    EXPECT_EQ(handled->status(), MSG_FREE);

    std::string info;
    s.messages.info(info);
    // Both messages taken in this test are now free, and the pool report shows a free count of 2
    // in its fixed-width layout.
    EXPECT_NE(info.find("Free             =        2"), std::string::npos) << info;
}

// A message's lock held by its poster while another thread closes the
// handle: the close still finishes, and the poster gives the message back.
TEST(Handle, CloseFinishesWhileAPosterHoldsAMessage) {
    FakeEngine engine;
    CoreSet s;
    Handle_t* h = s.manager.getHandleToUse(HANDLE_CONNECT, HANDLE_TYPE_SOCKET);
    h->setInUse(false);
    h->m_socket = 31;
    // The message is left locked, as a poster would hold it, while `Close` runs on another thread.
    Message_t* m = s.messages.getMessageLocked(10);
    m->m_handleId = static_cast<uint32_t>(h->m_id);
    m->m_manager = &s.manager;
    h->addMessage(m);
    bool closed = false;
    // The join returns while this thread still holds the message's lock, which shows that `Close`
    // does not wait for that lock.
    std::thread([&] { closed = h->Close(false, true); }).join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(h->m_state.load(), HANDLE_CLOSE);
    EXPECT_EQ(h->m_id, 0u);
    EXPECT_EQ(h->postedCount(), 0u);
    EXPECT_EQ(engine.closedSockets(), std::vector<int>{31});
    // The message has been detached from the handle (posted count 0) but keeps `MSG_POSTED`, so
    // the poster frees it.
    EXPECT_EQ(m->status(), MSG_POSTED);
    m->freeForUse();  // the poster's post fails on the closed socket
    m->m_lock.unlock();
    EXPECT_EQ(m->status(), MSG_FREE);
}

// A read completes while its handle closes: the worker holds the message's
// lock for the instant it marks the message handled. The close finishes
// (socket closed, id and state given back, the handle reusable) and the
// worker's dispatch finds the handle gone and releases the message.
TEST(Handle, CloseFinishesWhileAWorkerHoldsACompletedMessage) {
    FakeEngine engine;
    CoreSet s;
    Handle_t* h = s.manager.getHandleToUse(HANDLE_WORKING, HANDLE_TYPE_SOCKET);
    h->setInUse(false);
    h->m_socket = 33;
    Message_t* m = postedOn(s, h, MSG_READ);
    unsigned oldId = h->m_id;

    std::mutex mu;
    std::condition_variable cv;
    bool held = false, closeReturned = false;
    nmb::Dispatch_e dispatched = nmb::DISPATCH_DONE;
    // The worker takes the message's lock and marks it handled. It keeps the lock until the close
    // has returned, then releases it and dispatches the completion.
    std::thread worker([&] {
        m->m_lock.lock();
        m->m_status = MSG_HANDLED;
        {
            std::unique_lock<std::mutex> l(mu);
            held = true;
            cv.notify_all();
            cv.wait(l, [&] { return closeReturned; });
        }
        m->m_lock.unlock();
        // With the handle's id gone, the dispatch returns `DISPATCH_NO_HANDLE` and frees the
        // message, as the checks after the join confirm.
        dispatched = Context_Manager_t::runCompletion(m, nullptr, nullptr);
    });
    {
        std::unique_lock<std::mutex> l(mu);
        // The close waits until the worker holds the lock, so the two overlap.
        cv.wait(l, [&] { return held; });
    }
    bool closed = h->Close(false, true);
    {
        std::lock_guard<std::mutex> l(mu);
        closeReturned = true;
        cv.notify_all();
    }
    worker.join();

    EXPECT_TRUE(closed);
    EXPECT_EQ(h->m_state.load(), HANDLE_CLOSE);
    EXPECT_EQ(h->m_id, 0u);
    EXPECT_EQ(engine.closedSockets(), std::vector<int>{33});
    EXPECT_EQ(s.manager.findHandle(oldId), nullptr);
    EXPECT_EQ(dispatched, nmb::DISPATCH_NO_HANDLE);
    EXPECT_EQ(m->status(), MSG_FREE);
    // The closed slot is reusable at once and is handed out again by first fit.
    Handle_t* again = s.manager.getHandleToUse(HANDLE_CONNECTING, HANDLE_TYPE_SOCKET);
    EXPECT_EQ(again, h);
    again->setInUse(false);
}

TEST(Handle, AddAndDeleteCheckTheMessagesHandleId) {
    Handle_Pool_t pool;
    Handle_t* h = pool.getHandleToUse(HANDLE_CONNECT, HANDLE_TYPE_SOCKET);
    Message_t m;
    // The message carries an id one above the handle's, so both the add and the delete reject it.
    m.m_handleId = h->m_id + 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(h->addMessage(&m), -1);
    EXPECT_FALSE(h->delMessage(&m));
    std::string err = testing::internal::GetCapturedStderr();
    // Each rejection writes exactly one line to stderr.
    EXPECT_EQ(countOf(err, "@@@ ERRO ADD MSG"), 1);
    EXPECT_EQ(countOf(err, "@@@ ERRO DEL MSG"), 1);
    EXPECT_EQ(h->postedCount(), 0u);
    h->setInUse(false);
}

TEST(Handle, PostingByMessageType) {
    FakeEngine engine;
    CoreSet s;
    Handle_t* h = s.manager.getHandleToUse(HANDLE_CONNECT, HANDLE_TYPE_SOCKET);
    h->m_socket = 9;
    struct Case {
        Message_Type_e type;
        int rc;
        bool reachesEngine;
    };
    // An accept returns 0 without an engine operation, a null or page-request type returns -1, and
    // a read, write or connect each reaches the engine once.
    const Case cases[] = {{MSG_ACCEPT, 0, false}, {MSG_NULL, -1, false}, {HTTP_PAGE_REQUEST, -1, false},
                          {MSG_READ, 0, true},    {MSG_WRITE, 0, true},  {MSG_CONNECT, 0, true}};
    for (const Case& c : cases) {
        Message_t* m = s.messages.getMessageLocked(64);
        m->m_type = c.type;
        m->m_handleId = static_cast<uint32_t>(h->m_id);
        m->m_manager = &s.manager;
        if (c.type == MSG_CONNECT) {
            // A connect needs its target written into the message before it is posted.
            ASSERT_TRUE(nmb::writeConnectRequest(m, "broker", 80));
        }
        size_t before = engine.posted().size();
        EXPECT_EQ(h->Post_Message(m), c.rc) << c.type;
        EXPECT_EQ(engine.posted().size() - before, c.reachesEngine ? 1u : 0u) << c.type;
        m->m_lock.unlock();
    }
    // An engine refusal is returned as it is.
    engine.receiveResult = 11;
    Message_t* m = s.messages.getMessageLocked(16);
    m->m_type = MSG_READ;
    m->m_handleId = static_cast<uint32_t>(h->m_id);
    m->m_manager = &s.manager;
    EXPECT_EQ(h->Post_Message(m), 11);
    m->m_lock.unlock();

    // A handle of no known type posts nothing.
    Handle_t* none = s.manager.getHandleToUse(HANDLE_CONNECT, HANDLE_TYPE_NONE);
    Message_t* n = s.messages.getMessageLocked(16);
    n->m_type = MSG_WRITE;
    n->m_handleId = static_cast<uint32_t>(none->m_id);
    EXPECT_EQ(none->Post_Message(n), -1);
    n->m_lock.unlock();
    h->setInUse(false);
    none->setInUse(false);
}

TEST(Handle, InterProcessHandleBeforeItConnects) {
    CoreSet s;
    Handle_t* h = s.manager.getHandleToUse(HANDLE_CONNECTING, HANDLE_TYPE_IPC);
    // The IPC socket exists but is not connected yet, so both names are empty and a write gets -6.
    ASSERT_NE(h->newIpcAsyncSocket(), nullptr);
    EXPECT_STREQ(h->localName(), "");
    EXPECT_STREQ(h->peerName(), "");
    Message_t* m = s.messages.getMessageLocked(16);
    m->m_type = MSG_WRITE;
    m->m_handleId = static_cast<uint32_t>(h->m_id);
    EXPECT_EQ(h->Post_Message(m), -6);  // nothing to write to yet
    m->m_lock.unlock();
    m->freeForUse();
    h->setInUse(false);
    // Closing an IPC handle drops its IPC socket pointer.
    EXPECT_TRUE(h->Close(false, false));
    EXPECT_EQ(h->ipcAsyncSocket(), nullptr);
}

TEST(Handle, ReusedHandleHasNoReceiveTimerOfItsLastConnection) {
    FakeEngine engine;
    CoreSet s;
    Handle_t* h = s.manager.getHandleToUse(HANDLE_CONNECT, HANDLE_TYPE_SOCKET);
    h->m_socket = 3;
    TestContext ctx(&s.manager);
    // A 5 ms receive timeout on the context makes the read post arm this handle's engine timer,
    // bound to the read message's id.
    h->setReceiveTimeout(&ctx, 5);
    Message_t* m = s.messages.getMessageLocked(16);
    m->m_type = MSG_READ;
    m->m_handleId = static_cast<uint32_t>(h->m_id);
    m->m_manager = &s.manager;
    ASSERT_EQ(h->Post_Message(m), 0);
    m->m_lock.unlock();
    EXPECT_TRUE(engine.timerOf(h).armed);
    EXPECT_EQ(engine.timerOf(h).messageId, m->m_id.load());

    h->setInUse(false);
    // Closing stops the timer once and clears its configured flag.
    ASSERT_TRUE(h->Close(false, false));
    EXPECT_FALSE(h->m_recvTimer->m_configured.load());
    EXPECT_FALSE(engine.timerOf(h).armed);
    EXPECT_EQ(engine.timerOf(h).stops, 1);

    Handle_t* again = s.manager.getHandleToUse(HANDLE_CONNECT, HANDLE_TYPE_SOCKET);
    ASSERT_EQ(again, h);
    again->m_socket = 4;
    Message_t* r = s.messages.getMessageLocked(16);
    r->m_type = MSG_READ;
    r->m_handleId = static_cast<uint32_t>(again->m_id);
    r->m_manager = &s.manager;
    ASSERT_EQ(again->Post_Message(r), 0);
    r->m_lock.unlock();
    // The start count stays at 1, so the reused handle did not inherit the old connection's
    // timeout.
    EXPECT_EQ(engine.timerOf(again).starts, 1);  // not started for the new connection
    again->setInUse(false);
}

TEST(HandlePool, ReportCountsByStateWithTheReadAndWriteMarks) {
    Handle_Pool_t pool;
    std::string empty;
    pool.info(empty);
    // An empty pool prints only the heading.
    EXPECT_EQ(empty, "\n*** Handle Pool Info ***\n");

    std::vector<Handle_t*> hs;
    for (int i = 0; i < 7; ++i) hs.push_back(pool.getHandleToUse(HANDLE_CONNECT, HANDLE_TYPE_SOCKET));
    hs[0]->m_state = HANDLE_LISTEN;
    hs[1]->m_state = HANDLE_WORKING;
    hs[1]->m_reading = true;
    hs[2]->m_state = HANDLE_WORKING;
    hs[2]->m_writing = true;
    hs[3]->m_state = HANDLE_IDLE;
    // State 14 is none of the named states and lands under Others. The two reading handles, one
    // working and one idle, fill Reading and Read. `hs[6]`, still in the connect state, makes up
    // the Connect line.
    hs[4]->m_state = static_cast<Handle_State_e>(14);
    hs[5]->m_state = HANDLE_IDLE;
    hs[5]->m_reading = true;
    std::string out;
    pool.info(out);
    EXPECT_EQ(out,
              "\n*** Handle Pool Info ***\n"
              "Listen     = 1\n"
              "Connect    = 1\n"
              "Reading    = 1\n"
              "Read       = 1\n"
              "Writing    = 1\n"
              "Idle       = 1\n"
              "Others     = 1\n"
              "Total      = 7\n");
    for (Handle_t* h : hs) {
        // Every handle is marked closed and released, so the pool's shutdown finds none still
        // open.
        h->m_state = HANDLE_CLOSE;
        h->setInUse(false);
    }
}

TEST(HandlePool, StopRetriesThenReportsTheHandlesLeftOpen) {
    // The hook replaces the real pause, so the 600 retries below return at once and are recorded.
    nmb::setPoolSleepForTest(recordSleep);
    {
        Handle_Pool_t pool;
        // This handle keeps its in-use mark, so each close attempt by `stop` fails.
        Handle_t* busy = pool.getHandleToUse(HANDLE_CONNECT, HANDLE_TYPE_NONE);  // stays in use
        Handle_t* fine = pool.getHandleToUse(HANDLE_CONNECT, HANDLE_TYPE_NONE);
        fine->setInUse(false);
        testing::internal::CaptureStderr();
        pool.stop();
        std::string err = testing::internal::GetCapturedStderr();
        // Each of the 600 retries sleeps once and logs a failure, and the 600th line is tagged
        // with its try number. A summary follows, counting 601 attempts and naming the one handle
        // left open with its state number.
        EXPECT_EQ(g_sleeps.size(), 600u);
        EXPECT_EQ(countOf(err, "Nao conseguiu fechar HND: "), 600);  // calls 1 to 600 report
        EXPECT_EQ(countOf(err, "@@@ TRY: 600 Nao conseguiu fechar HND: "), 1);
        EXPECT_EQ(countOf(err, "### Nao conseguiu fechar todos Handle (tentativas: 601)"), 1);
        EXPECT_EQ(countOf(err, "### Handle "), 1);
        EXPECT_EQ(countOf(err, " ficou com state: 4"), 1);
        EXPECT_EQ(fine->m_state.load(), HANDLE_CLOSE);
        busy->setInUse(false);
        g_sleeps.clear();
    }
    // The busy handle was released, so the destructor's `stop` closed it on the first attempt with
    // no pause.
    EXPECT_TRUE(g_sleeps.empty());  // the destructor's stop closed it at once
    // A no-op hook is put back for the tests that follow.
    nmb::setPoolSleepForTest([](unsigned) {});
}

// Finders over hundreds of handles: closed handles are not found under
// their old ids, reused ones are found under their new ids only, and a
// repeated id (after the counter's turn) finds the first handle in pool
// order that carries it.
TEST(HandlePool, LookupsAfterCloseReuseAndTheWrap) {
    FakeEngine engine;
    Handle_Pool_t pool;
    constexpr int kCount = 600;
    std::vector<Handle_t*> hs;
    std::vector<unsigned> ids;
    for (int i = 0; i < kCount; ++i) {
        hs.push_back(pool.getHandleToUse(HANDLE_CONNECTING, HANDLE_TYPE_NONE));
        ids.push_back(hs.back()->m_id);
        hs.back()->setInUse(false);
    }
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(pool.findHandle(ids[i]), hs[i]) << i;
    // Odd-indexed handles are closed. They are then not found under their old ids, whether or not
    // the finder marks use.
    for (int i = 1; i < kCount; i += 2) ASSERT_TRUE(hs[i]->Close(false, false));
    for (int i = 1; i < kCount; i += 2) EXPECT_EQ(pool.findHandle(ids[i]), nullptr) << i;
    EXPECT_EQ(pool.findHandleToUse(ids[3]), nullptr);
    for (int i = 1; i < kCount; i += 2) {
        Handle_t* h = pool.getHandleToUse(HANDLE_LISTEN, HANDLE_TYPE_NONE);
        // Reuse fills the closed slots lowest index first, so the handles come back in exactly the
        // order they were closed.
        ASSERT_EQ(h, hs[i]);  // first fit
        ids[i] = h->m_id;
        h->setInUse(false);
    }
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(pool.findHandle(ids[i]), hs[i]) << i;
    EXPECT_EQ(pool.size(), static_cast<unsigned>(kCount));

    // Around the counter's turn: the id of a handle still open comes again.
    nmb::setLastHandleForTest(static_cast<uint64_t>(ids[5]) - 1);
    ASSERT_TRUE(hs[2]->Close(false, false));
    Handle_t* twin = pool.getHandleToUse(HANDLE_LISTEN, HANDLE_TYPE_NONE);
    ASSERT_EQ(twin, hs[2]);
    EXPECT_EQ(twin->m_id, ids[5]);
    // With two handles carrying the id, the finder returns the one at the lower pool index. Once
    // that one closes, `hs[5]` is found again.
    EXPECT_EQ(pool.findHandle(ids[5]), hs[2]);  // lower index
    twin->setInUse(false);
    ASSERT_TRUE(hs[2]->Close(false, false));
    EXPECT_EQ(pool.findHandle(ids[5]), hs[5]);
    EXPECT_EQ(pool.findHandleToUse(ids[5]), hs[5]);
    EXPECT_TRUE(hs[5]->m_inUse.load());
    hs[5]->setInUse(false);

    // A handle of the pool taken directly is still found.
    ASSERT_TRUE(hs[2]->getForUse(0xABCDEFu, HANDLE_CONNECT, HANDLE_TYPE_NONE));
    EXPECT_EQ(pool.findHandle(0xABCDEFu), hs[2]);
    hs[2]->setInUse(false);
}
