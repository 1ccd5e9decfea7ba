// Session start: accept, connect, the initial handshake and its reply.
#include <chrono>
#include <thread>

#include "session_fixture.h"

using namespace session_test;
using namespace gateway;

TEST_F(SessionTest, AcceptConnectsToTheBrokerUnderTheInitialTimer) {
    QUContext* q = accept();
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(ST_WAITING_INITIAL_CONNECT, q->state);
    EXPECT_EQ('N', q->timerLetter);
    EXPECT_TRUE(q->initialHandshakeArmed());
    auto c = op(q->serverHandleId, MSG_CONNECT);
    ASSERT_NE(0u, c.messageId);
    EXPECT_EQ("broker.test", c.host);
    EXPECT_EQ(7000u, c.port);
    // Nothing is read from the client before the session exists.
    EXPECT_EQ(0, count(q->clientHandleId, MSG_READ));
}

TEST_F(SessionTest, InitialHandshakeBytes) {
    QUContext* q = accept();
    complete(q->serverHandleId, MSG_CONNECT);
    EXPECT_EQ(ST_SENDING_INITIAL_HANDSHAKE, q->state);
    auto s = op(q->serverHandleId, MSG_WRITE);
    ASSERT_EQ(185u, s.data.size());
    const std::string head = "PUT /D/000001/000000000 HTTP/1.1\r\nUser-Agent: Dalvo Proxy v1.6 \r\n"
                             "Content-Length: 000071\r\nX-V-Session: 00000000\r\n\r\n";
    EXPECT_EQ(head, s.data.substr(0, 114));
    EXPECT_EQ('~', s.data[114]);
    EXPECT_EQ(std::string(12, '\0'), s.data.substr(115, 12));  // id, totals
    EXPECT_EQ(std::string(4, '\0'), s.data.substr(127, 4));
    EXPECT_EQ('D', s.data[159]);
    EXPECT_EQ(std::string(25, '\0'), s.data.substr(160, 25));
    EXPECT_EQ(1, q->retention().sendSequence());
    EXPECT_EQ(0u, q->retention().sentTotal());
}

TEST_F(SessionTest, ReplyInPiecesIsAssembledAndTakenOver) {
    for (size_t piece : {size_t(185), size_t(100), size_t(50), size_t(1)}) {
        QUContext* q = accept();
        complete(q->serverHandleId, MSG_CONNECT);
        takeSend(q->serverHandleId);
        EXPECT_EQ(ST_READING_INITIAL_HANDSHAKE_REPLY, q->state);
        feed(q->serverHandleId, reply('|', 1, 0, uuid), piece);
        ASSERT_EQ(ST_NORMAL, q->state) << piece;
        EXPECT_EQ(1, q->lastReceivedSequence);
        EXPECT_EQ(kSessionId, q->sessionId);
        EXPECT_EQ(0, std::memcmp(q->connectionId, kConnectionId, 4));
        EXPECT_EQ(0, std::memcmp(q->sessionUuid, uuid, 16));
        EXPECT_EQ('I', q->timerLetter);
        EXPECT_EQ(1, q->timers.armedCount());
        // The client is read, and what the broker sends next: one message's
        // worth, the receive Buffer (the reply's own read asked for the reply
        // alone; a batch follows a read that came back full).
        EXPECT_EQ(1, count(q->clientHandleId, MSG_READ));
        EXPECT_EQ(2048u, op(q->serverHandleId, MSG_READ).capacity);
        EXPECT_EQ(1, q->pendingClientReads());
        EXPECT_EQ(1, q->pendingServerReads());
        EXPECT_EQ(2, q->pendingOperations());
        // End this session: the client closes.
        feed(q->clientHandleId, "");
        feed(q->serverHandleId, "");
        expectFinished(q);
    }
}

TEST_F(SessionTest, ReplyFailuresEndTheSession) {
    struct Case {
        const char* what;
        std::string bytes;  // fed before the end
        int result;         // of the last receive
    } cases[] = {
        {"wrong marker ~", reply('~', 1, 0, uuid), 0},
        {"wrong marker z", reply('z', 1, 0, uuid), 0},
        {"broker closes half-way", reply('|', 1, 0, uuid).substr(0, 90), 0},
        {"receive error", "", 104},
    };
    for (const auto& c : cases) {
        QUContext* q = accept();
        complete(q->serverHandleId, MSG_CONNECT);
        takeSend(q->serverHandleId);
        if (!c.bytes.empty()) feed(q->serverHandleId, c.bytes);
        if (q->state == ST_READING_INITIAL_HANDSHAKE_REPLY) complete(q->serverHandleId, MSG_READ, c.result);
        expectFinished(q);
    }
}

TEST_F(SessionTest, ConnectFailuresEndTheSessionAtOnce) {
    for (int result : {111, 113, 110}) {  // refused, unreachable, timed out
        QUContext* q = accept();
        complete(q->serverHandleId, MSG_CONNECT, result);
        expectFinished(q);
    }
    engine.connectResult = 22;  // the connect cannot be posted
    QUContext* q = accept();
    engine.connectResult = 0;
    expectFinished(q);
    engine.createResult = 24;  // no socket for the broker
    q = accept();
    engine.createResult = 0;
    expectFinished(q);
}

TEST_F(SessionTest, HandshakeSendFailures) {
    QUContext* q = accept();
    complete(q->serverHandleId, MSG_CONNECT);
    takeSend(q->serverHandleId, 32);
    expectFinished(q);

    engine.sendResult = 32;
    q = accept();
    complete(q->serverHandleId, MSG_CONNECT);
    engine.sendResult = 0;
    expectFinished(q);
}

// The closed socket's connect completes with the abort: the session ends
// then, without waiting for the close timer.
TEST_F(SessionTest, InitialTimerWhileConnectingEndsWithTheAbortedConnect) {
    QUContext* q = accept();
    fire(q->initialHandshakeNotification);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        {
            CS__Guard_t g(q->m_lock);
            if (q->state == ST_DEAD) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    CS__Guard_t g(q->m_lock);
    expectFinished(q);
    EXPECT_FALSE(q->closeTimeoutArmed);
}

TEST_F(SessionTest, InitialTimerWhileConnectingIsBoundedByTheCloseTimer) {
    QUContext* q = accept();
    unsigned server = q->serverHandleId;
    dropOnClose(server);  // no abort of the connect comes: the timer ends it
    fire(q->initialHandshakeNotification);
    EXPECT_EQ(ST_WAITING_INITIAL_CONNECT_FAILURE, q->state);
    EXPECT_TRUE(q->clientClosed);
    EXPECT_TRUE(q->serverClosed);
    EXPECT_EQ(0, count(server, MSG_CONNECT));  // the socket left the engine
    // The wait does not last for ever.
    EXPECT_TRUE(q->closeTimeoutArmed);
    EXPECT_EQ('C', q->timerLetter);
    fire(q->closeNotification);
    expectFinished(q);
}

TEST_F(SessionTest, InitialTimerWhileSendingOrReadingHalfCloses) {
    for (bool reading : {false, true}) {
        QUContext* q = accept();
        unsigned server = q->serverHandleId;
        complete(server, MSG_CONNECT);
        if (reading) takeSend(server);
        fire(q->initialHandshakeNotification);
        EXPECT_EQ(ST_WAITING_SERVER_CLOSE, q->state) << reading;
        EXPECT_TRUE(q->clientClosed);
        EXPECT_EQ('C', q->timerLetter);
        auto shut = engine.shutdownSockets();
        EXPECT_FALSE(shut.empty());
        // The broker does not close: the close timer resets it.
        fire(q->closeNotification);
        expectFinished(q);
    }
}

TEST_F(SessionTest, StaleInitialTimerAfterTheReplyIsIgnored) {
    QUContext* q = accept();
    complete(q->serverHandleId, MSG_CONNECT);
    takeSend(q->serverHandleId);
    // The timer runs out while the reply is being processed...
    expire(q->initialHandshakeNotification);
    feed(q->serverHandleId, reply('|', 1, 0, uuid));
    ASSERT_EQ(ST_NORMAL, q->state);
    // ... and its delivery comes afterwards.
    deliver(q->initialHandshakeNotification);
    EXPECT_EQ(ST_NORMAL, q->state);
    EXPECT_EQ('I', q->timerLetter);
    EXPECT_FALSE(q->clientClosed);
}

TEST_F(SessionTest, ReusedContextKeepsItsReceiveBuffer) {
    QUContext* q = establish();
    Buffer* rb = q->toClient.receiveBuffer;
    size_t serverFree = serverPool.freeCount();
    feed(q->clientHandleId, "");
    feed(q->serverHandleId, "");
    expectFinished(q);
    QUContext* q2 = establish();
    EXPECT_EQ(q, q2);
    EXPECT_EQ(rb, q2->toClient.receiveBuffer);
    EXPECT_EQ(serverFree, serverPool.freeCount());
}
