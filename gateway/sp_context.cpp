// Drives the closing half of a relayed connection between the desktop client and the broker. When
// one side ends, its socket is closed; if operations are still outstanding, the other side's
// sending direction is shut down and the context waits in ST_WAITING_CLIENT_CLOSE or
// ST_WAITING_SERVER_CLOSE. Each start of the close timer takes a new generation, so only the
// latest arming's delivery is acted on. Whichever comes first ends the wait and sets ST_DEAD: the
// awaited side's error or end of stream, data from it with nothing pending, or the timer's expiry.
// Completions on the other handle are only logged.
#define NMB_LOG_TAG "SPC"
#include "gateway/sp_context.h"

#include "gateway/session_settings.h"
#include "nmb/core/message.h"
#include "nmb/base/notification.h"
#include "nmb/base/util.h"

using namespace gateway;

namespace {
// Labels of the two waiting states, added to the log lines of the handlers below.
const char* const kWaitingClient = "WAITING_CLIENT_CLOSE";
const char* const kWaitingServer = "WAITING_SERVER_CLOSE";
}  // namespace

SPContext::SPContext(Context_Manager_t* manager) : AppContext(manager) {}

SPContext::~SPContext() {
    NMB_LOG(LOG_I) << "=> SPContext::~SPContext";
    NMB_LOG(LOG_I) << "<= SPContext::~SPContext";
}

void SPContext::init() {
    AppContext::init();
    // Set after AppContext::init, so this is the state in force when init returns.
    state = ST_PROCESSING_ACCEPT;
}

int SPContext::closeTimeoutSeconds() const { return sessionTimerSeconds(&SessionSettings::closeTimeout); }

// A delivery is acted on only while the timer is armed, once the notification is no longer
// waiting, and when its m_size equals closeGeneration, the number handed to setNotification by the
// latest startCloseTimeout. A null notification is never current.
bool SPContext::closeDeliveryIsCurrent(const Notification* n) const {
    return closeTimeoutArmed && n && !n->m_waiting.load() && n->m_size == closeGeneration;
}

Nimbo::Context_Evaluate_e SPContext::execNotificationMessage(Notification* n) {
    CTX_LOG(LOG_D) << "received notification";
    // Any other notification type, or a null one (logged as type -1), is reported as an error and
    // ignored; the context keeps running.
    if (n && n->m_type == NT_CLOSE_TIMEOUT) {
        // A late delivery from an earlier arming, or one arriving after stopCloseTimeout, leaves
        // the state as it is.
        if (!closeDeliveryIsCurrent(n)) {
            CTX_LOG(LOG_D) << "unexpected notification from timeout for conection closing, ignoring" << endpoints();
            return Nimbo::CONTEXT_CONTINUE;
        }
        return onNotificationCloseTimeout();
    }
    CTX_LOG(LOG_E) << "error, ignoring invalid notification " << (n ? n->m_type : -1);
    return Nimbo::CONTEXT_CONTINUE;
}

void SPContext::startCloseTimeout() {
    CTX_LOG(LOG_D) << "starting timeout for closing";
    // Arming anew: an armed notification must be disarmed before it is set.
    cancelNotification(closeNotification);
    // Each arming gets its own number: if generation 3 is armed and the timer is restarted, the
    // new arming carries 4, and a delivery still carrying 3 fails closeDeliveryIsCurrent.
    closeGeneration += 1;
    setNotification(closeNotification, closeTimeoutSeconds(), NT_CLOSE_TIMEOUT, nullptr, closeGeneration);
    closeTimeoutArmed = true;
    // timerLetter records which timer of the context is active; if another timer already holds it,
    // the letter is kept and only a warning is logged, but the close timer is armed anyway.
    if (timerLetter == TIMER_NONE) {
        timerLetter = 'C';
    } else {
        CTX_LOG(LOG_W) << "timeout already active " << timerLetter;
    }
    CTX_LOG(LOG_D) << "started closing timeout";
}

void SPContext::stopCloseTimeout() {
    // Does nothing when not armed. Every ending path can therefore call it, including paths
    // reached after the timer fired, since onNotificationCloseTimeout clears the flag first.
    if (!closeTimeoutArmed) return;
    CTX_LOG(LOG_D) << "cancelling closing timeout " << endpoints();
    cancelNotification(closeNotification);
    closeTimeoutArmed = false;
    // Only this timer's letter is cleared; another timer's letter stays.
    if (timerLetter == 'C') timerLetter = TIMER_NONE;
}

Nimbo::Context_Evaluate_e SPContext::shutServerAwaitItsClose() {
    CTX_LOG(LOG_D) << "context entering state CLOSE_CLIENT_SHUT_SERVER " << counters();
    CTX_LOG(LOG_D) << "started timeout for closing";
    // The timer bounds the wait. If the broker never closes, its expiry resets the broker socket,
    // and the client's too if it is still open.
    startCloseTimeout();
    HandleShutdownWrite(serverHandleId);
    state = ST_WAITING_SERVER_CLOSE;
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e SPContext::closeClientShutdownServer() {
    closeClientSocket();
    // With operations outstanding, the broker side is half-closed and awaited. With none, both
    // sockets are closed at once and the context quits.
    if (pendingOperations() != 0) return shutServerAwaitItsClose();
    closeServerSocket();
    CTX_LOG(LOG_W) << "server connection closed by broker " << endpoints();
    CTX_LOG(LOG_D) << "connection finalized" << nmb_util::handleCountSuffix();
    state = ST_DEAD;
    return Nimbo::CONTEXT_QUIT_OK;
}

Nimbo::Context_Evaluate_e SPContext::closeServerShutdownClient() {
    closeServerSocket();
    // Mirror of closeClientShutdownServer: while operations are outstanding, the client only gets
    // end-of-stream and the context waits under the close timer.
    if (pendingOperations() != 0) {
        CTX_LOG(LOG_D) << "context entering state CLOSE_SERVER_SHUT_CLIENT " << counters();
        CTX_LOG(LOG_D) << "starting timeout for closing";
        startCloseTimeout();
        CTX_LOG(LOG_W) << "closing client connection " << endpoints();
        HandleShutdownWrite(clientHandleId);
        state = ST_WAITING_CLIENT_CLOSE;
        return Nimbo::CONTEXT_CONTINUE;
    }
    closeClientSocket();
    CTX_LOG(LOG_W) << "broker closed client connection " << endpoints();
    CTX_LOG(LOG_D) << "context finalized" << nmb_util::handleCountSuffix();
    state = ST_DEAD;
    return Nimbo::CONTEXT_QUIT_OK;
}

Nimbo::Context_Evaluate_e SPContext::onNotificationCloseTimeout() {
    // A second check behind closeDeliveryIsCurrent, for a call that does not pass through
    // execNotificationMessage.
    if (!closeTimeoutArmed) {
        CTX_LOG(LOG_D) << "unexpected notification from timeout for conection closing, ignoring" << endpoints();
        return Nimbo::CONTEXT_CONTINUE;
    }
    // Cleared before the state is examined, so even when the state is rejected below, a repeated
    // delivery of this arming is ignored.
    closeTimeoutArmed = false;
    CTX_LOG(LOG_D) << "timeout for conection closing" << endpoints();
    if (state == ST_WAITING_CLIENT_CLOSE) {
        // The broker side is already closed here, so resetting the client ends the connection.
        HandleSetSocketForAbortiveClose(clientHandleId);
        closeClientSocket();
    } else if (state == ST_WAITING_SERVER_CLOSE) {
        HandleSetSocketForAbortiveClose(serverHandleId);
        closeServerSocket();
        if (!clientClosed) {
            // The client still waited for the rest of the broker's answer:
            // a reset, not an end of stream that would pass for a whole one.
            HandleSetSocketForAbortiveClose(clientHandleId);
            closeClientSocket();
        }
    } else {
        // The armed flag is already cleared, so the context stays alive with no close timer
        // running.
        CTX_LOG(LOG_D) << "timeout for connection closing in invalid state, ignoring " << state << counters();
        return Nimbo::CONTEXT_CONTINUE;
    }
    CTX_LOG(LOG_D) << "timeout for connection closing" << counters();
    CTX_LOG(LOG_D) << "context finalized" << nmb_util::handleCountSuffix();
    state = ST_DEAD;
    return Nimbo::CONTEXT_QUIT_OK;
}

bool SPContext::checkClientConnectionIsGood(Message_t* m, Nimbo::Context_Evaluate_e* answer) {
    // A nonzero result is a receive error. A zero result with size 0 is the client's end of
    // stream. Either way the client side is closed, the outcome of closeClientShutdownServer goes
    // to *answer, and false tells the caller to return that outcome.
    if (m->m_result != 0) {
        SystemError e(m->m_result);
        CTX_LOG(LOG_E) << "error when receiving from client " << m->m_result << " (" << e << ") " << endpoints();
        CTX_LOG(LOG_W) << "client connection closed by broker " << "client " << clientEndpoint;
        *answer = closeClientShutdownServer();
        return false;
    }
    // Only a successful receive with data counts as a good connection.
    if (m->m_size > 0) return true;
    CTX_LOG(LOG_W) << "client connection remotely closed";
    *answer = closeClientShutdownServer();
    return false;
}

Nimbo::Context_Evaluate_e SPContext::onReadStateDead(Message_t* m) {
    // A completion in a dead context is left to the base handling and the context continues.
    AppContext::onReadStateDead(m);
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e SPContext::onReadStateInvalid(Message_t* m) {
    // A completion in an unexpected state makes the context quit with an error after the base
    // handling.
    AppContext::onReadStateInvalid(m);
    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
}

Nimbo::Context_Evaluate_e SPContext::onWriteStateDead(Message_t* m) {
    CTX_LOG(LOG_E) << "error, send in dead context " << state;
    AppContext::onWriteStateDead(m);
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e SPContext::onWriteStateInvalid(Message_t* m) {
    CTX_LOG(LOG_E) << "error, send in invalid state " << state;
    AppContext::onWriteStateInvalid(m);
    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
}

// Waiting for the desktop client to close (the broker side is closed). The
// awaited side's end (an error or end-of-stream) finishes the context: once
// its socket is closed nothing that is still counted can complete any more.
Nimbo::Context_Evaluate_e SPContext::onReadWaitingClientClose(Message_t* m) {
    uint32_t h = m->m_handleId.load();
    int result = m->m_result;
    unsigned bytes = m->m_size;
    // A zero handle, or the broker's handle (already closed), has nothing left to decide here.
    if (h == 0 || h != clientHandleId) {
        CTX_LOG(LOG_D) << "ignoring late reception from server in state WAITING_CLIENT_CLOSE " << "size" << bytes
                       << " error" << result << counters();
        return Nimbo::CONTEXT_CONTINUE;
    }
    // Taken before closeClientSocket, so the log lines report the count as it was when the
    // completion arrived.
    int pendingBefore = pendingOperations();
    if (result != 0) {
        CTX_LOG(LOG_D) << "error in reception from client " << result << " " << bytes << " " << kWaitingClient;
        CTX_LOG(LOG_D) << "cancelling timeout for closing";
        stopCloseTimeout();
        closeClientSocket();
        CTX_LOG(LOG_W) << "client connection closed by broker " << endpoints();
        if (pendingBefore != 0) {
            CTX_LOG(LOG_E) << "error in reception from client, there still are pending operations " << clientEndpoint
                           << " " << kWaitingClient << counters();
        } else {
            CTX_LOG(LOG_E) << "error in reception from client, there are no pending operations " << clientEndpoint
                           << " " << kWaitingClient << counters();
        }
        CTX_LOG(LOG_D) << "context finalized" << nmb_util::handleCountSuffix();
        state = ST_DEAD;
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    // Data from the client while its close is awaited is not relayed. With operations still
    // pending, the context keeps waiting and the timer stays armed; once none remain, the client
    // side is closed and the context ends normally.
    if (bytes > 0) {
        if (pendingOperations() != 0) {
            CTX_LOG(LOG_D) << "late reception from client, there are still pending operations " << kWaitingClient
                           << " " << result << " " << bytes << counters();
            return Nimbo::CONTEXT_CONTINUE;
        }
        CTX_LOG(LOG_D) << "late reception from client, there are no more pending operations " << kWaitingClient
                       << " " << result << " " << bytes << counters();
        stopCloseTimeout();
        closeClientSocket();
        CTX_LOG(LOG_W) << "client connection closed by broker " << endpoints();
        CTX_LOG(LOG_D) << "context finalized" << nmb_util::handleCountSuffix();
        state = ST_DEAD;
        return Nimbo::CONTEXT_QUIT_OK;
    }
    // The client's end of stream is the close being awaited, so the context ends normally whatever
    // is still counted.
    CTX_LOG(LOG_D) << "client closed connection " << kWaitingClient;
    CTX_LOG(LOG_D) << "cancelling timeout for closing";
    stopCloseTimeout();
    closeClientSocket();
    CTX_LOG(LOG_D) << "client connection remotely closed " << endpoints();
    if (pendingBefore != 0) {
        CTX_LOG(LOG_D) << "cliente closed connection, there are still pending operations " << kWaitingClient
                       << counters();
    } else {
        CTX_LOG(LOG_D) << "client closed connection, there are no pending operations " << kWaitingClient
                       << counters();
    }
    CTX_LOG(LOG_D) << "context finalized " << nmb_util::handleCountSuffix();
    state = ST_DEAD;
    return Nimbo::CONTEXT_QUIT_OK;
}

// Waiting for the broker to close (the client side is closed).
Nimbo::Context_Evaluate_e SPContext::onReadStateWaitingServerClose(Message_t* m) {
    uint32_t h = m->m_handleId.load();
    int result = m->m_result;
    unsigned bytes = m->m_size;
    // Same structure as the client wait, with the roles swapped: only the broker's handle can end
    // this state.
    if (h == 0 || h != serverHandleId) {
        CTX_LOG(LOG_D) << "ignoring late reception from client " << kWaitingServer << " " << bytes << " " << result
                       << counters();
        return Nimbo::CONTEXT_CONTINUE;
    }
    int pendingBefore = pendingOperations();
    // A broker receive error ends the context with an error; end of stream, or data with nothing
    // pending, ends it normally.
    if (result != 0) {
        CTX_LOG(LOG_D) << "error when receiving from server" << " " << result << " " << bytes << " "
                       << kWaitingServer << " " << endpoints();
        CTX_LOG(LOG_D) << "cancelling timeout for closing";
        stopCloseTimeout();
        closeServerSocket();
        CTX_LOG(LOG_W) << "server connection closed by broker " << endpoints();
        if (pendingBefore != 0) {
            CTX_LOG(LOG_D) << "error receiving from server, there are still pending operations " << serverEndpoint
                           << " " << kWaitingServer << counters();
        } else {
            CTX_LOG(LOG_D) << "error receiving from server, there are no more pending operations " << serverEndpoint
                           << " " << kWaitingServer << counters();
        }
        CTX_LOG(LOG_D) << "context finalized" << nmb_util::handleCountSuffix();
        state = ST_DEAD;
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    if (bytes > 0) {
        if (pendingOperations() != 0) {
            CTX_LOG(LOG_D) << "late reception from server " << "server " << serverEndpoint << " " << kWaitingServer
                           << " " << bytes << counters();
            return Nimbo::CONTEXT_CONTINUE;
        }
        CTX_LOG(LOG_D) << "cancelling closing timeout";
        stopCloseTimeout();
        closeServerSocket();
        CTX_LOG(LOG_D) << "late reception from server " << kWaitingServer << " " << bytes << " " << endpoints();
        CTX_LOG(LOG_W) << "server connection closed by broker " << endpoints();
        CTX_LOG(LOG_D) << "context finalized" << nmb_util::handleCountSuffix();
        state = ST_DEAD;
        return Nimbo::CONTEXT_QUIT_OK;
    }
    CTX_LOG(LOG_W) << "server closed connection (was expected)";
    CTX_LOG(LOG_D) << "cancelling timeout for closing";
    stopCloseTimeout();
    closeServerSocket();
    CTX_LOG(LOG_D) << "server connection remotely closed " << endpoints();
    if (pendingBefore != 0) {
        CTX_LOG(LOG_D) << "server closed connection, cancelling closing timeout" << " " << kWaitingServer
                       << counters();
    } else {
        CTX_LOG(LOG_D) << "server closed connections, there are no more connections" << " " << kWaitingServer
                       << counters();
    }
    CTX_LOG(LOG_D) << "context finalized" << nmb_util::handleCountSuffix();
    state = ST_DEAD;
    return Nimbo::CONTEXT_QUIT_OK;
}

Nimbo::Context_Evaluate_e SPContext::onWriteWaitingClientClose(Message_t* m) {
    uint32_t h = m->m_handleId.load();
    // Late send completions never change the state: only a read on the awaited side or the close
    // timer ends the wait.
    if (h != 0 && h == clientHandleId) {
        if (m->m_result != 0) {
            CTX_LOG(LOG_D) << "error in late send to client (waiting client close) " << m->m_result << " "
                           << m->m_size << counters();
        } else {
            CTX_LOG(LOG_D) << "late send to client (waiting client close) " << m->m_size << counters();
        }
    } else {
        CTX_LOG(LOG_D) << "error, late send to unknown destination (waiting client close) " << m->m_result << " "
                       << m->m_size << counters();
    }
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e SPContext::onWriteWaitingServerClose(Message_t* m) {
    uint32_t h = m->m_handleId.load();
    if (h != 0 && h == serverHandleId) {
        if (m->m_result != 0) {
            CTX_LOG(LOG_D) << "error in late send to server (waiting server close) " << m->m_result << " "
                           << m->m_size << counters();
        } else {
            CTX_LOG(LOG_D) << "late send to server (waiting server close) " << m->m_size << counters();
        }
    } else {
        CTX_LOG(LOG_D) << "error, send to unknown destination (waiting server close) " << m->m_result << " "
                       << m->m_size << counters();
    }
    return Nimbo::CONTEXT_CONTINUE;
}
