// Recovery: retention and scrap, reconnection, the recovery handshake,
// resynchronisation and the spacing of attempts.
#include "session_fixture.h"

using namespace session_test;
using namespace gateway;

namespace {
int64_t g_now = 1000;
int64_t fakeNow() { return g_now; }
}  // namespace

class RecoveryTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        g_now = 1000;
        manager.hooks.clock = &fakeNow;
    }

    // A session that has sent the bodies, each send completed.
    QUContext* sessionThatSent(const std::vector<std::string>& bodies) {
        QUContext* q = establish();
        for (const auto& b : bodies) {
            feed(q->clientHandleId, b);
            takeSend(q->serverHandleId);
        }
        return q;
    }

    // Broker link lost in the normal state, then the retry timer runs out
    // and the reconnect succeeds: the recovery handshake is sent.
    std::string reconnect(QUContext* q) {
        if (q->state == ST_NORMAL) feed(q->serverHandleId, "");
        EXPECT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state);
        fire(q->retryNotification);
        EXPECT_EQ(ST_WAITING_RECOVER_CONNECT, q->state);
        complete(q->serverHandleId, MSG_CONNECT);
        EXPECT_EQ(ST_SENDING_RECOVER_HANDSHAKE, q->state);
        return takeSend(q->serverHandleId);
    }
};

TEST_F(RecoveryTest, BrokerLossEntersRecoveryKeepingTheClient) {
    QUContext* q = sessionThatSent({"0123456789"});
    unsigned client = q->clientHandleId;
    feed(q->serverHandleId, "");
    EXPECT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state);
    EXPECT_EQ('R', q->timerLetter);
    EXPECT_EQ(1, q->retryCount);
    EXPECT_EQ(1000, q->recoveryStartTime);
    EXPECT_TRUE(q->serverClosed);
    EXPECT_FALSE(q->clientClosed);
    EXPECT_EQ(client, q->clientHandleId);
    EXPECT_EQ(1, q->pendingOperations());  // the client receive
    EXPECT_EQ(1, q->pendingClientReads());
    EXPECT_EQ(1u, q->retention().retentionList().size());
}

TEST_F(RecoveryTest, RecoverHandshakeFields) {
    QUContext* q = sessionThatSent({"0123456789", "abcdefghij"});
    brokerData(q, "xyz");
    takeSend(q->clientHandleId);
    std::string h = reconnect(q);
    ASSERT_EQ(185u, h.size());
    // Sequence: '~' 1, data 2 and 3, '}' 4; total unchanged; size 71.
    EXPECT_EQ(header('D', 4, 20, 71, kSessionId), h.substr(0, 114));
    const uint8_t* p = reinterpret_cast<const uint8_t*>(h.data());
    EXPECT_EQ('}', h[114]);
    EXPECT_EQ(0, std::memcmp(p + 115, kConnectionId, 4));
    EXPECT_EQ(3u, tunnel::getBigEndian32(p + 119));   // received from the broker
    EXPECT_EQ(20u, tunnel::getBigEndian32(p + 123));  // sent
    EXPECT_EQ(20u, tunnel::getBigEndian32(p + 127));  // retained
    EXPECT_EQ(0, std::memcmp(p + 131, uuid, 16));
    EXPECT_EQ('D', h[159]);
    EXPECT_EQ(kSessionId, tunnel::getLittleEndian32(p + 181));
    EXPECT_EQ('V', q->timerLetter);
}

TEST_F(RecoveryTest, ResendsTheTailCutAtRThenHeldDataThenReadsTheClient) {
    QUContext* q = sessionThatSent({"0123456789", "abcdefghij"});
    unsigned client = q->clientHandleId;
    feed(q->serverHandleId, "");
    feed(client, "SAVED");  // the client receive completes during the outage
    EXPECT_EQ(1u, q->retention().scrapList().size());
    EXPECT_EQ(0, count(client, MSG_READ));
    reconnect(q);
    EXPECT_EQ(ST_READING_RECOVER_HANDSHAKE_REPLY, q->state);
    // The broker got 15 bytes: 5 of the second message are missing.
    feed(q->serverHandleId, reply('z', 1, 15, uuid), 60);
    ASSERT_EQ(ST_NORMAL, q->state);
    // The tail goes as a message of its own, at the total it first had, the
    // held data behind it in the same send.
    EXPECT_EQ(0, count(client, MSG_READ));  // queued data first
    std::vector<std::string> sent = takeMessages(q->serverHandleId);
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(dataMessage(5, 20, "fghij", kSessionId), sent[0]);
    EXPECT_EQ(dataMessage(6, 25, "SAVED", kSessionId), sent[1]);
    EXPECT_EQ(1, count(client, MSG_READ));
    EXPECT_EQ(25u, q->retention().sentTotal());
    // The broker's next message follows the reply's sequence.
    brokerSeq = 1;
    brokerData(q, "next");
    EXPECT_EQ("next", takeSend(client));
}

TEST_F(RecoveryTest, NothingLostResumesWithHeldDataFirst) {
    QUContext* q = sessionThatSent({"0123456789"});
    feed(q->serverHandleId, "");
    feed(q->clientHandleId, "held");
    reconnect(q);
    feed(q->serverHandleId, reply('z', 7, 10, uuid));
    ASSERT_EQ(ST_NORMAL, q->state);
    EXPECT_EQ(7, q->lastReceivedSequence);  // re-seeded from the reply
    EXPECT_EQ(dataMessage(4, 14, "held", kSessionId), takeSend(q->serverHandleId));
    EXPECT_EQ(1, count(q->clientHandleId, MSG_READ));
    // A broker message with the old numbering is refused now.
    feed(q->serverHandleId, dataMessage(2, 3, "old", kSessionId).substr(0, 114));
    EXPECT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state);
}

TEST_F(RecoveryTest, ClientDataBehindQueuedResendsKeepsTheOrder) {
    QUContext* q = sessionThatSent({"0123456789", "abcdefghij"});
    unsigned client = q->clientHandleId;
    feed(q->serverHandleId, "");
    reconnect(q);
    feed(q->serverHandleId, reply('z', 1, 0, uuid));  // nothing arrived
    ASSERT_EQ(ST_NORMAL, q->state);
    // The client receive from before the outage completes now, while the
    // resend of the first message is outstanding.
    feed(client, "NEW");
    EXPECT_EQ(1, count(q->serverHandleId, MSG_WRITE));  // never two sends
    // The two resends in one send, then the new data in the next.
    std::string wire;
    std::vector<std::string> first = takeMessages(q->serverHandleId);
    EXPECT_EQ(2u, first.size());
    for (const std::string& m : first) wire += m.substr(114);
    for (const std::string& m : takeMessages(q->serverHandleId)) wire += m.substr(114);
    EXPECT_EQ("0123456789abcdefghijNEW", wire);
    EXPECT_EQ(1, count(client, MSG_READ));
}

// The client's end arrives while resends are still going to the broker:
// they all go first, then the broker's write side is shut.
TEST_F(RecoveryTest, ClientEndBehindQueuedResendsWaitsForThem) {
    QUContext* q = sessionThatSent({"0123456789", "abcdefghij"});
    unsigned client = q->clientHandleId;
    feed(q->serverHandleId, "");
    reconnect(q);
    feed(q->serverHandleId, reply('z', 1, 0, uuid));
    ASSERT_EQ(ST_NORMAL, q->state);
    feed(client, "");
    EXPECT_EQ(ST_NORMAL, q->state);
    EXPECT_TRUE(engine.shutdownSockets().empty());
    std::string wire;
    for (const std::string& m : takeMessages(q->serverHandleId)) wire += m.substr(114);
    EXPECT_EQ("0123456789abcdefghij", wire);
    EXPECT_EQ(ST_WAITING_SERVER_CLOSE, q->state);
    EXPECT_EQ(1u, engine.shutdownSockets().size());
    EXPECT_FALSE(q->clientClosed);
    EXPECT_EQ(0, count(client, MSG_READ));
    feed(q->serverHandleId, "");
    expectFinished(q);
}

// Thousands of 1-byte writes: the retention keeps CLIENT_RETENTION_SIZE
// bytes of them in a bounded number of Buffers (one per byte before), and a
// recovery that finds the broker far behind resends exactly the stream's
// tail at its totals.
TEST_F(RecoveryTest, SmallWritesKeepTheRetentionBoundedByMemory) {
    constexpr uint32_t kLimit = 512 * 35;
    constexpr int kWrites = 20000;
    settings.clientRetentionSize = kLimit;
    applySettings();
    QUContext* q = establish();
    std::string stream;
    size_t buffersMost = 0;
    for (int i = 0; i < kWrites; ++i) {
        std::string one(1, static_cast<char>('A' + i % 53));
        stream += one;
        feed(q->clientHandleId, one);
        std::string sent = takeSend(q->serverHandleId);
        ASSERT_EQ(dataMessage(static_cast<uint32_t>(i + 2), static_cast<uint32_t>(i + 1), one, kSessionId), sent);
        buffersMost = std::max(buffersMost, q->retention().retentionList().size());
    }
    EXPECT_LE(q->retention().retainedBytes(), kLimit);
    EXPECT_GT(q->retention().retainedBytes(), kLimit - 398);
    // Memory held: at most about three times the retention (17,920 Buffers
    // of 512 bytes before).
    EXPECT_LE(buffersMost * 512, 3u * kLimit) << buffersMost;
    EXPECT_LE(clientPool.freeCount() + q->retention().retentionList().size(), 3u * kLimit / 512 + 8);

    // The broker received all but the last 10,000 bytes.
    const uint32_t brokerTotal = kWrites - 10000;
    feed(q->serverHandleId, "");
    reconnect(q);
    feed(q->serverHandleId, reply('z', 1, brokerTotal, uuid));
    ASSERT_EQ(ST_NORMAL, q->state);
    std::string wire;
    uint32_t total = brokerTotal;
    while (op(q->serverHandleId, MSG_WRITE).messageId != 0) {
        for (const std::string& m : takeMessages(q->serverHandleId)) {
            tunnel::HeaderFields f;
            ASSERT_EQ(tunnel::HEADER_OK, tunnel::parseHeader(reinterpret_cast<const uint8_t*>(m.data()), &f));
            ASSERT_LE(f.bodySize, 398u);
            ASSERT_EQ(m.size(), 114u + f.bodySize);
            total += f.bodySize;
            EXPECT_EQ(total, f.runningTotal);
            wire += m.substr(114);
        }
    }
    EXPECT_TRUE(wire == stream.substr(brokerTotal)) << wire.size();
    EXPECT_EQ(static_cast<uint32_t>(kWrites), q->retention().sentTotal());
    feed(q->clientHandleId, "");
    feed(q->serverHandleId, "");
    clientFree = clientPool.freeCount();
    expectFinished(q);
}

TEST_F(RecoveryTest, ImpossibleResynchronisationGivesTheSessionUp) {
    struct Case {
        const char* what;
        uint32_t brokerTotal;
        uint32_t limit;
    } cases[] = {
        {"broker ahead of what was sent", 21, 17920},
        {"older than what is retained", 0, 12},
    };
    for (const auto& c : cases) {
        settings.clientRetentionSize = c.limit;
        applySettings();
        QUContext* q = establish();
        for (const char* b : {"0123456789", "abcdefghij"}) {
            feed(q->clientHandleId, b);
            takeSend(q->serverHandleId);
        }
        unsigned client = q->clientHandleId;
        reconnect(q);
        feed(q->serverHandleId, reply('z', 1, c.brokerTotal, uuid));
        // The client receive is outstanding: the client's sending side is
        // shut down and its close awaited.
        EXPECT_EQ(ST_WAITING_CLIENT_CLOSE, q->state) << c.what;
        EXPECT_TRUE(q->serverClosed);
        feed(client, "");
        expectFinished(q);
    }
}

TEST_F(RecoveryTest, BadRepliesTryAgainAfterTheShortWait) {
    uint8_t otherId[4] = {1, 2, 3, 4};
    uint8_t otherUuid[16] = {9};
    std::string cases[] = {reply('|', 1, 0, uuid), reply('z', 1, 0, uuid, otherId), reply('z', 1, 0, otherUuid)};
    for (const auto& r : cases) {
        QUContext* q = sessionThatSent({});
        reconnect(q);
        feed(q->serverHandleId, r);
        EXPECT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state);
        EXPECT_EQ(2, q->retryCount);
        EXPECT_TRUE(q->serverClosed);
        // Another attempt that works.
        fire(q->retryNotification);
        complete(q->serverHandleId, MSG_CONNECT);
        takeSend(q->serverHandleId);
        feed(q->serverHandleId, reply('z', 1, 0, uuid));
        EXPECT_EQ(ST_NORMAL, q->state);
        feed(q->clientHandleId, "");
        feed(q->serverHandleId, "");
        expectFinished(q);
    }
}

// A refused reply whose R is wrong too, below and above the total sent:
// acting on it would rewind the total and queue resends, or give the
// session up. It changes nothing but the state.
TEST_F(RecoveryTest, RefusedReplyWithAMisleadingTotalChangesNothing) {
    uint8_t otherId[4] = {1, 2, 3, 4};
    uint8_t otherUuid[16] = {9};
    for (uint32_t wrongR : {5u, 25u}) {
        std::string cases[] = {reply('|', 9, wrongR, uuid), reply('z', 9, wrongR, uuid, otherId),
                               reply('z', 9, wrongR, otherUuid)};
        for (const auto& r : cases) {
            QUContext* q = sessionThatSent({"0123456789", "abcdefghij"});
            brokerData(q, "xyz");
            takeSend(q->clientHandleId);
            std::string first = reconnect(q).substr(114);
            int receiveSequence = q->lastReceivedSequence;
            feed(q->serverHandleId, r);
            SCOPED_TRACE(wrongR);
            ASSERT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state);
            EXPECT_EQ(20u, q->retention().sentTotal());
            EXPECT_EQ(3u, q->receivedTotal);
            EXPECT_EQ(20u, q->retention().retainedBytes());
            EXPECT_EQ(2u, q->retention().retentionList().size());
            EXPECT_TRUE(q->retention().scrapList().empty());
            EXPECT_EQ(receiveSequence, q->lastReceivedSequence);
            // The next attempt reports the same counters.
            fire(q->retryNotification);
            complete(q->serverHandleId, MSG_CONNECT);
            std::string second = takeSend(q->serverHandleId).substr(114);
            EXPECT_EQ(first.substr(5, 12), second.substr(5, 12));  // received, sent, retained
            // The true reply: nothing lost, nothing resent.
            feed(q->serverHandleId, reply('z', 1, 20, uuid));
            ASSERT_EQ(ST_NORMAL, q->state);
            EXPECT_EQ(0, count(q->serverHandleId, MSG_WRITE));
            feed(q->clientHandleId, "more");
            EXPECT_EQ(dataMessage(6, 24, "more", kSessionId), takeSend(q->serverHandleId));
            feed(q->clientHandleId, "");
            feed(q->serverHandleId, "");
            expectFinished(q);
        }
    }
}

TEST_F(RecoveryTest, BrokerFailureWhileReadingTheReplyEndsTheSession) {
    for (int result : {0, 104}) {
        QUContext* q = sessionThatSent({"abc"});
        reconnect(q);
        feed(q->serverHandleId, reply('z', 1, 3, uuid).substr(0, 100));
        complete(q->serverHandleId, MSG_READ, result);
        EXPECT_EQ(ST_WAITING_CLIENT_CLOSE, q->state);
        feed(q->clientHandleId, "");
        expectFinished(q);
    }
}

TEST_F(RecoveryTest, RefusedReconnectEndsTheSessionAtOnce) {
    QUContext* q = sessionThatSent({"abc"});
    feed(q->serverHandleId, "");
    fire(q->retryNotification);
    complete(q->serverHandleId, MSG_CONNECT, 111);
    expectFinished(q);
}

TEST_F(RecoveryTest, AttemptSpacingAndGivingUpOnTheMonotonicClock) {
    QUContext* q = sessionThatSent({"abc"});
    feed(q->serverHandleId, "");  // recovery begins at 1000
    g_now = 1005;
    fire(q->retryNotification);
    complete(q->serverHandleId, MSG_CONNECT, 113);  // fails at once: long wait
    EXPECT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state);
    EXPECT_EQ(2, q->retryCount);
    g_now = 1010;
    fire(q->retryNotification);
    g_now = 1179;
    complete(q->serverHandleId, MSG_CONNECT, 113);  // one second before the limit
    EXPECT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state);
    EXPECT_EQ(3, q->retryCount);
    fire(q->retryNotification);
    g_now = 1180;
    complete(q->serverHandleId, MSG_CONNECT, 113);  // at the limit
    expectFinished(q);
}

TEST_F(RecoveryTest, RecoverTimerWaitsEndByTheCloseTimer) {
    // 28 -> 27, 13 -> 15, 20 -> 16; the close timer then tries again, or
    // gives up past MAX_RETRY_TIME.
    for (int stage = 0; stage < 3; ++stage) {
        for (bool late : {false, true}) {
            g_now = 1000;
            QUContext* q = sessionThatSent({"abc"});
            feed(q->serverHandleId, "");
            fire(q->retryNotification);
            if (stage >= 1) complete(q->serverHandleId, MSG_CONNECT);
            if (stage >= 2) takeSend(q->serverHandleId);
            int expected[] = {ST_WAITING_RECOVER_CONNECT_FAILURE, ST_WAITING_RECOVER_SEND_FAILURE,
                              ST_WAITING_RECOVER_RECV_FAILURE};
            dropOnClose(q->serverHandleId);
            fire(q->recoverHandshakeNotification);
            EXPECT_EQ(expected[stage], q->state);
            EXPECT_TRUE(q->serverClosed);
            EXPECT_EQ('C', q->timerLetter);
            EXPECT_EQ(nullptr, q->handshakeBuffer);
            if (late) g_now = 1180;
            fire(q->closeNotification);
            if (late) {
                expectFinished(q);
            } else {
                EXPECT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state);
                EXPECT_EQ('R', q->timerLetter);
                feed(q->clientHandleId, "");
                expectFinished(q);
            }
        }
    }
}

// The closed socket's operations may still complete while the session
// waits after a recovery-handshake timeout (an engine reports them aborted):
// a broker-side completion of any kind then means another attempt, never
// the end of the session.
TEST_F(RecoveryTest, BrokerCompletionWhileWaitingAfterAHandshakeTimeoutRetries) {
    struct Case {
        int stage;  // 0 connect, 1 send, 2 read
        Message_Type_e type;
    };
    for (bool asAbort : {false, true})
    for (const Case& k : {Case{0, MSG_CONNECT}, Case{1, MSG_WRITE}, Case{2, MSG_READ}}) {
        g_now = 1000;
        QUContext* q = sessionThatSent({"abc"});
        feed(q->serverHandleId, "");
        fire(q->retryNotification);
        unsigned old = q->serverHandleId;
        if (k.stage >= 1) complete(q->serverHandleId, MSG_CONNECT);
        if (k.stage >= 2) takeSend(q->serverHandleId);
        dropOnClose(q->serverHandleId);  // delivered by hand below
        fire(q->recoverHandshakeNotification);
        Message_t m;
        m.m_type = k.type;
        m.m_handleId = old;
        m.m_result = 995;
        m.m_size = 0;
        {
            CS__Guard_t g(q->m_lock);
            if (asAbort) {
                m.m_result = Handle_t::kAbortedByClose;
                q->execAborted(&m);
            } else {
                q->execMessage(&m);
            }
        }
        EXPECT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state) << k.stage;
        EXPECT_EQ('R', q->timerLetter) << k.stage;
        EXPECT_FALSE(q->clientClosed) << k.stage;
        EXPECT_FALSE(q->closeTimeoutArmed) << k.stage;
        feed(q->clientHandleId, "");
        expectFinished(q);
    }
}

TEST_F(RecoveryTest, ProbeTimeoutReconnectsAtOnceWithCountZero) {
    QUContext* q = establish();
    fire(q->idleNotification);
    takeSend(q->serverHandleId);
    fire(q->probeNotification);
    EXPECT_EQ(ST_WAITING_RECOVER_CONNECT, q->state);
    EXPECT_EQ(0, q->retryCount);
    complete(q->serverHandleId, MSG_CONNECT, 113);
    EXPECT_EQ(1, q->retryCount);
    EXPECT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state);
}

TEST_F(RecoveryTest, ClientEventsInEveryRecoveryState) {
    // Client data in each recovery state is held and sent after the recovery.
    for (int stage = 0; stage < 4; ++stage) {
        QUContext* q = sessionThatSent({"abc"});
        unsigned client = q->clientHandleId;
        feed(q->serverHandleId, "");
        if (stage >= 1) fire(q->retryNotification);              // 28
        if (stage >= 2) complete(q->serverHandleId, MSG_CONNECT);  // 13
        if (stage >= 3) takeSend(q->serverHandleId);             // 20
        int state = q->state;
        feed(client, "held");
        EXPECT_EQ(state, q->state) << stage;
        EXPECT_EQ(1u, q->retention().scrapList().size()) << stage;
        if (stage < 1) fire(q->retryNotification);
        if (stage < 2) complete(q->serverHandleId, MSG_CONNECT);
        if (stage < 3) takeSend(q->serverHandleId);
        feed(q->serverHandleId, reply('z', 1, 3, uuid));
        ASSERT_EQ(ST_NORMAL, q->state) << stage;
        EXPECT_EQ("held", takeSend(q->serverHandleId).substr(114)) << stage;
        feed(client, "");
        feed(q->serverHandleId, "");
        expectFinished(q);
    }
}

TEST_F(RecoveryTest, ClientCloseInRecoveryClosesBothSockets) {
    for (int stage = 0; stage < 4; ++stage) {
        QUContext* q = sessionThatSent({"abc"});
        feed(q->serverHandleId, "");
        if (stage >= 1) fire(q->retryNotification);
        if (stage >= 2) complete(q->serverHandleId, MSG_CONNECT);
        if (stage >= 3) takeSend(q->serverHandleId);
        unsigned server = q->serverHandleId;
        complete(q->clientHandleId, MSG_READ, stage % 2 ? 104 : 0);
        expectFinished(q);
        if (server) {
            EXPECT_EQ(0, count(server, MSG_READ));
            EXPECT_EQ(0, count(server, MSG_CONNECT));
        }
    }
}

// The client ends while a resend is still going to the broker, and the
// link breaks again before that send completes. The broker got it all: the
// new link carries its answer to the client, and only then do both close.
TEST_F(RecoveryTest, ClientEndedBeforeABreakThatLostNothingStillGetsTheAnswer) {
    QUContext* q = sessionThatSent({"0123456789"});
    unsigned client = q->clientHandleId;
    reconnect(q);
    feed(q->serverHandleId, reply('z', 1, 0, uuid));  // nothing arrived: resent
    ASSERT_EQ(ST_NORMAL, q->state);
    feed(client, "");  // the end, behind the outstanding resend
    ASSERT_EQ(ST_NORMAL, q->state);
    takeSend(q->serverHandleId, 32);  // the resend fails: another recovery
    reconnect(q);
    feed(q->serverHandleId, reply('z', 1, 10, uuid));  // all 10 bytes arrived
    EXPECT_FALSE(q->clientClosed);
    EXPECT_FALSE(q->serverClosed);
    EXPECT_EQ(ST_WAITING_SERVER_CLOSE, q->state);
    EXPECT_EQ(0, count(q->serverHandleId, MSG_WRITE));  // nothing to resend
    EXPECT_EQ(1u, engine.shutdownSockets().size());      // the broker's side shut
    EXPECT_EQ(1, count(q->serverHandleId, MSG_READ));
    EXPECT_EQ(0, count(client, MSG_READ));
    brokerSeq = 1;
    brokerData(q, "answer");
    EXPECT_EQ("answer", takeSend(client));
    feed(q->serverHandleId, "");
    expectFinished(q);
}

TEST_F(RecoveryTest, ClientSendCompletingDuringRecoveryThenOneHeaderRead) {
    QUContext* q = establish();
    unsigned client = q->clientHandleId;
    brokerData(q, "to-client");          // a send to the client is outstanding
    feed(client, "x");                   // and one to the broker
    takeSend(q->serverHandleId, 32);     // which fails: recovery
    ASSERT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state);
    fire(q->retryNotification);
    complete(q->serverHandleId, MSG_CONNECT);
    takeSend(q->serverHandleId);
    feed(q->serverHandleId, reply('z', 2, 1, uuid));
    ASSERT_EQ(ST_NORMAL, q->state);
    // The client's send is still outstanding: no header receive yet.
    EXPECT_EQ(0, count(q->serverHandleId, MSG_READ));
    EXPECT_EQ(1, count(client, MSG_READ));
    EXPECT_EQ("to-client", takeSend(client));
    EXPECT_EQ(1, count(q->serverHandleId, MSG_READ));
    brokerSeq = 2;
    brokerData(q, "more");
    EXPECT_EQ("more", takeSend(client));
    EXPECT_EQ(1, count(q->serverHandleId, MSG_READ));

    // A send completing during the reconnect itself.
    brokerData(q, "slow");
    feed(client, "y");
    takeSend(q->serverHandleId, 32);
    fire(q->retryNotification);
    ASSERT_EQ(ST_WAITING_RECOVER_CONNECT, q->state);
    EXPECT_EQ("slow", takeSend(client));
    EXPECT_EQ(ST_WAITING_RECOVER_CONNECT, q->state);
}

TEST_F(RecoveryTest, RecoveryAcrossTheTotalWrap) {
    manager.hooks.firstTotal = 999999990u;
    QUContext* q = establish();
    std::string a(20, 'a'), b(20, 'b');
    feed(q->clientHandleId, a);
    EXPECT_EQ("000000011", takeSend(q->serverHandleId).substr(14, 9));
    feed(q->clientHandleId, b);
    EXPECT_EQ("000000031", takeSend(q->serverHandleId).substr(14, 9));
    reconnect(q);
    // The broker is still before the wrap: 5 bytes into the first message.
    feed(q->serverHandleId, reply('z', 1, 999999995u, uuid));
    ASSERT_EQ(ST_NORMAL, q->state);
    std::vector<std::string> sent = takeMessages(q->serverHandleId);
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(dataMessage(5, 11, std::string(15, 'a'), kSessionId), sent[0]);
    EXPECT_EQ(dataMessage(6, 31, b, kSessionId), sent[1]);
    EXPECT_EQ(31u, q->retention().sentTotal());
}

TEST_F(RecoveryTest, StaleRetryDeliveryLeavesALiveSessionAlone) {
    QUContext* q = establish();
    deliver(q->retryNotification);
    EXPECT_EQ(ST_NORMAL, q->state);
    EXPECT_NE(CTX_FREE, q->m_status.load());
    // And one that ran out just before the reconnect was started by other
    // means (an unanswered probe) is ignored too.
    feed(q->serverHandleId, "");
    expire(q->retryNotification);
    q->timers.clearAll(q->timerLetter);  // as a start of another timer does
    deliver(q->retryNotification);
    EXPECT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state);
    EXPECT_NE(CTX_FREE, q->m_status.load());
}

// A link that breaks with a message half in drops that part: the new link
// starts at a message boundary.
TEST_F(RecoveryTest, PartialBrokerMessageIsDroppedByTheBreak) {
    for (size_t keep : {size_t(50), size_t(114), size_t(150)}) {
        QUContext* q = establish();
        feed(q->serverHandleId, dataMessage(2, 100, std::string(100, 'a'), kSessionId) +
                                    dataMessage(3, 200, std::string(100, 'b'), kSessionId).substr(0, keep));
        EXPECT_EQ(std::string(100, 'a'), takeSend(q->clientHandleId));
        feed(q->serverHandleId, "");
        reconnect(q);
        feed(q->serverHandleId, reply('z', 2, 0, uuid));
        ASSERT_EQ(ST_NORMAL, q->state) << keep;
        EXPECT_EQ(100u, q->receivedTotal);
        // The broker sends the second message again, whole.
        feed(q->serverHandleId, dataMessage(3, 200, std::string(100, 'b'), kSessionId));
        EXPECT_EQ(std::string(100, 'b'), takeSend(q->clientHandleId)) << keep;
        EXPECT_EQ(200u, q->receivedTotal);
        feed(q->clientHandleId, "");
        feed(q->serverHandleId, "");
        expectFinished(q);
    }
}
