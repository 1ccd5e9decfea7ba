// The application context base and the half-close context, seen through a
// session context driven by the fake engine.
#include "session_fixture.h"
#include "support/log_capture.h"

using namespace session_test;
using namespace gateway;

namespace {

// A completion handed to the context directly (the context's lock held).
Nimbo::Context_Evaluate_e inject(QUContext* q, Message_Type_e type, unsigned handle, int result,
                                 const std::string& data) {
    Message_t m;
    m.m_type = type;
    m.m_handleId = handle;
    m.m_result = result;
    m.m_size = static_cast<uint32_t>(data.size());
    m.allocData(static_cast<uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(m.m_data, data.data(), data.size());
    CS__Guard_t g(q->m_lock);
    return q->execMessage(&m);
}

}  // namespace

TEST_F(SessionTest, LogLinesCarryTheContextPrefix) {
    nmb_test::LogCapture log;
    QUContext* q = establish();
    feed(q->clientHandleId, "");
    std::string text = log.text();
    // Warning lines: timer letter (the idle timer: the client's receive
    // leaves the broker's timers alone), state, context number, then the
    // text.
    EXPECT_NE(std::string::npos, text.find(" W I 04 ctx:001 client connection remotely closed c:")) << text;
    // Debug lines add the counters.
    EXPECT_NE(std::string::npos, text.find(" D x 04 ctx:001 o1r0R1s0S0 context entering state CLOSE_CLIENT_SHUT_SERVER  o1r0R1s0S0"))
        << text;
}

TEST_F(SessionTest, SocketsCloseOnceAndUnknownCompletionsCountNothing) {
    nmb_test::LogCapture log;
    QUContext* q = establish();
    size_t closedBefore = engine.closedSockets().size();
    {
        CS__Guard_t g(q->m_lock);
        q->closeServerSocket();
        q->closeServerSocket();
    }
    EXPECT_EQ(closedBefore + 1, engine.closedSockets().size());
    EXPECT_EQ(1, log.count("closing connection server "));
    // The broker's receive left with its socket.
    EXPECT_EQ(1, q->pendingOperations());
    EXPECT_EQ(0, q->pendingServerReads());
    EXPECT_EQ(Nimbo::CONTEXT_CONTINUE, inject(q, MSG_READ, 987654, 0, "zz"));
    EXPECT_EQ(1, q->pendingOperations());
    EXPECT_EQ(1, q->pendingClientReads());
    EXPECT_EQ(1, log.count("ignoring reception from unknown source handle=987654"));
    EXPECT_EQ(1, log.count("E I 04 ctx:001 ignoring reception from unknown source c:"));
}

TEST_F(SessionTest, CloseTimerRules) {
    nmb_test::LogCapture log;
    QUContext* q = establish();
    CS__Guard_t g(q->m_lock);
    // Another letter stays, with a warning; the timer is armed all the same.
    q->timerLetter = 'A';
    q->startCloseTimeout();
    EXPECT_EQ('A', q->timerLetter);
    EXPECT_TRUE(q->closeTimeoutArmed);
    EXPECT_EQ(1, log.count("timeout already active A"));
    // The close timer in a state that does not wait for a close is ignored.
    q->timerLetter = 'x';
    EXPECT_EQ(Nimbo::CONTEXT_CONTINUE, q->SPContext::onNotificationCloseTimeout());
    EXPECT_EQ(ST_NORMAL, q->state);
    EXPECT_EQ(1, log.count("timeout for connection closing in invalid state, ignoring 4"));
    // Stopping a timer that is not armed does nothing.
    q->stopCloseTimeout();
    EXPECT_EQ(0, log.count("cancelling closing timeout "));
    // A type the half-close context does not know.
    Notification n(&AppContext::notificationCallback, NT_ACK_TIMEOUT);
    EXPECT_EQ(Nimbo::CONTEXT_CONTINUE, q->SPContext::execNotificationMessage(&n));
    EXPECT_EQ(1, log.count("error, ignoring invalid notification 5"));
}

TEST_F(SessionTest, ConstructedContextHasNoStateName) {
    QUContext q;
    EXPECT_EQ(ST_CONSTRUCTED, q.state);
    EXPECT_STREQ("STATE_UNKNOWN", AppContext::stateName(q.state));
    EXPECT_EQ("?.?.?.?:?", q.clientEndpoint);
    EXPECT_TRUE(q.serverClosed);
    EXPECT_FALSE(q.clientClosed);
    EXPECT_EQ('x', q.timerLetter);
}

// Receives completing while waiting for the broker to close (state 6).
TEST_F(SessionTest, WaitingForTheBrokerToClose) {
    struct Case {
        const char* what;
        bool fromBroker;
        int result;
        std::string data;
        bool otherPending;  // a send to the broker still outstanding
        int state;
        Nimbo::Context_Evaluate_e answer;
    } cases[] = {
        {"closed client's id", false, 0, "late", false, ST_WAITING_SERVER_CLOSE, Nimbo::CONTEXT_CONTINUE},
        {"end of stream", true, 0, "", false, ST_DEAD, Nimbo::CONTEXT_QUIT_OK},
        {"end of stream, send pending", true, 0, "", true, ST_DEAD, Nimbo::CONTEXT_QUIT_OK},
        {"error", true, 104, "", false, ST_DEAD, Nimbo::CONTEXT_QUIT_WITH_ERROR},
        {"error, send pending", true, 104, "", true, ST_DEAD, Nimbo::CONTEXT_QUIT_WITH_ERROR},
        {"late data, nothing else", true, 0, "data", false, ST_DEAD, Nimbo::CONTEXT_QUIT_OK},
        {"late data, send pending", true, 0, "data", true, ST_WAITING_SERVER_CLOSE, Nimbo::CONTEXT_CONTINUE},
    };
    for (const auto& c : cases) {
        QUContext* q = establish();
        unsigned client = q->clientHandleId;
        // A client that failed: its socket is closed at once.
        complete(client, MSG_READ, 104);
        ASSERT_EQ(ST_WAITING_SERVER_CLOSE, q->state) << c.what;
        unsigned server = q->serverHandleId;
        if (c.otherPending) {
            // As if a send to the broker were still outstanding.
            CS__Guard_t g(q->m_lock);
            ASSERT_TRUE(q->toBroker.writePosted());
        }
        // The broker's receive completes (counted down first, as the
        // engine's completion would be).
        {
            CS__Guard_t g(q->m_lock);
            if (c.fromBroker) {
                ASSERT_TRUE(q->toClient.readDone());
            }
        }
        Nimbo::Context_Evaluate_e a;
        if (c.fromBroker) {
            Message_t m;
            m.m_type = MSG_READ;
            m.m_handleId = server;
            m.m_result = c.result;
            m.m_size = static_cast<uint32_t>(c.data.size());
            m.allocData(static_cast<uint32_t>(c.data.size()));
            CS__Guard_t g(q->m_lock);
            a = q->onReadStateWaitingServerClose(&m);
        } else {
            a = inject(q, MSG_READ, client, c.result, c.data);
        }
        EXPECT_EQ(c.answer, a) << c.what;
        EXPECT_EQ(c.state, q->state) << c.what;
        if (c.state == ST_DEAD) {
            EXPECT_TRUE(q->serverClosed) << c.what;
            EXPECT_EQ(0, q->pendingOperations()) << c.what;
            EXPECT_FALSE(q->closeTimeoutArmed) << c.what;
        } else {
            EXPECT_TRUE(q->closeTimeoutArmed) << c.what;
        }
        // Whatever is left ends with the close timer.
        if (q->state != ST_DEAD) fire(q->closeNotification);
        // The context was driven by hand: the manager takes it back through
        // an event of its own, under the context's lock as the engine's are
        // (the operations aborted by the sockets' close reach the context on
        // a worker meanwhile). A context already closed takes no event.
        manager.runEvent(q->m_id.load(), [](Context_t*, void*) { return Nimbo::CONTEXT_QUIT_OK; }, nullptr);
        expectFinished(q);
    }
}
