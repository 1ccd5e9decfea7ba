// Implements Context_t, which turns a context's requests on its handles into posted messages and
// runs each completion back through the context. Reads, writes and connects take a locked message
// from the context's pool or the manager, fill it, post it through MessageSend and then unlock it.
// Requests on a handle with a protocol chain go to the chain instead. Completions enter evaluate
// under the context's lock, which applies the receive timer, hands the message to the chain or to
// execMessage, and then finishes deferred or write-pending closes. Handle closes happen at once,
// or wait in m_closeLater until the chain has delivered.
#define NMB_LOG_TAG "NCT"

#include "nmb/core/context.h"

#include <cstdlib>
#include <cstring>

#include "nmb/core/context_manager.h"
#include "nmb/core/chain.h"
#include "nmb/core/context_pool.h"
#include "nmb/core/handle.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"
#include "nmb/base/nmb_errors.h"
#include "nmb/base/notification.h"
#include "nmb/core/socket_layer.h"

namespace {

// Read once at static initialization: a switch is on when its variable exists, whatever its value.
nmb::ContextTraces g_traces = {std::getenv("NMB_CTX_TRACE_MESSAGE") != nullptr,
                               std::getenv("NMB_CTX_TRACE_HANDLE") != nullptr,
                               std::getenv("NMB_CTX_TRACE_TIMEOUT") != nullptr};

// Logs only when the message switch is on; a null message logs the text alone.
void traceMessage(const char* text, Message_t* m) {
    if (!g_traces.message) return;
    if (m)
        NMB_LOG(LOG_N) << "CTX message: " << text << " m_type=" << static_cast<int>(m->m_type)
                       << " m_id=" << static_cast<unsigned>(m->m_id) << " m_result=" << m->m_result
                       << " m_size=" << m->m_size
                       << " h_id=" << static_cast<unsigned>(m->m_handleId);
    else
        NMB_LOG(LOG_N) << "CTX message: " << text;
}

void traceHandle(const char* text, Handle_t* h) {
    if (!g_traces.handle) return;
    if (h)
        NMB_LOG(LOG_N) << "CTX handle: " << text << " h_type=" << static_cast<int>(h->m_type.load())
                       << " h_id=" << static_cast<unsigned>(h->m_id)
                       << " ctx_id=" << Context_t::number(h->m_ctxId);
    else
        NMB_LOG(LOG_N) << "CTX handle: " << text;
}

void traceTimeout(const char* text, unsigned handleId, int seconds) {
    if (!g_traces.timeout) return;
    NMB_LOG(LOG_N) << "CTX timeout: " << text << " h_id=" << handleId << " nSeconds=" << seconds;
}

// Unlike the other tracers, h and m must both be non-null here.
void traceTimeoutCallback(const char* text, Handle_t* h, Message_t* m, unsigned ctxId) {
    if (!g_traces.timeout) return;
    NMB_LOG(LOG_N) << "CTX timeout callback: " << text << " h_id=" << static_cast<unsigned>(h->m_id)
                   << " m_id=" << static_cast<unsigned>(m->m_id) << " m_size=" << m->m_size
                   << " ctx_id=" << Context_t::number(ctxId);
}

// Size of the inter-process connect request before the server name: the
// channel size and the global flag.
constexpr size_t kIpcRequestHead = sizeof(uint64_t) + 1;
// The smallest channel an inter-process connect asks for.
constexpr uint64_t kIpcMinChannel = 20480;

}  // namespace

namespace nmb {

// Returns the live switches, so a later setContextTracesForTest shows through the same reference.
const ContextTraces& contextTraces() { return g_traces; }

void setContextTracesForTest(const ContextTraces& t) { g_traces = t; }

}  // namespace nmb

// A new context starts free, with no id, main handle or message pool; take gives it these.
Context_t::Context_t(Context_Manager_t* manager)
    : m_messagePool(nullptr),
      m_manager(manager),
      m_status(CTX_FREE),
      m_lastEvaluate(Nimbo::CONTEXT_STALED),
      m_lock(true),
      m_mainHandle(0) {}

// Calls this class's Close explicitly, so a context is closed and its id given back when it is
// destroyed.
Context_t::~Context_t() { Context_t::Close(); }

void Context_t::Init(bool) {}

Nimbo::Context_Evaluate_e Context_t::execAborted(Message_t*) { return Nimbo::CONTEXT_CONTINUE; }

// A context taken this way bypasses the pool's id index, so the pool is told to search by scanning
// from then on.
bool Context_t::setInUse(unsigned id, Message_Pool_t* pool, Handle_t* handle) {
    if (!take(id, pool, handle)) return false;
    if (m_manager && m_manager->m_contextPool) m_manager->m_contextPool->m_foreignIds = true;
    return true;
}

// Fails on any context not CTX_FREE, so a context is never taken twice. A given handle is bound to
// this context and becomes its main handle; without one, the main handle stays 0 until the first
// connect sets it.
bool Context_t::take(unsigned id, Message_Pool_t* pool, Handle_t* handle) {
    if (m_status != CTX_FREE) return false;
    m_id = id;
    m_mainHandle = 0;
    m_status = CTX_IDLE;
    m_messagePool = pool;
    if (handle) {
        handle->m_ctxId = id;
        m_mainHandle = handle->m_id;
    }
    return true;
}

// Resets the last answer before the hook runs, so Init sees the context as just taken.
void Context_t::CallInit(bool reused) {
    m_lastEvaluate = Nimbo::CONTEXT_STALED;
    Init(reused);
}

// The caller holds the message locked and keeps that lock. This stamps handle and message with
// this context, posts, and frees the message when the post fails or throws. The handle's in-use
// mark is cleared on every path, including when the post throws.
int Context_t::MessageSend(Message_t* message, Handle_t* handle) {
    if (!handle) {
        message->freeForUse();
        return -11;
    }
    handle->m_ctxId = static_cast<uint32_t>(m_id);
    message->m_manager = m_manager;
    message->m_ctxId = static_cast<uint32_t>(m_id);
    int rc;
    try {
        rc = handle->Post_Message(message);
    } catch (...) {
        // Memory running out on the way in: the message was not posted.
        message->freeForUse();
        handle->setInUse(false);
        throw;
    }
    if (rc != 0) message->freeForUse();
    handle->setInUse(false);
    return rc;
}

namespace {

// Posts a message its caller holds locked, then unlocks it, also when the
// post throws: a message is never left locked behind a failed post.
template <class Post>
int postAndUnlock(Message_t* m, Post post) {
    int rc;
    try {
        rc = post();
    } catch (...) {
        m->m_lock.unlock();
        throw;
    }
    m->m_lock.unlock();
    return rc;
}

}  // namespace

// Codes: -1 with no message pool, -2 with no handle, -3 when the pool has no message of size
// bytes. The handle's in-use mark is cleared on -1 and -3, and by MessageSend otherwise. m_size
// starts at 0 and is filled by the completion.
int Context_t::HandleExecuteRead(Handle_t* handle, unsigned* messageId, unsigned size) {
    if (!m_messagePool) {
        if (handle) handle->setInUse(false);
        return -1;
    }
    if (!handle) return -2;
    Message_t* m = m_messagePool->getMessageLocked(size);
    if (!m) {
        handle->setInUse(false);
        return -3;
    }
    if (messageId) *messageId = m->m_id;
    m->m_type = MSG_READ;
    m->m_result = 0;
    m->m_handleId = static_cast<uint32_t>(handle->m_id);
    m->m_size = 0;
    if (s_logLpMessage || s_logContextMessage)
        logRequest(__FILE__, __LINE__, handle->m_id, m->m_id, MSG_READ, size, nullptr);
    return postAndUnlock(m, [&] { return MessageSend(m, handle); });
}

// Same codes and in-use handling as the read. The data is copied into the message, so the caller's
// buffer can be reused once this returns.
int Context_t::HandleExecuteWrite(Handle_t* handle, unsigned* messageId, const char* data,
                                  unsigned length) {
    if (!m_messagePool) {
        if (handle) handle->setInUse(false);
        return -1;
    }
    if (!handle) return -2;
    Message_t* m = m_messagePool->getMessageLocked(length);
    if (!m) {
        handle->setInUse(false);
        return -3;
    }
    prepareWrite(m, handle, messageId, data, length);
    if (s_logLpMessage || s_logContextMessage)
        logRequest(__FILE__, __LINE__, handle->m_id, m->m_id, MSG_WRITE, length, data);
    return postAndUnlock(m, [&] { return MessageSend(m, handle); });
}

void Context_t::prepareWrite(Message_t* m, Handle_t* handle, unsigned* messageId, const char* data, unsigned length) {
    if (messageId) *messageId = m->m_id;
    m->m_type = MSG_WRITE;
    m->m_result = 0;
    m->m_handleId = static_cast<uint32_t>(handle->m_id);
    m->m_size = 0;
    // The copy is skipped for empty data or a message without a buffer; the message is still
    // posted.
    if (length != 0 && data && m->m_data) std::memcpy(m->m_data, data, length);
}

// Sends length bytes of data followed by fileBytes from fd at offset, in one message, on socket
// handles only. Anything else falls back to the base, which closes fd, so fd is consumed on
// failure too. The sum must fit 32 bits: length 100 with fileBytes 4294967200 gives 4294967300,
// which is over UINT32_MAX and falls back. The result is then -3, or -2 with no handle.
int Context_t::HandleExecuteWriteFile(Handle_t* handle, unsigned* messageId, const char* data, unsigned length,
                                      int fd, uint64_t offset, uint32_t fileBytes) {
    Message_t* m = nullptr;
    if (m_messagePool && handle && handle->m_type.load() == HANDLE_TYPE_SOCKET &&
        static_cast<uint64_t>(length) + fileBytes <= UINT32_MAX)
        m = m_messagePool->getMessageLocked(length);
    if (!m) {
        Super_Context::HandleExecuteWriteFile(handle, messageId, data, length, fd, offset, fileBytes);
        if (handle) handle->setInUse(false);
        return handle ? -3 : -2;
    }
    prepareWrite(m, handle, messageId, data, length);
    m->m_fileFd = fd;
    m->m_fileHead = length;
    m->m_fileOffset = offset;
    // m_fileHead marks where the copied head ends and the file bytes begin; capacity covers both.
    m->m_capacity = length + fileBytes;
    if (s_logLpMessage || s_logContextMessage)
        logRequest(__FILE__, __LINE__, handle->m_id, m->m_id, MSG_WRITE, length, data);
    return postAndUnlock(m, [&] { return MessageSend(m, handle); });
}

// Convenience form for callers that don't need the message id.
int Context_t::HandleExecuteRead(Handle_t* handle, unsigned size) {
    unsigned id = 0;
    return HandleExecuteRead(handle, &id, size);
}

int Context_t::HandleExecuteWrite(Handle_t* handle, const char* data, unsigned length) {
    unsigned id = 0;
    return HandleExecuteWrite(handle, &id, data, length);
}

// useHandle marks the handle in use. handOver passes that mark to HandleExecuteRead, which clears
// it; with no handle the result is -2.
int Context_t::HandleRead(unsigned handleId, unsigned size) {
    nmb::HandleInUse handle = m_manager ? m_manager->useHandle(handleId) : nmb::HandleInUse();
    traceHandle("HandleRead/inicio", handle.get());
    // Whatever the chain does, the handle is no longer being worked on
    // afterwards.
    if (handle && handle->m_protocols) return nmb::chainOps(handle->m_protocols).read(handle->m_protocols, size);
    Handle_t* h = handle.get();
    int rc = h ? HandleExecuteRead(handle.handOver(), size) : -2;
    traceHandle("HandleRead/fim", h);
    return rc;
}

// Like HandleRead: a chained handle gets the write through its chain, and a missing handle gives
// -2.
int Context_t::HandleWrite(unsigned handleId, const char* data, unsigned length) {
    nmb::HandleInUse handle = m_manager ? m_manager->useHandle(handleId) : nmb::HandleInUse();
    if (handle && handle->m_protocols)
        return nmb::chainOps(handle->m_protocols).write(handle->m_protocols, data, length);
    return handle ? HandleExecuteWrite(handle.handOver(), data, length) : -2;
}

// Returns 1 for an unknown handle, 2 for negative seconds, 0 otherwise; 0 seconds is passed on to
// the handle.
int Context_t::HandleSetReceiveTimeout(unsigned handleId, int seconds) {
    traceTimeout("set/start", handleId, seconds);
    nmb::HandleInUse handle = m_manager ? m_manager->useHandle(handleId) : nmb::HandleInUse();
    if (!handle) {
        traceTimeout("set/null_handle", handleId, seconds);
        return 1;
    }
    if (seconds < 0) {
        traceTimeout("set/invalid_timeout", handleId, seconds);
        return 2;
    }
    handle->setReceiveTimeout(this, seconds);
    traceTimeout("set/end", handleId, seconds);
    return 0;
}

// Only reads of socket handles come here. A fired timer turns a result of 995 into 50000 and
// leaves any other result alone, since the read completed first. A timer that has not fired is
// cancelled, because the read it guarded is done.
void Context_t::checkRecvTimeout(Handle_t* handle, Message_t* message) {
    nmb::timeout::RecvTimer* timer = handle->m_recvTimer;
    if (!timer || !timer->m_configured) {
        traceMessage("evaluate/timeout_not_configured", message);
        return;
    }
    traceMessage("evaluate/timeout_is_configured", message);
    if (timer->m_fired) {
        if (message->m_result == 995) {
            traceTimeoutCallback("evaluate/timeout_is_expired", handle, message, m_id);
            traceMessage("evaluate/timeout_is_expired", message);
            message->m_result = 50000;
        } else {
            traceTimeoutCallback("evaluate/timeout_was_almost_expired", handle, message, m_id);
            traceMessage("evaluate/timeout_was_almost_expired", message);
        }
    } else {
        traceTimeoutCallback("evaluate/cancelling_timeout", handle, message, m_id);
        traceMessage("evaluate/cancelling_timeout", message);
        timer->cancel();
    }
}

// A null message ends the context with CONTEXT_QUIT_OK.
Nimbo::Context_Evaluate_e Context_t::evaluate(Message_t* message) {
    if (!message) {
        traceMessage("evaluate/null_message", nullptr);
        return Nimbo::CONTEXT_QUIT_OK;
    }
    traceMessage("evaluate/incoming_message", message);
    // A completion comes here under the context's lock, with its handle
    // checked under it already (Context_Manager_t::runCompletion): found
    // again without the handle pool's lock, as the engine finds it.
    Handle_t* handle = m_manager ? m_manager->findHandleNoLock(message->m_handleId) : nullptr;
    if (handle) {
        if (message->m_type == MSG_READ && handle->m_type == HANDLE_TYPE_SOCKET)
            checkRecvTimeout(handle, message);
        uint32_t handleId = message->m_handleId;
        Nimbo::Context_Evaluate_e rc;
        // A chained handle's layers get the message, and closes they asked for are run after
        // delivery.
        if (Logical_Protocols* chain = handle->m_protocols) {
            rc = nmb::chainOps(chain).deliver(chain, this, message);
            std::vector<uint32_t> later;
            // Swapping empties m_closeLater before the closes run, so the list is clear for the
            // next event.
            later.swap(m_closeLater);
            for (uint32_t id : later) HandleClose(id, true);
        } else {
            if (s_logContextMessage) logMessage(__FILE__, __LINE__, message);
            rc = execMessage(message);
        }
        // A handle to close once written goes with its last write.
        if (rc == Nimbo::CONTEXT_CONTINUE && message->m_type == MSG_WRITE && handle->m_id.load() == handleId &&
            handle->m_closeWhenWritten && handle->writeBacklog() == 0)
            rc = closeWritten(handle, handleId);
        return rc;
    }
    traceMessage("evaluate/null_message", message);
    // A completion whose handle is gone still reaches execMessage, marked with result -4.
    message->m_result = -4;
    if (s_logContextMessage) logMessage(__FILE__, __LINE__, message);
    return execMessage(message);
}

// A missing or already closing handle counts as closed: the main handle ends the context, any
// other just continues. A second call while a close is pending keeps the first timer as it is.
// With seconds of 0 or less no timer is armed, and only the last write closes the handle.
Nimbo::Context_Evaluate_e Context_t::CloseWhenWritten(unsigned handleId, int seconds) {
    Handle_t* handle = m_manager ? m_manager->findHandleId(handleId) : nullptr;
    if (!handle || handle->m_state.load() == HANDLE_CLOSE) return handleId == m_mainHandle ? Nimbo::CONTEXT_QUIT_OK : Nimbo::CONTEXT_CONTINUE;
    if (handle->writeBacklog() == 0) return closeWritten(handle, handleId);
    if (handle->m_closeWhenWritten) return Nimbo::CONTEXT_CONTINUE;
    handle->m_closeWhenWritten = true;
    if (seconds > 0) {
        // The notification is made once per handle and reused; cancelling before re-arming keeps
        // at most one expiry pending.
        if (!handle->m_closeTimer) handle->m_closeTimer = new Notification(closeTimerExpired, 0);
        Notification* n = handle->m_closeTimer;
        n->cancel();
        n->m_manager.store(m_manager);
        n->m_contextId.store(m_id.load());
        n->m_handleId = handleId;
        n->m_timedOut = false;
        n->m_waiting = true;
        n->set(seconds);
    }
    return Nimbo::CONTEXT_CONTINUE;
}

// For the main handle the context itself is told to quit; any other handle is closed forcibly.
Nimbo::Context_Evaluate_e Context_t::closeWritten(Handle_t* handle, unsigned handleId) {
    handle->m_closeWhenWritten = false;
    if (handle->m_closeTimer) handle->m_closeTimer->cancel();
    if (handleId == m_mainHandle) return Nimbo::CONTEXT_QUIT_OK;
    HandleClose(handleId, true);
    return Nimbo::CONTEXT_CONTINUE;
}

// Runs on a timer thread, so the close is passed to the context through runEvent and done under
// its lock.
void Context_t::closeTimerExpired(void* arg) {
    Notification* n = static_cast<Notification*>(arg);
    Context_Manager_t* manager = n->m_manager.load();
    if (!manager) return;
    manager->runEvent(n->m_contextId.load(), [](Context_t* c, void* p) {
        Notification* timer = static_cast<Notification*>(p);
        unsigned id = timer->m_handleId;
        Handle_t* h = c->m_manager ? c->m_manager->findHandleId(id) : nullptr;
        // Written meanwhile, closed, or armed anew for another close.
        if (!h || h->m_closeTimer != timer || !h->m_closeWhenWritten || h->m_ctxId.load() != c->m_id.load())
            return Nimbo::CONTEXT_CONTINUE;
        NMB_LOG(LOG_W) << "ctx=" << Context_t::number(c->m_id) << ": close timer ran out with "
                       << h->writeBacklog() << " bytes unwritten h_id=" << id;
        return c->closeWritten(h, id);
    }, n);
}

// Null when the handle is unknown or has no protocol chain.
Logical_Protocol* Context_t::findProtocol(unsigned handleId, Protocol_Type_e type,
                                          Protocol_Type_e subType) {
    nmb::HandleInUse handle = m_manager ? m_manager->useHandle(handleId) : nmb::HandleInUse();
    if (!handle || !handle->m_protocols) return nullptr;
    return nmb::chainOps(handle->m_protocols).find(handle->m_protocols, type, subType);
}

// Returns the new handle's id, or 0 when no handle is free or its socket or IPC endpoint can't be
// made. On failure the handle is closed by id and released. The protocol layers are built only
// after the transport exists.
unsigned Context_t::SocketHandleCreate(Logical_Protocols_Parms* protocols, Handle_Type_e type) {
    Handle_t* handle = m_manager ? m_manager->getHandleToUse(HANDLE_CONNECTING, type) : nullptr;
    if (!handle) return 0;
    const unsigned id = handle->m_id;
    handle->logicalProtocolsParms(protocols);
    if (type == HANDLE_TYPE_SOCKET) {
        int rc = SocketCreate(handle, true, 0, m_manager);
        if (rc != 0 || handle->m_socket == nmb::kInvalidSocket) {
            OS_PrintError(rc, __FILE__, __LINE__, nullptr);
            // Nobody works with the handle any more: let it close.
            handle->closeTaken(id, true, true);
            return 0;
        }
    } else if (type == HANDLE_TYPE_IPC) {
        m_manager->startIpc();
        if (!handle->newIpcAsyncSocket()) {
            OS_PrintError(-9999, __FILE__, __LINE__, "impossible to create a new IpcAsyncSocket class");
            handle->closeTaken(id, true, true);
            return 0;
        }
    }
    handle->allocateLogicalProtocols(this);
    return id;
}

// Codes: -10 for id 0, -20 with no manager or message, -21 for an unknown handle, -22 when the
// address doesn't fit the request, otherwise MessageSend's result. The message is taken locked and
// unlocked on every path.
int Context_t::SocketHandleConnect(unsigned handleId, const char* address, unsigned portOrSize,
                                   bool global) {
    if (handleId == 0) return -10;
    if (!m_manager) return -20;
    Message_t* m = m_manager->getMessageLocked(Message_t::kConnectRequestSize);
    if (!m) {
        giveUpHandle(handleId);
        return -20;
    }
    Handle_t* handle = m_manager->findHandle(handleId);
    if (!handle) {
        m->freeForUse();
        m->m_lock.unlock();
        HandleClose(handleId, false);
        return -21;
    }
    // The first handle this context connects becomes its main handle when it has none.
    if (m_mainHandle == 0) m_mainHandle = handleId;
    uint32_t owner = handle->m_ctxId;
    // A handle owned by another context is logged and then taken over anyway.
    if (owner != 0 && owner != m_id)
        OS_PrintErrorF(0, __FILE__, __LINE__, "CTX %10p HND: %10p tinha ctxid %lu != %lu",
                       static_cast<void*>(this), static_cast<void*>(handle),
                       static_cast<unsigned long>(owner),
                       static_cast<unsigned long>(m_id.load()));
    handle->m_ctxId = static_cast<uint32_t>(m_id);
    m->m_type = MSG_CONNECT;
    m->m_handleId = handleId;
    bool written;
    if (handle->m_type == HANDLE_TYPE_IPC) {
        // The IPC request is the channel size as 8 bytes, then '1' or '0' for global, then the
        // name with its terminator. With portOrSize 4096 the channel becomes 20480; the name "abc"
        // needs 9 + 4 = 13 bytes of capacity.
        uint64_t channel = portOrSize >= kIpcMinChannel ? portOrSize : kIpcMinChannel;
        size_t nameLen = address ? std::strlen(address) + 1 : 1;
        written = kIpcRequestHead + nameLen <= m->m_capacity;
        if (written) {
            std::memcpy(m->m_data, &channel, sizeof(channel));
            m->m_data[sizeof(channel)] = global ? '1' : '0';
            if (address)
                std::memcpy(m->m_data + kIpcRequestHead, address, nameLen);
            else
                m->m_data[kIpcRequestHead] = '\0';
        }
    } else {
        written = nmb::writeConnectRequest(m, address, portOrSize);
    }
    if (!written) {
        // The name does not fit the request: nothing is posted.
        m->freeForUse();
        m->m_lock.unlock();
        giveUpHandle(handleId);
        return -22;
    }
    // A failed send has already freed the message; only the lock remains to release, then the
    // handle closes.
    int rc = MessageSend(m, handle);
    m->m_lock.unlock();
    if (rc == 0) return 0;
    HandleClose(handleId, false);
    return rc;
}

void Context_t::giveUpHandle(unsigned handleId) {
    // The handle was made for this connect and nothing else works with it:
    // its in-use mark must not keep it from closing.
    if (Handle_t* h = m_manager ? m_manager->findHandleId(handleId) : nullptr) h->setInUse(false);
    HandleClose(handleId, false);
}

// release is passed on to closeTaken; the forced close passes true.
void Context_t::closeHandle(Handle_t* handle, unsigned handleId, bool release) {
    if (s_logContextMessage)
        log(__FILE__, __LINE__, "context(%lu), Close (%lu)", static_cast<unsigned long>(m_id.load()),
            static_cast<unsigned long>(handleId));
    // By id: the handle found may have been closed since, and taken again
    // by another.
    handle->closeTaken(handleId, release, true);
}

// Forced closes happen now. A chained handle waits in m_closeLater until evaluate runs it after
// delivery, so its layers are not torn down mid-event. Returns 1 when handleId was the main
// handle, which is then forgotten, even if the handle itself was no longer found.
int Context_t::HandleClose(unsigned handleId, bool force) {
    Handle_t* handle = m_manager ? m_manager->findHandleId(handleId) : nullptr;
    if (handle) {
        if (force) {
            closeHandle(handle, handleId, true);
        } else if (handle->m_protocols) {
            m_closeLater.push_back(handleId);
        } else {
            closeHandle(handle, handleId, false);
        }
    }
    if (handleId != 0 && handleId == m_mainHandle) {
        m_mainHandle = 0;
        return 1;
    }
    return 0;
}

// A context already free is left as it is. One that is still running its events becomes
// CTX_CLOSING instead of free.
void Context_t::Close() {
    m_lock.lock();
    if (m_status == CTX_FREE) {
        m_lock.unlock();
        return;
    }
    Handle_t* handle = m_manager ? m_manager->findHandleId(m_mainHandle) : nullptr;
    if (handle) {
        if (s_logContextMessage)
            log(__FILE__, __LINE__, "context(%p):id(%lu), Close (%lu)", static_cast<void*>(this),
                static_cast<unsigned long>(m_id.load()), static_cast<unsigned long>(m_mainHandle));
        handle->closeTaken(m_mainHandle, false, true);
    }
    {
        // The context gives its id back under the pool's lock, as it took
        // it (a context's lock comes before its pool's).
        Context_Pool_t* pool = m_manager ? m_manager->m_contextPool : nullptr;
        if (pool) pool->m_lock.lock();
        if (handle) m_mainHandle = 0;
        m_id = 0;
        m_status = m_status == CTX_RUNNING ? CTX_CLOSING : CTX_FREE;
        if (pool) pool->m_lock.unlock();
    }
    m_lock.unlock();
}

// The base answer: no address is known.
int Context_t::getHostAddress(unsigned, bool, char*, unsigned, char*, unsigned) { return -1; }

// Fails with -1 for an unknown handle before asking getHostAddress.
int Context_t::getLocalHostAddress(unsigned handleId, char* host, unsigned hostSize, char* service,
                                   unsigned serviceSize) {
    Handle_t* handle = m_manager ? m_manager->findHandle(handleId) : nullptr;
    if (!handle) return -1;
    return getHostAddress(handleId, true, host, hostSize, service, serviceSize);
}

int Context_t::getRemoteHostAddress(unsigned handleId, char* host, unsigned hostSize, char* service,
                                    unsigned serviceSize) {
    Handle_t* handle = m_manager ? m_manager->findHandle(handleId) : nullptr;
    if (!handle) return -1;
    return getHostAddress(handleId, false, host, hostSize, service, serviceSize);
}
