// Session context: the tunnel header written and checked, the handshake
// bodies, and the road from an accepted client connection to the normal
// state (connect, initial handshake, reply).
#define NMB_LOG_TAG "CTC"
#include <algorithm>
#include <cstring>

#include "gateway/model/buffer.h"
#include "gateway/qu_context.h"
#include "gateway/model/tunnel_header.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/core/message.h"
#include "nmb/base/util.h"

using namespace gateway;

namespace {

// Views the Buffer's char storage as unsigned bytes, the form the tunnel header and handshake
// routines take.
uint8_t* bytes(Buffer* b) { return reinterpret_cast<uint8_t*>(b->data); }

// Renders n bytes as readable text, for the header dumps in the debug log only.
std::string headerText(const char* data, unsigned n) { return nmb_util::printMessageToRead(data, n); }

}  // namespace

// ---------------------------------------------------------------------------
// Tunnel header
// ---------------------------------------------------------------------------

void QUContext::prepareBufferForServer(Buffer* b, int bodySize, char type) {
    // The send sequence is only read here, not advanced. startSendingInitialHandshake calls
    // advanceSequence first, so the header carries the already advanced number.
    const int sendSequence = m_retention.sendSequence();
    const uint32_t sentTotal = m_retention.sentTotal();
    CTX_LOG(LOG_D) << "sequence number " << sendSequence << ", " << "total size sent " << sentTotal << ", "
                   << "size for this send " << bodySize;
    // bodySize and runningTotal are kept on the Buffer as well as in the header, and
    // dumpHeaderForServer logs them from these fields.
    b->bodySize = static_cast<uint32_t>(bodySize);
    b->runningTotal = sentTotal;
    tunnel::writeHeader(bytes(b), type, static_cast<uint32_t>(sendSequence), sentTotal,
                        static_cast<uint32_t>(bodySize), sessionId);
    // The header is decoded a second time only when debug logging is on, so normal sends skip the
    // dump.
    if (log_nmb::enabled(log_nmb::LOG_D)) dumpHeaderForServer(b);
}

void QUContext::dumpHeaderForServer(Buffer* b) {
    // The sequence, type and session come from the decoded header. The size and total come from
    // the Buffer fields set in prepareBufferForServer.
    tunnel::HeaderDump d = tunnel::dumpHeader(bytes(b));
    CTX_LOG(LOG_D) << "sending, sequence number " << static_cast<long long>(d.sequence) << ", " << "type" << nmb_util::printableByte(d.type)
                   << ", " << "size" << " " << b->bodySize << ", " << "total size" << " " << b->runningTotal << ", "
                   << "session" << " " << static_cast<long long>(d.sessionId);
    CTX_LOG(LOG_D) << "header to be sent:" << " [" << "\n" << headerText(b->data, tunnel::HEADER_SIZE) << "]";
}

void QUContext::dumpHeaderFromServer() {
    // With no receive Buffer there is no header to show. Otherwise the header at the Buffer's
    // start is the last one collected.
    if (!toClient.receiveBuffer) return;
    tunnel::HeaderDump d = tunnel::dumpHeader(bytes(toClient.receiveBuffer));
    CTX_LOG(LOG_D) << "received, sequence " << static_cast<long long>(d.sequence) << ", type " << nmb_util::printableByte(d.type) << ", size "
                   << static_cast<long long>(d.bodySize) << ", total size " << static_cast<long long>(d.runningTotal)
                   << ", session " << static_cast<long long>(d.sessionId);
    CTX_LOG(LOG_D) << "header received: " << "[" << "\n" << headerText(toClient.receiveBuffer->data, tunnel::HEADER_SIZE)
                   << "]";
}

// Returns 0 when the header is accepted and 1 when it is refused, after logging why. The counters
// are a local snapshot, so lastReceivedSequence and receivedTotal are not changed here and the
// caller must move them on.
int QUContext::checkReceivedHeader() {
    if (log_nmb::enabled(log_nmb::LOG_D)) dumpHeaderFromServer();
    tunnel::ReceiveCounters c;
    c.sessionId = sessionId;
    c.lastReceivedSequence = static_cast<uint32_t>(lastReceivedSequence);
    c.receivedTotal = receivedTotal;
    // The receive Buffer's capacity is the limit the body size is checked against.
    tunnel::HeaderCheckResult r = tunnel::checkReceivedHeader(bytes(toClient.receiveBuffer), c, receiveBufferCapacity());
    if (r.code != tunnel::HEADER_OK) return refuseReceivedHeader(r, c);
    // Only the body size is stored. BrokerToClientPump::collect reads it from
    // receiveBuffer->bodySize to know how many body bytes follow the header.
    toClient.receiveBuffer->bodySize = r.fields.bodySize;
    CTX_LOG(LOG_D) << "sequence number " << r.fields.sequence << ", " << "total received " << r.fields.runningTotal
                   << ", " << "previous total received " << receivedTotal << ", " << "this reception "
                   << r.fields.bodySize;
    return 0;
}

// The fields as the header holds them are read only for the log line.
int QUContext::refuseReceivedHeader(const tunnel::HeaderCheckResult& r, const tunnel::ReceiveCounters& c) {
    // r.fields may not hold what a malformed field contained, so the raw header is decoded again.
    tunnel::HeaderDump d = tunnel::dumpHeader(bytes(toClient.receiveBuffer));
    // A malformed field and a well-formed but wrong value share one message per field. Every
    // branch returns 1.
    switch (r.code) {
        case tunnel::HEADER_BAD_SESSION_FIELD:
        case tunnel::HEADER_WRONG_SESSION:
            CTX_LOG(LOG_E) << "error, received invalid session id " << static_cast<long long>(d.sessionId)
                           << " session id should be " << sessionId << " " << endpoints();
            return 1;
        case tunnel::HEADER_BAD_SEQUENCE_FIELD:
        case tunnel::HEADER_WRONG_SEQUENCE:
            CTX_LOG(LOG_E) << "error, received invalid sequence number " << static_cast<long long>(d.sequence)
                           << " sequence number should be " << tunnel::nextSequence(c.lastReceivedSequence) << " "
                           << endpoints();
            return 1;
        case tunnel::HEADER_BAD_SIZE_FIELD:
        case tunnel::HEADER_SIZE_TOO_LARGE:
            // The body must fit the receive Buffer behind the header.
            CTX_LOG(LOG_E) << "error, received invalid body size " << static_cast<long long>(d.bodySize)
                           << " body size should be at most " << r.expected << " " << endpoints();
            return 1;
        case tunnel::HEADER_BAD_TOTAL_FIELD:
        case tunnel::HEADER_WRONG_TOTAL:
            // r.expected holds the total the check computed. The previous total and this body size
            // are logged so the difference can be traced.
            CTX_LOG(LOG_E) << "error, invalid total received " << static_cast<long long>(d.runningTotal)
                           << " total received should be " << r.expected << ", sequence number "
                           << r.fields.sequence << ", previous total " << receivedTotal << ", this reception "
                           << r.fields.bodySize;
            return 1;
        default:
            // Any other code is logged by its name from headerCheckName.
            CTX_LOG(LOG_E) << "error, invalid header received " << tunnel::headerCheckName(r.code) << " "
                           << endpoints();
            return 1;
    }
}

// ---------------------------------------------------------------------------
// Handshake bodies
// ---------------------------------------------------------------------------

char QUContext::modeByte() const {
    // The mode byte goes into both handshake bodies and tells whether the gateway runs inside a
    // host process or standalone.
    return sessionSettings().runningAsDll ? tunnel::MODE_IN_HOST : tunnel::MODE_STANDALONE;
}

void QUContext::brokerEndpoints(void* out) {
    // out must point to a HandshakeEndpoints. Its fields are left as the caller set them whenever
    // a lookup below does not succeed.
    tunnel::HandshakeEndpoints& e = *static_cast<tunnel::HandshakeEndpoints*>(out);
    // A serverHandleId of 0, or no manager, means there is no broker socket to ask.
    Handle_t* h = (serverHandleId != 0 && m_manager) ? m_manager->findHandle(serverHandleId) : nullptr;
    if (!h || h->m_socket == nmb::kInvalidSocket) return;
    nmb::sock_t s = h->m_socket;
    sockaddr_in local{}, peer{};
    if (nmb_util::getLocalEndpoint(&s, &local) == 0) {
        // Address and port are stored as sockaddr_in holds them, in network byte order.
        e.localAddress = local.sin_addr.s_addr;
        e.localPort = local.sin_port;
    }
    if (nmb_util::getRemoteEndpoint(&s, &peer) == 0) {
        e.peerAddress = peer.sin_addr.s_addr;
        e.peerPort = peer.sin_port;
    }
}

bool QUContext::createInitialHandshake() {
    // Any earlier handshake Buffer is returned first, so the context holds at most one. If the
    // pool is empty, handshakeBuffer is left null and false is returned.
    giveBackClientBuffer(handshakeBuffer);
    handshakeBuffer = requestClientBuffer();
    if (!handshakeBuffer) return false;
    uint8_t uuid[16];
    // Each initial handshake carries a fresh UUID. The broker's reply later supplies sessionUuid.
    nmb_util::uuidCreate(reinterpret_cast<char*>(uuid));
    tunnel::HandshakeEndpoints e;
    brokerEndpoints(&e);
    tunnel::writeHandshakeBody(bytes(handshakeBuffer), tunnel::initialHandshakeBody(uuid, e, modeByte()));
    return true;
}

bool QUContext::createRecoverHandshake() {
    giveBackClientBuffer(handshakeBuffer);
    handshakeBuffer = requestClientBuffer();
    if (!handshakeBuffer) return false;
    // The session id is written as bytes for the body, in the form tunnel::sessionIdToBytes gives.
    uint8_t sid[4];
    tunnel::sessionIdToBytes(sessionId, sid);
    // The recovery body carries both directions' totals and the retained byte count, with the
    // identity taken from the initial reply: connectionId, session id and sessionUuid.
    const uint32_t sentTotal = m_retention.sentTotal();
    const uint32_t retainedBytes = m_retention.retainedBytes();
    CTX_LOG(LOG_W) << "sending recovery message, size received:" << receivedTotal << " size sent:" << sentTotal
                   << " size available:" << retainedBytes << " size sent:" << nextSequence(m_retention.sendSequence())
                   << " size received:" << lastReceivedSequence << " session:"
                   << tunnel::getLittleEndian32(connectionId) << " " << endpoints();
    tunnel::HandshakeEndpoints e;
    brokerEndpoints(&e);
    tunnel::writeHandshakeBody(bytes(handshakeBuffer),
                               tunnel::recoverHandshakeBody(connectionId, sid, sessionUuid, receivedTotal, sentTotal,
                                                            retainedBytes, e, modeByte()));
    return true;
}

uint32_t QUContext::collectIntoReceiveBuffer(const Message_t* m) {
    // Returns the bytes counted against toClient.wanted, which may be fewer than m_size when the
    // read went past the reply.
    return toClient.collectReply(m->m_data, m->m_size);
}

// ---------------------------------------------------------------------------
// Accept and connect
// ---------------------------------------------------------------------------

Nimbo::Context_Evaluate_e QUContext::onAccept(Message_t* m) {
    // init() resets the context before anything from this connection is recorded.
    init();
    clientHandleId = m->m_handleId.load();
    formatRemoteEndpoint(clientEndpoint, clientHandleId);
    CTX_LOG(LOG_D) << "connection information" << " " << clientHandleId << "client " << clientEndpoint << nmb_util::handleCountSuffix();
    CTX_LOG(LOG_I) << "starting client connection " << clientEndpoint;
    // The reply read later asks for HANDSHAKE_MESSAGE_SIZE bytes. collectReply copies only up to
    // capacity, so this check keeps the whole reply in the Buffer.
    if (receiveBufferCapacity() < static_cast<uint32_t>(tunnel::HANDSHAKE_MESSAGE_SIZE)) {
        // Not even a handshake reply would fit: the session cannot work.
        CTX_LOG(LOG_E) << "error, receive buffer of " << receiveBufferCapacity() << " bytes cannot hold a handshake "
                       << endpoints();
        return killContext();
    }
    // On failure the callee has already closed the client, either directly or through killContext.
    // Only the result is mapped here.
    if (startInitialConnectionWithServer() != Nimbo::CONTEXT_CONTINUE) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    state = ST_WAITING_INITIAL_CONNECT;
    // One timer covers the connect, the handshake send and the reply read.
    // onNotificationInitialHandshakeTimeout tells these apart by state.
    clearTimeouts();
    startInitialHandshakeTimeout();
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::startInitialConnectionWithServer() {
    // A handle id of 0 means creation failed. Only the client socket exists then, so this path
    // closes it and sets ST_DEAD itself instead of calling killContext.
    serverHandleId = SocketHandleCreate(nullptr, HANDLE_TYPE_SOCKET);
    if (serverHandleId == 0) {
        CTX_LOG(LOG_E) << "error when starting connection with server " << serverHost() << ":" << serverPort << " ("
                       << "client " << clientEndpoint << ")";
        closeClientSocket();
        CTX_LOG(LOG_D) << "context finalizad" << nmb_util::handleCountSuffix();
        CTX_LOG(LOG_I) << "end of client connection " << clientEndpoint;
        state = ST_DEAD;
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    // The broker socket exists from here on: every close path must close it.
    serverClosed = false;
    CTX_LOG(LOG_D) << "starting connection with server " << serverHost() << ":" << serverPort;
    // A return of 0 only means the connect was started. Its outcome arrives later in
    // onInitialConnect.
    int rc = SocketHandleConnect(serverHandleId, serverHost().c_str(), serverPort, false);
    if (rc != 0) return initialConnectNotStarted(rc);
    CTX_LOG(LOG_D) << "waiting connection with server";
    return Nimbo::CONTEXT_CONTINUE;
}

// The connect could not start: refused at once, or the broker's name did
// not resolve (which a name's lookup reports later, as the connect's
// completion).
Nimbo::Context_Evaluate_e QUContext::initialConnectNotStarted(int rc) {
    // Reached both when SocketHandleConnect fails at once and from onInitialConnect when the name
    // did not resolve. No tray balloon is shown on this path.
    CTX_LOG(LOG_E) << "error when starting connection with server " << rc << " " << serverHost() << ":"
                   << serverPort << " (" << "client " << clientEndpoint << ")";
    CTX_LOG(LOG_I) << "end of client connection " << clientEndpoint;
    return killContext();
}

Nimbo::Context_Evaluate_e QUContext::onInitialConnect(Message_t* m) {
    // Any failure stops the handshake timer before the context is ended, so no timeout fires for a
    // context being killed.
    if (m->m_result != 0) {
        stopInitialHandshakeTimeout();
        // An unresolved name is handled like a connect that never started. Every other error also
        // shows the cannot-connect balloon.
        if (isNameNotResolved(m->m_result)) return initialConnectNotStarted(m->m_result);
        SystemError e(m->m_result);
        CTX_LOG(LOG_E) << "error on connection with server " << "(" << m->m_result << "," << e << ") " << serverHost()
                       << ":" << serverPort;
        trayBaloonCantConnectWithServer();
        return killContext();
    }
    serverClosed = false;
    state = ST_CONNECTED_WITH_SERVER;
    // The broker's remote address and the gateway's own local address on that socket are formatted
    // once here, for the log lines that follow.
    formatRemoteEndpoint(serverEndpoint, serverHandleId);
    formatLocalEndpoint(proxyEndpoint, serverHandleId);
    boundServerSendBuffer();
    CTX_LOG(LOG_I) << "starting connection with server " << endpoints();
    return startSendingInitialHandshake();
}

Nimbo::Context_Evaluate_e QUContext::startSendingInitialHandshake() {
    // Fails only when no client Buffer is free. createInitialHandshake leaves handshakeBuffer null
    // then.
    if (!createInitialHandshake()) {
        stopInitialHandshakeTimeout();
        CTX_LOG(LOG_E) << "error starting sending initial handshake, no buffer available " << endpoints();
        return killContext();
    }
    // The sequence must be advanced before prepareBufferForServer reads it, or the handshake would
    // reuse the previous number.
    m_retention.advanceSequence();
    prepareBufferForServer(handshakeBuffer, tunnel::HANDSHAKE_BODY_SIZE, tunnel::TYPE_DATA);
    CTX_LOG(LOG_N) << "sending initial handshake" << " (" << handshakeBuffer->data[tunnel::HANDSHAKE_MODE_OFFSET]
                   << ") p:[" << proxyEndpoint << "] s:[" << serverEndpoint << "] id:"
                   << nmb_util::uuidFormatted(handshakeBuffer->data + tunnel::HANDSHAKE_UUID_OFFSET);
    // On failure the Buffer is given back here. On success it stays held until
    // onWriteInitialHandshake, because the write still uses its data.
    int rc = HandleWrite(serverHandleId, handshakeBuffer->data, tunnel::HANDSHAKE_MESSAGE_SIZE);
    if (rc != 0) {
        giveBackClientBuffer(handshakeBuffer);
        stopInitialHandshakeTimeout();
        SystemError e(rc);
        CTX_LOG(LOG_E) << "error starting sending initial handshake " << rc << " " << e << " " << endpoints();
        CTX_LOG(LOG_I) << "end of client connection " << clientEndpoint;
        CTX_LOG(LOG_I) << "end of server connection " << serverEndpoint;
        return killContext();
    }
    // The outstanding write is recorded, and the state changes, only once the write has been
    // posted.
    recordServerSend();
    state = ST_SENDING_INITIAL_HANDSHAKE;
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onWriteInitialHandshake(Message_t* m) {
    // The handshake Buffer is returned whether the write succeeded or failed.
    giveBackClientBuffer(handshakeBuffer);
    if (m->m_result == 0) return startReadingInitialHandshakeReply();
    stopInitialHandshakeTimeout();
    CTX_LOG(LOG_E) << "error when sending initial handshake " << "client " << clientEndpoint << " server "
                   << serverEndpoint;
    return killContext();
}

Nimbo::Context_Evaluate_e QUContext::startReadingInitialHandshakeReply() {
    // expectReply sets toClient.wanted to the reply size. Each read then asks only for what is
    // still wanted.
    toClient.expectReply(tunnel::HANDSHAKE_MESSAGE_SIZE);
    CTX_LOG(LOG_N) << "starting reception of response for initial handshake " << endpoints();
    int rc = HandleRead(serverHandleId, toClient.wanted);
    if (rc != 0) {
        stopInitialHandshakeTimeout();
        CTX_LOG(LOG_E) << "error starting reception of response for initial handshake " << "client " << clientEndpoint
                       << " server " << serverEndpoint;
        return killContext();
    }
    recordServerRead();
    state = ST_READING_INITIAL_HANDSHAKE_REPLY;
    return Nimbo::CONTEXT_CONTINUE;
}

// Posted after a partial reply. The handshake timer keeps running, so a reply that trickles in is
// still bounded by it.
Nimbo::Context_Evaluate_e QUContext::continueReadingInitialHandshakeReply() {
    CTX_LOG(LOG_D) << "continuing reception of response from initial handshake";
    int rc = HandleRead(serverHandleId, toClient.wanted);
    if (rc != 0) {
        stopInitialHandshakeTimeout();
        SystemError e(rc);
        CTX_LOG(LOG_E) << "error when continuing reception of response from initial handshake" << " (" << rc << ","
                       << e << ") " << endpoints();
        trayBaloonInvalidHandshakeResponse();
        return killContext();
    }
    recordServerRead();
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onReadStateReadingInitialHandshakeReply(Message_t* m) {
    // A read has three outcomes: an error, data, or zero bytes, meaning the server closed. The
    // first and last fall through to the same ending below.
    if (m->m_result != 0) {
        SystemError e(m->m_result);
        CTX_LOG(LOG_E) << "erro in response of initial handshake " << "(" << m->m_result << "," << e << ") "
                       << endpoints();
    } else if (m->m_size > 0) {
        collectIntoReceiveBuffer(m);
        // Each read lowers wanted by what it counted, and another read is posted for the rest.
        // Only when wanted reaches 0 is the reply processed.
        if (toClient.wanted > 0) {
            CTX_LOG(LOG_N) << "continuing reception of response for initial handshake " << endpoints();
            return continueReadingInitialHandshakeReply();
        }
        CTX_LOG(LOG_N) << "received response of initial handshake " << endpoints();
        stopInitialHandshakeTimeout();
        return processInitialHandshakeReply();
    } else {
        CTX_LOG(LOG_E) << "connection closed by server in response of initial handshake " << endpoints();
    }
    stopInitialHandshakeTimeout();
    trayBaloonInitialConnectionError();
    return killContext();
}

Nimbo::Context_Evaluate_e QUContext::processInitialHandshakeReply() {
    stopInitialHandshakeTimeout();
    dumpHeaderFromServer();
    state = ST_PROCESSING_INITIAL_HANDSHAKE_REPLY;
    // checkInitialHandshakeReply has already killed the context when it refuses the reply.
    if (checkInitialHandshakeReply() != Nimbo::CONTEXT_CONTINUE) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    // The reply counts as a received message, so the next header check expects the sequence after
    // it.
    lastReceivedSequence = nextSequence(lastReceivedSequence);
    tunnel::HandshakeBody reply = tunnel::readHandshakeBody(bytes(toClient.receiveBuffer));
    // The identity from the reply is kept for the session's later headers and for
    // createRecoverHandshake.
    std::memcpy(connectionId, reply.connectionId, sizeof connectionId);
    sessionId = tunnel::sessionIdFromBytes(reply.sessionId);
    std::memcpy(sessionUuid, reply.uuid, sizeof sessionUuid);
    CTX_LOG(LOG_N) << "sucess creating new connection "
                   << nmb_util::uuidFormatted(reinterpret_cast<const char*>(sessionUuid)) << " " << endpoints();
    return startNormalOperation();
}

Nimbo::Context_Evaluate_e QUContext::checkInitialHandshakeReply() {
    // Only the marker byte is checked. The reply's header is dumped but not passed through
    // checkReceivedHeader.
    char marker = toClient.receiveBuffer->data[tunnel::HANDSHAKE_MARKER_OFFSET];
    if (marker == tunnel::MARKER_INITIAL_HANDSHAKE_REPLY) return Nimbo::CONTEXT_CONTINUE;
    CTX_LOG(LOG_E) << "error, invalid handshake received from broker server " << nmb_util::printableByte(marker) << " " << endpoints();
    trayBaloonInvalidHandshakeResponse();
    return killContext();
}

Nimbo::Context_Evaluate_e QUContext::onNotificationInitialHandshakeTimeout() {
    CTX_LOG(LOG_W) << "timeout for initial handshake " << endpoints();
    // In states outside the three handled here, the timer fired after the connection moved on, and
    // the timeout is ignored.
    switch (state) {
        case ST_SENDING_INITIAL_HANDSHAKE:
            // The timed-out write still holds the handshake Buffer, so it is returned here before
            // both sides are closed.
            giveBackClientBuffer(handshakeBuffer);
            CTX_LOG(LOG_E) << "timeout when sending initial handshake, client connection has been closed"
                           << endpoints();
            trayBaloonLostServerConnection();
            return closeClientShutdownServer();
        case ST_WAITING_INITIAL_CONNECT: {
            CTX_LOG(LOG_E) << "timeout when waiting initial connection " << endpoints();
            trayBaloonCantConnectWithServer();
            // While the connect is still pending, both sockets are closed and the context waits
            // for that connect to report, instead of quitting at once.
            Nimbo::Context_Evaluate_e r = closeClientWaitInitialConnectFailure();
            CTX_LOG(LOG_W) << "fechou conexao cliente (" << endpoints() << ")";
            return r;
        }
        case ST_READING_INITIAL_HANDSHAKE_REPLY:
            CTX_LOG(LOG_E) << "timeout when waiting for response of initial handshake, connection has been closed  "
                           << endpoints();
            trayBaloonLostServerConnection();
            return closeClientShutdownServer();
        default:
            CTX_LOG(LOG_E) << "ignoring timeout in initial handshake, state=" << state;
            return Nimbo::CONTEXT_CONTINUE;
    }
}

// The first connect is still pending while both sockets are closed. The
// wait for its completion is bounded by the close timer: on this platform a
// closed socket reports nothing more, so the timer is what ends it.
Nimbo::Context_Evaluate_e QUContext::closeClientWaitInitialConnectFailure() {
    closeClientSocket();
    closeServerSocket();
    CTX_LOG(LOG_D) << "waiting initial connection failure ";
    // The next event in this state is handled by onInitialConnectFailure, which ends the context.
    state = ST_WAITING_INITIAL_CONNECT_FAILURE;
    startCloseTimeout();
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::onInitialConnectFailure(Message_t* m) {
    CTX_LOG(LOG_E) << "timeout in initial connection attempt";
    // The close timer started in closeClientWaitInitialConnectFailure is stopped, whichever event
    // arrived first.
    stopCloseTimeout();
    // A connect that succeeded late must not leave its socket open.
    uint32_t late = m->m_handleId.load();
    // A handle id of 0 means the message carries no socket to close.
    if (late != 0) HandleClose(late);
    CTX_LOG(LOG_D) << "context has been finalized" << nmb_util::handleCountSuffix();
    state = ST_DEAD;
    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
}
