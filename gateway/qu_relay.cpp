// Session context: the normal relay in both directions and the keep-alive
// (acknowledgement, idle and probe timers).
//
// Each direction moves a batch per system call. Toward the broker: one
// client read takes what the client has, up to RELAY_BATCH_BYTES framed;
// the bytes are cut into messages of at most a Buffer's body, each with its
// own sequence number and running total, each retained, and all go out in
// one send; the next client read is posted once that send completed. A
// short read goes out at once. Toward the client: one broker read takes
// what the broker has (several messages or part of one); whole messages are
// checked and counted one by one, their data bodies go to the client in one
// send, and the next broker read is posted once that send completed; a
// partial message waits in the receive Buffer for the rest. A read asks for
// one message's worth until one comes back full, and for a batch until one
// comes back short (relayReadSize): a quiet session waits with small reads
// posted. The one-message switch (SessionHooks::oneMessageAtATime) reads one
// message at a time instead.
//
// A socket never has two sends outstanding: client data that arrives while
// a send to the broker is outstanding, or while held Buffers are waiting,
// goes behind them on the scrap list; a probe is never posted over an
// outstanding data send.
//
// The client's end of sending (it shut its write side) is passed on: once
// every byte it sent has gone to the broker, the broker's write side is shut
// and the client socket stays open for writing, so that the broker's answer
// still in flight reaches the client. The broker's close then closes the
// client (after the last send to it); the close timer resets both.
#define NMB_LOG_TAG "CTC"
#include <algorithm>
#include <cstring>

#include "gateway/model/buffer.h"
#include "gateway/qu_context.h"
#include "gateway/model/relay_read_size.h"
#include "gateway/model/tunnel_header.h"
#include "nmb/core/message.h"
#include "nmb/base/thread_store.h"
#include "nmb/base/util.h"

using namespace gateway;

namespace {

std::string first32(const char* data, unsigned n) {
    return nmb_util::printMessageToRead(data, std::min(n, 32u));
}

// The scratch a batch is put together in, one set per thread, kept for the
// thread's life so that its capacity is reused.
struct BatchScratch {
    std::vector<char> toClient;
    std::vector<Buffer*> taken;
    std::vector<char> toServer;
};

// Without a set of its own (memory ran out, or the thread is ending) a
// thread puts its batch together in one made for the call.
BatchScratch& batchScratch() {
    BatchScratch* s = nmb::ThreadStore<BatchScratch>::get();
    if (s != nullptr) return *s;
    thread_local BatchScratch* t_fallback = nullptr;
    if (t_fallback == nullptr) t_fallback = new BatchScratch;
    return *t_fallback;
}

// The bytes a batch is put together in (see batchBytesToServer).
std::vector<char>& toClientBatch() { return batchScratch().toClient; }
std::vector<Buffer*>& batchBuffers() { return batchScratch().taken; }

}  // namespace

std::vector<char>& QUContext::batchBytesToServer() { return batchScratch().toServer; }

uint32_t QUContext::messagesPerClientRead() {
    if (oneMessageAtATime()) return 1;
    uint32_t framed = clientBodyRoom() + static_cast<uint32_t>(tunnel::HEADER_SIZE);
    return std::max<uint32_t>(1, RELAY_BATCH_BYTES / framed);
}

uint32_t QUContext::serverReadSize() const {
    uint32_t need = static_cast<uint32_t>(tunnel::HEADER_SIZE);
    if (toClient.phase == READ_BODY && toClient.receiveBuffer) need += toClient.receiveBuffer->bodySize;
    need = need > toClient.done ? need - toClient.done : 1u;
    if (oneMessageAtATime()) return need;
    // Small: what one whole message of the receive Buffer needs.
    const uint32_t small = std::max(need, std::min(receiveBufferCapacity(), RELAY_BATCH_BYTES));
    return relayReadSize(serverReadFilled, small, std::max(need, RELAY_BATCH_BYTES));
}

// Body bytes one client-side Buffer holds behind its header.
uint32_t QUContext::clientBodyRoom() {
    uint32_t size = clientPool()->getElementSize();
    return size > static_cast<uint32_t>(tunnel::HEADER_SIZE) ? size - tunnel::HEADER_SIZE : 1u;
}

void QUContext::onServerSocketClosed() {
    // Nothing that was in flight on the broker socket will complete (the
    // pumps forgot it: the send's kind, the partial message).
    giveBackClientBuffer(probeBuffer);
    giveBackClientBuffer(handshakeBuffer);
}

Nimbo::Context_Evaluate_e QUContext::startNormalOperation() {
    state = ST_NORMAL;
    awaitingBroker = false;
    probeOwed = false;
    m_retention.newLink();
    // A new link starts at a message boundary (a partial message of the
    // old one is dropped: the broker sends it again), with a small read.
    toClient.dropPartial();
    serverReadFilled = false;
    clearTimeouts();
    startIdleTimeout();
    const bool resending = !m_retention.scrapList().empty();
    if (resending) {
        Nimbo::Context_Evaluate_e r = startSendingToServerFromScrap();
        if (r != Nimbo::CONTEXT_CONTINUE || state != ST_NORMAL) return r;
    }
    // A send to the client still outstanding from before a recovery posts
    // the next header receive when it completes.
    if (toClient.idle() && startReadingFromServer() != Nimbo::CONTEXT_CONTINUE) return closeServerStartRetrying();
    // The broker's receive is posted first: a client that ended before the
    // break then keeps its connection for the broker's answer, as after an
    // end without a break.
    if (!resending && pendingClientReads() == 0) return clientDataSent();
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onReadStateNormal(Message_t* m) {
    uint32_t h = m->m_handleId.load();
    // The client's data leaves the broker's timers alone: a client that keeps
    // typing into a dead link must not keep its session from noticing.
    if (h != 0 && h == clientHandleId) return onReadStateNormalFromClient(m);
    if (h != 0 && h == serverHandleId) {
        brokerAnswered();
        // What the broker has acknowledged meanwhile need not stay (only
        // while the socket still tells: after a reset it is kept).
        if (m->m_result == 0 && m->m_size > 0) m_retention.trimAcknowledged();
        return onReadNormalFromServer(m);
    }
    CTX_LOG(LOG_E) << "ignoring reception from unknown source " << endpoints();
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onReadStateNormalFromClient(Message_t* m) {
    if (m->m_result != 0) {
        SystemError e(m->m_result);
        CTX_LOG(LOG_E) << "error in reception from client" << " (" << m->m_result << "," << e << ") " << endpoints();
        CTX_LOG(LOG_W) << "client connection closed by broker " << endpoints();
        cleanContext();
        trayBaloonLostClientConnection();
        return closeClientShutdownServer();
    }
    if (m->m_size == 0) {
        CTX_LOG(LOG_W) << "client connection remotely closed " << endpoints();
        if (toBroker.sendKind == SEND_DATA || !m_retention.scrapList().empty()) {
            // Its last data is still going to the broker: the half-close waits.
            clientEnded = true;
            return Nimbo::CONTEXT_CONTINUE;
        }
        return shutServerKeepClient();
    }
    if (toBroker.sendKind == SEND_PROBE) {
        CTX_LOG(LOG_W) << "saving buffer for sending after sending of probe " << endpoints();
        if (!saveScrapBuffer(m)) return outOfBuffers();
        return Nimbo::CONTEXT_CONTINUE;
    }
    if (toBroker.sendKind != SEND_NONE || !m_retention.scrapList().empty()) {
        // Held or resent Buffers go first: this data waits behind them.
        if (!saveScrapBuffer(m)) return outOfBuffers();
        return Nimbo::CONTEXT_CONTINUE;
    }
    return startSendingToServer(m);
}

Nimbo::Context_Evaluate_e QUContext::startSendingToServer(Message_t* m) {
    const uint32_t room = clientBodyRoom();
    const uint32_t count = (m->m_size + room - 1) / room;
    // Every Buffer first: without all of them nothing is framed or counted.
    std::vector<Buffer*>& taken = batchBuffers();
    taken.clear();
    for (uint32_t i = 0; i < count; ++i) {
        Buffer* b = requestClientBuffer();
        if (!b) {
            for (Buffer*& t : taken) giveBackClientBuffer(t);
            taken.clear();
            return outOfBuffers();
        }
        taken.push_back(b);
    }
    std::vector<char>& wire = batchBytesToServer();
    wire.clear();
    uint32_t done = 0;
    for (size_t i = 0; i < taken.size(); ++i) {
        Buffer* b = taken[i];
        uint32_t n = std::min(room, m->m_size - done);
        std::memcpy(b->data + tunnel::HEADER_SIZE, m->m_data + done, n);
        b->bodySize = n;
        frameForServer(b, wire, i + 1 == taken.size());
        done += n;
    }
    taken.clear();
    return postToServer(wire);
}

void QUContext::frameForServer(Buffer* b, std::vector<char>& wire, bool lastOfSend) {
    m_retention.advanceSequence();
    m_retention.countSent(b->bodySize);
    prepareBufferForServer(b, static_cast<int>(b->bodySize), tunnel::TYPE_DATA);
    CTX_LOG(LOG_D) << "starting sending message to server" << " [" << first32(b->data, b->bodySize + tunnel::HEADER_SIZE)
                   << "]";
    wire.insert(wire.end(), b->data, b->data + tunnel::HEADER_SIZE + b->bodySize);
    // Retained before the send is posted, whether or not it can start: it
    // is counted as sent, and a recovery resends it.
    m_retention.keep(b, lastOfSend);
}

Nimbo::Context_Evaluate_e QUContext::postToServer(const std::vector<char>& wire) {
    int rc = HandleWrite(serverHandleId, wire.data(), static_cast<unsigned>(wire.size()));
    if (rc != 0) {
        SystemError e(rc);
        CTX_LOG(LOG_E) << "error starting sending message to server " << rc << " " << e << " " << endpoints();
        Nimbo::Context_Evaluate_e r = closeServerStartRetrying();
        CTX_LOG(LOG_W) << "server connection closed by broker " << endpoints();
        return r;
    }
    toBroker.sendKind = SEND_DATA;
    recordServerSend();
    CTX_LOG(LOG_D) << "iniciou envio ao servidor ";
    brokerSendPosted();
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onWriteStateNormal(Message_t* m) {
    CTX_LOG(LOG_D) << "=> " << "onWriteStateNormal" << " " << endpoints();
    uint32_t h = m->m_handleId.load();
    Nimbo::Context_Evaluate_e r;
    if (h != 0 && h == clientHandleId) {
        r = onWriteNormalToClient(m);
    } else if (h == 0 || h != serverHandleId) {
        CTX_LOG(LOG_E) << "error, invalid handle on send " << h << " size=" << m->m_size;
        cleanContext();
        closeClientSocket();
        closeServerSocket();
        state = ST_DEAD;
        CTX_LOG(LOG_D) << "context has been finalized " << nmb_util::handleCountSuffix();
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    } else if (toBroker.sendKind == SEND_PROBE) {
        // The probe's own send: its timer keeps running.
        giveBackClientBuffer(probeBuffer);
        toBroker.sendKind = SEND_NONE;
        if (!m_retention.scrapList().empty()) {
            CTX_LOG(LOG_I) << "sending message to server after sending probe " << endpoints();
            r = startSendingToServerFromScrap();
        } else if (clientEnded) {
            r = shutServerKeepClient();
        } else {
            r = Nimbo::CONTEXT_CONTINUE;
        }
    } else {
        r = onWriteNormalToServer(m);
    }
    CTX_LOG(LOG_D) << "<- " << "onWriteStateNormal" << " " << endpoints();
    return r;
}

Nimbo::Context_Evaluate_e QUContext::onWriteNormalToServer(Message_t* m) {
    CTX_LOG(LOG_D) << "=> " << "onWriteNormalToServer";
    // The broker socket's kernel took the whole send: its count of
    // unacknowledged bytes holds them from now on.
    if (m->m_result == 0) m_retention.sendWritten();
    Nimbo::Context_Evaluate_e r;
    if (m->m_result != 0) {
        SystemError e(m->m_result);
        CTX_LOG(LOG_E) << "error when sending message to server" << " (" << m->m_result << "," << e << ") "
                       << endpoints();
        r = closeServerStartRetrying();
    } else if (probeOwed) {
        // The probe that waited for this send goes first; held data follows
        // its completion.
        toBroker.sendKind = SEND_NONE;
        r = Nimbo::CONTEXT_CONTINUE;
        if (m_retention.scrapList().empty() && pendingClientReads() == 0) r = clientDataSent();
        if (r == Nimbo::CONTEXT_CONTINUE && state == ST_NORMAL && toBroker.sendKind == SEND_NONE) r = startSendingProbe();
    } else {
        // The wait for the broker started when the send was posted: its
        // completion does not push that deadline back.
        if (m_retention.scrapList().empty()) {
            toBroker.sendKind = SEND_NONE;
            r = pendingClientReads() != 0 ? Nimbo::CONTEXT_CONTINUE : clientDataSent();
        } else {
            r = startSendingToServerFromScrap();
        }
    }
    CTX_LOG(LOG_D) << "<- " << "onWriteNormalToServer" << " " << evalName(r);
    return r;
}

Nimbo::Context_Evaluate_e QUContext::onWriteNormalToClient(Message_t* m) {
    CTX_LOG(LOG_D) << "=> " << "onWriteNormalToClient";
    Nimbo::Context_Evaluate_e r;
    if (m->m_result != 0) {
        SystemError e(m->m_result);
        CTX_LOG(LOG_E) << "error when sending message to client" << " (" << m->m_result << "," << e << ") "
                       << endpoints();
        CTX_LOG(LOG_W) << "client connection closed by broker " << endpoints();
        cleanContext();
        trayBaloonLostClientConnection();
        r = closeClientShutdownServer();
    } else {
        if (!awaitingBroker) watchBroker();
        if (pendingServerReads() != 0) {
            r = Nimbo::CONTEXT_CONTINUE;  // a header receive is already posted
        } else if (startReadingFromServer() == Nimbo::CONTEXT_CONTINUE) {
            r = Nimbo::CONTEXT_CONTINUE;
        } else {
            r = brokerLinkLost();
        }
    }
    CTX_LOG(LOG_D) << "<- " << "onWriteNormalToClient" << " " << evalName(r);
    return r;
}

Nimbo::Context_Evaluate_e QUContext::startReadingFromClient() {
    const uint32_t room = clientBodyRoom();
    toBroker.readSize = static_cast<int>(relayReadSize(clientReadFilled, room, room * messagesPerClientRead()));
    CTX_LOG(LOG_D) << "starting reception from client";
    int rc = HandleRead(clientHandleId, static_cast<unsigned>(toBroker.readSize));
    if (rc != 0) {
        SystemError e(rc);
        CTX_LOG(LOG_E) << "error when starting reception from client" << " " << rc << " " << e << " " << endpoints();
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    recordClientRead();
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::startReadingFromServer() {
    uint32_t size = serverReadSize();
    CTX_LOG(LOG_D) << "starting reception from server " << size;
    int rc = HandleRead(serverHandleId, size);
    if (rc != 0) {
        SystemError e(rc);
        CTX_LOG(LOG_E) << "error when starting reception from server " << rc << " " << e << " " << endpoints();
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    recordServerRead();
    if (toClient.phase == READ_NONE) toClient.phase = READ_HEADER;
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onReadNormalFromServer(Message_t* m) {
    if (m->m_result != 0) {
        SystemError e(m->m_result);
        CTX_LOG(LOG_E) << "error in reception from server" << " " << m->m_result << " " << e << " " << endpoints();
        return brokerLinkLost();
    }
    if (m->m_size == 0) {
        CTX_LOG(LOG_W) << "server connection remotely closed " << endpoints();
        return brokerLinkLost();
    }
    CTX_LOG(LOG_D) << "received from server (" << m->m_size << ") [" << first32(m->m_data, m->m_size) << "]";
    std::vector<char>& bytesToClient = toClientBatch();
    bytesToClient.clear();
    const char* p = m->m_data;
    uint32_t left = m->m_size;
    bool refused = false;
    while (left > 0) {
        const char* body = nullptr;
        BrokerToClientPump::Collected got = toClient.collect(p, left, &body);
        if (got == BrokerToClientPump::Collected::More) break;
        if (got == BrokerToClientPump::Collected::Header) {
            if (checkReceivedHeader() != 0) {
                refused = true;
                break;
            }
            startReceivingBody();
            // Its body may be empty, with nothing left of the read.
            got = toClient.collect(p, left, &body);
            if (got == BrokerToClientPump::Collected::More) break;
        }
        if (!processNormalReceiveFromServer(body, toClient.receiveBuffer->bodySize, bytesToClient)) {
            refused = true;
            break;
        }
    }
    if (!bytesToClient.empty()) {
        // The next broker read follows this send's completion.
        const uint32_t size = static_cast<uint32_t>(bytesToClient.size());
        Nimbo::Context_Evaluate_e r = startSendingToClient(bytesToClient.data(), size);
        if (refused && r == Nimbo::CONTEXT_CONTINUE) return brokerLinkLost();
        return r;
    }
    if (refused) return brokerLinkLost();
    return continueReadingFromServer();
}

void QUContext::startReceivingBody() {
    CTX_LOG(LOG_D) << "starting reception of message body from server " << toClient.receiveBuffer->bodySize;
    toClient.headerChecked();
}

Nimbo::Context_Evaluate_e QUContext::continueReadingFromServer() {
    CTX_LOG(LOG_D) << "continuing reception from server";
    if (startReadingFromServer() != Nimbo::CONTEXT_CONTINUE) return brokerLinkLost();
    // A message that stopped half-way must not go unwatched.
    if (state == ST_NORMAL) watchBroker();
    return Nimbo::CONTEXT_CONTINUE;
}

bool QUContext::processNormalReceiveFromServer(const char* body, uint32_t size, std::vector<char>& bytesToClient) {
    char type = toClient.receiveBuffer->data[tunnel::HEADER_TYPE_OFFSET];
    if (type == tunnel::TYPE_PROBE) {
        CTX_LOG(LOG_D) << "received message from probe " << endpoints();
        lastReceivedSequence = nextSequence(lastReceivedSequence);
        return true;
    }
    if (type == tunnel::TYPE_DATA) {
        // An empty data message is counted, with nothing to write.
        CTX_LOG(LOG_D) << "received data ";
        lastReceivedSequence = nextSequence(lastReceivedSequence);
        receivedTotal = totalAdd(receivedTotal, size);
        bytesToClient.insert(bytesToClient.end(), body, body + size);
        return true;
    }
    CTX_LOG(LOG_E) << "error, invalid typo received from server " << nmb_util::printableByte(type) << " server " << serverEndpoint;
    return false;
}

Nimbo::Context_Evaluate_e QUContext::startSendingToClient(const char* data, uint32_t size) {
    int rc = HandleWrite(clientHandleId, data, size);
    if (rc != 0) {
        SystemError e(rc);
        CTX_LOG(LOG_E) << "error satrting sending message to client" << " " << rc << " " << e << " " << endpoints();
        CTX_LOG(LOG_W) << "client connection closed by broker " << endpoints();
        cleanContext();
        trayBaloonLostClientConnection();
        return closeClientShutdownServer();
    }
    recordClientSend();
    return Nimbo::CONTEXT_CONTINUE;
}

// ---------------------------------------------------------------------------
// The client's end of sending
// ---------------------------------------------------------------------------

Nimbo::Context_Evaluate_e QUContext::clientDataSent() {
    if (clientEnded) return shutServerKeepClient();
    if (startReadingFromClient() == Nimbo::CONTEXT_CONTINUE) return Nimbo::CONTEXT_CONTINUE;
    CTX_LOG(LOG_W) << "client connection closed by broker " << endpoints();
    cleanContext();
    trayBaloonLostClientConnection();
    return closeClientShutdownServer();
}

Nimbo::Context_Evaluate_e QUContext::shutServerKeepClient() {
    clientEnded = false;
    // Nothing is sent to the broker any more and no recovery follows: the
    // retention and the session timers have no use left.
    cleanContext();
    trayBaloonLostClientConnection();
    if (toClient.idle()) return closeClientShutdownServer();
    return shutServerAwaitItsClose();
}

Nimbo::Context_Evaluate_e QUContext::brokerLinkLost() {
    if (state != ST_WAITING_SERVER_CLOSE) return closeServerStartRetrying();
    CTX_LOG(LOG_E) << "answer to the client cut short, resetting both connections " << endpoints();
    HandleSetSocketForAbortiveClose(serverHandleId);
    HandleSetSocketForAbortiveClose(clientHandleId);
    closeServerSocket();
    closeClientSocket();
    stopCloseTimeout();
    state = ST_DEAD;
    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
}

Nimbo::Context_Evaluate_e QUContext::onReadServerAfterClientEnd(Message_t* m) {
    uint32_t h = m->m_handleId.load();
    if (h == 0 || h != serverHandleId) {
        CTX_LOG(LOG_D) << "ignoring late reception from client WAITING_SERVER_CLOSE " << m->m_size << " "
                       << m->m_result << counters();
        return Nimbo::CONTEXT_CONTINUE;
    }
    if (m->m_result != 0) {
        SystemError e(m->m_result);
        CTX_LOG(LOG_E) << "error when receiving from server" << " " << m->m_result << " " << e << " "
                       << "WAITING_SERVER_CLOSE " << endpoints();
        return brokerLinkLost();
    }
    if (m->m_size > 0) return onReadNormalFromServer(m);
    CTX_LOG(LOG_W) << "server closed connection (was expected)";
    closeServerSocket();
    if (pendingClientSends() != 0) {
        // The last answer is still being written to the client.
        return Nimbo::CONTEXT_CONTINUE;
    }
    stopCloseTimeout();
    closeClientSocket();
    CTX_LOG(LOG_D) << "context finalized";
    state = ST_DEAD;
    return Nimbo::CONTEXT_QUIT_OK;
}

Nimbo::Context_Evaluate_e QUContext::onWriteClientAfterClientEnd(Message_t* m) {
    if (m->m_result != 0) {
        SystemError e(m->m_result);
        CTX_LOG(LOG_E) << "error when sending message to client" << " (" << m->m_result << "," << e << ") "
                       << endpoints();
        return brokerLinkLost();
    }
    if (serverClosed) {
        CTX_LOG(LOG_D) << "last message sent to client, server already closed " << endpoints();
        stopCloseTimeout();
        closeClientSocket();
        CTX_LOG(LOG_D) << "context finalized";
        state = ST_DEAD;
        return Nimbo::CONTEXT_QUIT_OK;
    }
    if (pendingServerReads() != 0) return Nimbo::CONTEXT_CONTINUE;
    if (startReadingFromServer() != Nimbo::CONTEXT_CONTINUE) return brokerLinkLost();
    return Nimbo::CONTEXT_CONTINUE;
}

// ---------------------------------------------------------------------------
// Keep-alive
// ---------------------------------------------------------------------------

Nimbo::Context_Evaluate_e QUContext::onNotificationAckTimeout() {
    CTX_LOG(LOG_D) << "timeout for acknowledgement has expired " << endpoints();
    if (state == ST_NORMAL) return startSendingProbe();
    CTX_LOG(LOG_E) << "ignoring timeout for acknowledgement in invalid state " << state;
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onNotificationIdleTimeout() {
    CTX_LOG(LOG_W) << "inactivity timeout " << "client " << clientEndpoint << " server " << serverEndpoint;
    if (state == ST_NORMAL) return startSendingProbe();
    CTX_LOG(LOG_D) << "ignoring inactivity notification in invalid state " << state;
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::startSendingProbe() {
    int seconds = sessionTimerSeconds(&SessionSettings::probeTimeout);
    awaitingBroker = true;
    if (toBroker.sendKind != SEND_NONE) {
        // A send to the broker is outstanding: no second send on the socket.
        // The probe follows its completion; a send that does not complete
        // before this timer runs out means the link is lost.
        probeOwed = true;
        clearTimeouts();
        CTX_LOG(LOG_D) << "starting probe timeout " << seconds << " " << endpoints();
        armSessionTimer(TIMER_PROBE, seconds);
        return Nimbo::CONTEXT_CONTINUE;
    }
    Buffer* b = requestClientBuffer();
    if (!b) {
        CTX_LOG(LOG_E) << "error when starting sending probe " << endpoints();
        return closeServerStartRetrying();
    }
    m_retention.advanceSequence();
    probeBuffer = b;
    prepareBufferForServer(b, 0, tunnel::TYPE_PROBE);
    CTX_LOG(LOG_D) << "starting sending probe";
    int rc = HandleWrite(serverHandleId, b->data, tunnel::HEADER_SIZE);
    if (rc != 0) {
        giveBackClientBuffer(probeBuffer);
        SystemError e(rc);
        CTX_LOG(LOG_E) << "error when starting sending probe " << " " << rc << " " << e << " " << endpoints();
        return closeServerStartRetrying();
    }
    recordServerSend();
    toBroker.sendKind = SEND_PROBE;
    probeOwed = false;
    clearTimeouts();
    CTX_LOG(LOG_D) << "starting probe timeout " << seconds << " " << endpoints();
    armSessionTimer(TIMER_PROBE, seconds);
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onNotificationProbeTimeout() {
    if (state != ST_NORMAL) {
        CTX_LOG(LOG_D) << "ignoring probe timeout in invalid state " << state;
        return Nimbo::CONTEXT_CONTINUE;
    }
    // Operations outstanding on the broker socket are taken off the
    // counters as it closes: their completions will not come.
    closeServerSocket();
    CTX_LOG(LOG_E) << "server didn't acknowledge message from probe" << ", last sequence number sent " << m_retention.sendSequence()
                   << ", total size sent to server " << m_retention.sentTotal() << ", total size received from server "
                   << receivedTotal << " " << endpoints();
    retryCount = 0;
    CTX_LOG(LOG_D) << "retry count: 0";
    recoveryStartTime = clockNow();
    trayBaloonRetryConnection();
    return startRecoverConnectionWithServer();
}

Nimbo::Context_Evaluate_e QUContext::onWritePingReply(Message_t* m) {
    uint32_t h = m->m_handleId.load();
    if (h != 0 && h == clientHandleId) {
        if (m->m_result != 0) {
            CTX_LOG(LOG_E) << "error when receiving 'ping' response " << m->m_result << " client " << clientEndpoint;
        }
    } else {
        CTX_LOG(LOG_E) << "error, invalid handle when receiving 'ping' response " << h << " client "
                       << clientEndpoint;
    }
    state = ST_DEAD;
    if (h != 0) HandleClose(h);
    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
}
