// Normal relay, keep-alive timers, probes and the half-close.
#include "session_fixture.h"
#include "support/log_capture.h"

using namespace session_test;
using namespace gateway;

TEST_F(SessionTest, ClientDataBecomesOneDataMessageAndIsRetained) {
    QUContext* q = establish();
    feed(q->clientHandleId, "hello");
    EXPECT_EQ(0, count(q->clientHandleId, MSG_READ));  // one message at a time
    EXPECT_EQ(SEND_DATA, q->toBroker.sendKind);
    std::string sent = takeSend(q->serverHandleId);
    EXPECT_EQ(dataMessage(2, 5, "hello", kSessionId), sent);
    EXPECT_EQ(1u, q->retention().retentionList().size());
    EXPECT_EQ(5u, q->retention().retainedBytes());
    // The send completed: the acknowledgement timer, and the next receive.
    EXPECT_EQ('A', q->timerLetter);
    EXPECT_EQ(1, q->timers.armedCount());
    EXPECT_EQ(1, count(q->clientHandleId, MSG_READ));
    EXPECT_EQ(SEND_NONE, q->toBroker.sendKind);
    // A full client receive gives the size digits 000398.
    std::string big(398, 'x');
    feed(q->clientHandleId, big);
    sent = takeSend(q->serverHandleId);
    EXPECT_EQ("000398", sent.substr(81, 6));
    EXPECT_EQ(dataMessage(3, 403, big, kSessionId), sent);
}

TEST_F(SessionTest, BrokerMessagesArriveInAnyPieces) {
    QUContext* q = establish();
    for (size_t piece : {size_t(50), size_t(64), size_t(1), size_t(1000)}) {
        std::string body = "reply-" + std::to_string(piece);
        brokerData(q, body, piece);
        std::string toClient = takeSend(q->clientHandleId);
        EXPECT_EQ(body, toClient) << piece;
        EXPECT_EQ('I', q->timerLetter);
        EXPECT_EQ(1, count(q->serverHandleId, MSG_READ));
    }
    EXPECT_EQ(brokerSeq, static_cast<uint32_t>(q->lastReceivedSequence));
    EXPECT_EQ(brokerTotal, q->receivedTotal);
}

TEST_F(SessionTest, AMessageStoppedHalfWayIsWatched) {
    QUContext* q = establish();
    std::string m = dataMessage(2, 4, "body", kSessionId);
    feed(q->serverHandleId, m.substr(0, 60));  // part of a header
    EXPECT_EQ('I', q->timerLetter);
    feed(q->serverHandleId, m.substr(60, 54));  // the header: the body is awaited
    EXPECT_EQ('I', q->timerLetter);
    fire(q->idleNotification);  // the broker went silent: a probe
    EXPECT_EQ(header('P', 2, 0, 0, kSessionId), op(q->serverHandleId, MSG_WRITE).data);
    feed(q->serverHandleId, "body");
    EXPECT_EQ("body", takeSend(q->clientHandleId));
}

TEST_F(SessionTest, ProbeAnswerAndEmptyDataAdvanceTheSequenceOnly) {
    QUContext* q = establish();
    feed(q->serverHandleId, header('P', 2, 0, 0, kSessionId));
    EXPECT_EQ(2, q->lastReceivedSequence);
    EXPECT_EQ(0u, q->receivedTotal);
    EXPECT_EQ('I', q->timerLetter);
    feed(q->serverHandleId, header('D', 3, 0, 0, kSessionId));
    EXPECT_EQ(3, q->lastReceivedSequence);
    EXPECT_EQ(0, count(q->clientHandleId, MSG_WRITE));  // nothing to write
    EXPECT_EQ(1, count(q->serverHandleId, MSG_READ));
    brokerSeq = 3;
    brokerData(q, "after");
    EXPECT_EQ("after", takeSend(q->clientHandleId));
}

TEST_F(SessionTest, BadBrokerHeadersStartRecoveryWithoutOverflow) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"wrong session", dataMessage(2, 1, "x", 7)},
        {"session past 8 digits is compared on its digits", ""},
        {"wrong sequence", dataMessage(3, 1, "x", kSessionId)},
        {"wrong total", dataMessage(2, 2, "x", kSessionId)},
        {"body larger than the receive buffer", header('D', 2, 999999, 999999, kSessionId)},
        {"size with a sign", ""},
        {"unknown type", header('X', 2, 0, 0, kSessionId)},
    };
    for (auto& c : cases) {
        QUContext* q = establish();
        if (std::string(c.what) == "size with a sign") {
            c.bytes = header('D', 2, 1, 1, kSessionId);
            c.bytes.replace(81, 6, "-00001");
        }
        if (c.bytes.empty()) {
            // A session id above 8 digits: the broker writes its 8 low digits.
            q->sessionId = 123456789;
            c.bytes = dataMessage(2, 1, "x", 123456789);
            feed(q->serverHandleId, c.bytes);
            EXPECT_EQ(ST_NORMAL, q->state) << c.what;
            EXPECT_EQ("x", takeSend(q->clientHandleId));
        } else {
            feed(q->serverHandleId, c.bytes.substr(0, 114));
            EXPECT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state) << c.what;
            EXPECT_TRUE(q->serverClosed);
            EXPECT_EQ(0, q->pendingServerReads());
            EXPECT_EQ('R', q->timerLetter);
            // The client side is untouched.
            EXPECT_FALSE(q->clientClosed);
            EXPECT_EQ(1, count(q->clientHandleId, MSG_READ));
        }
        feed(q->clientHandleId, "");
        if (q->state != ST_DEAD) feed(q->serverHandleId, "");
        expectFinished(q);
    }
}

// The rejected type byte comes from the broker: a control byte is quoted
// escaped, so the line stays one line and shows what arrived.
TEST_F(SessionTest, UnknownTypeByteIsQuotedEscapedInTheLog) {
    for (char type : {'\n', '\x01', 'X'}) {
        nmb_test::LogCapture log(15);
        QUContext* q = establish();
        feed(q->serverHandleId, header(type, 2, 0, 0, kSessionId));
        EXPECT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state);
        const std::string shown = type == 'X' ? "X" : type == '\n' ? "\\x0A" : "\\x01";
        EXPECT_EQ(1, log.count("error, invalid typo received from server " + shown + " server ")) << log.text();
        for (char c : log.text()) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(c);
        feed(q->clientHandleId, "");
        if (q->state != ST_DEAD) feed(q->serverHandleId, "");
        expectFinished(q);
    }
}

TEST_F(SessionTest, IdleTimeoutSendsAProbeAndItsAnswerRestartsIdle) {
    QUContext* q = establish();
    fire(q->idleNotification);
    std::string probe = op(q->serverHandleId, MSG_WRITE).data;
    EXPECT_EQ(header('P', 2, 0, 0, kSessionId), probe);
    EXPECT_EQ('P', q->timerLetter);
    EXPECT_EQ(SEND_PROBE, q->toBroker.sendKind);
    // Client data while the probe is outstanding waits behind it.
    feed(q->clientHandleId, "held");
    EXPECT_EQ(1u, q->retention().scrapList().size());
    EXPECT_EQ(0, count(q->clientHandleId, MSG_READ));
    takeSend(q->serverHandleId);  // the probe
    EXPECT_EQ(dataMessage(3, 4, "held", kSessionId), takeSend(q->serverHandleId));
    EXPECT_TRUE(q->retention().scrapList().empty());
    EXPECT_EQ(1, count(q->clientHandleId, MSG_READ));
    EXPECT_EQ('P', q->timerLetter);  // still the probe's wait: only the broker ends it
    feed(q->serverHandleId, header('P', 2, 0, 0, kSessionId));
    EXPECT_EQ('I', q->timerLetter);
}

TEST_F(SessionTest, ProbeSequenceWraps) {
    manager.hooks.firstSequence = 999998;  // the initial handshake takes 999,999
    QUContext* q = establish();
    fire(q->idleNotification);
    EXPECT_EQ("000000", op(q->serverHandleId, MSG_WRITE).data.substr(7, 6));
}

TEST_F(SessionTest, UnansweredProbeReconnectsAtOnce) {
    QUContext* q = establish();
    unsigned oldServer = q->serverHandleId;
    fire(q->idleNotification);
    takeSend(oldServer);
    fire(q->probeNotification);
    EXPECT_EQ(ST_WAITING_RECOVER_CONNECT, q->state);
    EXPECT_EQ(0, q->retryCount);
    EXPECT_EQ('V', q->timerLetter);
    EXPECT_NE(oldServer, q->serverHandleId);
    EXPECT_EQ(1, count(q->serverHandleId, MSG_CONNECT));
    // The old socket's receive left with it; only the client receive counts.
    EXPECT_EQ(1, q->pendingOperations());
    EXPECT_EQ(1, q->pendingClientReads());
    EXPECT_EQ(0, q->pendingServerReads());
}

TEST_F(SessionTest, StaleKeepAliveDeliveriesAreIgnored) {
    QUContext* q = establish();
    // The idle timer runs out, but client data holds the context first: it
    // cancels the timers, sends the data, and the acknowledgement timer runs.
    expire(q->idleNotification);
    feed(q->clientHandleId, "data");
    takeSend(q->serverHandleId);
    ASSERT_EQ('A', q->timerLetter);
    deliver(q->idleNotification);
    EXPECT_EQ(0, count(q->serverHandleId, MSG_WRITE));  // no probe
    EXPECT_EQ('A', q->timerLetter);
    EXPECT_EQ(nullptr, q->probeBuffer);

    // The same timer armed again before the old delivery arrives.
    brokerData(q, "r1");
    expire(q->idleNotification);  // the idle timer of r1's header read
    takeSend(q->clientHandleId);  // idle armed anew
    ASSERT_EQ('I', q->timerLetter);
    deliver(q->idleNotification);
    EXPECT_EQ(0, count(q->serverHandleId, MSG_WRITE));
    // Its own delivery still works.
    fire(q->idleNotification);
    EXPECT_EQ(1, count(q->serverHandleId, MSG_WRITE));
    EXPECT_EQ('P', q->timerLetter);

    // A probe timeout that ran out as the answer came changes nothing.
    takeSend(q->serverHandleId);
    expire(q->probeNotification);
    feed(q->serverHandleId, header('P', brokerSeq + 1, brokerTotal, 0, kSessionId));
    deliver(q->probeNotification);
    EXPECT_EQ(ST_NORMAL, q->state);
    EXPECT_FALSE(q->serverClosed);
}

// A send still outstanding when the acknowledgement timer runs out counts
// as unanswered: the probe follows its completion, and a send that never
// completes ends the link when the probe timer runs out.
TEST_F(SessionTest, AnOutstandingSendIsWatchedAndProbedAfterItCompletes) {
    for (bool completes : {true, false}) {
        QUContext* q = establish();
        brokerData(q, "r1");
        takeSend(q->clientHandleId);
        feed(q->clientHandleId, "c1");  // posted, not completed
        ASSERT_EQ('A', q->timerLetter) << completes;  // watched from the post
        fire(q->ackNotification);
        EXPECT_EQ(1, count(q->serverHandleId, MSG_WRITE)) << completes;  // no probe over the send
        EXPECT_EQ('P', q->timerLetter) << completes;
        EXPECT_EQ(SEND_DATA, q->toBroker.sendKind) << completes;
        if (!completes) {
            fire(q->probeNotification);
            EXPECT_EQ(ST_WAITING_RECOVER_CONNECT, q->state);
            continue;
        }
        takeSend(q->serverHandleId);
        EXPECT_EQ(header('P', 3, 2, 0, kSessionId), op(q->serverHandleId, MSG_WRITE).data);
        EXPECT_EQ('P', q->timerLetter);
        EXPECT_EQ(1, count(q->clientHandleId, MSG_READ));
        takeSend(q->serverHandleId);
        feed(q->serverHandleId, header('P', brokerSeq + 1, brokerTotal, 0, kSessionId));
        EXPECT_EQ('I', q->timerLetter);
        EXPECT_EQ(ST_NORMAL, q->state);
    }
}

// The acknowledgement timer expects the broker within ACK_TIMEOUT of the
// first send it has not answered: neither later sends, their completions,
// nor the client's traffic move that deadline or cancel the probe after it;
// only the broker's data ends the wait.
TEST_F(SessionTest, ClientTrafficNeverPushesTheBrokerDeadlineBack) {
    QUContext* q = establish();
    feed(q->clientHandleId, "a");
    ASSERT_EQ('A', q->timerLetter);
    uint32_t armed = q->timers.generation(TIMER_ACK);
    for (const char* body : {"b", "c", "d"}) {
        takeSend(q->serverHandleId);
        feed(q->clientHandleId, body);
        EXPECT_EQ('A', q->timerLetter) << body;
        EXPECT_EQ(armed, q->timers.generation(TIMER_ACK)) << body;
    }
    takeSend(q->serverHandleId);
    EXPECT_EQ(armed, q->timers.generation(TIMER_ACK));
    fire(q->ackNotification);
    EXPECT_EQ('P', q->timerLetter);
    uint32_t probe = q->timers.generation(TIMER_PROBE);
    feed(q->clientHandleId, "e");     // held behind the probe
    takeSend(q->serverHandleId);      // the probe; "e" follows
    takeSend(q->serverHandleId);
    feed(q->clientHandleId, "f");
    EXPECT_EQ('P', q->timerLetter);
    EXPECT_EQ(probe, q->timers.generation(TIMER_PROBE));
    fire(q->probeNotification);
    EXPECT_EQ(ST_WAITING_RECOVER_CONNECT, q->state);
}

TEST_F(SessionTest, BrokerDataEndsTheWaitForTheBroker) {
    QUContext* q = establish();
    feed(q->clientHandleId, "a");
    takeSend(q->serverHandleId);
    ASSERT_EQ('A', q->timerLetter);
    brokerData(q, "r1");
    takeSend(q->clientHandleId);
    EXPECT_EQ('I', q->timerLetter);
    // The next send starts a new wait.
    feed(q->clientHandleId, "b");
    EXPECT_EQ('A', q->timerLetter);
}

// The client's end of sending shuts the broker's write side; the client
// socket stays open for what the broker still sends, until the broker
// closes.
TEST_F(SessionTest, ClientEndKeepsRelayingTheBrokerUntilItCloses) {
    QUContext* q = establish();
    unsigned server = q->serverHandleId;
    unsigned client = q->clientHandleId;
    feed(client, "");
    EXPECT_EQ(ST_WAITING_SERVER_CLOSE, q->state);
    EXPECT_FALSE(q->clientClosed);
    EXPECT_EQ(0, count(client, MSG_READ));
    EXPECT_EQ('C', q->timerLetter);
    EXPECT_EQ(1u, engine.shutdownSockets().size());
    // Messages in pieces, a probe answer between them: the bodies reach the
    // client in order, one send at a time.
    brokerData(q, "answer-1", 20);
    EXPECT_EQ(0, count(server, MSG_READ));
    EXPECT_EQ("answer-1", takeSend(client));
    brokerSeq = tunnel::nextSequence(brokerSeq);
    feed(server, header('P', brokerSeq, brokerTotal, 0, kSessionId));
    brokerData(q, "answer-2");
    EXPECT_EQ("answer-2", takeSend(client));
    EXPECT_EQ(ST_WAITING_SERVER_CLOSE, q->state);
    EXPECT_EQ(0, q->timers.armedCount());  // only the close timer runs
    // The broker's end is read once the last send to the client is done:
    // then the client is closed.
    brokerData(q, "last");
    EXPECT_EQ(0, count(server, MSG_READ));
    EXPECT_EQ("last", takeSend(client));
    feed(server, "");
    expectFinished(q);

    // The broker closes with nothing outstanding.
    q = establish();
    feed(q->clientHandleId, "");
    feed(q->serverHandleId, "");
    expectFinished(q);
}

// After the client's end, a broker that breaks the stream (a spoiled
// header, a receive error) or a client that fails ends the session: there
// is no recovery left to make.
TEST_F(SessionTest, FailuresAfterTheClientEndEndTheSession) {
    for (int fault = 0; fault < 3; ++fault) {
        QUContext* q = establish();
        unsigned client = q->clientHandleId;
        feed(client, "");
        ASSERT_EQ(ST_WAITING_SERVER_CLOSE, q->state);
        switch (fault) {
            case 0: feed(q->serverHandleId, dataMessage(7, 3, "abc", kSessionId).substr(0, 114)); break;
            case 1: complete(q->serverHandleId, MSG_READ, 104); break;
            default:
                brokerData(q, "abc");
                takeSend(client, 32);
                break;
        }
        expectFinished(q);
    }
}

TEST_F(SessionTest, CloseTimerResetsABrokerThatDoesNotClose) {
    QUContext* q = establish();
    feed(q->clientHandleId, "");
    ASSERT_EQ(ST_WAITING_SERVER_CLOSE, q->state);
    fire(q->closeNotification);
    expectFinished(q);
}

TEST_F(SessionTest, ClientErrorWithASendOutstandingFinishes) {
    QUContext* q = establish();
    brokerData(q, "toclient");  // a send to the client is outstanding
    complete(q->clientHandleId, MSG_READ, 104);
    // The client's send left with its socket; nothing else is outstanding.
    expectFinished(q);

    q = establish();
    feed(q->clientHandleId, "tobroker");  // a send to the broker is outstanding
    brokerData(q, "toclient");            // and one to the client
    complete(q->clientHandleId, MSG_WRITE, 32);
    EXPECT_EQ(ST_WAITING_SERVER_CLOSE, q->state);
    EXPECT_EQ(1, q->pendingOperations());
    takeSend(q->serverHandleId);  // late send: logged only
    EXPECT_EQ(ST_WAITING_SERVER_CLOSE, q->state);
    fire(q->closeNotification);
    expectFinished(q);
}

TEST_F(SessionTest, SendOnAnUnknownHandleEndsTheContext) {
    QUContext* q = establish();
    Message_t m;
    m.m_type = MSG_WRITE;
    m.m_handleId = 424242;
    m.m_result = 0;
    m.m_size = 3;
    CS__Guard_t g(q->m_lock);
    EXPECT_EQ(Nimbo::CONTEXT_QUIT_WITH_ERROR, q->execMessage(&m));
    EXPECT_EQ(ST_DEAD, q->state);
    EXPECT_TRUE(q->clientClosed);
    EXPECT_TRUE(q->serverClosed);
    EXPECT_EQ(0, q->pendingOperations());
}
