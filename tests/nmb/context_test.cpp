/*
 * Tests of a context's handle operations against a fake engine. Each test builds contexts through
 * the fixture's manager and posts connects, reads and writes. It then completes them by hand
 * through the engine, so the order of events is fixed. The checks read what the context's handler
 * saw (seen()), the handle's state and in-use mark, and the sockets the engine closed. They also
 * read the message pool's free count, which must equal the pool size once nothing is outstanding.
 * Trace checks read the text a log capture kept.
 */
#include "nmb/core/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "nmb/core/context_manager.h"
#include "nmb/protocols/lp_parms.h"
#include "nmb/core/socket_layer.h"
#include "support/core_fixtures.h"
#include "support/fake_engine.h"
#include "support/log_capture.h"

using nmb_test::CoreSet;
using nmb_test::FakeEngine;
using nmb_test::TestContext;

namespace {

// A protocol list for the tests: empty, so the chain it selects passes
// everything straight through.
Logical_Protocols_Parms* someProtocols() {
    // Function-local static: built on the first call, and the same object is returned after that,
    // so every handle given it shares one list.
    static Logical_Protocols_Parms* list = new Logical_Protocols_Parms();
    return list;
}

// Each test gets a new fake engine and a new core set (manager, handle pool, message pool).
// Members are built in declaration order, so the engine exists before the core set and is
// destroyed after it.
struct Contexts : ::testing::Test {
    FakeEngine engine;
    CoreSet s;

    // When h is given it becomes the new context's main handle, as the close tests check. The
    // manager returns the base type, and the cast gives access to TestContext's seen() and
    // onMessage.
    TestContext* newContext(Handle_t* h = nullptr, char type = 0) {
        return static_cast<TestContext*>(s.manager.newContext(h, type));
    }
    // An outgoing socket handle of the context, connected.
    unsigned connected(TestContext* c, Logical_Protocols_Parms* protocols = nullptr) {
        // Walks a handle through create, connect and the engine's completion of that connect, so
        // it comes back connected with nothing outstanding. It uses EXPECT rather than ASSERT
        // because gtest allows ASSERT only in functions returning void.
        unsigned id = c->SocketHandleCreate(protocols, HANDLE_TYPE_SOCKET);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(c->SocketHandleConnect(id, "broker", 80, false), 0);
        // Completing the posted connect with result 0 dispatches it to the context; DISPATCH_DONE
        // is the engine's answer once that dispatch has finished.
        FakeEngine::Op op = engine.find(id, MSG_CONNECT);
        EXPECT_EQ(engine.complete(op.messageId, 0), nmb::DISPATCH_DONE);
        return id;
    }
    // Reads the free-message count out of the pool's info text: finds the label, skips past it (p
    // + 19) and parses up to 8 characters. std::stoul stops at the first non-digit, so text like
    // "Free             = 12\n" gives 12.
    unsigned freeMessages() {
        std::string info;
        s.messages.info(info);
        size_t p = info.find("Free             = ");
        return static_cast<unsigned>(std::stoul(info.substr(p + 19, 8)));
    }
};

}  // namespace

// A null message carries no event: evaluate answers CONTEXT_QUIT_OK and never calls the handler.
TEST_F(Contexts, EvaluateWithoutMessageQuitsWithoutTheHandler) {
    TestContext* c = newContext();
    EXPECT_EQ(c->evaluate(nullptr), Nimbo::CONTEXT_QUIT_OK);
    EXPECT_TRUE(c->seen().empty());
}

// No handle has id 4242. The completion still reaches the handler, with its result replaced by -4,
// and the context goes on.
TEST_F(Contexts, CompletionOfAHandleClosedMeanwhileReachesTheContextAsMinus4) {
    TestContext* c = newContext();
    Message_t m;
    m.m_type = MSG_READ;
    m.m_handleId = 4242;
    m.m_result = 0;
    EXPECT_EQ(c->evaluate(&m), Nimbo::CONTEXT_CONTINUE);
    ASSERT_EQ(c->seen().size(), 1u);
    EXPECT_EQ(c->seen()[0].result, -4);
}

TEST_F(Contexts, ConnectReadAndWriteGoThroughTheEngineAndBackToTheContext) {
    TestContext* c = newContext();
    unsigned h = connected(c);
    Handle_t* handle = s.manager.findHandle(h);
    // The first handle a context connects becomes its main handle, bound to the context's id and
    // no longer marked in use once the connect has completed.
    EXPECT_EQ(handle->m_state.load(), HANDLE_CONNECT);
    EXPECT_EQ(handle->m_ctxId, c->m_id.load());
    EXPECT_EQ(c->m_mainHandle, h);
    EXPECT_FALSE(handle->m_inUse.load());

    // A read and a write are out together. The handle stays WORKING until both are done, and only
    // the last completion takes it back to IDLE.
    EXPECT_EQ(c->HandleRead(h, 100), 0);
    EXPECT_EQ(c->HandleWrite(h, "hello", 5), 0);
    EXPECT_EQ(handle->m_state.load(), HANDLE_WORKING);
    FakeEngine::Op w = engine.find(h, MSG_WRITE);
    EXPECT_EQ(w.data, "hello");
    FakeEngine::Op r = engine.find(h, MSG_READ);
    EXPECT_EQ(r.capacity, 100u);

    EXPECT_EQ(engine.complete(r.messageId, 0, "abc"), nmb::DISPATCH_DONE);
    EXPECT_EQ(handle->m_state.load(), HANDLE_WORKING);  // the send is still out
    EXPECT_EQ(engine.complete(w.messageId, 0), nmb::DISPATCH_DONE);
    EXPECT_EQ(handle->m_state.load(), HANDLE_IDLE);
    // seen() lists handler calls in completion order: the connect, the read carrying the engine's
    // "abc", then the write's 5 bytes.
    auto seen = c->seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].type, MSG_CONNECT);
    EXPECT_EQ(seen[1].type, MSG_READ);
    EXPECT_EQ(seen[1].data, "abc");
    EXPECT_EQ(seen[2].type, MSG_WRITE);
    EXPECT_EQ(seen[2].size, 5u);
    EXPECT_EQ(c->m_status.load(), CTX_IDLE);
    // Every message taken for the connect, read and write is back in the pool.
    EXPECT_EQ(freeMessages(), s.messages.size());
}

TEST_F(Contexts, ReceiveTimeoutTurnsTheAbortedReadIntoTimeoutExpired) {
    TestContext* c = newContext();
    unsigned h = connected(c);
    Handle_t* handle = s.manager.findHandle(h);
    // Answers: 2 for a negative number of seconds, 1 for an unknown handle id, 0 when set. Setting
    // the timeout leaves the handle released.
    EXPECT_EQ(c->HandleSetReceiveTimeout(h, -1), 2);
    EXPECT_EQ(c->HandleSetReceiveTimeout(999999, 5), 1);
    EXPECT_EQ(c->HandleSetReceiveTimeout(h, 5), 0);
    EXPECT_FALSE(handle->m_inUse.load());

    // The timer wins.
    ASSERT_EQ(c->HandleRead(h, 10), 0);
    // With a timeout set, the read arms the handle's receive timer. Firing the timer ends the
    // read, and the handler sees 50000 in place of a read result.
    EXPECT_TRUE(engine.timerOf(handle).armed);
    EXPECT_EQ(engine.fireTimer(handle), nmb::DISPATCH_DONE);
    EXPECT_EQ(c->seen().back().result, 50000);

    // The read completes as the timer expires: its own result stands.
    ASSERT_EQ(c->HandleRead(h, 10), 0);
    // m_fired is set by hand so that the read's completion finds the timer already expired. The
    // read's own result and data still reach the handler.
    handle->m_recvTimer->m_fired = true;
    EXPECT_EQ(engine.complete(engine.find(h, MSG_READ).messageId, 0, "data"), nmb::DISPATCH_DONE);
    EXPECT_EQ(c->seen().back().result, 0);
    EXPECT_EQ(c->seen().back().data, "data");

    // The read wins: the timer is cancelled.
    ASSERT_EQ(c->HandleRead(h, 10), 0);
    // With m_fired false the read arrives first, so the context cancels the timer; both the
    // handle's flag and the engine's record show the cancel.
    handle->m_recvTimer->m_fired = false;
    EXPECT_EQ(engine.complete(engine.find(h, MSG_READ).messageId, 0, "x"), nmb::DISPATCH_DONE);
    EXPECT_TRUE(handle->m_recvTimer->m_cancelled.load());
    EXPECT_TRUE(engine.timerOf(handle).cancelled);

    // Zero seconds is accepted; such reads have no timeout.
    EXPECT_EQ(c->HandleSetReceiveTimeout(h, 0), 0);
    ASSERT_EQ(c->HandleRead(h, 10), 0);
    EXPECT_FALSE(engine.timerOf(handle).armed);
}

TEST_F(Contexts, DeferredClosesRunInOrderWhenTheChainReturns) {
    TestContext* c = newContext();
    // Both handles get the empty protocol list, so their events pass through the chain it selects.
    unsigned h1 = connected(c, someProtocols());
    unsigned h2 = connected(c, someProtocols());
    Handle_t* a = s.manager.findHandle(h1);
    Handle_t* b = s.manager.findHandle(h2);
    ASSERT_NE(a->logicalProtocols(), nullptr);
    // Socket numbers saved now so that the order in which the engine closes them can be checked.
    int fdA = a->m_socket, fdB = b->m_socket;
    ASSERT_EQ(c->m_mainHandle, h1);
    std::vector<int> answers;
    // The handler asks to close h2, then main handle h1: the answers are 0 and 1, and neither
    // close happens yet. It clears itself so that the closes are asked only on this first event.
    c->onMessage = [&](TestContext* self, Message_t*) {
        answers.push_back(self->HandleClose(h2, false));
        answers.push_back(self->HandleClose(h1, false));
        // Nothing is closed while the chain is on the stack.
        EXPECT_EQ(a->m_state.load() == HANDLE_CLOSE || b->m_state.load() == HANDLE_CLOSE, false);
        self->onMessage = nullptr;
        return Nimbo::CONTEXT_CONTINUE;
    };
    ASSERT_EQ(c->HandleRead(h1, 10), 0);
    // When the handler's chain returns, the held closes run in the order asked, so fdB is closed
    // before fdA. The main handle is then cleared, and m_closeLater is empty again.
    EXPECT_EQ(engine.complete(engine.find(h1, MSG_READ).messageId, 0, "z"), nmb::DISPATCH_DONE);
    EXPECT_EQ(answers, (std::vector<int>{0, 1}));
    EXPECT_EQ(c->m_mainHandle, 0u);
    EXPECT_EQ(engine.closedSockets(), (std::vector<int>{fdB, fdA}));
    EXPECT_TRUE(c->m_closeLater.empty());
    EXPECT_EQ(a->m_state.load(), HANDLE_CLOSE);
    EXPECT_EQ(b->m_state.load(), HANDLE_CLOSE);
    EXPECT_EQ(freeMessages(), s.messages.size());
}

TEST_F(Contexts, ConnectArgumentsAndFailures) {
    TestContext* c = newContext();
    unsigned before = s.messages.size();
    // Handle id 0 is refused with -10 before anything is taken; the message pool has not grown.
    EXPECT_EQ(c->SocketHandleConnect(0, "broker", 80, false), -10);
    EXPECT_EQ(s.messages.size(), before);

    // The host text is kept in the message: the caller's copy may go away.
    char host[32];
    std::strcpy(host, "broker.example");
    unsigned h = c->SocketHandleCreate(nullptr, HANDLE_TYPE_SOCKET);
    ASSERT_EQ(c->SocketHandleConnect(h, host, 8080, false), 0);
    // host is overwritten after the connect was posted. readConnectRequest still gives the
    // original text and port, from a pointer that lies inside the message's own m_data buffer.
    std::memset(host, 'X', sizeof(host) - 1);
    FakeEngine::Op op = engine.find(h, MSG_CONNECT);
    Message_t* m = s.messages.findMessage(op.messageId);
    const char* kept = nullptr;
    uint32_t port = 0;
    ASSERT_TRUE(nmb::readConnectRequest(m, kept, port));
    EXPECT_STREQ(kept, "broker.example");
    EXPECT_EQ(port, 8080u);
    EXPECT_GE(kept, m->m_data);
    EXPECT_LT(kept, m->m_data + m->m_capacity);

    // A refused connect closes the handle and gives the message back.
    engine.connectResult = 111;
    unsigned h2 = c->SocketHandleCreate(nullptr, HANDLE_TYPE_SOCKET);
    // The engine's error number comes back unchanged as the connect's answer, and the handle id no
    // longer resolves.
    EXPECT_EQ(c->SocketHandleConnect(h2, "broker", 80, false), 111);
    EXPECT_EQ(s.manager.findHandle(h2), nullptr);

    // An unknown handle id: -21, nothing kept.
    EXPECT_EQ(c->SocketHandleConnect(123456, "broker", 80, false), -21);
    EXPECT_EQ(freeMessages(), s.messages.size() - 1);  // only the first connect is out
}

TEST_F(Contexts, InterProcessConnectRequestAndItsLimits) {
    TestContext* c = newContext();
    // An inter-process handle is taken straight from the pool in CONNECTING state. A
    // 20480-character name is refused with -22, and the handle is closed.
    Handle_t* h = s.manager.getHandleToUse(HANDLE_CONNECTING, HANDLE_TYPE_IPC);
    unsigned id = h->m_id;
    std::string longName(20480, 'n');
    EXPECT_EQ(c->SocketHandleConnect(id, longName.c_str(), 0, true), -22);
    EXPECT_EQ(s.manager.findHandle(id), nullptr);  // closed (the mark was cleared by the close path)
}

TEST_F(Contexts, SocketCreationFailureGivesTheHandleBack) {
    TestContext* c = newContext();
    // With createResult 24 the engine's socket creation fails. The context answers id 0, writes an
    // error line with that number to stderr, and the handle pool counts one handle as closed.
    engine.createResult = 24;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c->SocketHandleCreate(nullptr, HANDLE_TYPE_SOCKET), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("(ERROR = 24) Too many open files ["), std::string::npos) << err;
    std::string info;
    s.handles.info(info);
    EXPECT_NE(info.find("Close      = 1\n"), std::string::npos) << info;

    // An inter-process handle gets its socket (it connects later).
    unsigned ipc = c->SocketHandleCreate(nullptr, HANDLE_TYPE_IPC);
    ASSERT_NE(ipc, 0u);
    Handle_t* ih = s.manager.findHandleId(ipc);
    ASSERT_NE(ih, nullptr);
    EXPECT_NE(ih->ipcAsyncSocket(), nullptr);
    // Released, then closed: Close answers true and the handle no longer holds an inter-process
    // socket.
    ih->setInUse(false);
    EXPECT_TRUE(ih->Close(false, true));
    EXPECT_EQ(ih->ipcAsyncSocket(), nullptr);
}

TEST_F(Contexts, FailedPostsLeaveNoMessageTakenAndNoHandleInUse) {
    TestContext* c = newContext();
    unsigned h = connected(c);
    Handle_t* handle = s.manager.findHandle(h);
    // The engine refuses the receive (104) and the send (32), and each number is returned
    // unchanged. Neither refusal leaves a message out of the pool, a post counted on the handle,
    // or the handle in use.
    engine.receiveResult = 104;
    EXPECT_EQ(c->HandleRead(h, 10), 104);
    engine.sendResult = 32;
    EXPECT_EQ(c->HandleWrite(h, "abc", 3), 32);
    EXPECT_EQ(freeMessages(), s.messages.size());
    EXPECT_EQ(handle->postedCount(), 0u);
    EXPECT_FALSE(handle->m_inUse.load());

    // Unknown handle ids: both read and write answer -2.
    EXPECT_EQ(c->HandleRead(777777, 10), -2);
    EXPECT_EQ(c->HandleWrite(777777, "a", 1), -2);

    // A message with no handle: MessageSend answers -11 and the message is FREE again. The test
    // unlocks it itself because getMessageLocked handed it over locked.
    Message_t* m = s.messages.getMessageLocked(10);
    EXPECT_EQ(c->MessageSend(m, nullptr), -11);
    EXPECT_EQ(m->status(), MSG_FREE);
    m->m_lock.unlock();

    // A context that has no message pool posts nothing and lets the handle go.
    TestContext loose(&s.manager);
    // findHandleToUse marks the handle in use. A context built without the core set's pool answers
    // -1 to the read and clears the mark.
    Handle_t* other = s.manager.findHandleToUse(h);
    EXPECT_EQ(loose.HandleExecuteRead(other, 10), -1);
    EXPECT_FALSE(other->m_inUse.load());
}

// Writes posted on a handle while one is on its way reach the engine one at
// a time, in the order posted: each starts as the one before completes. A
// queued write whose send fails to start when its turn comes is completed
// by the engine with the error, and the turn goes on to the next.
TEST_F(Contexts, WritesReachTheEngineOneAtATimeInTheOrderPosted) {
    struct Case {
        const char* name;
        // Applies only while the first write completes, which is the moment the queued second
        // write is started.
        int secondStarts;  // the engine's answer when the second write's turn comes
    };
    const Case cases[] = {{"every send starts", 0}, {"the second cannot start", 32}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Built inside the loop, so each case counts only its own log lines.
        nmb_test::LogCapture log;
        TestContext* c = newContext();
        unsigned h = connected(c);
        Handle_t* handle = s.manager.findHandle(h);
        // Three writes posted back to back are all accepted, but only the first reaches the
        // engine.
        for (const char* text : {"one", "two!", "three"})
            ASSERT_EQ(c->HandleWrite(h, text, static_cast<unsigned>(std::strlen(text))), 0);
        EXPECT_EQ(handle->m_state.load(), HANDLE_WORKING);
        // The write operations the engine currently holds for this handle; each check expects
        // exactly one, the write whose turn it is.
        auto writes = [&] {
            std::vector<FakeEngine::Op> out;
            for (const FakeEngine::Op& op : engine.posted())
                if (op.handleId == h && op.type == MSG_WRITE) out.push_back(op);
            return out;
        };
        std::vector<FakeEngine::Op> w = writes();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].data, "one");

        // Reset right after the first completion, so only the second write's start is affected and
        // the third starts normally.
        engine.sendResult = k.secondStarts;
        ASSERT_EQ(engine.complete(w[0].messageId, 0), nmb::DISPATCH_DONE);
        engine.sendResult = 0;
        w = writes();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].data, "two!");
        // A failed start leaves the error on the engine's op and writes this log text once, with
        // the message and handle ids; a normal start writes neither.
        EXPECT_EQ(w[0].error, k.secondStarts);
        EXPECT_EQ(log.count(" ao iniciar envio enfileirado m_id=" + std::to_string(w[0].messageId) +
                            " h_id=" + std::to_string(h) + "\n"),
                  k.secondStarts ? 1 : 0)
            << log.text();

        // Completing the failed write with its own error passes the turn to the third write.
        ASSERT_EQ(engine.complete(w[0].messageId, w[0].error), nmb::DISPATCH_DONE);
        w = writes();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].data, "three");
        ASSERT_EQ(engine.complete(w[0].messageId, 0), nmb::DISPATCH_DONE);
        EXPECT_TRUE(writes().empty());
        EXPECT_EQ(handle->m_state.load(), HANDLE_IDLE);

        // The turn is free again: the next write starts at once.
        ASSERT_EQ(c->HandleWrite(h, "four", 4), 0);
        w = writes();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].data, "four");
        ASSERT_EQ(engine.complete(w[0].messageId, 0), nmb::DISPATCH_DONE);

        std::vector<std::string> results;
        for (const TestContext::Seen& seen : c->seen())
            if (seen.type == MSG_WRITE) results.push_back(std::to_string(seen.result) + "/" + std::to_string(seen.size));
        // Each handler result is written as result/size. A second write that could not start is
        // reported as 32 with 0 bytes, in place of 0 with 4.
        const std::vector<std::string> want = {"0/3", k.secondStarts ? "32/0" : "0/4", "0/5", "0/4"};
        EXPECT_EQ(results, want);
        EXPECT_EQ(log.count("fora de sua vez"), 0);
        EXPECT_EQ(log.count("vez de envio de"), 0);
        // h is the context's main handle, so the forced close answers 1.
        EXPECT_EQ(c->HandleClose(h, true), 1);
    }
}

// Memory running out inside the engine's post: the exception reaches the
// caller, and the message is neither left locked nor counted as posted, so
// later posts and the handle's close find nothing of it.
TEST_F(Contexts, APostThatThrowsLeavesNoMessageLockedOrPosted) {
    TestContext* c = newContext();
    unsigned h = connected(c);
    Handle_t* handle = s.manager.findHandle(h);
    // Both calls let the engine's std::bad_alloc through to the caller.
    engine.throwOnPost = true;
    EXPECT_THROW(c->HandleRead(h, 10), std::bad_alloc);
    EXPECT_THROW(c->HandleWrite(h, "abc", 3), std::bad_alloc);
    engine.throwOnPost = false;
    EXPECT_EQ(freeMessages(), s.messages.size());
    EXPECT_EQ(handle->postedCount(), 0u);
    EXPECT_FALSE(handle->m_inUse.load());
    // After the throws the handle takes a new read as usual, and the handle counts it as one post.
    EXPECT_EQ(c->HandleRead(h, 10), 0);
    EXPECT_EQ(handle->postedCount(), 1u);
}

TEST_F(Contexts, CloseOfFreeAndOfRunningContexts) {
    // A context never handed out by the manager goes straight to FREE on Close.
    TestContext unused(&s.manager);
    unused.Close();
    EXPECT_EQ(unused.m_status.load(), CTX_FREE);

    // An accepted handle with socket 77 becomes the main handle of a context that is then marked
    // RUNNING.
    Handle_t* h = s.manager.getHandleToUse(HANDLE_ACCEPT, HANDLE_TYPE_SOCKET);
    h->m_socket = 77;
    h->setInUse(false);
    TestContext* c = newContext(h);
    EXPECT_EQ(c->m_mainHandle, h->m_id.load());
    c->m_status = CTX_RUNNING;
    // Closing a running context moves it only to CLOSING. It clears its id and main handle and
    // closes the main handle's socket. It reaches FREE when verifyExecution is called with the
    // handler's CONTINUE answer.
    c->Close();
    EXPECT_EQ(c->m_status.load(), CTX_CLOSING);
    EXPECT_EQ(c->m_id, 0u);
    EXPECT_EQ(c->m_mainHandle, 0u);
    EXPECT_EQ(h->m_state.load(), HANDLE_CLOSE);
    EXPECT_EQ(engine.closedSockets(), std::vector<int>{77});
    Context_Manager_t::verifyExecution(c, Nimbo::CONTEXT_CONTINUE);
    EXPECT_EQ(c->m_status.load(), CTX_FREE);
}

TEST_F(Contexts, HandleCloseOfTheMainHandleSaysSo) {
    Handle_t* h = s.manager.getHandleToUse(HANDLE_ACCEPT, HANDLE_TYPE_SOCKET);
    TestContext* c = newContext(h);
    unsigned id = h->m_id;
    unsigned other = c->SocketHandleCreate(nullptr, HANDLE_TYPE_SOCKET);
    // Closing a handle that is not the main one answers 0. A second close of the already closed
    // main handle also answers 0.
    EXPECT_EQ(c->HandleClose(other, true), 0);
    EXPECT_EQ(c->HandleClose(id, true), 1);  // forced: the in-use mark does not stop it
    EXPECT_EQ(h->m_state.load(), HANDLE_CLOSE);
    EXPECT_EQ(c->HandleClose(id, true), 0);
}

// A context closes a handle it knows by pointer and id, and between its
// lookup (or its release of the handle) and the close, another close gives
// the handle back to the pool (here the pool's closeAll, forced in through
// the pool's close hook) and another taker takes the same handle under a
// new id and leaves it open, idle. The context's close must leave that
// handle alone.
TEST_F(Contexts, ACloseLeavesAloneAHandleTakenAgainUnderAnotherId) {
    struct Case {
        const char* name;
        // The context has an idle main handle, the one closed.
        bool mainHandle;
        // The close under test. It takes the fixture, the context and the main handle's id, which
        // is 0 when the context has none.
        std::function<void(Contexts&, TestContext*, unsigned)> close;
    };
    const Case cases[] = {
        {"a forced close by id", true, [](Contexts&, TestContext* c, unsigned id) { c->HandleClose(id, true); }},
        {"an unforced close by id", true, [](Contexts&, TestContext* c, unsigned id) { c->HandleClose(id, false); }},
        {"the context's close of its main handle", true, [](Contexts&, TestContext* c, unsigned) { c->Close(); }},
        {"a socket that cannot be created", false,
         [](Contexts& t, TestContext* c, unsigned) {
             // The failed creation closes the handle it had taken, and that close calls the hook.
             t.engine.createResult = 24;
             testing::internal::CaptureStderr();
             EXPECT_EQ(c->SocketHandleCreate(nullptr, HANDLE_TYPE_SOCKET), 0u);
             testing::internal::GetCapturedStderr();
             t.engine.createResult = 0;
         }},
    };
    // Socket number of the handle taken again. The engine must never close it during the case.
    const int kOthersSocket = 99;
    auto othersClosed = [&] {
        std::vector<int> closed = engine.closedSockets();
        return std::count(closed.begin(), closed.end(), kOthersSocket);
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Counted before each case because the engine's closed-socket list carries over from
        // earlier cases in the loop.
        const auto closedBefore = othersClosed();
        Handle_t* h = nullptr;
        unsigned id = 0;
        if (k.mainHandle) {
            h = s.manager.getHandleToUse(HANDLE_ACCEPT, HANDLE_TYPE_SOCKET);
            id = h->m_id;
            h->setInUse(false);
        }
        TestContext* c = newContext(h);
        Handle_t* other = nullptr;
        unsigned otherId = 0;
        // Runs only on the first close. It empties the pool with closeAll, then takes a handle as
        // IDLE with socket 99 and releases it. Another taker therefore holds the handle when the
        // context's close goes on.
        s.handles.setCloseHookForTest([&](Handle_t*) {
            if (other) return;
            s.handles.closeAll(0);
            other = s.handles.getHandleToUse(HANDLE_IDLE, HANDLE_TYPE_SOCKET);
            otherId = other->m_id;
            other->m_socket = kOthersSocket;
            other->setInUse(false);
        });
        k.close(*this, c, id);
        // Hook removed before the checks, so the closes that end the case do not run it.
        s.handles.setCloseHookForTest(nullptr);
        ASSERT_NE(other, nullptr);
        // The handle taken again must still resolve under its new id and be IDLE, with its socket
        // never closed by the context.
        EXPECT_EQ(s.manager.findHandle(otherId), other);
        EXPECT_EQ(other->m_state.load(), HANDLE_IDLE);
        EXPECT_EQ(othersClosed(), closedBefore);
        // Both are closed so that the next case starts with neither of them open.
        EXPECT_TRUE(other->Close(false, false));
        c->Close();
    }
}

TEST_F(Contexts, TraceLinesWhenTheirSwitchesAreOn) {
    nmb_test::LogCapture log;
    // All three context trace switches and the handle message trace are turned on. Each expected
    // line names the step and the ids; ctx_id=1 is the first context of this test's new manager.
    nmb::setContextTracesForTest({true, true, true});
    nmb::setHandleTraceMessageForTest(true);
    TestContext* c = newContext();
    unsigned h = connected(c);
    Handle_t* handle = s.manager.findHandle(h);
    ASSERT_EQ(c->HandleSetReceiveTimeout(h, 5), 0);
    ASSERT_EQ(c->HandleRead(h, 16), 0);
    unsigned mid = engine.find(h, MSG_READ).messageId;
    ASSERT_EQ(engine.complete(mid, 0, "abc"), nmb::DISPATCH_DONE);
    std::string hs = std::to_string(h), ms = std::to_string(mid);
    EXPECT_EQ(log.count(" N CTX timeout: set/start h_id=" + hs + " nSeconds=5\n"), 1) << log.text();
    EXPECT_EQ(log.count(" N CTX timeout: set/end h_id=" + hs + " nSeconds=5\n"), 1);
    EXPECT_EQ(log.count(" N CTX handle: HandleRead/inicio h_type=1 h_id=" + hs + " ctx_id=1\n"), 1);
    EXPECT_EQ(log.count(" N CTX handle: HandleRead/fim h_type=1 h_id=" + hs + " ctx_id=1\n"), 1);
    // Only three handle lines are written, one each for the connect, the read and the timer start.
    EXPECT_EQ(log.count("HND"), 3);  // connect, read, and the timer start
    EXPECT_EQ(log.count(" N HND message: Post_Message m_type=3 m_id=" + ms + " m_result=0 m_size=0 h_id=" + hs + "\n"),
              1);
    EXPECT_EQ(log.count(" N HND message: Post_Message/started_timeout m_type=3 m_id=" + ms), 1);
    EXPECT_EQ(log.count(" N CTX message: evaluate/incoming_message m_type=3 m_id=" + ms +
                        " m_result=0 m_size=3 h_id=" + hs + "\n"),
              1);
    EXPECT_EQ(log.count(" N CTX message: evaluate/timeout_is_configured m_type=3"), 1);
    EXPECT_EQ(log.count(" N CTX timeout callback: evaluate/cancelling_timeout h_id=" + hs + " m_id=" + ms +
                        " m_size=3 ctx_id=1\n"),
              1);
    EXPECT_EQ(log.count("NCT"), log.count(" N CTX "));
    EXPECT_NE(handle, nullptr);

    // With every switch off, a further read adds no CTX or HND line.
    nmb::setContextTracesForTest({false, false, false});
    nmb::setHandleTraceMessageForTest(false);
    int before = log.count("CTX") + log.count("HND");
    ASSERT_EQ(c->HandleRead(h, 16), 0);
    EXPECT_EQ(log.count("CTX") + log.count("HND"), before);
}
