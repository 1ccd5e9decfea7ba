// A session context driven by the fake engine: a manager that hands out
// QUContexts with test Buffer pools, a scripted broker side (builders of
// the messages a broker sends), and helpers that complete the context's
// outstanding operations and deliver its timers on demand.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gateway/model/buffer.h"
#include "gateway/qu_context.h"
#include "gateway/session_settings.h"
#include "gateway/model/tunnel_header.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/core/message.h"
#include "nmb/base/notification.h"
#include "support/fake_engine.h"

namespace session_test {

class SessionManager : public Context_Manager_t {
public:
    SessionManager(Message_Pool_t* m, Handle_Pool_t* h, ProtectedList<Buffer>* client, ProtectedList<Buffer>* server)
        : Context_Manager_t(m, h), m_client(client), m_server(server) {}
    ~SessionManager() override { stop(); }
    Context_t* allocNewContext(char) override {
        QUContext* q = new QUContext();
        q->m_manager = this;
        q->setBufferPools(m_client, m_server);
        q->setSessionHooks(&hooks);
        return q;
    }

    // The seams of the contexts it hands out.
    gateway::SessionHooks hooks;

private:
    ProtectedList<Buffer>* m_client;
    ProtectedList<Buffer>* m_server;
};

// What the broker sends.
inline std::string header(char type, uint32_t seq, uint32_t total, uint32_t size, uint32_t session) {
    std::string h(tunnel::HEADER_SIZE, '\0');
    tunnel::buildHeader(reinterpret_cast<uint8_t*>(&h[0]), type, seq, total, size, session);
    return h;
}

inline std::string dataMessage(uint32_t seq, uint32_t total, const std::string& body, uint32_t session) {
    return header('D', seq, total, static_cast<uint32_t>(body.size()), session) + body;
}

const uint8_t kConnectionId[4] = {0x0A, 0x0B, 0x0C, 0x0D};
const uint32_t kSessionId = 12345678;

inline std::string reply(char marker, uint32_t seq, uint32_t brokerTotal, const uint8_t uuid[16],
                         const uint8_t connectionId[4] = kConnectionId, uint32_t session = kSessionId) {
    std::string m(tunnel::HANDSHAKE_MESSAGE_SIZE, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(&m[0]);
    tunnel::buildHeader(p, 'D', seq, 0, tunnel::HANDSHAKE_BODY_SIZE, session);
    tunnel::HandshakeBody b;
    b.marker = marker;
    std::memcpy(b.connectionId, connectionId, 4);
    b.size = brokerTotal;
    std::memcpy(b.uuid, uuid, 16);
    tunnel::sessionIdToBytes(session, b.sessionId);
    tunnel::writeHandshakeBody(p, b);
    return m;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.remoteServerName = "broker.test";
        settings.remoteServerPort = 7000;
        // Long timers: nothing fires by itself; the tests deliver them.
        settings.closeTimeout = 1000;
        settings.ackTimeout = 1000;
        settings.initialHandshakeTimeout = 1000;
        settings.recoverHandshakeTimeout = 1000;
        settings.idleTimeout = 1000;
        settings.probeTimeout = 1000;
        settings.retryInterval = 5;
        settings.maxRetryTime = 180;
        gateway::setSessionSettingsForTest(&settings);
        manager.start();
        for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(0x11 * (i + 1));
    }
    void TearDown() override {
        gateway::setSessionSettingsForTest(nullptr);
    }

    void applySettings() { gateway::setSessionSettingsForTest(&settings); }

    // ---- the engine side -------------------------------------------------
    nmb_test::FakeEngine::Op op(unsigned handle, Message_Type_e type) { return engine.find(handle, type); }
    int count(unsigned handle, Message_Type_e type) {
        int n = 0;
        for (const auto& o : engine.posted())
            if (o.handleId == handle && o.type == type) ++n;
        return n;
    }
    // Completes the outstanding operation of the type on the handle.
    void complete(unsigned handle, Message_Type_e type, int result = 0, const std::string& data = std::string()) {
        auto o = op(handle, type);
        ASSERT_NE(0u, o.messageId) << "nothing of type " << type << " outstanding on handle " << handle;
        engine.complete(o.messageId, result, data);
    }
    // Feeds bytes to the outstanding receives of the handle, as many
    // receives as it takes, in pieces of at most `piece` bytes.
    // An empty string is the end of the stream.
    void feed(unsigned handle, const std::string& bytes, size_t piece = 1u << 30) {
        if (bytes.empty()) {
            complete(handle, MSG_READ, 0, bytes);
            return;
        }
        size_t done = 0;
        while (done < bytes.size()) {
            auto o = op(handle, MSG_READ);
            ASSERT_NE(0u, o.messageId) << "no receive outstanding after " << done << " bytes";
            size_t n = std::min<size_t>({piece, bytes.size() - done, o.capacity});
            engine.complete(o.messageId, 0, bytes.substr(done, n));
            done += n;
        }
    }
    // The bytes of the outstanding send on the handle, completed.
    std::string takeSend(unsigned handle, int result = 0) {
        auto o = op(handle, MSG_WRITE);
        EXPECT_NE(0u, o.messageId) << "no send outstanding on handle " << handle;
        if (!o.messageId) return std::string();
        engine.complete(o.messageId, result);
        return o.data;
    }
    // The messages of the outstanding send on the handle (one send carries a
    // batch of them), completed. A message whose size field cannot be read,
    // or that the send cuts, ends the list as it stands.
    std::vector<std::string> takeMessages(unsigned handle, int result = 0) {
        return splitMessages(takeSend(handle, result));
    }
    static std::vector<std::string> splitMessages(const std::string& wire) {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < wire.size()) {
            uint32_t body = 0;
            if (wire.size() - at < 114u ||
                !tunnel::readDigits(reinterpret_cast<const uint8_t*>(wire.data() + at + tunnel::HEADER_BODY_SIZE_OFFSET),
                                    tunnel::HEADER_BODY_SIZE_DIGITS, &body)) {
                out.push_back(wire.substr(at));
                break;
            }
            out.push_back(wire.substr(at, 114u + body));
            at += 114u + body;
        }
        return out;
    }

    // ---- timers ------------------------------------------------------------
    // The notification's time runs out now: taken by the watcher (not yet
    // delivered) ...
    static void expire(Notification* n) {
        n->cancel();
        n->m_timedOut = true;
    }
    // ... and delivered.
    static void deliver(Notification* n) { AppContext::notificationCallback(n); }
    static void fire(Notification* n) {
        expire(n);
        deliver(n);
    }

    // ---- sessions ----------------------------------------------------------
    QUContext* accept() {
        Handle_t* h = nullptr;
        Context_t* c = engine.accept(&manager, 0, &h);
        EXPECT_NE(nullptr, c);
        return dynamic_cast<QUContext*>(c);
    }

    // Accepts a client and takes the session to ST_NORMAL.
    QUContext* establish() {
        QUContext* q = accept();
        if (!q) return nullptr;
        complete(q->serverHandleId, MSG_CONNECT);
        handshake = takeSend(q->serverHandleId);
        feed(q->serverHandleId, reply('|', 1, 0, uuid));
        EXPECT_EQ(gateway::ST_NORMAL, q->state);
        brokerSeq = 1;
        brokerTotal = 0;
        return q;
    }

    // The broker sends a data message with the next sequence number.
    void brokerData(QUContext* q, const std::string& body, size_t piece = 1u << 30) {
        brokerSeq = tunnel::nextSequence(brokerSeq);
        brokerTotal = tunnel::addToTotal(brokerTotal, static_cast<uint32_t>(body.size()));
        feed(q->serverHandleId, dataMessage(brokerSeq, brokerTotal, body, kSessionId), piece);
    }

    // A context that has finished: back in the pool with nothing left.
    // As an engine that reports nothing more once a socket is closed: the
    // operations pending on the handle are dropped with its close.
    void dropOnClose(unsigned handleId) {
        Handle_t* h = manager.findHandle(handleId);
        ASSERT_NE(nullptr, h);
        CS__Guard_t g(h->m_msgLock);
        for (Message_t* m : h->m_messages)
            if (m) m->m_abortOnClose = false;
    }

    void expectFinished(QUContext* q) {
        EXPECT_EQ(gateway::ST_DEAD, q->state);
        EXPECT_EQ(CTX_FREE, q->m_status.load());
        EXPECT_TRUE(q->clientClosed);
        EXPECT_TRUE(q->serverClosed);
        EXPECT_EQ(0, q->pendingOperations());
        EXPECT_EQ(0, q->pendingClientReads());
        EXPECT_EQ(0, q->pendingServerReads());
        EXPECT_EQ(0, q->pendingClientSends());
        EXPECT_EQ(0, q->pendingServerSends());
        EXPECT_TRUE(q->retention().scrapList().empty());
        EXPECT_TRUE(q->retention().retentionList().empty());
        EXPECT_EQ(nullptr, q->handshakeBuffer);
        EXPECT_EQ(nullptr, q->probeBuffer);
        EXPECT_EQ(0, q->timers.armedCount());
        EXPECT_FALSE(q->closeTimeoutArmed);
        EXPECT_TRUE(engine.posted().empty());
        EXPECT_EQ(clientFree, clientPool.freeCount()) << "client-side Buffers not all back";
    }

    gateway::SessionSettings settings;
    ProtectedList<Buffer> clientPool{8, 512};
    ProtectedList<Buffer> serverPool{2, 2048};
    size_t clientFree = 8;
    Message_Pool_t messages;
    Handle_Pool_t handles;
    nmb_test::FakeEngine engine;
    SessionManager manager{&messages, &handles, &clientPool, &serverPool};
    uint8_t uuid[16];
    std::string handshake;
    uint32_t brokerSeq = 0;
    uint32_t brokerTotal = 0;
};

}  // namespace session_test
