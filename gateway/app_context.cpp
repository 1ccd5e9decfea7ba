// Implements the gateway's base connection context: reset for reuse, one-time closing of the
// client and broker sockets, socket lookups by handle id, and timer notifications. A notification
// carries its manager and context id. When it fires, notificationCallback asks the manager to run
// deliverNotification for that id, which passes it to execNotificationMessage. Completed reads and
// sends are matched to the client or broker handle and reported to the pump of their direction.
// Refused records, and handle mismatches while the test switch is on, are logged and counted in
// one process-wide drift counter.
#define NMB_LOG_TAG "ACT"
#include "gateway/app_context.h"

#include <atomic>

#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/core/message.h"
#include "nmb/base/notification.h"
#include "nmb/core/socket_layer.h"
#include "nmb/base/util.h"

using namespace gateway;

const char* const UNKNOWN_ENDPOINT = "?.?.?.?:?";

namespace {
// Shared by every context; being atomics, the test switch and the drift count can be read and
// changed from any thread without a lock.
std::atomic<bool> g_pendingCheck{false};
std::atomic<uint64_t> g_pendingDrifts{0};
}  // namespace

// A new context starts with the broker side closed and the client side open, as init also leaves
// them. The close notification is built once here with notificationCallback and is owned by the
// context, which deletes it in the destructor.
AppContext::AppContext(Context_Manager_t* manager)
    : Context_t(manager),
      state(ST_CONSTRUCTED),
      clientHandleId(0),
      serverHandleId(0),
      clientEndpoint(UNKNOWN_ENDPOINT),
      proxyEndpoint(UNKNOWN_ENDPOINT),
      serverEndpoint(UNKNOWN_ENDPOINT),
      serverClosed(true),
      clientClosed(false),
      timerLetter(TIMER_NONE),
      closeNotification(new Notification(&AppContext::notificationCallback, NT_CLOSE_TIMEOUT)),
      closeTimeoutArmed(false),
      closeGeneration(0),
      connectionContextId(0) {}

AppContext::~AppContext() { delete closeNotification; }

// The base context accepts nothing: any completion or notification that reaches it ends the
// context with an error unless a derived class overrides these.
Nimbo::Context_Evaluate_e AppContext::execMessage(Message_t*) { return Nimbo::CONTEXT_QUIT_WITH_ERROR; }

Nimbo::Context_Evaluate_e AppContext::execNotificationMessage(Notification*) {
    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
}

// Passes false to the base HandleClose, the immediate close the header describes.
int AppContext::HandleClose(unsigned handleId) { return Context_t::HandleClose(handleId, false); }

// Resets every per-connection field so a pooled context can serve a new connection;
// connectionContextId records the context id at this moment. The context is left in ST_DEAD.
void AppContext::init() {
    connectionContextId = m_id.load();
    m_mainHandle = 0;
    clientHandleId = 0;
    serverHandleId = 0;
    closedServerHandleId = 0;
    // Resetting both pumps also resets the pending counters, which are read from them.
    toBroker.reset();
    toClient.reset();
    clientClosed = false;
    serverClosed = true;
    // The previous connection's close timer is cancelled if still waiting before its armed flag is
    // cleared.
    cancelNotification(closeNotification);
    closeTimeoutArmed = false;
    clientEndpoint = UNKNOWN_ENDPOINT;
    proxyEndpoint = UNKNOWN_ENDPOINT;
    serverEndpoint = UNKNOWN_ENDPOINT;
    timerLetter = TIMER_NONE;
    state = ST_DEAD;
}

void AppContext::closeClientSocket() {
    // The closed flag turns repeat calls into no-ops; a zero handle id is marked closed without a
    // HandleClose call.
    if (clientClosed) return;
    CTX_LOG(LOG_D) << "closing connection " << "client " << clientEndpoint << " socket: " << clientHandleId;
    if (clientHandleId != 0) HandleClose(clientHandleId);
    clientHandleId = 0;
    clientClosed = true;
    // Closing the client ends the source of the client-to-broker pump and the sink of the
    // broker-to-client pump.
    toBroker.sourceClosed();
    toClient.sinkClosed();
}

void AppContext::closeServerSocket() {
    if (serverClosed) return;
    CTX_LOG(LOG_D) << "closing connection " << "server " << serverEndpoint << " socket: " << serverHandleId;
    if (serverHandleId != 0) HandleClose(serverHandleId);
    // The id is kept before clearing so later aborted completions on this handle can still be
    // recognised. onServerSocketClosed runs last, after both pumps have been updated.
    closedServerHandleId = serverHandleId;
    serverHandleId = 0;
    serverClosed = true;
    toClient.sourceClosed();
    toBroker.sinkClosed();
    onServerSocketClosed();
}

void AppContext::HandleShutdownWrite(unsigned handleId) {
    // A zero id or a missing manager skips the lookup; an unknown handle is only logged at debug
    // level.
    Handle_t* h = (handleId != 0 && m_manager) ? m_manager->findHandle(handleId) : nullptr;
    if (!h) {
        NMB_LOG(LOG_D) << "erro, nao achou handle referente ao handleId=" << handleId;
        return;
    }
    SocketShutdownSend(h);
}

void AppContext::HandleSetSocketForAbortiveClose(unsigned handleId) {
    Handle_t* h = (handleId != 0 && m_manager) ? m_manager->findHandle(handleId) : nullptr;
    // Handles that are missing or have no valid socket are skipped silently.
    if (!h || h->m_socket == nmb::kInvalidSocket) return;
    nmb::sock_t s = h->m_socket;
    nmb_util::setSocketForAbortiveClose(&s);
}

void AppContext::formatLocalEndpoint(std::string& text, unsigned handleId) {
    Handle_t* h = (handleId != 0 && m_manager) ? m_manager->findHandle(handleId) : nullptr;
    // text is left unchanged when the handle or socket is missing, so it keeps what it held
    // before, such as UNKNOWN_ENDPOINT.
    if (!h || h->m_socket == nmb::kInvalidSocket) return;
    nmb::sock_t s = h->m_socket;
    nmb_util::formatLocalEndpoint(text, &s);
}

void AppContext::formatRemoteEndpoint(std::string& text, unsigned handleId) {
    Handle_t* h = (handleId != 0 && m_manager) ? m_manager->findHandle(handleId) : nullptr;
    if (!h || h->m_socket == nmb::kInvalidSocket) return;
    nmb::sock_t s = h->m_socket;
    nmb_util::formatRemoteEndpoint(text, &s);
}

// Stamps the notification with this context's manager and id so notificationCallback can find the
// context later. It clears timedOut, marks it waiting and stores type and payload, and only then
// arms it for the given seconds.
void AppContext::setNotification(Notification* n, int seconds, int type, void* data, unsigned size) {
    n->m_manager.store(m_manager);
    n->m_contextId.store(m_id.load());
    n->m_timedOut = false;
    n->m_waiting = true;
    n->m_type = type;
    n->m_data = data;
    n->m_size = size;
    n->set(seconds);
}

void AppContext::cancelNotification(Notification* n) {
    // Null or not-waiting notifications are left alone, so a second cancel or a cancel of an
    // unarmed timer does nothing.
    if (!n || !n->m_waiting.load()) return;
    CTX_LOG(LOG_D) << "cancelling notification";
    n->cancel();
}

namespace {

// Runs inside the manager's event for the context id. A context that is not an AppContext is
// skipped with CONTEXT_CONTINUE. An answer outside the four known values is logged as an error but
// still returned to the manager unchanged.
Nimbo::Context_Evaluate_e deliverNotification(Context_t* context, void* arg) {
    Notification* n = static_cast<Notification*>(arg);
    AppContext* app = dynamic_cast<AppContext*>(context);
    if (!app) return Nimbo::CONTEXT_CONTINUE;
    Nimbo::Context_Evaluate_e answer = app->execNotificationMessage(n);
    switch (answer) {
        case Nimbo::CONTEXT_STALED:
        case Nimbo::CONTEXT_QUIT_OK:
        case Nimbo::CONTEXT_QUIT_WITH_ERROR:
        case Nimbo::CONTEXT_CONTINUE:
            break;
        default:
            NMB_LOG(LOG_E) << "notificationCallback" << ": error returning from 'execMessage': "
                           << static_cast<int>(answer);
            break;
    }
    return answer;
}

}  // namespace

// The context is found by the stored id through the manager, not by pointer. When the manager is
// null or runEvent reports the event did not run, an error is logged and the notification is
// dropped.
void AppContext::notificationCallback(void* arg) {
    Notification* n = static_cast<Notification*>(arg);
    if (!n) {
        NMB_LOG(LOG_E) << "notificationCallback" << ": error, notification is cleared";
        return;
    }
    uint32_t id = n->m_contextId.load();
    Context_Manager_t* manager = n->m_manager.load();
    NMB_LOG(LOG_D) << "notificationCallback" << ": ctx=" << Context_t::number(id)
                   << " waiting=" << (n->m_waiting.load() ? 1 : 0)
                   << " timedOut=" << (n->m_timedOut.load() ? 1 : 0);
    if (!manager || !manager->runEvent(id, &deliverNotification, n, false)) {
        NMB_LOG(LOG_E) << "ctx:" << Context_t::number(id) << " erro, didn't find context "
                       << Context_t::number(id) << " " << "notificationCallback";
    }
}

// The message's handle id picks the pump. A broker-handle read belongs to the broker-to-client
// direction, a client-handle read to client-to-broker. A zero id, or one matching neither side
// after a close cleared it, is only warned about.
void AppContext::updateReadCount(Message_t* m) {
    uint32_t h = m->m_handleId.load();
    if (h != 0 && h == serverHandleId) {
        pumpRecorded(toClient.readDone(), "completion of a broker read not posted");
    } else if (h != 0 && h == clientHandleId) {
        pumpRecorded(toBroker.readDone(), "completion of a client read not posted");
    } else {
        CTX_LOG(LOG_W) << "ignoring reception from unknown source handle=" << h;
    }
}

// Sends map the other way round: a broker send belongs to client-to-broker, a client send to
// broker-to-client.
void AppContext::updateWriteCount(Message_t* m) {
    uint32_t h = m->m_handleId.load();
    if (h != 0 && h == serverHandleId) {
        pumpRecorded(toBroker.writeDone(), "completion of a broker send not posted");
    } else if (h != 0 && h == clientHandleId) {
        pumpRecorded(toClient.writeDone(), "completion of a client send not posted");
    } else {
        CTX_LOG(LOG_W) << "ignoring send to unknown destination handle=" << h;
    }
}

// Drifts from refused pump records and from checkPendingCounters share the counter that
// pendingDriftsForTest reads.
void AppContext::pumpRefused(const char* what) {
    ++g_pendingDrifts;
    CTX_LOG(LOG_E) << "pending counters drift: " << what << counters();
}

// A completion arriving after the context died is logged and ignored; the context continues
// instead of quitting.
Nimbo::Context_Evaluate_e AppContext::onReadStateDead(Message_t* m) {
    CTX_LOG(LOG_D) << "--> onReadStateDead state:" << stateName(state);
    CTX_LOG(LOG_W) << "reception in DEAD context, result=" << m->m_result << " size=" << m->m_size
                   << counters();
    CTX_LOG(LOG_D) << "<-- onReadStateDead rc:" << "CONTEXT_CONTINUE" << " " << stateName(state);
    return Nimbo::CONTEXT_CONTINUE;
}

// Both socket closes are no-ops on a side already closed; the close timer is stopped and the
// context left dead.
void AppContext::finishInvalid(const char* finalLine) {
    closeClientSocket();
    closeServerSocket();
    cancelNotification(closeNotification);
    closeTimeoutArmed = false;
    CTX_LOG(LOG_D) << finalLine << nmb_util::handleCountSuffix();
    state = ST_DEAD;
}

// Any completion in a state that expects none ends the context. The log names the side by handle
// id, then finishInvalid closes everything and the manager gets quit-with-error.
Nimbo::Context_Evaluate_e AppContext::onReadStateInvalid(Message_t* m) {
    uint32_t h = m->m_handleId.load();
    if (h != 0 && h == clientHandleId) {
        CTX_LOG(LOG_E) << "error, reception from client in inconsistent state " << state << " size=" << m->m_size
                       << " result=" << m->m_result;
    } else if (h != 0 && h == serverHandleId) {
        CTX_LOG(LOG_E) << "error, reception from server in inconsistent state " << state << " size=" << m->m_size
                       << " result=" << m->m_result;
    } else {
        CTX_LOG(LOG_E) << "error, reception from context in inconsistent state " << state << " handle=" << h
                       << " size==" << m->m_size << " result=" << m->m_result;
    }
    finishInvalid("context finalized");
    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
}

// Unlike the invalid-state case, a send completing in the dead state only logs and continues.
Nimbo::Context_Evaluate_e AppContext::onWriteStateDead(Message_t*) {
    CTX_LOG(LOG_E) << "error, send in DEAD context";
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e AppContext::onWriteStateInvalid(Message_t* m) {
    uint32_t h = m->m_handleId.load();
    if (h != 0 && h == clientHandleId) {
        CTX_LOG(LOG_E) << "error, send to inconsistent client " << stateName(state) << " size=" << m->m_size
                       << " result=" << m->m_result;
    } else if (h != 0 && h == serverHandleId) {
        CTX_LOG(LOG_E) << "error, semd to inconsistent server " << stateName(state) << " size=" << m->m_size
                       << " result=" << m->m_result;
    } else {
        CTX_LOG(LOG_E) << "error, send to inconsistent destination" << stateName(state) << " handle=" << h
                       << " size=" << m->m_size << " result=" << m->m_result;
    }
    finishInvalid("contexto finalized");
    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
}

void AppContext::setPendingCheckForTest(bool on) { g_pendingCheck = on; }

uint64_t AppContext::pendingDriftsForTest() { return g_pendingDrifts.load(); }

// Does nothing unless the test switch is on. A missing handle counts zero, and current is excluded
// because its completion is still running. Example: with pendingClientReads 1 and no read listed
// on the client handle, cr=0 differs from 1, so one drift is logged and counted.
void AppContext::checkPendingCounters(const Message_t* current) {
    if (!g_pendingCheck.load() || !m_manager) return;
    auto listed = [&](uint32_t id, Message_Type_e type) -> int {
        Handle_t* h = id != 0 ? m_manager->findHandle(id) : nullptr;
        return h ? static_cast<int>(h->postedCount(type, current)) : 0;
    };
    int clientReads = listed(clientHandleId, MSG_READ), clientSends = listed(clientHandleId, MSG_WRITE);
    int serverReads = listed(serverHandleId, MSG_READ), serverSends = listed(serverHandleId, MSG_WRITE);
    if (clientReads == pendingClientReads() && clientSends == pendingClientSends() &&
        serverReads == pendingServerReads() && serverSends == pendingServerSends())
        return;
    ++g_pendingDrifts;
    CTX_LOG(LOG_E) << "pending counters drift: listed on the handles cr=" << clientReads << " cs=" << clientSends
                   << " sr=" << serverReads << " ss=" << serverSends << " state=" << stateName(state) << counters();
}

PendingCounters AppContext::pending() const {
    PendingCounters c;
    c.operations = pendingOperations();
    c.clientReads = pendingClientReads();
    c.serverReads = pendingServerReads();
    c.clientSends = pendingClientSends();
    c.serverSends = pendingServerSends();
    return c;
}

// The counter block goes into the prefix only on debug-level lines; other levels get the prefix
// without it.
std::string AppContext::logPrefix(int level) const {
    PendingCounters c = pending();
    return contextLogPrefix(timerLetter, state, m_id.load(), level == log_nmb::LOG_D ? &c : nullptr);
}

std::string AppContext::counters() const { return counterBlock(pending()); }

std::string AppContext::endpoints() const { return endpointSuffix(clientEndpoint, proxyEndpoint, serverEndpoint); }
