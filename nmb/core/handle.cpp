// Implements connection handles, the pool that hands them out, and the process-wide table of
// protocol-chain operations. A handle is taken under its state lock, only from HANDLE_CLOSE, under
// an id drawn from a 64-bit counter that skips 0. The messages posted on it are listed, so that
// Close can give back or abort each one before the handle resets and returns its id under the
// pool's lock. The pool finds handles through a shared id index read without its lock, and scans
// when a foreign id makes the index unsure. A handle's state lock is taken before the pool's; pool
// loops only try a state lock.
#define NMB_LOG_TAG "HND"

#include "nmb/core/handle.h"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/chain.h"
#include "nmb/core/transport.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"
#include "nmb/base/nmb_errors.h"
#include "nmb/base/notification.h"
#include "nmb/base/pool_sleep.h"
#include "nmb/core/socket_layer.h"

namespace {

bool g_traceMessage = std::getenv("NMB_HND_TRACE_MESSAGE") != nullptr;

// The process-wide handle id counter, in a block of its own.
struct alignas(64) HandleCounter {
    std::atomic<uint64_t> value{0};
};

// A function-local static, so the counter is built on first use, even when that use comes from
// another static initialiser.
std::atomic<uint64_t>& __lastHandle() {
    static HandleCounter counter;
    return counter.value;
}

// The 64-bit counter is advanced by compare-exchange and its low 32 bits become the id; a value
// whose low half is 0 is skipped, because id 0 names no handle. E.g. from 0xFFFFFFFF, 0x100000000
// is passed over and id 1 is returned.
unsigned nextHandleId() {
    std::atomic<uint64_t>& c = __lastHandle();
    uint64_t cur = c.load();
    for (;;) {
        uint64_t next = cur + 1;
        if (static_cast<uint32_t>(next) == 0) ++next;
        if (c.compare_exchange_weak(cur, next)) return static_cast<unsigned>(next);
    }
}

}  // namespace

// The chain table (nmb/core/chain.h), kept beside the handles that own
// the chains.
namespace {

std::atomic<const nmb::ChainOps*> g_chain{nullptr};

// The one chain of every refused handle: never dereferenced, only compared.
char g_refusedChain;
// The marker's address stands for a refused chain; chainOps compares against it so that kRefusing
// keeps being chosen for that chain.
Logical_Protocols* refused() { return reinterpret_cast<Logical_Protocols*>(&g_refusedChain); }

Logical_Protocols* makeRefused(Logical_Protocols_Parms*, Handle_t*, Super_Context*) {
    // Without its layers the connection would carry clear text: it fails.
    OS_PrintError(0, __FILE__, __LINE__, "Logical_Protocols: no protocol layers installed, connection refused");
    return refused();
}
void destroyRefused(Logical_Protocols*) {}
int refuse(Logical_Protocols*, unsigned) { return nmb::kChainRefused; }
int refuseWrite(Logical_Protocols*, const char*, unsigned) { return nmb::kChainRefused; }
// The message still reaches the context, with the refusal as its result, so the context's own
// handling sees the failure.
Nimbo::Context_Evaluate_e deliverRefused(Logical_Protocols*, Super_Context* context, Message_t* message) {
    message->m_result = nmb::kChainRefused;
    if (Super_Context::s_logContextMessage) context->logMessage(__FILE__, __LINE__, message);
    return context->execMessage(message);
}
Logical_Protocol* findNothing(Logical_Protocols*, Protocol_Type_e, Protocol_Type_e) { return nullptr; }

const nmb::ChainOps kRefusing = {makeRefused, destroyRefused, refuse, refuseWrite, deliverRefused, findNothing};

}  // namespace

namespace nmb {

void installChain(const ChainOps* ops) { g_chain.store(ops); }

// A chain made while no table was installed is the marker, and it stays refused even after
// installChain. Any other chain uses the table installed now.
const ChainOps& chainOps(Logical_Protocols* chain) {
    const ChainOps* ops = g_chain.load();
    return ops && chain != refused() ? *ops : kRefusing;
}

}  // namespace nmb

namespace nmb {

void setLastHandleForTest(uint64_t value) { __lastHandle().store(value); }

bool handleTraceMessage() { return g_traceMessage; }

void traceHandleMessage(const char* text, Message_t* m) {
    if (!g_traceMessage) return;
    NMB_LOG(LOG_N) << "HND message: " << text << " m_type=" << static_cast<int>(m->m_type)
                   << " m_id=" << static_cast<unsigned>(m->m_id) << " m_result=" << m->m_result
                   << " m_size=" << m->m_size
                   << " h_id=" << static_cast<unsigned>(m->m_handleId);
}

void setHandleTraceMessageForTest(bool on) { g_traceMessage = on; }

}  // namespace nmb

// ---------------------------------------------------------------------------
// Handle_t
// ---------------------------------------------------------------------------

Handle_t::Handle_t()
    : m_parms(nullptr),
      m_protocols(nullptr),
      m_id(0),
      m_ctxId(0),
      m_socket(nmb::kInvalidSocket),
      m_ipcSocket(nullptr),
      m_io(nullptr),
      m_lastResult(0),
      m_state(HANDLE_CLOSE),
      m_type(HANDLE_TYPE_NONE),
      m_inUse(false),
      m_reading(false),
      m_writing(false),
      m_connecting(false),
      m_port(0),
      m_address(0),
      m_recvTimer(nullptr),
      m_writeBacklog(0),
      m_writeBound(kDefaultWriteBound),
      m_waitingRead(nullptr),
      m_waitingReadId(0),
      m_peerEnded(false),
      m_closeWhenWritten(false),
      m_closeTimer(nullptr) {
    init(HANDLE_CLOSE);
    // The receive timer belongs to the handle for its whole life; Close only resets it.
    m_recvTimer = new nmb::timeout::RecvTimer(this);
}

Handle_t::~Handle_t() {
    // A forced close that takes the state lock itself; it still fails while the handle is marked
    // in use or is connecting.
    Close(false, true);
    delete m_recvTimer;
    delete m_closeTimer;
}

void Handle_t::init(Handle_State_e state) {
    // A handle that is still connecting when reset is reported on stderr and then cleared with the
    // rest.
    if (m_connecting) {
        std::fprintf(stderr, "\n### [%s:%d] NAO DEVERIA ESTAR CONECTANDO AQUI\n", __FILE__, __LINE__);
        std::fflush(stderr);
    }
    m_parms = nullptr;
    m_protocols = nullptr;
    m_id = 0;
    m_ctxId = 0;
    m_lastResult = 0;
    m_io = nullptr;
    m_port = 0;
    m_address = 0;
    std::memset(&m_localAddr, 0, sizeof(m_localAddr));
    std::memset(&m_peerAddr, 0, sizeof(m_peerAddr));
    m_socket = nmb::kInvalidSocket;
    m_ipcSocket = nullptr;
    m_type = HANDLE_TYPE_NONE;
    m_inUse = false;
    m_reading = false;
    m_writing = false;
    m_connecting = false;
    m_writeBacklog = 0;
    m_writeBound = kDefaultWriteBound;
    m_waitingRead = nullptr;
    m_waitingReadId = 0;
    m_peerEnded = false;
    m_readiness = 1;
    m_closeWhenWritten = false;
    m_writeTurn.reset();
    // The close timer object is kept and only cancelled. m_pool is not reset here, so the handle
    // stays tied to its pool.
    if (m_closeTimer) m_closeTimer->cancel();
    m_state = state;
}

bool Handle_t::getForUse(unsigned id, Handle_State_e state, Handle_Type_e type) {
    if (!take(id, state, type)) return false;
    // An id chosen outside the pool can be missing from the index, so from now on the pool's
    // lookups no longer trust an index miss.
    if (m_pool) m_pool->m_foreignIds = true;
    return true;
}

bool Handle_t::take(unsigned id, Handle_State_e state, Handle_Type_e type) {
    // tryLock, not lock: the pool calls take under its own lock, and waiting there for a state
    // lock would go against the order of state lock first, then pool lock. A contended handle is
    // simply refused.
    if (!m_stateLock.tryLock()) return false;
    if (m_state != HANDLE_CLOSE) {
        m_stateLock.unlock();
        return false;
    }
    m_state = state;
    m_type = type;
    m_socket = nmb::kInvalidSocket;
    m_ipcSocket = nullptr;
    m_inUse = true;
    m_readiness = 1;
    m_id = id;
    m_stateLock.unlock();
    return true;
}

void Handle_t::beforeClose() {
    if (m_pool && m_pool->m_closeHook) m_pool->m_closeHook(this);
}

bool Handle_t::closeTaken(unsigned id, bool release, bool force) {
    beforeClose();
    CS__Guard_t g(m_stateLock);
    // The handle was closed and taken again under another id after the caller got it. The new
    // owner is left alone, and the old close counts as done.
    if (m_id.load() != id) return true;
    if (release) m_inUse = false;
    return Close(true, force);
}

bool Handle_t::Close(bool assumeLocked, bool force) {
    // assumeLocked means the caller already holds m_stateLock, so the hook and the lock are both
    // left to the caller.
    if (!assumeLocked) {
        beforeClose();
        m_stateLock.lock();
    }
    bool result;
    if (m_state == HANDLE_CLOSE) {
        result = true;
    } else if (m_inUse) {
        // A handle marked in use (see findHandleToUse) is not closed; the caller must clear the
        // mark first, as closeTaken does.
        result = false;
    } else {
        deallocateLogicalProtocols();
        Handle_Type_e type = m_type;
        bool refused = false;
        if (type == HANDLE_TYPE_SOCKET) {
            if (m_connecting) {
                // A connect is being started on the socket: refuse once.
                OS_PrintErrorF(0, __FILE__, __LINE__,
                               "\n@@@@@@@@ HND: %10p SKT: %lld IGNORE CLOSE ISCONN\n\n",
                               static_cast<void*>(this), static_cast<long long>(m_socket));
                // Clearing the flag makes the refusal one-shot: the next Close on the handle
                // closes the socket.
                m_connecting = false;
                refused = true;
            } else {
                SocketClose(this);
                m_type = HANDLE_TYPE_NONE;
            }
        } else if (type == HANDLE_TYPE_IPC) {
            nmb::transport(HANDLE_TYPE_IPC).close(this);
            m_type = HANDLE_TYPE_NONE;
        }
        if (refused) {
            result = false;
        } else {
            // The socket has left the engine: the receive timer of this
            // connection goes with it.
            m_recvTimer->reset();
            // When messages keep the close from finishing, the state is left as it was. The socket
            // is already gone and the type is NONE, so a later Close goes straight to the messages
            // again.
            result = closeAllMessages(force);
            if (result) {
                // The handle gives its id back under the pool's lock, as it
                // took it: whoever looks under that lock sees the handle
                // either taken or closed, never half of each.
                if (m_pool) {
                    CS__Guard_t g(m_pool->m_lock);
                    init(HANDLE_CLOSE);
                } else {
                    init(HANDLE_CLOSE);
                }
            }
        }
    }
    if (!assumeLocked) m_stateLock.unlock();
    return result;
}

namespace {

// How long a close waits for a message whose lock another thread holds.
// The lock is normally held for an instant (a completion being looked up, a
// send being posted); the wait never blocks, so no lock order is at stake.
constexpr auto kBusyMessageWait = std::chrono::milliseconds(20);

}  // namespace

// Gives back a message of this handle whose lock the caller holds, unless a
// worker handles it. False when a handled message keeps an unforced close
// from finishing.
bool Handle_t::releaseClosedMessage(Message_t* m, unsigned id, bool force) {
    // A different handle id is only reported; the message is treated as this handle's all the
    // same.
    if (m->m_handleId != id)
        OS_PrintErrorF(0, __FILE__, __LINE__, "### ERRO %10lu MSG_ST: %d HND %zu <> %zu (closeAllMessages)",
                       static_cast<unsigned long>(pthread_self()), static_cast<int>(m->m_status.load()),
                       static_cast<size_t>(m->m_handleId.load()), static_cast<size_t>(id));
    Message_Status_e st = m->m_status;
    if (st == MSG_POSTED) {
        // The socket has left the engine, so no completion of this
        // message can come any more: detach it and give it back.
        m->m_handleId = 0;
        m->freeForUse();
        return true;
    }
    // Any other status leaves the message as it is. Only MSG_HANDLED fails, and only when the
    // close is not forced; e.g. a handled message with force true returns true but stays with its
    // worker.
    return !(st == MSG_HANDLED && !force);
}

bool Handle_t::claimForAbort(Message_t* m, std::vector<std::pair<Message_t*, uint32_t>>& aborts) {
    // A message is claimed only when all of these hold: it asked to be aborted, it is still posted
    // on this very handle, it belongs to a context of a running manager, and reserved room is
    // left. The capacity check keeps emplace_back from reallocating.
    if (!m->m_abortOnClose || m->m_status != MSG_POSTED || m->m_handleId != m_id || m->m_ctxId == 0 ||
        m->m_manager == nullptr || !m->m_manager->isRunning() || aborts.size() == aborts.capacity())
        return false;
    // Marking the message handled keeps releaseClosedMessage from giving it back; its id at this
    // moment goes with it to queueAborted.
    m->m_status = MSG_HANDLED;
    m->m_aborted = true;
    aborts.emplace_back(m, m->m_id.load());
    return true;
}

bool Handle_t::closeAllMessages(bool force) {
    // IPC handles list no messages (addMessage and delMessage skip them), so there is nothing to
    // give back.
    if (m_type == HANDLE_TYPE_IPC) return true;
    bool result = true;
    unsigned id = m_id;
    std::vector<Message_t*> busy;
    // The pending operations completed with an abort once this close is
    // over (room made first; without it they are given back as before).
    std::vector<std::pair<Message_t*, uint32_t>> aborts;
    {
        CS__Guard_t g(m_msgLock);
        // Room made before anything is touched; without it a busy message
        // is detached at once.
        bool canWait = true;
        try {
            busy.reserve(m_messages.size());
            aborts.reserve(m_messages.size());
        } catch (const std::bad_alloc&) {
            canWait = false;
        }
        for (Message_t*& m : m_messages) {
            if (!m) continue;
            // A message whose lock another thread holds is taken out of the list here and waited
            // for below. When no room could be reserved, it is only dropped from the list.
            if (!m->m_lock.tryLock()) {
                if (canWait) busy.push_back(m);
                m = nullptr;
                continue;
            }
            // Read before the calls below, which can change the status. Only a message that was
            // posted leaves the list; a claimed or handled one stays.
            bool released = m->m_status == MSG_POSTED;
            if (!claimForAbort(m, aborts) && !releaseClosedMessage(m, id, force)) result = false;
            m->m_lock.unlock();
            if (released) m = nullptr;
        }
    }
    // A busy message is waited for outside the list's lock (its holder may
    // be giving it back, which takes that lock). One still busy after the
    // wait is detached: the socket has left the engine, so its holder finds
    // the handle gone and gives the message back itself; the close
    // finishes all the same.
    auto until = std::chrono::steady_clock::now() + kBusyMessageWait;
    for (Message_t* m : busy) {
        bool locked;
        while (!(locked = m->m_lock.tryLock()) && std::chrono::steady_clock::now() < until) sched_yield();
        if (!locked) {
            NMB_LOG(LOG_W) << "fechando handle " << id << ": mensagem " << m->m_id.load()
                           << " ocupada, liberada por quem a detem";
            continue;
        }
        // During the wait the message may have been given back or taken for another handle, so its
        // handle id and status are checked again.
        if (m->m_handleId == id && m->m_status != MSG_FREE && !claimForAbort(m, aborts) &&
            !releaseClosedMessage(m, id, force)) {
            // Kept listed for the next close, as above.
            result = false;
            // The list lock is taken while the message lock is held: the message lock comes first,
            // the list lock second.
            CS__Guard_t g(m_msgLock);
            try {
                m_messages.push_back(m);
            } catch (const std::bad_alloc&) {
                // Detached instead: its worker gives it back.
            }
        }
        m->m_lock.unlock();
    }
    // Only a close that finished empties the list, and it drops claimed messages too. Otherwise
    // the remaining entries, with their null holes, wait for the next close.
    if (result) {
        CS__Guard_t g(m_msgLock);
        m_messages.clear();
    }
    if (!aborts.empty()) Context_Manager_t::queueAborted(aborts);
    return result;
}

int Handle_t::addMessage(Message_t* message) {
    if (m_type == HANDLE_TYPE_IPC) return 0;
    CS__Guard_t g(m_msgLock);
    // Only a message already bound to this handle's id is listed; any other one gets -1.
    if (message->m_handleId == m_id) {
        m_messages.push_back(message);
        return 0;
    }
    OS_PrintErrorF(0, __FILE__, __LINE__, "@@@ ERRO ADD MSG %10p hndid: %zu msghndid: %zu",
                   static_cast<void*>(message), static_cast<size_t>(m_id.load()),
                   static_cast<size_t>(message->m_handleId.load()));
    return -1;
}

bool Handle_t::delMessage(Message_t* message) {
    if (m_type == HANDLE_TYPE_IPC) return true;
    CS__Guard_t g(m_msgLock);
    // A mismatch is only reported and the removal is still tried. False means the message was not
    // listed.
    if (message->m_handleId != m_id)
        OS_PrintErrorF(0, __FILE__, __LINE__, "@@@ ERRO DEL MSG %10p hndid: %zu msghndid: %zu",
                       static_cast<void*>(message), static_cast<size_t>(m_id.load()),
                       static_cast<size_t>(message->m_handleId.load()));
    for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
        if (*it == message) {
            m_messages.erase(it);
            return true;
        }
    }
    return false;
}

unsigned Handle_t::postedCount() {
    CS__Guard_t g(m_msgLock);
    unsigned n = 0;
    // Null entries are holes left by a close that did not finish, and they are not counted.
    for (Message_t* m : m_messages)
        if (m) ++n;
    return n;
}

unsigned Handle_t::postedCount(Message_Type_e type, const Message_t* except) {
    CS__Guard_t g(m_msgLock);
    unsigned n = 0;
    for (Message_t* m : m_messages)
        if (m && m != except && m->m_type == type) ++n;
    return n;
}

int Handle_t::Post_Message(Message_t* message) {
    // The message is listed first, so a close that starts while the post is under way already sees
    // it.
    if (addMessage(message) != 0) return -1;
    nmb::traceHandleMessage("Post_Message", message);
    Handle_Type_e type = m_type;
    // Abort-on-close is set only when the socket layer reports it, and then only for a connect,
    // read or write on a socket.
    if (nmb::socketOps()->abortsPendingOnClose)
        message->m_abortOnClose = type == HANDLE_TYPE_SOCKET && (message->m_type == MSG_READ ||
                                                                message->m_type == MSG_WRITE ||
                                                                message->m_type == MSG_CONNECT);
    switch (message->m_type) {
        case MSG_ACCEPT:
            return 0;
        case MSG_CONNECT:
        case MSG_READ:
        case MSG_WRITE:
            break;
        default:
            return -1;
    }
    // Once the peer has ended, a new read is refused with kReadAfterEnd instead of being posted.
    if (message->m_type == MSG_READ && m_peerEnded) return kReadAfterEnd;
    if (type == HANDLE_TYPE_IPC) return nmb::transport(HANDLE_TYPE_IPC).post(this, message);
    if (type != HANDLE_TYPE_SOCKET) return -1;
    switch (message->m_type) {
        case MSG_CONNECT:
            return SocketConnect(message);
        case MSG_READ:
            return postRead(message);
        default:
            return postWrite(message);
    }
}

void Handle_t::allocateLogicalProtocols(Super_Context* context) {
    // Any earlier chain is destroyed first; without parms the handle is left with no chain.
    deallocateLogicalProtocols();
    if (m_parms) m_protocols = nmb::chainOps().make(m_parms, this, context);
}

void Handle_t::deallocateLogicalProtocols() {
    // The table is chosen by the chain itself, so the refused marker goes to the refusing table's
    // no-op destroy.
    if (m_protocols) nmb::chainOps(m_protocols).destroy(m_protocols);
    m_protocols = nullptr;
}

IpcAsyncSocket* Handle_t::newIpcAsyncSocket() {
    // The new pointer is stored even when it is null, replacing any earlier one, and the failure
    // is logged after the lock is released.
    IpcAsyncSocket* s = nmb::transport(HANDLE_TYPE_IPC).open();
    {
        CS__Guard_t g(m_socketLock);
        m_ipcSocket = s;
    }
    if (!s) OS_PrintError(-9998, __FILE__, __LINE__, "impossible to create a new IpcAsyncSocket class");
    return s;
}

IpcAsyncSocket* Handle_t::ipcAsyncSocket() {
    CS__Guard_t g(m_socketLock);
    return m_ipcSocket;
}

IpcAsyncSocket* Handle_t::getAndResetIpcAsyncSocket() {
    CS__Guard_t g(m_socketLock);
    IpcAsyncSocket* s = m_ipcSocket;
    // The socket is marked closed before it is unlinked, both under m_socketLock, so no later
    // ipcAsyncSocket call returns it.
    if (s) nmb::transport(HANDLE_TYPE_IPC).markClosed(s);
    m_ipcSocket = nullptr;
    return s;
}

const char* Handle_t::localName() {
    if (m_type != HANDLE_TYPE_IPC) return "";
    IpcAsyncSocket* s = ipcAsyncSocket();
    return s ? nmb::transport(HANDLE_TYPE_IPC).localName(s) : "";
}

const char* Handle_t::peerName() {
    if (m_type != HANDLE_TYPE_IPC) return "";
    IpcAsyncSocket* s = ipcAsyncSocket();
    return s ? nmb::transport(HANDLE_TYPE_IPC).peerName(s) : "";
}

void Handle_t::setReceiveTimeout(Context_t* context, int seconds) {
    m_recvTimer->configure(context, seconds);
}

void Handle_t::clearReceiveTimeout() { m_recvTimer->unconfigure(); }

// ---------------------------------------------------------------------------
// Handle_Pool_t
// ---------------------------------------------------------------------------

Handle_Pool_t::Handle_Pool_t() : m_lock(true) { m_lock.setSpin(nmb::kPoolLockSpin); }

Handle_Pool_t::~Handle_Pool_t() {
    m_closeHook = nullptr;
    stop();
    // The handles are deleted outside the pool lock: a closing handle takes
    // its state lock, then the pool's.
    std::vector<Handle_t*> handles;
    {
        // The array is copied, not taken. Each handle's destructor closes the handle, and that
        // close takes this pool's lock, so the lock is released before any delete.
        CS__Guard_t g(m_lock);
        handles = m_handles;
    }
    for (Handle_t* h : handles) delete h;
    CS__Guard_t g(m_lock);
    m_handles.clear();
}

Handle_t* Handle_Pool_t::lookup(unsigned id) {
    Handle_t* h = nullptr;
    // As in the context pool, an index miss is trusted only while no foreign id has been handed
    // out.
    if (m_index.find(id, [id](Handle_t* x) { return x->m_id.load() == id; }, h) && (h || !m_foreignIds.load()))
        return h;
    for (Handle_t* x : m_handles)
        if (x->m_id == id) return x;
    return nullptr;
}

Handle_t* Handle_Pool_t::getHandleToUse(Handle_State_e state, Handle_Type_e type) {
    // The id is drawn before the pool lock is taken, and it is used whether a closed handle is
    // reused or a new one is made.
    unsigned id = nextHandleId();
    {
        CS__Guard_t g(m_lock);
        for (size_t i = 0; i < m_handles.size(); ++i) {
            // A handle that is not closed would refuse anyway: it is passed
            // over without touching its lock.
            if (m_handles[i]->m_state.load() != HANDLE_CLOSE) continue;
            if (m_handles[i]->take(id, state, type)) {
                // The reused handle's index slot is re-keyed to the new id, which keeps slot i as
                // handle i.
                m_index.move(i, id);
                return m_handles[i];
            }
        }
    }
    Handle_t* h = new Handle_t();
    // A new handle is closed and nothing else holds its lock, so take cannot refuse here; the
    // handle is taken before it is published in the array.
    h->take(id, state, type);
    CS__Guard_t g(m_lock);
    h->m_pool = this;
    m_handles.push_back(h);
    m_index.append(h, id);
    return h;
}

Handle_t* Handle_Pool_t::findHandle(unsigned id) {
    if (id == 0) return nullptr;
    CS__Guard_t g(m_lock);
    return lookup(id);
}

Handle_t* Handle_Pool_t::findHandleNoLock(unsigned id) {
    if (id == 0) return nullptr;
    Handle_t* h = nullptr;
    if (m_index.find(id, [id](Handle_t* x) { return x->m_id.load() == id; }, h) && (h || !m_foreignIds.load()))
        return h;
    CS__Guard_t g(m_lock);
    return lookup(id);
}

Handle_t* Handle_Pool_t::findHandleToUse(unsigned id) {
    if (id == 0) return nullptr;
    // Under the pool lock, so that the pool's shutdown cannot close the
    // handle between the lookup and the mark.
    CS__Guard_t g(m_lock);
    Handle_t* h = lookup(id);
    // The in-use mark makes Close refuse, so the handle stays open until its user clears the mark.
    if (h) h->setInUse(true);
    return h;
}

bool Handle_Pool_t::closeAll(unsigned tryNumber) {
    CS__Guard_t g(m_lock);
    size_t open = 0;
    for (Handle_t* h : m_handles) {
        // A handle whose state lock is held is counted as open and retried, not waited for.
        if (!h->m_stateLock.tryLock()) {
            ++open;
            if (tryNumber > 0)
                OS_PrintErrorF(0, __FILE__, __LINE__, "HND: %10p HNDID: %zu status: %d",
                               static_cast<void*>(h), static_cast<size_t>(h->m_id.load()),
                               static_cast<int>(h->m_state.load()));
            continue;
        }
        unsigned id = h->m_id;
        // Not forced: a handle that is in use, connecting or holding a handled message stays open
        // and keeps the pool's stop retrying.
        if (!h->Close(true, false)) {
            ++open;
            if (tryNumber > 0)
                OS_PrintErrorF(0, __FILE__, __LINE__,
                               "@@@ TRY: %zu Nao conseguiu fechar HND: %zu (abertos: %zu)",
                               static_cast<size_t>(tryNumber), static_cast<size_t>(id), open);
        }
        h->m_stateLock.unlock();
    }
    return open == 0;
}

void Handle_Pool_t::dropCloseTimers(const Context_Manager_t* manager) {
    std::vector<Handle_t*> handles;
    try {
        CS__Guard_t g(m_lock);
        handles = m_handles;
    } catch (const std::bad_alloc&) {
        return;
    }
    // A handle's state lock comes before the pool's: each handle is looked
    // at without the pool's lock (handles live as long as the pool), and
    // the timer is deleted without any lock, since its running callback
    // may take the context's.
    for (Handle_t* h : handles) {
        Notification* timer = nullptr;
        {
            CS__Guard_t g(h->m_stateLock);
            // Only timers tied to the given manager are unlinked; a handle's timer for another
            // manager stays.
            if (h->m_closeTimer && h->m_closeTimer->m_manager.load() == manager) {
                timer = h->m_closeTimer;
                h->m_closeTimer = nullptr;
            }
        }
        delete timer;
    }
}

void Handle_Pool_t::stop() {
    // closeAll is retried with a try number. If the retries end with handles still open, each
    // handle that is not closed is listed under the lock.
    if (!nmb::closeWithRetries([this](unsigned i) { return closeAll(i); }))
        OS_PrintErrorF(0, __FILE__, __LINE__, "### Nao conseguiu fechar todos Handle (tentativas: %zu)",
                       size_t{601});
    CS__Guard_t g(m_lock);
    for (Handle_t* h : m_handles)
        if (h->m_state != HANDLE_CLOSE)
            OS_PrintErrorF(0, __FILE__, __LINE__, "### Handle %10p ficou com state: %d",
                           static_cast<void*>(h), static_cast<int>(h->m_state.load()));
}

bool Handle_Pool_t::start() {
    stop();
    return true;
}

void Handle_Pool_t::info(std::string& out) {
    enum {
        kListen, kAccepting, kAccept, kConnecting, kConnect, kReading, kRead, kWriting, kWrite,
        kReadingX, kReadX, kWritingX, kWriteX, kWorking, kIdle, kOthers, kNulls, kClose, kCount
    };
    static const char* const kLabels[kCount] = {
        "Listen     = ", "Accepting  = ", "Accept     = ", "Connecting = ", "Connect    = ",
        "Reading    = ", "Read       = ", "Writing    = ", "Write      = ", "Reading_x  = ",
        "Read_x     = ", "Writing_x  = ", "Write_x    = ", "Working    = ", "Idle       = ",
        "Others     = ", "Nulls      = ", "Close      = "};
    unsigned long counts[kCount] = {};
    size_t total;
    {
        CS__Guard_t g(m_lock);
        total = m_handles.size();
        for (Handle_t* h : m_handles) {
            switch (h->m_state.load()) {
                case HANDLE_LISTEN: ++counts[kListen]; break;
                case HANDLE_ACCEPTING: ++counts[kAccepting]; break;
                case HANDLE_ACCEPT: ++counts[kAccept]; break;
                case HANDLE_CONNECTING: ++counts[kConnecting]; break;
                case HANDLE_CONNECT: ++counts[kConnect]; break;
                case HANDLE_READING_X: ++counts[kReadingX]; break;
                case HANDLE_READ_X: ++counts[kReadX]; break;
                case HANDLE_WRITING_X: ++counts[kWritingX]; break;
                case HANDLE_WRITE_X: ++counts[kWriteX]; break;
                // Working and idle handles are split by their flags, and reading is checked before
                // writing, so a handle that is both reading and writing counts as Reading or Read.
                case HANDLE_WORKING:
                    if (h->m_reading) ++counts[kReading];
                    else if (h->m_writing) ++counts[kWriting];
                    else ++counts[kWorking];
                    break;
                case HANDLE_IDLE:
                    if (h->m_reading) ++counts[kRead];
                    else if (h->m_writing) ++counts[kWrite];
                    else ++counts[kIdle];
                    break;
                case HANDLE_CLOSE: ++counts[kClose]; break;
                default: ++counts[kOthers]; break;
            }
        }
    }
    out += "\n*** Handle Pool Info ***\n";
    for (int i = 0; i < kCount; ++i) {
        // Only nonzero counts are printed, and the Total line is left out for an empty pool.
        if (counts[i] == 0) continue;
        out += kLabels[i];
        out += std::to_string(counts[i]);
        out += "\n";
    }
    if (total != 0) {
        out += "Total      = ";
        out += std::to_string(total);
        out += "\n";
    }
}

unsigned Handle_Pool_t::size() {
    CS__Guard_t g(m_lock);
    return static_cast<unsigned>(m_handles.size());
}
