// Session context: construction, Buffer pools, the six timers, teardown and
// the dispatch of completions and notifications.
#define NMB_LOG_TAG "CTC"
#include "gateway/qu_context.h"

#include <atomic>

#include "gateway/model/buffer.h"
#include "nmb/core/message.h"
#include "nmb/base/notification.h"
#include "nmb/base/util.h"

using namespace gateway;

namespace {
// The seams of a context no manager gave its own.
const SessionHooks& defaultHooks() {
    // A function-local static, built once on first use and shared by every context without hooks
    // of its own; its address stays valid for the whole run, which the m_hooks pointer needs.
    static const SessionHooks hooks;
    return hooks;
}
}  // namespace

// Fixed answers for any caller: each of these three mark functions returns '?', and
// ext_thisBrokerState returns 0.
int ext_thisBrokerMark() { return '?'; }
int ext_spoflessLockMark() { return '?'; }
int ext_serverLockMark() { return '?'; }
int ext_thisBrokerState() { return 0; }

// Each of the six session timers gets its own Notification tagged with its NT_ type, and all of
// them go through AppContext::notificationCallback; execNotificationMessage later tells them apart
// by that type. The pools stay null until setBufferPools, and m_hooks points at the shared
// defaults.
QUContext::QUContext()
    : SPContext(nullptr),
      serverPort(0),
      app(nullptr),
      lastReceivedSequence(0),
      receivedTotal(0),
      connectionId{0, 0, 0, 0},
      sessionId(0),
      sessionUuid{},
      ackNotification(new Notification(&AppContext::notificationCallback, NT_ACK_TIMEOUT)),
      initialHandshakeNotification(new Notification(&AppContext::notificationCallback, NT_INITIAL_HANDSHAKE_TIMEOUT)),
      recoverHandshakeNotification(new Notification(&AppContext::notificationCallback, NT_RECOVER_HANDSHAKE_TIMEOUT)),
      idleNotification(new Notification(&AppContext::notificationCallback, NT_IDLE_TIMEOUT)),
      probeNotification(new Notification(&AppContext::notificationCallback, NT_PROBE_TIMEOUT)),
      retryNotification(new Notification(&AppContext::notificationCallback, NT_RETRY_TIMEOUT)),
      retryCount(0),
      recoveryStartTime(0),
      lastAttemptTime(0),
      handshakeBuffer(nullptr),
      probeBuffer(nullptr),
      clientEnded(false),
      awaitingBroker(false),
      probeOwed(false),
      m_clientPool(nullptr),
      m_serverPool(nullptr),
      m_hooks(&defaultHooks()) {
    // Sizes the retention from the current settings. init repeats the reset and also passes the
    // hooks' first sequence and total.
    m_retention.reset(sessionSettings().clientRetentionSize);
    // The retention reads the broker socket's unacknowledged byte count through this callback,
    // which captures this. brokerUnacknowledged gives -1 while there is no open server handle with
    // a valid socket.
    m_retention.setUnacknowledged([this] { return brokerUnacknowledged(); });
}

// The six notifications are deleted first. Then everything the context still holds goes back: the
// retained and scrap Buffers through the retention, the handshake and probe Buffers to the client
// pool, and the receive Buffer to the server pool.
QUContext::~QUContext() {
    delete ackNotification;
    delete initialHandshakeNotification;
    delete recoverHandshakeNotification;
    delete idleNotification;
    delete probeNotification;
    delete retryNotification;
    // The pools outlive the contexts: what the context still holds goes back.
    ProtectedList<Buffer>* client = clientPool();
    // The retention returns its lists through the pool it was given in setBufferPools, so this
    // call does not depend on the null check below.
    m_retention.release();
    if (client) {
        if (handshakeBuffer) client->giveBack(handshakeBuffer);
        if (probeBuffer) client->giveBack(probeBuffer);
    }
    ProtectedList<Buffer>* server = serverPool();
    // The receive Buffer comes from the server pool (see init), so it goes back there and not to
    // the client pool.
    if (toClient.receiveBuffer && server) server->giveBack(toClient.receiveBuffer);
    toClient.receiveBuffer = nullptr;
}

// ---------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------

void QUContext::setBufferPools(ProtectedList<Buffer>* client, ProtectedList<Buffer>* server) {
    // Must run before init and before any Buffer request. init takes the receive Buffer from the
    // server pool, and requestClientBuffer dereferences clientPool() with no null check.
    m_clientPool = client;
    m_serverPool = server;
    m_retention.setPool(client);
}

// A null argument restores the shared defaults, so m_hooks is never null.
void QUContext::setSessionHooks(const SessionHooks* hooks) { m_hooks = hooks ? hooks : &defaultHooks(); }

int64_t QUContext::clockNow() const {
    // The hook clock is loaded atomically, so it may be swapped while the context runs. While it
    // is null, sessionClockNow is used.
    int64_t (*clock)() = m_hooks->clock.load();
    return clock ? clock() : sessionClockNow();
}

bool QUContext::oneMessageAtATime() const { return m_hooks->oneMessageAtATime.load(); }

// The pool may have no Buffer to give. Callers such as saveScrapBuffer and
// createFirstRecoveredBuffer treat a null result as running out.
Buffer* QUContext::requestClientBuffer() { return clientPool()->request(); }

// The pointer is taken by reference and cleared. A second call with the same variable, as in
// cleanContext followed by the destructor, therefore does nothing.
void QUContext::giveBackClientBuffer(Buffer*& b) {
    if (!b) return;
    clientPool()->giveBack(b);
    b = nullptr;
}

// Reads 0 while no receive Buffer is held, for example when the server pool had none to give at
// init.
uint32_t QUContext::receiveBufferCapacity() const {
    return toClient.receiveBuffer ? static_cast<uint32_t>(toClient.receiveBuffer->capacity) : 0;
}

// ---------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------

Notification* QUContext::notificationOf(SessionTimer t) {
    // Any value not listed here, TIMER_RETRY among them, maps to the retry notification.
    switch (t) {
        case TIMER_ACK: return ackNotification;
        case TIMER_INITIAL_HANDSHAKE: return initialHandshakeNotification;
        case TIMER_RECOVER_HANDSHAKE: return recoverHandshakeNotification;
        case TIMER_IDLE: return idleNotification;
        case TIMER_PROBE: return probeNotification;
        default: return retryNotification;
    }
}

// clearTimeouts runs first, so after this call t is the only armed session timer. The generation
// that timers.arm returns travels with the notification. execNotificationMessage compares it with
// timers.isCurrent to drop deliveries of older armings.
void QUContext::armSessionTimer(SessionTimer t, int seconds) {
    clearTimeouts();
    uint32_t gen = timers.arm(t, timerLetter);
    setNotification(notificationOf(t), seconds, sessionTimerType(t), nullptr, gen);
}

// A timer that is not armed is left alone, so callers may cancel without checking first.
void QUContext::cancelSessionTimer(SessionTimer t) {
    if (!timers.armed(t)) return;
    cancelNotification(notificationOf(t));
    timers.stop(t, timerLetter);
}

// Cancels every armed session timer; the two handshake timers go through their stop methods for
// their own log lines. The close timer is not touched here.
void QUContext::clearTimeouts() {
    if (timers.armed(TIMER_ACK)) {
        CTX_LOG(LOG_D) << "cancelling acknowledgemnet timeout " << endpoints();
        cancelSessionTimer(TIMER_ACK);
    }
    if (timers.armed(TIMER_INITIAL_HANDSHAKE)) stopInitialHandshakeTimeout();
    if (timers.armed(TIMER_RECOVER_HANDSHAKE)) stopRecoverHandshakeTimeout();
    if (timers.armed(TIMER_IDLE)) {
        CTX_LOG(LOG_D) << "cancelling inactivity timeout " << endpoints();
        cancelSessionTimer(TIMER_IDLE);
    }
    if (timers.armed(TIMER_PROBE)) {
        CTX_LOG(LOG_D) << "cancelling probe timeout " << endpoints();
        cancelSessionTimer(TIMER_PROBE);
    }
    if (timers.armed(TIMER_RETRY)) {
        CTX_LOG(LOG_D) << "cancelling timeout for another reconnection attempt " << endpoints();
        cancelSessionTimer(TIMER_RETRY);
    }
}

// Needs no clearTimeouts of its own, because armSessionTimer clears every armed timer before
// arming.
void QUContext::startInitialHandshakeTimeout() {
    armSessionTimer(TIMER_INITIAL_HANDSHAKE, sessionTimerSeconds(&SessionSettings::initialHandshakeTimeout));
}

void QUContext::stopInitialHandshakeTimeout() {
    if (!timers.armed(TIMER_INITIAL_HANDSHAKE)) return;
    CTX_LOG(LOG_D) << "cancelling timeout for initial handshake c:" << clientEndpoint << " s:" << serverHost() << ":"
                   << serverPort;
    cancelSessionTimer(TIMER_INITIAL_HANDSHAKE);
}

void QUContext::startRecoverHandshakeTimeout() {
    // The seconds are read before the timers are cleared, so the log line shows the value that is
    // then armed.
    int seconds = sessionTimerSeconds(&SessionSettings::recoverHandshakeTimeout);
    clearTimeouts();
    CTX_LOG(LOG_D) << "starting timeout for reception of recovery handshake " << seconds << " " << endpoints();
    armSessionTimer(TIMER_RECOVER_HANDSHAKE, seconds);
}

void QUContext::stopRecoverHandshakeTimeout() {
    if (!timers.armed(TIMER_RECOVER_HANDSHAKE)) return;
    CTX_LOG(LOG_D) << "cancelling timeout for recovery handshake" << " c:" << clientEndpoint << " s:" << serverHost()
                   << ":" << serverPort;
    cancelSessionTimer(TIMER_RECOVER_HANDSHAKE);
}

// The short wait is used after a failed recovery attempt (see onNotificationCloseTimeout). Any
// other caller waits the configured retryInterval.
void QUContext::startRetryTimeout(bool shortWait) {
    clearTimeouts();
    CTX_LOG(LOG_D) << "starting timeout for new reconnection attempt " << endpoints();
    armSessionTimer(TIMER_RETRY,
                    shortWait ? SHORT_RETRY_WAIT : sessionTimerSeconds(&SessionSettings::retryInterval));
}

// Returns true only for an armed retry timer while in ST_WAITING_RETRY_TIMEOUT. The timer is
// marked stopped before the state test, so a delivery in another state also leaves it unarmed.
bool QUContext::checkRetryTimeout() {
    if (!timers.armed(TIMER_RETRY)) {
        CTX_LOG(LOG_E) << "error, ignoring unexpected recovery notification " << "client " << clientEndpoint
                       << " server " << serverEndpoint;
        return false;
    }
    timers.stop(TIMER_RETRY, timerLetter);
    if (state != ST_WAITING_RETRY_TIMEOUT) {
        CTX_LOG(LOG_E) << "error, ignoring recovery notification in invalid estado " << state << " " << endpoints();
        return false;
    }
    return true;
}

void QUContext::startIdleTimeout() {
    int seconds = sessionTimerSeconds(&SessionSettings::idleTimeout);
    clearTimeouts();
    CTX_LOG(LOG_D) << "starting inactivity timeout " << seconds << " " << endpoints();
    armSessionTimer(TIMER_IDLE, seconds);
}

void QUContext::startAckTimeout() {
    int seconds = sessionTimerSeconds(&SessionSettings::ackTimeout);
    clearTimeouts();
    CTX_LOG(LOG_D) << "starting acknowledgement timeout " << seconds << " " << endpoints();
    armSessionTimer(TIMER_ACK, seconds);
}

// The ack timer starts once per wait, not once per send. For example, three sends posted back to
// back in ST_NORMAL arm it at the first one, and the next two return here. In any other state
// nothing is armed.
void QUContext::brokerSendPosted() {
    if (state != ST_NORMAL || awaitingBroker) return;
    awaitingBroker = true;
    startAckTimeout();
}

void QUContext::watchBroker() {
    // Clearing awaitingBroker first makes brokerSendPosted re-arm the ack timer for a pending data
    // send. Any other send kind leaves the link watched only by the idle timer.
    if (toBroker.sendKind == SEND_DATA) {
        awaitingBroker = false;
        brokerSendPosted();
    } else {
        startIdleTimeout();
    }
}

// Any answer from the broker ends the wait for an ack and the owed probe, and leaves no session
// timer armed.
void QUContext::brokerAnswered() {
    awaitingBroker = false;
    probeOwed = false;
    clearTimeouts();
}

// ---------------------------------------------------------------------------
// Life of the context
// ---------------------------------------------------------------------------

void QUContext::init() {
    // cleanContext gives back whatever the previous session left in the retention and the
    // handshake and probe slots, and disarms its timers. The receive Buffer is kept across reuse.
    SPContext::init();
    cleanContext();
    if (!toClient.receiveBuffer) {
        // Only a context without a receive Buffer asks the server pool. If none is given,
        // receiveBufferCapacity reads 0 until a later init succeeds.
        ProtectedList<Buffer>* server = serverPool();
        if (server) toClient.receiveBuffer = server->request();
    }
    // A copy of the settings, so every value below comes from the same snapshot.
    SessionSettings s = sessionSettings();
    lastReceivedSequence = 0;
    receivedTotal = 0;
    // The sent sequence and total start from the values the hooks give. The receive side always
    // starts at zero.
    m_retention.reset(s.clientRetentionSize, m_hooks->firstSequence.load(), m_hooks->firstTotal.load());
    remoteServerName = s.remoteServerName;
    serverPort = s.remoteServerPort;
    sessionId = 0;
    retryCount = 0;
    clientEnded = false;
    awaitingBroker = false;
    probeOwed = false;
    // The id and uuid of the previous session are zeroed, so a recovery handshake can only carry
    // values from this session's initial reply.
    std::fill(std::begin(connectionId), std::end(connectionId), 0);
    std::fill(std::begin(sessionUuid), std::end(sessionUuid), 0);
}

// Gives back held client Buffers and disarms the session timers. Sockets, the receive Buffer and
// the close timer are left as they are.
void QUContext::cleanContext() {
    m_retention.release();
    giveBackClientBuffer(handshakeBuffer);
    giveBackClientBuffer(probeBuffer);
    clearTimeouts();
}

// Closes whichever sockets are still open and marks the context dead. Its held Buffers and timers
// are left to finishIfQuitting, which every dispatcher runs on this quitting answer.
Nimbo::Context_Evaluate_e QUContext::killContext() {
    if (!clientClosed) {
        closeClientSocket();
        CTX_LOG(LOG_W) << "client connection has been closed " << endpoints();
    }
    if (!serverClosed) {
        closeServerSocket();
        CTX_LOG(LOG_W) << "server connection has been closed " << endpoints();
    }
    CTX_LOG(LOG_D) << "context has been finalized" << nmb_util::handleCountSuffix();
    state = ST_DEAD;
    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
}

// Closes both sockets and gives back held Buffers, then tells the tray that recovery was aborted.
// The client events during recovery end here.
Nimbo::Context_Evaluate_e QUContext::giveUpSession() {
    closeServerSocket();
    closeClientSocket();
    cleanContext();
    trayBaloonRecoverAborted();
    state = ST_DEAD;
    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
}

Nimbo::Context_Evaluate_e QUContext::outOfBuffers() {
    CTX_LOG(LOG_E) << "error, no buffer available, closing connection " << endpoints();
    return giveUpSession();
}

// Every answer other than CONTINUE or STALED counts as quitting. The sockets, timers, close timer,
// pending send kind and partial client data are all cleared, even when the handler already did
// part of this.
void QUContext::finishIfQuitting(Nimbo::Context_Evaluate_e answer) {
    if (answer == Nimbo::CONTEXT_CONTINUE || answer == Nimbo::CONTEXT_STALED) return;
    // The manager closes the context now: nothing may stay open, armed or
    // held, and nothing stays counted.
    closeClientSocket();
    closeServerSocket();
    cleanContext();
    stopCloseTimeout();
    toBroker.sendKind = SEND_NONE;
    toClient.dropPartial();
    state = ST_DEAD;
}

void QUContext::Close() {
    CS__Guard_t g(m_lock);
    // A context that never carried a connection (one the engine holds for
    // the next accept) has only its main handle, which the base closes.
    if (m_status != CTX_FREE && state != ST_CONSTRUCTED) {
        if (!clientClosed || !serverClosed)
            CTX_LOG(LOG_W) << "closing connection, context closed by the manager " << endpoints();
        // Runs the same teardown as a quitting answer, under m_lock, before the base closes the
        // context's own handle.
        finishIfQuitting(Nimbo::CONTEXT_QUIT_WITH_ERROR);
    }
    SPContext::Close();
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

Nimbo::Context_Evaluate_e QUContext::execMessage(Message_t* m) {
    // A completion whose result is -4 is dropped before the event hook, the state handlers and
    // checkPendingCounters.
    if (m->m_result == -4) return Nimbo::CONTEXT_CONTINUE;
    // The event hook sees every other message before its state handler runs.
    if (SessionEventHook hook = m_hooks->eventHook.load()) hook(this, m);
    Nimbo::Context_Evaluate_e answer;
    switch (m->m_type) {
        case MSG_ACCEPT: answer = onAccept(m); break;
        case MSG_CONNECT: answer = onConnect(m); break;
        case MSG_READ: answer = onRead(m); break;
        case MSG_WRITE: answer = onWrite(m); break;
        // An unknown message type returns at once, skipping both finishIfQuitting and
        // checkPendingCounters.
        default:
            CTX_LOG(LOG_E) << "error, message with invalid typo: " << static_cast<int>(m->m_type);
            return Nimbo::CONTEXT_CONTINUE;
    }
    // Teardown comes before the counter check, so checkPendingCounters sees the state the
    // handler's answer leaves behind.
    finishIfQuitting(answer);
    checkPendingCounters(m);
    return answer;
}

// Only operations aborted by closing closedServerHandleId, in one of the four failure-wait states
// and with that state's message type, reach a handler. For example, a MSG_READ aborted in
// ST_WAITING_RECOVER_SEND_FAILURE is logged and ignored, because that state takes only MSG_WRITE.
Nimbo::Context_Evaluate_e QUContext::execAborted(Message_t* m) {
    if (SessionEventHook hook = m_hooks->eventHook.load()) hook(this, m);
    uint32_t h = m->m_handleId.load();
    Nimbo::Context_Evaluate_e answer = Nimbo::CONTEXT_CONTINUE;
    bool taken = false;
    if (h != 0 && h == closedServerHandleId) {
        taken = true;
        switch (state) {
            case ST_WAITING_RECOVER_RECV_FAILURE:
                if (m->m_type == MSG_READ) answer = onReadStateWaitingRecoverRecvFailure(m);
                else taken = false;
                break;
            case ST_WAITING_RECOVER_SEND_FAILURE:
                if (m->m_type == MSG_WRITE) answer = onWriteWaitingRecoverSendFailure(m);
                else taken = false;
                break;
            case ST_WAITING_RECOVER_CONNECT_FAILURE:
                if (m->m_type == MSG_CONNECT) answer = onRecoverConnectFailure(m);
                else taken = false;
                break;
            case ST_WAITING_INITIAL_CONNECT_FAILURE:
                if (m->m_type == MSG_CONNECT) answer = onInitialConnectFailure(m);
                else taken = false;
                break;
            default: taken = false; break;
        }
    }
    if (!taken)
        CTX_LOG(LOG_D) << "ignoring operation aborted by the close of handle " << h << " type="
                       << static_cast<int>(m->m_type) << " " << endpoints();
    finishIfQuitting(answer);
    checkPendingCounters(m);
    return answer;
}

Nimbo::Context_Evaluate_e QUContext::onRead(Message_t* m) {
    // The read count is updated before any state decision, including reads that arrive in ST_DEAD.
    updateReadCount(m);
    uint32_t h = m->m_handleId.load();
    bool fromClient = h != 0 && h == clientHandleId;
    // A read counts as filled when it succeeded and used the whole capacity. With a 4096-byte
    // capacity, a read of 4096 bytes sets the flag and a read of 100 bytes clears it. Each side
    // keeps its own flag, chosen by handle.
    const bool filled = m->m_result == 0 && m->m_size != 0 && m->m_size >= m->m_capacity;
    if (fromClient) clientReadFilled = filled;
    else if (h != 0 && h == serverHandleId) serverReadFilled = filled;
    switch (state) {
        case ST_DEAD: return SPContext::onReadStateDead(m);
        case ST_NORMAL: return onReadStateNormal(m);
        case ST_WAITING_CLIENT_CLOSE: return onReadWaitingClientClose(m);
        case ST_WAITING_SERVER_CLOSE:
            if (!clientClosed) return onReadServerAfterClientEnd(m);
            return onReadStateWaitingServerClose(m);
        // While recovery is in progress, client reads are kept as scrap Buffers through
        // clientReceiveDuringRecovery. Server reads go to the state's own handler.
        case ST_SENDING_RECOVER_HANDSHAKE:
            if (fromClient) return clientReceiveDuringRecovery(m);
            return onReadStateSendingRecoverHandshake(m);
        case ST_WAITING_RECOVER_RECV_FAILURE:
            if (fromClient) return clientReceiveDuringRecovery(m);
            return onReadStateWaitingRecoverRecvFailure(m);
        case ST_WAITING_RECOVER_SEND_FAILURE:
        case ST_WAITING_RECOVER_CONNECT_FAILURE:
            if (fromClient) return clientReceiveDuringRecovery(m);
            // A server read in these two states falls through to the invalid-state path below.
            break;
        case ST_READING_INITIAL_HANDSHAKE_REPLY: return onReadStateReadingInitialHandshakeReply(m);
        case ST_READING_RECOVER_HANDSHAKE_REPLY: return onReadStateReadingRecoverHandshakeReply(m);
        case ST_WAITING_RETRY_TIMEOUT:
            if (fromClient) return onReadStateWaitingRetryTimeoutFromClient(m);
            return onReadServerWaitingRetryTimeout(m);
        case ST_WAITING_RECOVER_CONNECT:
            if (fromClient) return onReadStateRetryingClient(m);
            return onReadStateRetryingServer(m);
        default: break;
    }
    // Held Buffers and timers are given back before the base's invalid-state handling.
    cleanContext();
    return SPContext::onReadStateInvalid(m);
}

Nimbo::Context_Evaluate_e QUContext::onWrite(Message_t* m) {
    updateWriteCount(m);
    uint32_t h = m->m_handleId.load();
    // This local shadows the member toClient within this method; here it only means the write went
    // to the client handle.
    bool toClient = h != 0 && h == clientHandleId;
    switch (state) {
        case ST_DEAD: return SPContext::onWriteStateDead(m);
        case ST_NORMAL: return onWriteStateNormal(m);
        case ST_WAITING_CLIENT_CLOSE: return onWriteWaitingClientClose(m);
        case ST_WAITING_SERVER_CLOSE:
            if (toClient) return onWriteClientAfterClientEnd(m);
            return onWriteWaitingServerClose(m);
        case ST_SENDING_PING_REPLY: return onWritePingReply(m);
        case ST_SENDING_RECOVER_HANDSHAKE:
            if (toClient) return clientSendDuringRecovery(m);
            return onWriteRecoverHandshake(m);
        case ST_WAITING_RECOVER_SEND_FAILURE:
            if (toClient) return clientSendDuringRecovery(m);
            return onWriteWaitingRecoverSendFailure(m);
        case ST_SENDING_INITIAL_HANDSHAKE: return onWriteInitialHandshake(m);
        case ST_WAITING_RETRY_TIMEOUT:
            if (toClient) return onWriteClientWaitingRetryTimeout(m);
            return onWriteServerWaitingRetryTimeout(m);
        case ST_WAITING_RECOVER_RECV_FAILURE:
        case ST_READING_RECOVER_HANDSHAKE_REPLY:
        case ST_WAITING_RECOVER_CONNECT_FAILURE:
        case ST_WAITING_RECOVER_CONNECT:
            // Server writes in these four states, and every unlisted state, go to the
            // invalid-state handler. Unlike onRead, this path does not call cleanContext first.
            if (toClient) return clientSendDuringRecovery(m);
            break;
        default: break;
    }
    return SPContext::onWriteStateInvalid(m);
}

Nimbo::Context_Evaluate_e QUContext::onConnect(Message_t* m) {
    uint32_t h = m->m_handleId.load();
    switch (state) {
        // The failure-wait states take the connect completion whatever its handle. The two
        // connecting states take it only from the current server handle.
        case ST_WAITING_INITIAL_CONNECT_FAILURE: return onInitialConnectFailure(m);
        case ST_WAITING_RECOVER_CONNECT_FAILURE: return onRecoverConnectFailure(m);
        case ST_WAITING_INITIAL_CONNECT:
        case ST_WAITING_RECOVER_CONNECT:
            if (h == serverHandleId) {
                return state == ST_WAITING_INITIAL_CONNECT ? onInitialConnect(m) : onRecoverConnect(m);
            }
            break;
        default: break;
    }
    CTX_LOG(LOG_E) << "error, connection message in invalid state " << state;
    // A connect of a socket the context no longer uses must not stay open.
    if (h != 0 && h != serverHandleId && h != clientHandleId) HandleClose(h);
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e QUContext::execNotificationMessage(Notification* n) {
    // A null notification is logged with type -1 and ignored.
    int type = n ? n->m_type : -1;
    CTX_LOG(LOG_D) << "received notification with type " << type;
    if (!n) return Nimbo::CONTEXT_CONTINUE;
    // A delivery of an arming that was cancelled or replaced meanwhile (it
    // fired while another event held the context) is ignored.
    SessionTimer t;
    if (sessionTimerOfType(type, &t)) {
        // A notification that is still marked waiting, or that carries another generation, is
        // stale. For example, if the ack timer is armed with generation 3 and then re-armed with
        // 4, the late delivery of 3 fails isCurrent and is dropped.
        if (n->m_waiting.load() || !timers.isCurrent(t, n->m_size)) {
            CTX_LOG(LOG_D) << "ignoring stale notification with type " << type;
            return Nimbo::CONTEXT_CONTINUE;
        }
    } else if (type == NT_CLOSE_TIMEOUT) {
        if (!closeDeliveryIsCurrent(n)) {
            CTX_LOG(LOG_D) << "unexpected notification from timeout for conection closing, ignoring" << endpoints();
            return Nimbo::CONTEXT_CONTINUE;
        }
    }
    // Reset before the handler runs; the arm and stop calls made by the handler pass this value to
    // timers.
    timerLetter = TIMER_NONE;
    Nimbo::Context_Evaluate_e answer;
    switch (type) {
        case NT_CLOSE_TIMEOUT: answer = onNotificationCloseTimeout(); break;
        case NT_ACK_TIMEOUT: answer = onNotificationAckTimeout(); break;
        case NT_INITIAL_HANDSHAKE_TIMEOUT: answer = onNotificationInitialHandshakeTimeout(); break;
        case NT_RECOVER_HANDSHAKE_TIMEOUT: answer = onNotificationRecoverHandshakeTimeout(); break;
        case NT_IDLE_TIMEOUT: answer = onNotificationIdleTimeout(); break;
        case NT_PROBE_TIMEOUT: answer = onNotificationProbeTimeout(); break;
        case NT_RETRY_TIMEOUT: answer = onNotificationRetryTimeout(); break;
        // Notification types this class does not define go to the base class.
        default: answer = SPContext::execNotificationMessage(n); break;
    }
    finishIfQuitting(answer);
    // There is no message here, so the counter check gets null.
    checkPendingCounters(nullptr);
    return answer;
}

// The close timer: the waits of a failed recovery attempt and of a failed
// first connect are this context's own; every other state is the half-close.
Nimbo::Context_Evaluate_e QUContext::onNotificationCloseTimeout() {
    // The three recovery failure waits fall through to the retry decision below. A failed first
    // connect ends the session at once with no retry. Every other state is the base class's
    // half-close timeout.
    switch (state) {
        case ST_WAITING_RECOVER_CONNECT_FAILURE:
            closeTimeoutArmed = false;
            CTX_LOG(LOG_E) << "timeout in failure of reconnection attempt " << endpoints();
            break;
        case ST_WAITING_RECOVER_SEND_FAILURE:
            closeTimeoutArmed = false;
            CTX_LOG(LOG_E) << "timeout in failure when sending recovery handshake " << endpoints();
            break;
        case ST_WAITING_RECOVER_RECV_FAILURE:
            closeTimeoutArmed = false;
            CTX_LOG(LOG_E) << "timeout in failure of reception of response for recovery handshake " << endpoints();
            break;
        case ST_WAITING_INITIAL_CONNECT_FAILURE:
            closeTimeoutArmed = false;
            CTX_LOG(LOG_E) << "timeout in initial connection attempt";
            CTX_LOG(LOG_D) << "context has been finalized" << nmb_util::handleCountSuffix();
            state = ST_DEAD;
            return Nimbo::CONTEXT_QUIT_WITH_ERROR;
        default:
            return SPContext::onNotificationCloseTimeout();
    }
    SessionSettings s = sessionSettings();
    // While the recovery window lasts, the short retry wait is armed. The tray count is retryCount
    // minus one, floored at zero: 3 shows 2, and 0 shows 0.
    if (withinRetryTime(clockNow(), recoveryStartTime, s.maxRetryTime)) {
        CTX_LOG(LOG_D) << "retry count:" << retryCount;
        trayBaloonWaitRetryTimeout(static_cast<unsigned>(retryCount > 0 ? retryCount - 1 : 0));
        startRetryTimeout(true);
        state = ST_WAITING_RETRY_TIMEOUT;
        return Nimbo::CONTEXT_CONTINUE;
    }
    // Past the window the session ends. Only the client socket is closed here; finishIfQuitting,
    // run on this answer by execNotificationMessage, closes the server socket as well.
    CTX_LOG(LOG_E) << "cancelling reconnection attempt " << endpoints();
    closeClientSocket();
    cleanContext();
    trayBaloonRecoverAborted();
    state = ST_DEAD;
    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
}
