// Session context: recovery of a lost broker connection. The broker socket
// is closed, the client connection stays open, reconnection attempts are
// spaced by the retry timer, each one sends the recovery handshake and reads
// its reply, and the session resumes after resending what the broker did not
// receive, or is given up once MAX_RETRY_TIME has passed.
#define NMB_LOG_TAG "CTC"
#include <cstdio>
#include <cstring>
#include <vector>

#include "gateway/model/buffer.h"
#include "gateway/qu_context.h"
#include "gateway/model/tunnel_header.h"
#include "nmb/core/message.h"
#include "nmb/base/util.h"

using namespace gateway;

namespace {
// Byte view of a Buffer's data for the tunnel header helpers.
uint8_t* bytes(Buffer* b) { return reinterpret_cast<uint8_t*>(b->data); }
}  // namespace

// Enters recovery: the broker socket closes while the client connection stays open.
// recoveryStartTime anchors the give-up decision in closeServerWaitRetryInterval, and retryCount 1
// numbers the first attempt to come. The first wait uses the regular interval, not the short one.
Nimbo::Context_Evaluate_e QUContext::closeServerStartRetrying() {
    closeServerSocket();
    CTX_LOG(LOG_W) << "connection entering recovery mode, last sequence number received:" << lastReceivedSequence
                   << " last sequence number sent:" << m_retention.sendSequence() << " " << endpoints();
    retryCount = 1;
    recoveryStartTime = clockNow();
    CTX_LOG(LOG_D) << "retry count: 1";
    trayBaloonWaitFirstRetryTimeout();
    startRetryTimeout(false);
    state = ST_WAITING_RETRY_TIMEOUT;
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onNotificationRetryTimeout() {
    CTX_LOG(LOG_D) << "received notification from timeout when waiting reconnection " << "client " << clientEndpoint
                   << " " << serverHost() << ":" << serverPort;
    // A refused notification is only ignored: the session goes on.
    if (!checkRetryTimeout()) return Nimbo::CONTEXT_CONTINUE;
    return startRecoverConnectionWithServer();
}

// Starts one reconnection attempt on a fresh socket handle. The connect is asynchronous, and
// onRecoverConnect receives its completion.
Nimbo::Context_Evaluate_e QUContext::startRecoverConnectionWithServer() {
    CTX_LOG(LOG_I) << "new reconnection attempt with server " << "client " << clientEndpoint << " " << serverHost()
                   << ":" << serverPort;
    CTX_LOG(LOG_D) << "creating handle for server";
    serverHandleId = SocketHandleCreate(nullptr, HANDLE_TYPE_SOCKET);
    // Failing to create a handle ends the session outright, with no further attempts.
    if (serverHandleId == 0) {
        CTX_LOG(LOG_E) << "error creating handle for connecting with server " << serverHost() << ":" << serverPort
                       << " client " << clientEndpoint;
        closeClientSocket();
        cleanContext();
        trayBaloonRecoverAborted();
        CTX_LOG(LOG_D) << "context finalized" << nmb_util::handleCountSuffix();
        state = ST_DEAD;
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    // The endpoints stay unknown until the connect completes and onRecoverConnect formats them.
    serverClosed = false;
    serverEndpoint = UNKNOWN_ENDPOINT;
    proxyEndpoint = UNKNOWN_ENDPOINT;
    CTX_LOG(LOG_D) << "created upstream handle " << serverHandleId << nmb_util::handleCountSuffix();
    CTX_LOG(LOG_D) << "starting connection with server " << serverHost() << ":" << serverPort;
    int rc = SocketHandleConnect(serverHandleId, serverHost().c_str(), serverPort, false);
    // Recorded right after the connect is issued; chooseRetry receives it with the recovery start
    // time.
    lastAttemptTime = clockNow();
    if (rc != 0) return recoverConnectNotStarted(rc);
    state = ST_WAITING_RECOVER_CONNECT;
    // One timer bounds the connect, the handshake send and the reply read together; each failure
    // path stops it, and so does a complete reply.
    startRecoverHandshakeTimeout();
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onRecoverConnect(Message_t* m) {
    if (m->m_result != 0) {
        stopRecoverHandshakeTimeout();
        // A name that did not resolve is reported as the connect's completion, and is handled like
        // a connect that never started.
        if (isNameNotResolved(m->m_result)) return recoverConnectNotStarted(m->m_result);
        return onRecoverConnectError(m);
    }
    serverClosed = false;
    state = ST_CONNECTED_WITH_SERVER;
    formatRemoteEndpoint(serverEndpoint, serverHandleId);
    formatLocalEndpoint(proxyEndpoint, serverHandleId);
    boundServerSendBuffer();
    CTX_LOG(LOG_I) << "success in reconnection " << endpoints();
    return startSendingRecoverHandshake();
}

// The attempt could not start: refused at once, or the broker's name did not
// resolve (which a name's lookup reports later, as the connect's
// completion). Another attempt follows after the retry interval.
Nimbo::Context_Evaluate_e QUContext::recoverConnectNotStarted(int rc) {
    // snprintf truncates to the 64-byte buffer.
    char text[64];
    std::snprintf(text, sizeof text, "error %d starting connection with server ", rc);
    CTX_LOG(LOG_E) << text << serverHost() << ":" << serverPort << " client " << clientEndpoint;
    // false: the regular retry interval.
    return closeServerWaitRetryInterval(false);
}

Nimbo::Context_Evaluate_e QUContext::onRecoverConnectError(Message_t* m) {
    SystemError e(m->m_result);
    CTX_LOG(LOG_E) << "error in reconnection attempt " << " (" << m->m_result << "," << e << ")" << " client "
                   << clientEndpoint << " " << serverHost() << ":" << serverPort;
    // A refused connection means the broker is not listening, so recovery ends instead of
    // retrying; other connect errors wait and retry.
    if (isConnectionRefused(m->m_result)) {
        CTX_LOG(LOG_E) << "cancelling reconnection attempt " << endpoints();
        closeServerSocket();
        closeClientSocket();
        cleanContext();
        trayBaloonServerNotRunning();
        state = ST_DEAD;
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    return closeServerWaitRetryInterval(false);
}

// Every failed attempt leads here. shortWait is true for failures after the connect succeeded,
// during the handshake. chooseRetry decides from the current time, the recovery start, the last
// attempt and the session settings whether to wait again or give up.
Nimbo::Context_Evaluate_e QUContext::closeServerWaitRetryInterval(bool shortWait) {
    closeServerSocket();
    SessionSettings s = sessionSettings();
    RetryChoice c =
        chooseRetry(clockNow(), recoveryStartTime, lastAttemptTime, shortWait, s.retryInterval, s.maxRetryTime);
    if (!c.giveUp) {
        ++retryCount;
        CTX_LOG(LOG_D) << "retry count: " << retryCount;
        trayBaloonWaitRetryTimeout(static_cast<unsigned>(retryCount));
        // The timer kind follows the wait chooseRetry picked, not the shortWait argument itself.
        startRetryTimeout(c.waitSeconds == SHORT_RETRY_WAIT);
        state = ST_WAITING_RETRY_TIMEOUT;
        return Nimbo::CONTEXT_CONTINUE;
    }
    // Giving up ends the session: the client connection closes and the state becomes ST_DEAD.
    CTX_LOG(LOG_E) << "cancelling reconnection attempt " << endpoints();
    closeClientSocket();
    cleanContext();
    trayBaloonRecoverAborted();
    state = ST_DEAD;
    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
}

Nimbo::Context_Evaluate_e QUContext::startSendingRecoverHandshake() {
    // False means no buffer could be had; the attempt fails with the short wait.
    if (!createRecoverHandshake()) {
        stopRecoverHandshakeTimeout();
        CTX_LOG(LOG_E) << "error starting sending recovery handshake, no buffer available " << endpoints();
        return closeServerWaitRetryInterval(true);
    }
    // The send sequence moves on before the handshake header is prepared.
    m_retention.advanceSequence();
    prepareBufferForServer(handshakeBuffer, tunnel::HANDSHAKE_BODY_SIZE, tunnel::TYPE_DATA);
    CTX_LOG(LOG_N) << "sending recovery handshake" << " (" << handshakeBuffer->data[tunnel::HANDSHAKE_MODE_OFFSET]
                   << ") p:[" << proxyEndpoint << "] s:[" << serverEndpoint << "] id:"
                   << nmb_util::uuidFormatted(handshakeBuffer->data + tunnel::HANDSHAKE_UUID_OFFSET);
    int rc = HandleWrite(serverHandleId, handshakeBuffer->data, tunnel::HANDSHAKE_MESSAGE_SIZE);
    if (rc != 0) {
        // An immediate write failure returns the buffer here; otherwise onWriteRecoverHandshake or
        // the timeout handler returns it.
        giveBackClientBuffer(handshakeBuffer);
        stopRecoverHandshakeTimeout();
        SystemError e(rc);
        CTX_LOG(LOG_E) << "error starting sending recovery handshake" << " " << rc << " " << e << " " << endpoints();
        return closeServerWaitRetryInterval(true);
    }
    recordServerSend();
    state = ST_SENDING_RECOVER_HANDSHAKE;
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onWriteRecoverHandshake(Message_t* m) {
    // The buffer is returned first, whatever the result of the write.
    giveBackClientBuffer(handshakeBuffer);
    // On success the handshake timer keeps running and now bounds the reply read.
    if (m->m_result == 0) return startReadingRecoverHandshakeReply();
    stopRecoverHandshakeTimeout();
    CTX_LOG(LOG_E) << "error when sending recovery handshake " << m->m_result << " " << "client " << clientEndpoint
                   << " server " << serverEndpoint;
    return closeServerWaitRetryInterval(true);
}

Nimbo::Context_Evaluate_e QUContext::startReadingRecoverHandshakeReply() {
    // Asks for exactly one handshake message; toClient.wanted then holds the byte count the reads
    // still need.
    toClient.expectReply(tunnel::HANDSHAKE_MESSAGE_SIZE);
    CTX_LOG(LOG_D) << "starting reception of response for recovery handshake";
    int rc = HandleRead(serverHandleId, toClient.wanted);
    if (rc != 0) {
        stopRecoverHandshakeTimeout();
        CTX_LOG(LOG_E) << "erro starting reception of response for recovery handshake " << rc << " " << "client "
                       << clientEndpoint << " server " << serverEndpoint;
        return closeServerWaitRetryInterval(true);
    }
    recordServerRead();
    state = ST_READING_RECOVER_HANDSHAKE_REPLY;
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::continueReadingRecoverHandshakeReply() {
    CTX_LOG(LOG_D) << "continuing reception of response from recovery handshake";
    // No timer is started here; the handshake timeout still running bounds the whole reply.
    int rc = HandleRead(serverHandleId, toClient.wanted);
    if (rc != 0) {
        CTX_LOG(LOG_E) << "error when continuing reception of response from recovery handshake " << "client "
                       << clientEndpoint << " server " << serverEndpoint;
        return closeServerWaitRetryInterval(true);
    }
    recordServerRead();
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onReadStateReadingRecoverHandshakeReply(Message_t* m) {
    uint32_t h = m->m_handleId.load();
    // Data from the client during the reply goes to the same handler that serves the client while
    // a retry is pending.
    if (h != 0 && h == clientHandleId) return onReadStateWaitingRetryTimeoutFromClient(m);
    // A zero handle, or a handle other than the current broker socket, is ignored without changing
    // state.
    if (h == 0 || h != serverHandleId) {
        CTX_LOG(LOG_D) << "waiting response of recovery handshake, ignoring reception from unknown source error="
                       << m->m_result << " size=" << m->m_size << " " << endpoints();
        return Nimbo::CONTEXT_CONTINUE;
    }
    // A read error or a zero-size read (the broker closed) ends the session; unlike connect
    // failures, no retry follows.
    if (m->m_result != 0) {
        SystemError e(m->m_result);
        CTX_LOG(LOG_E) << "error in response of recovery handshake" << " (" << m->m_result << "," << e << ") "
                       << endpoints();
    } else if (m->m_size > 0) {
        collectIntoReceiveBuffer(m);
        // A wanted count still above zero after collecting means the reply is incomplete, so
        // another read is posted.
        if (toClient.wanted > 0) {
            CTX_LOG(LOG_N) << "continuing reception of response for recovery handshake " << endpoints();
            return continueReadingRecoverHandshakeReply();
        }
        CTX_LOG(LOG_N) << "received response of recovery handshake " << endpoints();
        stopRecoverHandshakeTimeout();
        return processRecoverHandshakeReply();
    } else {
        CTX_LOG(LOG_E) << "connection closed by server in response of recovery handshake " << endpoints();
    }
    cleanContext();
    stopRecoverHandshakeTimeout();
    trayBaloonRecoverAborted();
    return closeServerShutdownClient();
}

Nimbo::Context_Evaluate_e QUContext::processRecoverHandshakeReply() {
    // Set first, so that after each callee the state shows whether that callee moved the session
    // elsewhere.
    state = ST_PROCESSING_RECOVER_HANDSHAKE_REPLY;
    Nimbo::Context_Evaluate_e r = checkRecoverHandshakeReply();
    // A refused reply has already moved the session to the next wait (or
    // ended it): none of its numbers may act, or the next attempt would
    // report rewound totals and lose the retained data.
    if (r != Nimbo::CONTEXT_CONTINUE || state != ST_PROCESSING_RECOVER_HANDSHAKE_REPLY) return r;
    // lastReceivedSequence moves past the reply before synchronizeConnection compares it with the
    // reply's sequence field.
    lastReceivedSequence = nextSequence(lastReceivedSequence);
    r = synchronizeConnection();
    // The session resumes only if the state is still unchanged; otherwise synchronizeConnection's
    // result stands.
    if (state != ST_PROCESSING_RECOVER_HANDSHAKE_REPLY) return r;
    trayBaloonConnectionRestored();
    CTX_LOG(LOG_N) << "sucess in reconnection " << nmb_util::uuidFormatted(reinterpret_cast<const char*>(sessionUuid))
                   << " " << endpoints() << counters();
    return startNormalOperation();
}

// Checks the marker, then the connection id, then the session UUID. The first mismatch closes the
// broker socket and retries after the short wait. CONTEXT_CONTINUE means all three matched.
Nimbo::Context_Evaluate_e QUContext::checkRecoverHandshakeReply() {
    const uint8_t* p = bytes(toClient.receiveBuffer);
    char marker = static_cast<char>(p[tunnel::HANDSHAKE_MARKER_OFFSET]);
    if (marker != tunnel::MARKER_RECOVER_HANDSHAKE_REPLY) {
        CTX_LOG(LOG_E) << "error, invalid response in recovery handshake " << nmb_util::printableByte(marker) << " client " << clientEndpoint
                       << " server " << serverEndpoint;
        return closeServerWaitRetryInterval(true);
    }
    // Both ids are compared over the full size of the stored arrays.
    if (std::memcmp(p + tunnel::HANDSHAKE_CONNECTION_ID_OFFSET, connectionId, sizeof connectionId) != 0) {
        CTX_LOG(LOG_E) << "error, invalid id in recovery handshake "
                       << tunnel::getLittleEndian32(p + tunnel::HANDSHAKE_CONNECTION_ID_OFFSET) << " client "
                       << clientEndpoint << " server " << serverEndpoint;
        return closeServerWaitRetryInterval(true);
    }
    if (std::memcmp(p + tunnel::HANDSHAKE_UUID_OFFSET, sessionUuid, sizeof sessionUuid) != 0) {
        CTX_LOG(LOG_E) << "error, invalid 'uuid' in recovery handshake " << "client " << clientEndpoint << " server "
                       << serverEndpoint;
        return closeServerWaitRetryInterval(true);
    }
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::synchronizeConnection() {
    const uint8_t* p = bytes(toClient.receiveBuffer);
    // The byte total the broker reports having received, read big-endian.
    uint32_t brokerTotal = tunnel::getBigEndian32(p + tunnel::HANDSHAKE_SIZE_OFFSET);
    CTX_LOG(LOG_I) << "size received by server:" << brokerTotal << " " << endpoints();
    uint32_t seq = 0;
    // If the field is not digits, lastReceivedSequence is kept as it is.
    if (!tunnel::readDigits(p + tunnel::HEADER_SEQUENCE_OFFSET, tunnel::HEADER_SEQUENCE_DIGITS, &seq)) {
        // Not a sequence number: the next broker header decides.
        CTX_LOG(LOG_E) << "error, invalid sequence number in response of recovery handshake " << endpoints();
    } else if (static_cast<uint32_t>(lastReceivedSequence) != seq) {
        CTX_LOG(LOG_W) << "reinitializing received size" << " " << lastReceivedSequence << " -> " << seq;
        lastReceivedSequence = static_cast<int>(seq);
    }
    // The retention store compares the broker's total with what it holds and chooses the outcome.
    ResendPlan plan = m_retention.plan(brokerTotal);
    // Nothing lost: nothing is resent, and processRecoverHandshakeReply goes on to normal
    // operation.
    if (plan.outcome == SYNC_NOTHING_LOST) {
        CTX_LOG(LOG_I) << "server has not lost data in recovery " << endpoints();
        return Nimbo::CONTEXT_CONTINUE;
    }
    if (plan.outcome == SYNC_TOO_BIG) {
        CTX_LOG(LOG_E) << "invalid size received from server, too big" << " " << brokerTotal << " " << endpoints();
    } else if (recoverBuffersForServer(brokerTotal)) {
        return Nimbo::CONTEXT_CONTINUE;
    } else {
        CTX_LOG(LOG_E) << "server has lost data sent by client, recovery is impossible " << endpoints();
    }
    cleanContext();
    trayBaloonRecoverAborted();
    CTX_LOG(LOG_W) << "server connection closed by broker " << endpoints();
    return closeServerShutdownClient();
}

Nimbo::Context_Evaluate_e QUContext::onNotificationRecoverHandshakeTimeout() {
    CTX_LOG(LOG_D) << "timeout in recovery handshake ";
    // Each in-flight phase closes the socket and waits, under the close timer, for its pending
    // operation to finish. Any other state ignores the timeout.
    switch (state) {
        case ST_READING_RECOVER_HANDSHAKE_REPLY:
            CTX_LOG(LOG_E) << "timeout in response of recovery handshake " << endpoints();
            return closeServerWaitRecoverRecvFailure();
        case ST_WAITING_RECOVER_CONNECT:
            CTX_LOG(LOG_E) << "timeout when waiting recovery connection " << endpoints();
            return closeServerWaitRecoverConnectFailure();
        case ST_SENDING_RECOVER_HANDSHAKE:
            CTX_LOG(LOG_E) << "timeout when sending recovery handshake " << endpoints();
            // The buffer is returned here, since the later write completion arrives in the
            // send-failure state, whose handler does not touch it.
            giveBackClientBuffer(handshakeBuffer);
            return closeServerWaitRecoverSendFailure();
        default:
            CTX_LOG(LOG_E) << "ignoring timeout in recovery handshake, state=" << state;
            return Nimbo::CONTEXT_CONTINUE;
    }
}

Nimbo::Context_Evaluate_e QUContext::closeServerWaitRecoverConnectFailure() {
    // The close timer is started before the socket is closed, so it bounds the wait for the
    // cancelled connect to report.
    startCloseTimeout();
    closeServerSocket();
    CTX_LOG(LOG_D) << "waiting failure of recovery connection ";
    // In this state the connect's completion is routed to onRecoverConnectFailure.
    state = ST_WAITING_RECOVER_CONNECT_FAILURE;
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::closeServerWaitRecoverSendFailure() {
    startCloseTimeout();
    closeServerSocket();
    CTX_LOG(LOG_D) << "waiting failure when sending recovery handshake ";
    // In this state the write's completion is routed to onWriteWaitingRecoverSendFailure.
    state = ST_WAITING_RECOVER_SEND_FAILURE;
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::closeServerWaitRecoverRecvFailure() {
    startCloseTimeout();
    closeServerSocket();
    CTX_LOG(LOG_D) << "waiting failure receiving recovery handshake response ";
    // In this state the read's completion is routed to onReadStateWaitingRecoverRecvFailure.
    state = ST_WAITING_RECOVER_RECV_FAILURE;
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onRecoverConnectFailure(Message_t* m) {
    stopCloseTimeout();
    CTX_LOG(LOG_E) << "timeout in reconnection attempt";
    // A reconnect that succeeded after it was given up must not stay open.
    uint32_t late = m->m_handleId.load();
    // The handle comes from the completion message; it is closed unless it is zero or the client's
    // own handle.
    if (late != 0 && late != clientHandleId) HandleClose(late);
    return closeServerWaitRetryInterval(true);
}

Nimbo::Context_Evaluate_e QUContext::onReadStateWaitingRecoverRecvFailure(Message_t*) {
    stopCloseTimeout();
    CTX_LOG(LOG_E) << "timeout when receiving response of recovery handshake";
    // The closed socket's read is over: another attempt, as after a connect
    // or a send that ended in their waits.
    return closeServerWaitRetryInterval(true);
}

Nimbo::Context_Evaluate_e QUContext::onWriteWaitingRecoverSendFailure(Message_t*) {
    stopCloseTimeout();
    CTX_LOG(LOG_E) << "timeout when sending reconnection handshake";
    // The wait is over: another attempt after the short wait, as after a
    // connect that completed in its own wait.
    return closeServerWaitRetryInterval(true);
}

Nimbo::Context_Evaluate_e QUContext::onReadStateSendingRecoverHandshake(Message_t* m) {
    // While the handshake is being sent, reads are only logged; the reply read starts after the
    // write completes.
    CTX_LOG(LOG_D) << "ignoring reception when sending recovery handshake " << "error=" << m->m_result
                   << " size=" << m->m_size << " handle=" << m->m_handleId.load() << " " << endpoints();
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onReadServerWaitingRetryTimeout(Message_t* m) {
    // A read from a socket closed before the retry wait; its data is dropped.
    CTX_LOG(LOG_W) << "ignoring late reception from server when waiting for another reconnection attempt "
                   << " size=" << m->m_size << " error=" << m->m_result << " " << endpoints();
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onReadStateRetryingServer(Message_t* m) {
    CTX_LOG(LOG_D) << "ignoring late reception from server in recovery mode" << " size=" << m->m_size
                   << " error=" << m->m_result << " " << endpoints();
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onWriteServerWaitingRetryTimeout(Message_t*) {
    // A write completion from the closed broker socket; nothing more is sent before the next
    // attempt.
    CTX_LOG(LOG_D) << "ignoring send to server because waiting for another reconnection attempt ";
    return Nimbo::CONTEXT_CONTINUE;
}

// Sends the oldest Buffers of the scrap list, as many as one client read
// may carry, in one send. A resend must arrive at exactly the total it was
// first sent with; held client data gets the next total.
Nimbo::Context_Evaluate_e QUContext::startSendingToServerFromScrap() {
    // An empty scrap list leaves the state and the send sequence unchanged.
    if (m_retention.scrapList().empty()) return Nimbo::CONTEXT_CONTINUE;
    std::vector<char>& wire = batchBytesToServer();
    // The batch vector is reused, so it is cleared before each batch.
    wire.clear();
    // For example, with a limit of 4 and 6 buffers in the scrap list, 4 go in this send and 2 stay
    // in the list.
    const uint32_t most = messagesPerClientRead();
    for (uint32_t i = 0; i < most && !m_retention.scrapList().empty(); ++i) {
        Buffer* b = m_retention.takeScrap();
        uint8_t* p = bytes(b);
        // Each buffer, resent or new, gets a fresh send sequence number written into its header.
        const int sendSequence = m_retention.advanceSequence();
        tunnel::writeDigits(p + tunnel::HEADER_SEQUENCE_OFFSET, tunnel::HEADER_SEQUENCE_DIGITS,
                            static_cast<uint32_t>(sendSequence));
        // Adds the body to the running sent total and returns the new total, which is compared or
        // stamped below.
        const uint32_t sentTotal = m_retention.countSent(b->bodySize);
        // A nonzero runningTotal marks a buffer sent before the connection was lost; its total
        // must match the recomputed one.
        if (b->runningTotal != 0) {
            if (!totalsMatch(b->runningTotal, sentTotal)) {
                // A mismatch ends the whole session; abortRecover returns this buffer and sets
                // ST_DEAD.
                abortRecover(b, static_cast<int>(b->bodySize));
                return Nimbo::CONTEXT_QUIT_WITH_ERROR;
            }
            // The ring's two names of one point (0 and 999,999,999) are one total.
            b->runningTotal = sentTotal;
            tunnel::writeDigits(p + tunnel::HEADER_TOTAL_OFFSET, tunnel::HEADER_TOTAL_DIGITS, sentTotal);
            CTX_LOG(LOG_W) << "sending recovery message to server, size:" << b->bodySize << " ns:" << sendSequence
                           << " nr:" << lastReceivedSequence << "total size:" << sentTotal << "session:" << sessionId
                           << " " << endpoints();
        } else {
            CTX_LOG(LOG_W) << "sending saved message to server";
            // Client data held during recovery was never sent, so its total and session id are
            // stamped now for the first time.
            b->runningTotal = sentTotal;
            tunnel::writeDigits(p + tunnel::HEADER_TOTAL_OFFSET, tunnel::HEADER_TOTAL_DIGITS, sentTotal);
            tunnel::writeDigits(p + tunnel::HEADER_SESSION_OFFSET, tunnel::HEADER_SESSION_DIGITS, sessionId);
        }
        // The header is dumped only when debug logging is on.
        if (log_nmb::enabled(log_nmb::LOG_D)) dumpHeaderForServer(b);
        // Header plus body: exactly the bytes of this message.
        wire.insert(wire.end(), b->data, b->data + tunnel::HEADER_SIZE + b->bodySize);
        // Retained before the send is posted, as in startSendingToServer.
        m_retention.keep(b, i + 1 == most || m_retention.scrapList().empty());
    }
    // One write carries the whole batch.
    int rc = HandleWrite(serverHandleId, wire.data(), static_cast<unsigned>(wire.size()));
    if (rc != 0) {
        SystemError e(rc);
        CTX_LOG(LOG_E) << "error starting sending recovery message to server" << " " << rc << " " << e << " "
                       << endpoints();
        CTX_LOG(LOG_W) << "server connection closed by proxy " << endpoints();
        // A failed write starts a new recovery round, with the retry count and recovery start time
        // reset.
        return closeServerStartRetrying();
    }
    recordServerSend();
    toBroker.sendKind = SEND_DATA;
    CTX_LOG(LOG_D) << "started sending scrap buffer to server";
    brokerSendPosted();
    return Nimbo::CONTEXT_CONTINUE;
}

// Ends the session after a resent buffer's total did not match: the buffer is returned, both
// sockets close, and the state becomes ST_DEAD. The caller returns CONTEXT_QUIT_WITH_ERROR.
void QUContext::abortRecover(Buffer* b, int size) {
    CTX_LOG(LOG_E) << "error in size when sending recovered buffer " << b->runningTotal << ", computed "
                   << m_retention.sentTotal() << ", sequence number:" << m_retention.sendSequence() << " size:" << size
                   << " " << endpoints();
    CTX_LOG(LOG_E) << "cancelling reconnection attempt " << endpoints();
    giveBackClientBuffer(b);
    closeClientSocket();
    closeServerSocket();
    cleanContext();
    trayBaloonRecoverAborted();
    state = ST_DEAD;
}
