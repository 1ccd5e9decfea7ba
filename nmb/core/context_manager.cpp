#define NMB_LOG_TAG "NCT"

#include "nmb/core/context_manager.h"

#include <chrono>
#include <exception>
#include <new>
#include <thread>

#include "nmb/core/context.h"
#include "nmb/core/transport.h"
#include "nmb/core/write_turn.h"
#include "nmb/base/log.h"
#include "nmb/core/resolve.h"
#include "nmb/core/socket_layer.h"
#include "nmb/base/nmb_thread.h"

Context_Manager_t::Context_Manager_t(Message_Pool_t* messagePool, Handle_Pool_t* handlePool)
    : m_contextPool(nullptr),
      m_handlePool(handlePool),
      m_messagePool(messagePool),
      m_port(0),
      m_ipcListener(false),
      m_ipcStarted(false),
      m_nextContextId(0xFFFFFFFFu),
      m_useWorkerThread(true),
      m_running(0) {}

Context_Manager_t::~Context_Manager_t() {
    // Not through the virtual slot: the derived part is gone already.
    Context_Manager_t::stop();
    // A name looked up for one of its connects answers nobody any more.
    nmb::resolve::forgetManager(this, true);
    delete m_contextPool;
    m_contextPool = nullptr;
    Super_Context::closeLog();
}

int Context_Manager_t::start() {
    if (m_running) return 0;
    if (!m_messagePool) return -1;
    if (!m_handlePool) return -2;
    if (!m_contextPool) m_contextPool = new Context_Pool_t(this);
    if (m_contextPool->start()) {
        m_running = 1;
        return 0;
    }
    m_contextPool->stop();
    return -3;
}

int Context_Manager_t::start(int port, char contextType, Logical_Protocols_Parms* protocols,
                             const char* ipcName, bool global) {
    int rc = start();
    if (rc != 0) return rc;
    if (ipcName) {
        m_ipcListener = true;
        startIpc();
        return nmb::transport(HANDLE_TYPE_IPC).listen(this, ipcName, global, contextType, protocols) ? 0 : -2;
    }
    m_ipcListener = false;
    if (port <= 0) return 0;
    int error = 0;
    bool ok = SocketOpenAndListen(this, port, error, contextType, protocols);
    m_port = static_cast<unsigned short>(port);
    if (!ok || error != 0) m_running = 0;
    // A listener that failed without an error number is still a failure.
    if (!ok && error == 0) error = -4;
    return error;
}

void Context_Manager_t::stop() {
    if (m_running) {
        m_running = 0;
        nmb::resolve::forgetManager(this, false);
        stopIpc();
        nmb::socketOps()->stopListeners(this);
        if (m_contextPool) m_contextPool->stop();
        // Inter-process tasks deliver their completions after their handles
        // let them go: waited for while the pools are sure to exist.
        nmb::transport(HANDLE_TYPE_IPC).waitForTasks(this);
        // The handles' close timers outlive the manager with the handle
        // pool: their deliveries must not find it gone. Dropped here, while
        // the pools are sure to exist: a manager that owns its pools as
        // members of a derived class loses them before its own destructor.
        if (m_handlePool) m_handlePool->dropCloseTimers(this);
        // An event the engine's threads took before the stop (a socket's
        // end reported as its context closed) may still be looked up in
        // the pools: they outlive it.
        const nmb::SocketOps* ops = nmb::socketOps();
        if (ops && ops->waitsIdleAtStop && ops->waitIdle) ops->waitIdle(this, 5000);
    }
    // Aborted operations already handed to the task pool find the manager
    // stopped and only release their messages: waited for, bounded.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (m_abortsQueued.load() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    if (m_abortsQueued.load() != 0)
        NMB_LOG(LOG_E) << m_abortsQueued.load() << " lotes de operacoes abortadas ainda na fila ao parar";
}

void Context_Manager_t::info(std::string& out) {
    if (!m_running) out += "\nContext Manager stopped.\n";
    if (m_contextPool) m_contextPool->info(out);
}

Context_t* Context_Manager_t::newContext(Handle_t* handle, char contextType) {
    if (!m_contextPool || !m_running) return nullptr;
    uint32_t id;
    {
        CS__Guard_t g(m_lock);
        if (m_nextContextId == 0) {
            // 0 never names a context: after 1 the count goes on from the top.
            id = 0xFFFFFFFEu;
            m_nextContextId = 0xFFFFFFFDu;
        } else {
            id = m_nextContextId;
            m_nextContextId = id - 1;
        }
    }
    try {
        return m_contextPool->getContext(id, m_messagePool, handle, contextType);
    } catch (const std::bad_alloc&) {
        NMB_LOG(LOG_E) << "out of memory for a context";
        return nullptr;
    }
}

Message_t* Context_Manager_t::findMessage(unsigned id) {
    return m_running && m_messagePool ? m_messagePool->findMessage(id) : nullptr;
}

Message_t* Context_Manager_t::findMessageHandled(unsigned id) {
    return m_running && m_messagePool ? m_messagePool->findMessageHandled(id) : nullptr;
}

// The manager's makers answer null when the memory runs out: the engine's
// threads call them outside any context's handler.
Message_t* Context_Manager_t::getMessageLocked(unsigned size) {
    if (!m_running || !m_messagePool) return nullptr;
    try {
        return m_messagePool->getMessageLocked(size);
    } catch (const std::bad_alloc&) {
        NMB_LOG(LOG_E) << "out of memory for a message of " << size << " bytes";
        return nullptr;
    }
}

Handle_t* Context_Manager_t::findHandle(unsigned id) {
    return m_running && m_handlePool ? m_handlePool->findHandle(id) : nullptr;
}

Handle_t* Context_Manager_t::findHandleToUse(unsigned id) {
    return m_running && m_handlePool ? m_handlePool->findHandleToUse(id) : nullptr;
}

Handle_t* Context_Manager_t::getHandleToUse(Handle_State_e state, Handle_Type_e type) {
    if (!m_running || !m_handlePool) return nullptr;
    try {
        return m_handlePool->getHandleToUse(state, type);
    } catch (const std::bad_alloc&) {
        NMB_LOG(LOG_E) << "out of memory for a handle";
        return nullptr;
    }
}

Context_t* Context_Manager_t::findContext(unsigned id) {
    return m_running && m_contextPool ? m_contextPool->findContext(id) : nullptr;
}

Context_t* Context_Manager_t::findContextToRun(unsigned id) {
    if (!m_running || !m_contextPool) return nullptr;
    Context_t* c = m_contextPool->findContextToRun(id);
    return m_running ? c : nullptr;
}

Context_t* Context_Manager_t::findRunningContext(unsigned id) {
    if (!m_running || !m_contextPool) return nullptr;
    Context_t* c = m_contextPool->findRunningContext(id);
    return m_running ? c : nullptr;
}

Handle_t* Context_Manager_t::findHandleId(unsigned id) {
    return m_handlePool ? m_handlePool->findHandle(id) : nullptr;
}

Handle_t* Context_Manager_t::findHandleNoLock(unsigned id) {
    return m_running && m_handlePool ? m_handlePool->findHandleNoLock(id) : nullptr;
}

Handle_t* Context_Manager_t::findHandleIdNoLock(unsigned id) {
    return m_handlePool ? m_handlePool->findHandleNoLock(id) : nullptr;
}

Context_t* Context_Manager_t::findContextNoLock(unsigned id) {
    return m_running && m_contextPool ? m_contextPool->findContextNoLock(id) : nullptr;
}

void Context_Manager_t::applyAnswer(Context_t* context, Nimbo::Context_Evaluate_e answer) {
    if (!context) return;
    context->m_lastEvaluate = answer;
    switch (answer) {
        case Nimbo::CONTEXT_STALED:
        case Nimbo::CONTEXT_CONTINUE: {
            Context_Status_e st = context->m_status;
            if (st == CTX_CLOSING)
                context->m_status = CTX_FREE;
            else if (st != CTX_FREE)
                context->m_status = answer == Nimbo::CONTEXT_STALED ? CTX_STALED : CTX_IDLE;
            break;
        }
        default:
            // A finished context, or an answer that means nothing: close it.
            context->m_status = CTX_IDLE;
            context->Close();
            break;
    }
}

void Context_Manager_t::verifyExecution(Context_t* context, Nimbo::Context_Evaluate_e answer) {
    if (answer != Nimbo::CONTEXT_STALED && answer != Nimbo::CONTEXT_QUIT_OK &&
        answer != Nimbo::CONTEXT_QUIT_WITH_ERROR && answer != Nimbo::CONTEXT_CONTINUE) {
        NMB_LOG(LOG_E) << "invalid result " << static_cast<int>(answer);
        NMB_LOG(LOG_N) << "*** closing context";
    }
    applyAnswer(context, answer);
}

namespace {

// Marks a context whose lock this thread has just taken as running. A
// context already running under this same thread (an event delivered from
// inside one of its own events) stays so; the outer event's answer decides.
// Returns the status to put back when the event is not run after all.
bool markRunning(Context_t* c, Context_Status_e& kept) {
    kept = c->m_status;
    bool nested = c->m_lock.count() > 1 && kept == CTX_RUNNING;
    c->m_status = CTX_RUNNING;
    return nested;
}

void endRun(Context_t* c, bool nested) {
    if (nested && c->m_status != CTX_FREE) c->m_status = CTX_RUNNING;
}

// An exception out of a context's handler (memory running out while a
// message, a handle or a list entry is made) ends that context alone: the
// thread is the engine's or the worker pool's, and an exception that left
// it would end the host process. The context's lock is held.
void endAfterFailure(Context_t* c, const char* what) {
    try {
        NMB_LOG(LOG_E) << "ctx=" << Context_t::number(c->m_id) << ": " << what << ", closing context";
    } catch (...) {
    }
    try {
        Context_Manager_t::applyAnswer(c, Nimbo::CONTEXT_QUIT_WITH_ERROR);
    } catch (...) {
        // The close itself failed half-way: the base close gives the id
        // back all the same, so that no event reaches the context again.
        c->m_status = CTX_IDLE;
        c->Context_t::Close();
    }
}

}  // namespace

void ProcMessage(Message_t* message, Context_Manager_t* manager, Context_t* context,
                 Handle_t* handle) {
    if (!context) return;
    if (!message || !manager || !handle || !manager->isRunning()) {
        context->m_status = CTX_IDLE;
        return;
    }
    if (context->m_status == CTX_FREE) return;
    if (handle->m_type.load() == HANDLE_TYPE_SOCKET) {
        // A socket read that brings nothing is the peer's end: it reaches
        // the context once, marked as the end.
        if (message->m_type == MSG_READ && message->m_result == 0 && message->m_size == 0) {
            message->m_end = true;
            handle->m_peerEnded = true;
        }
        if (message->m_type == MSG_WRITE) handle->writeDone(message->m_capacity);
    }
    switch (handle->m_state.load()) {
        case HANDLE_CONNECTING:
            handle->m_state = HANDLE_CONNECT;
            handle->allocateLogicalProtocols(context);
            break;
        case HANDLE_ACCEPTING:
            handle->m_state = HANDLE_ACCEPT;
            handle->allocateLogicalProtocols(context);
            break;
        case HANDLE_WORKING:
            if (message->m_type == MSG_READ) handle->m_reading = false;
            if (message->m_type == MSG_WRITE) handle->m_writing = false;
            if (!handle->m_reading && !handle->m_writing) handle->m_state = HANDLE_IDLE;
            break;
        default:
            NMB_LOG(LOG_E) << "ctx=" << static_cast<const void*>(context) << ": handle_state "
                           << static_cast<int>(handle->m_state.load()) << " unknown";
            break;
    }
    Context_Manager_t::verifyExecution(context, context->evaluate(message));
}

namespace {

// A completion whose handle was closed meanwhile: an operation that
// completes with the abort goes to its context (runAborted); any other is
// released with the dispatch's answer d.
nmb::Dispatch_e abortOrRelease(Message_t* message, nmb::Dispatch_e d) {
    uint32_t id;
    {
        CS__Guard_t g(message->m_lock);
        bool abort = message->m_abortOnClose && message->m_status == MSG_HANDLED && message->m_ctxId != 0;
        if (abort) message->m_aborted = true;
        id = abort ? message->m_id.load() : 0;
    }
    if (id == 0) {
        message->freeForUse();
        return d;
    }
    return Context_Manager_t::runAborted(message, id);
}

}  // namespace

namespace {

// A socket's send has ended (completed, given back, or dropped with its
// context): the write turn is given back now when no write waits, so that
// a write the context posts from this completion starts at once; else
// passAfter receives the send's id, and the turn passes once the context's
// lock is left.
void sendEnded(Handle_t* handle, uint32_t id, uint32_t* passAfter) {
    if (passAfter && handle->m_writeTurn.finished(id)) *passAfter = id;
}

// The part of runCompletion under the context's lock, on a live handle.
// passAfter is given for a socket's send (see sendEnded).
nmb::Dispatch_e runInContext(Message_t* message, Context_Manager_t* manager, Handle_t* handle, Context_t* context,
                             uint32_t contextId, nmb::FinishFn finish, void* arg, uint32_t* passAfter) {
    const uint32_t id = message->m_id.load();
    Context_Status_e st = context->m_status;
    if (context->m_id != contextId || st == CTX_FREE || st == CTX_CLOSING) {
        message->freeForUse();
        sendEnded(handle, id, passAfter);
        return nmb::DISPATCH_CONTEXT_GONE;
    }
    Context_Status_e kept;
    bool nested = markRunning(context, kept);

    int result = 0;
    unsigned size = 0;
    try {
        handle->setInUse(true);
        nmb::Finish_e f = finish ? finish(message, handle, context, arg, result, size) : nmb::FINISH_COMPLETE;
        handle->setInUse(false);
        if (f != nmb::FINISH_REARMED) sendEnded(handle, id, passAfter);
        if (f == nmb::FINISH_REARMED || f == nmb::FINISH_RELEASE) {
            if (f == nmb::FINISH_RELEASE) message->freeForUse();
            context->m_status = kept;
            return f == nmb::FINISH_REARMED ? nmb::DISPATCH_REARMED : nmb::DISPATCH_RELEASED;
        }
        handle->m_lastResult = result;
        message->m_result = result;
        message->m_size = size;
        ProcMessage(message, manager, context, handle);
    } catch (const std::bad_alloc&) {
        handle->setInUse(false);
        endAfterFailure(context, "out of memory");
    } catch (const std::exception& e) {
        handle->setInUse(false);
        endAfterFailure(context, e.what());
    }
    message->freeForUse();
    endRun(context, nested);
    return nmb::DISPATCH_DONE;
}

}  // namespace

nmb::Dispatch_e Context_Manager_t::runCompletion(Message_t* message, nmb::FinishFn finish,
                                                 void* arg) {
    if (!message) return nmb::DISPATCH_NO_MESSAGE;
    // Read under the message's lock: a forced release (a pool's shutdown)
    // may clear them meanwhile.
    Context_Manager_t* manager;
    uint32_t handleId;
    {
        CS__Guard_t g(message->m_lock);
        manager = message->m_manager;
        handleId = message->m_handleId;
    }
    if (!manager || !manager->isRunning()) {
        message->freeForUse();
        return nmb::DISPATCH_NO_MANAGER;
    }
    // Found without the pools' locks: both are checked again under the
    // context's lock below.
    Handle_t* handle = manager->findHandleNoLock(handleId);
    if (!handle) return abortOrRelease(message, nmb::DISPATCH_NO_HANDLE);
    uint32_t contextId = handle->m_ctxId;
    Context_t* context = manager->findContextNoLock(contextId);
    if (!context) return abortOrRelease(message, nmb::DISPATCH_NO_CONTEXT);

    // A socket's send that ends here passes the write turn on once the
    // context's lock is left (nmb/core/write_turn.h).
    uint32_t passAfter = 0;
    nmb::Dispatch_e d;
    {
        // Waits while another event of the context runs: a busy context is
        // no reason to drop a completion.
        CS__Guard_t guard(context->m_lock);
        if (message->m_status == MSG_FREE) return nmb::DISPATCH_MESSAGE_FREE;
        if (message->m_handleId != handleId) return nmb::DISPATCH_MESSAGE_REUSED;
        if (handle->m_id != handleId || handle->m_state == HANDLE_CLOSE) {
            d = nmb::DISPATCH_HANDLE_GONE;
        } else {
            const bool send = message->m_type == MSG_WRITE && handle->m_type.load() == HANDLE_TYPE_SOCKET;
            d = runInContext(message, manager, handle, context, contextId, finish, arg, send ? &passAfter : nullptr);
        }
    }
    if (passAfter != 0) nmb::passWriteTurn(manager, handleId, passAfter);
    if (d != nmb::DISPATCH_HANDLE_GONE) return d;
    // The handle was closed (or reused) while this completion was on its
    // way: the operation completes with the abort, outside the lock of the
    // context the handle pointed to.
    return abortOrRelease(message, nmb::DISPATCH_HANDLE_GONE);
}

nmb::Dispatch_e Context_Manager_t::runAborted(Message_t* message, uint32_t messageId) {
    if (!message) return nmb::DISPATCH_NO_MESSAGE;
    Context_Manager_t* manager;
    uint32_t contextId;
    {
        CS__Guard_t g(message->m_lock);
        if (message->m_id != messageId || message->m_status != MSG_HANDLED || !message->m_aborted)
            return nmb::DISPATCH_MESSAGE_REUSED;
        manager = message->m_manager;
        contextId = message->m_ctxId;
    }
    Context_t* context = manager ? manager->findContextNoLock(contextId) : nullptr;
    if (!context) {
        message->freeForUse();
        return manager && manager->isRunning() ? nmb::DISPATCH_CONTEXT_GONE : nmb::DISPATCH_NO_MANAGER;
    }
    CS__Guard_t guard(context->m_lock);
    if (message->m_id != messageId || message->m_status != MSG_HANDLED) return nmb::DISPATCH_MESSAGE_REUSED;
    Context_Status_e st = context->m_status;
    if (!manager->isRunning() || context->m_id != contextId || st == CTX_FREE || st == CTX_CLOSING) {
        message->freeForUse();
        return nmb::DISPATCH_CONTEXT_GONE;
    }
    Context_Status_e kept;
    bool nested = markRunning(context, kept);
    message->m_result = Handle_t::kAbortedByClose;
    message->m_size = 0;
    try {
        // A read that waited without its block gets it back, as any
        // completion brings one.
        if (!message->ensureData()) throw std::bad_alloc();
        verifyExecution(context, context->execAborted(message));
    } catch (const std::bad_alloc&) {
        endAfterFailure(context, "out of memory");
    } catch (const std::exception& e) {
        endAfterFailure(context, e.what());
    }
    message->freeForUse();
    endRun(context, nested);
    return nmb::DISPATCH_DONE;
}

namespace {

struct AbortBatch {
    Context_Manager_t* manager;
    std::vector<std::pair<Message_t*, uint32_t>> messages;
    // Set by whoever deals with the messages: the task, or the poster when
    // the task pool reported a failure (the task may still have been
    // queued; it then only deletes the batch).
    std::atomic<bool> taken{false};
};

void runAbortBatch(void* arg) {
    AbortBatch* b = static_cast<AbortBatch*>(arg);
    if (b->taken.exchange(true)) {
        delete b;
        return;
    }
    for (auto& m : b->messages) Context_Manager_t::runAborted(m.first, m.second);
    Context_Manager_t* manager = b->manager;
    delete b;
    --manager->m_abortsQueued;
}

void releaseAborted(Message_t* m, uint32_t id) {
    {
        CS__Guard_t g(m->m_lock);
        if (m->m_id != id || m->m_status != MSG_HANDLED || !m->m_aborted) return;
    }
    m->freeForUse();
}

}  // namespace

void Context_Manager_t::queueAborted(const std::vector<std::pair<Message_t*, uint32_t>>& messages) {
    if (messages.empty()) return;
    Context_Manager_t* manager = messages.front().first->m_manager;
    AbortBatch* b = nullptr;
    if (manager) {
        try {
            b = new AbortBatch;
            b->manager = manager;
            for (const auto& m : messages) {
                // A message of another manager (none is expected) is only
                // released.
                if (m.first->m_manager == manager)
                    b->messages.push_back(m);
                else
                    releaseAborted(m.first, m.second);
            }
        } catch (const std::bad_alloc&) {
            delete b;
            b = nullptr;
        }
    }
    if (b) {
        ++manager->m_abortsQueued;
        if (nmb::thread::run(&runAbortBatch, b)) return;
        if (b->taken.exchange(true)) return;  // the task runs them
        NMB_LOG(LOG_E) << "nao conseguiu entregar " << b->messages.size() << " operacoes abortadas";
        for (auto& m : b->messages) releaseAborted(m.first, m.second);
        --manager->m_abortsQueued;
        return;  // the batch stays for the task that may still be queued
    }
    for (auto& m : messages) releaseAborted(m.first, m.second);
}

bool Context_Manager_t::runEvent(unsigned contextId, nmb::EventFn handler, void* arg,
                                 bool logInvalid) {
    Context_t* context = findContextToRun(contextId);
    if (!context) return false;
    CS__Guard_t guard(context->m_lock);
    Context_Status_e st = context->m_status;
    if (context->m_id != contextId || st == CTX_FREE || st == CTX_CLOSING) return false;
    Context_Status_e kept;
    bool nested = markRunning(context, kept);
    try {
        Nimbo::Context_Evaluate_e answer = handler ? handler(context, arg) : Nimbo::CONTEXT_CONTINUE;
        if (logInvalid)
            verifyExecution(context, answer);
        else
            applyAnswer(context, answer);
    } catch (const std::bad_alloc&) {
        endAfterFailure(context, "out of memory");
    } catch (const std::exception& e) {
        endAfterFailure(context, e.what());
    }
    endRun(context, nested);
    return true;
}

void Context_Manager_t::startIpc() {
    if (m_ipcStarted) return;
    m_ipcStarted = nmb::transport(HANDLE_TYPE_IPC).startManager(this);
}

void Context_Manager_t::stopIpc() {
    if (!m_ipcStarted) return;
    nmb::transport(HANDLE_TYPE_IPC).stopManager(this);
    m_ipcStarted = false;
}

// The gateway's listener through the engine's table (nmb/core/socket_layer.h).
namespace nmb {

int startEphemeralListener(Context_Manager_t* manager, Handle_t* listener,
                           int (*listenFn)(sock_t socket, int backlog)) {
    const SocketOps* o = socketOps();
    if (o->startEphemeralListener) return o->startEphemeralListener(manager, listener, listenFn);
    NMB_LOG(LOG_E) << "no I/O engine installed: the listener cannot start";
    if (listener) listener->Close(false, true);
    return -1;
}

}  // namespace nmb
