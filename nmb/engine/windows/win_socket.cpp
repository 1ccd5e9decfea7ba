// The Windows socket layer over the thread pool, and its completion
// dispatch (the twins of nmb/engine/linux/lnx_socket.cpp and the Linux engine's
// worker loop).
//
// Operations start overlapped calls and return; each completion arrives on a
// pool thread in ioCompletionCallback, which takes its message from the
// manager only while it is still posted under the IoOp's id and hands it to
// Context_Manager_t::runCompletion with finishOperation as the platform
// step. With the manager's worker switch on, the completion is run as a
// work item instead (the pool may refuse: nine tries, 500 ms apart).
//
// A synchronous success of WSASend/WSARecv/ConnectEx/AcceptEx still
// completes through the callback (the completion port is not skipped), so
// the starter treats it exactly like ERROR_IO_PENDING; the byte count is
// judged at the completion, where a short send is resent from m_sent.
//
// Every IoOp of a manager is counted from its start until its completion
// has run; nmb::engine::waitIdle waits for the count of a stopped manager to
// fall to 0, after which no callback will touch the manager.
#define NMB_LOG_TAG "HND"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/engine_idle.h"
#include "nmb/core/handle.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"
#include "nmb/base/nmb_errors.h"
#include "nmb/core/resolve.h"
#include "nmb/core/socket_layer.h"
#include "nmb/base/windows/threadpool.h"
#include "nmb/engine/windows/win_io.h"
#include "nmb/base/windows/winsock_start.h"

namespace nmb {
namespace win {

namespace {

BOOL WINAPI realTrySubmit(PTP_SIMPLE_CALLBACK fn, PVOID data, PTP_CALLBACK_ENVIRON env) {
    return TrySubmitThreadpoolCallback(fn, data, env);
}
const WinSockCalls kRealCalls = {realTrySubmit, 500, 0};
std::atomic<const WinSockCalls*> g_calls{&kRealCalls};

// The operations alive (started and not yet through their completion) per
// manager, counted in a slot chosen by the manager's address: managers that
// share a slot only make waitIdle wait for each other.
constexpr size_t kOpSlots = 64;
std::atomic<long> g_liveOps[kOpSlots];

std::atomic<long>& opsOf(const void* manager) {
    return g_liveOps[(reinterpret_cast<uintptr_t>(manager) >> 4) % kOpSlots];
}

// One cached extension entry point.
template <typename Fn>
Fn lookup(std::atomic<Fn>& cache, SOCKET s, GUID guid) {
    Fn fn = cache.load(std::memory_order_acquire);
    if (fn) return fn;
    DWORD bytes = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &fn, sizeof fn, &bytes,
                 nullptr, nullptr) != 0)
        return nullptr;
    cache.store(fn, std::memory_order_release);
    return fn;
}

std::atomic<LPFN_ACCEPTEX> g_acceptEx{nullptr};
std::atomic<LPFN_GETACCEPTEXSOCKADDRS> g_getAddrs{nullptr};
std::atomic<LPFN_CONNECTEX> g_connectEx{nullptr};

void CALLBACK ioCompletionCallback(PTP_CALLBACK_INSTANCE instance, PVOID context, PVOID overlapped,
                                   ULONG result, ULONG_PTR bytes, PTP_IO io);

}  // namespace

void setWinSockCallsForTest(const WinSockCalls* calls) { g_calls.store(calls ? calls : &kRealCalls); }
const WinSockCalls& winSockCalls() { return *g_calls.load(); }

bool abortReceive(WinIoBinding* b) {
    if (!b) return false;
    AcquireSRWLockExclusive(&b->readLock);
    bool ok = b->readOp && CancelIoEx(reinterpret_cast<HANDLE>(b->socket), &b->readOp->ov);
    ReleaseSRWLockExclusive(&b->readLock);
    return ok;
}

LPFN_ACCEPTEX acceptEx(SOCKET s) { return lookup(g_acceptEx, s, GUID(WSAID_ACCEPTEX)); }
LPFN_GETACCEPTEXSOCKADDRS getAcceptExSockaddrs(SOCKET s) {
    return lookup(g_getAddrs, s, GUID(WSAID_GETACCEPTEXSOCKADDRS));
}
LPFN_CONNECTEX connectEx(SOCKET s) { return lookup(g_connectEx, s, GUID(WSAID_CONNECTEX)); }

IoOp* newOp(WinIoBinding* binding, Message_t* message, Message_Type_e type) {
    IoOp* op = new IoOp;
    std::memset(&op->ov, 0, sizeof op->ov);
    op->binding = binding;
    op->manager = message ? message->m_manager : nullptr;
    if (op->manager) opsOf(op->manager).fetch_add(1);
    op->messageId = message ? message->m_id.load() : 0;
    op->type = type;
    op->buf.buf = nullptr;
    op->buf.len = 0;
    op->listener = nullptr;
    op->acceptSocket = INVALID_SOCKET;
    std::memset(op->addresses, 0, sizeof op->addresses);
    return op;
}

void freeOp(IoOp* op) {
    if (op->manager) opsOf(op->manager).fetch_sub(1);
    delete op;
}

WinIoBinding* bindSocket(SOCKET socket, Context_Manager_t* manager, int& error) {
    WinIoBinding* b = new WinIoBinding;
    b->socket = socket;
    b->io = CreateThreadpoolIo(reinterpret_cast<HANDLE>(socket), ioCompletionCallback, manager,
                               glbThreadPoolEnv().m_env);
    if (!b->io) {
        error = static_cast<int>(GetLastError());
        delete b;
        return nullptr;
    }
    return b;
}

void beginIo(WinIoBinding* b) {
    b->refs.fetch_add(1);
    StartThreadpoolIo(b->io);
}

void cancelIo(WinIoBinding* b) {
    CancelThreadpoolIo(b->io);
    releaseBinding(b);
}

void releaseBinding(WinIoBinding* b) {
    if (b && b->refs.fetch_sub(1) == 1) {
        CloseThreadpoolIo(b->io);
        delete b;
    }
}

namespace {

// The IPv4 TCP addresses of host and port (a null host: the wildcard address
// when passive, the loopback address otherwise); getaddrinfo's result.
int resolve(const char* host, unsigned port, bool passive, addrinfo** list) {
    char service[16];
    std::snprintf(service, sizeof service, "%u", port);
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ALL | AI_V4MAPPED | (passive ? AI_PASSIVE : 0);
    *list = nullptr;
    return getaddrinfo(host, service, &hints, list);
}

}  // namespace

SOCKET createBindSocket(bool bindIt, unsigned port, bool loopbackOnly, int& error) {
    error = startWinsock();
    if (error != 0) return INVALID_SOCKET;
    addrinfo* list = nullptr;
    int rc = resolve(nullptr, port, bindIt && !loopbackOnly, &list);
    if (rc != 0) {
        error = rc;
        return INVALID_SOCKET;
    }
    SOCKET s = INVALID_SOCKET;
    for (addrinfo* a = list; a; a = a->ai_next) {
        s = WSASocketA(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s == INVALID_SOCKET) {
            error = WSAGetLastError();
            continue;
        }
        if (!bindIt) break;
        BOOL one = TRUE;
        if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) == 0 &&
            bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0)
            break;
        error = WSAGetLastError();
        closesocket(s);
        s = INVALID_SOCKET;
    }
    freeaddrinfo(list);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    SetFileCompletionNotificationModes(reinterpret_cast<HANDLE>(s), FILE_SKIP_SET_EVENT_ON_HANDLE);
    error = 0;
    return s;
}

// --- the operations ---------------------------------------------------------

namespace {

Handle_t* socketHandleOf(Message_t* m, bool mustRun) {
    if (!m || !m->m_manager) return nullptr;
    Handle_t* h = mustRun ? m->m_manager->findHandle(m->m_handleId) : m->m_manager->findHandleId(m->m_handleId);
    if (!h || h->m_type.load() != HANDLE_TYPE_SOCKET || h->m_socket == INVALID_SOCKET) return nullptr;
    return h;
}

int socketCreate(Handle_t* handle, bool bindIt, int port, Context_Manager_t* manager) {
    if (!handle) return -1;
    // The caller holds the handle: its close below goes by this id.
    const unsigned id = handle->m_id;
    int error = 0;
    handle->m_socket = createBindSocket(bindIt, static_cast<unsigned>(port), false, error);
    if (handle->m_socket != INVALID_SOCKET) {
        handle->m_io = bindSocket(handle->m_socket, manager, error);
        if (!handle->m_io) {
            closesocket(handle->m_socket);
            handle->m_socket = INVALID_SOCKET;
        }
    }
    handle->setInUse(false);
    if (handle->m_socket == INVALID_SOCKET) {
        if (error == 0) error = -1;
        handle->closeTaken(id, false, true);
        NMB_LOG(LOG_E) << "erro " << error << " em SocketCreate";
        return error;
    }
    return 0;
}

// Starts ConnectEx on each address of the list in turn until one starts.
int connectToList(Handle_t* h, Message_t* m, const addrinfo* list) {
    std::memset(&h->m_peerAddr, 0, sizeof h->m_peerAddr);
    std::memset(&h->m_localAddr, 0, sizeof h->m_localAddr);
    LPFN_CONNECTEX fn = connectEx(h->m_socket);
    int result = fn ? WSAEINVAL : WSAEOPNOTSUPP;
    // ConnectEx needs a bound socket: outgoing sockets are bound to the
    // wildcard address and port 0 once.
    sockaddr_in any;
    std::memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    sockaddr_in bound;
    int boundLen = sizeof bound;
    if (getsockname(h->m_socket, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0)
        bind(h->m_socket, reinterpret_cast<sockaddr*>(&any), sizeof any);
    for (const addrinfo* a = list; fn && a; a = a->ai_next) {
        IoOp* op = newOp(h->m_io, m, MSG_CONNECT);
        beginIo(h->m_io);
        BOOL ok = fn(h->m_socket, a->ai_addr, static_cast<int>(a->ai_addrlen), nullptr, 0, nullptr, &op->ov);
        int err = ok ? 0 : WSAGetLastError();
        if (ok || err == WSA_IO_PENDING) {
            std::memcpy(&h->m_peerAddr, a->ai_addr, std::min<size_t>(sizeof h->m_peerAddr, a->ai_addrlen));
            result = 0;
            break;
        }
        cancelIo(h->m_io);
        freeOp(op);
        result = err;
    }
    return result;
}

// A name looked up by the resolver threads: run under the context's lock as
// the finishing step of the connect message's completion. A failed lookup
// completes the message with the resolver's code.
int continueResolved(Message_t* m, Handle_t* h, int code, const addrinfo* list) {
    if (h->m_socket == INVALID_SOCKET || !h->m_io) return -1;
    if (code != 0) return code;
    return connectToList(h, m, list);
}

// A dotted address is read at once; a name is looked up off the context's
// lock, and the connect goes on as the completion of the message.
int startConnecting(Handle_t* h, Message_t* m, const char* host, uint32_t port) {
    char service[16];
    std::snprintf(service, sizeof service, "%u", port);
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ALL | AI_V4MAPPED;
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, service, &numeric, &list);
    if (rc == EAI_NONAME) return ::nmb::resolve::resolveLater(m, host, service, &hints, continueResolved);
    if (rc != 0) return rc;
    int result = connectToList(h, m, list);
    freeaddrinfo(list);
    return result;
}

int socketConnect(Message_t* m) {
    Handle_t* h = socketHandleOf(m, true);
    if (!h || !h->m_io) return -1;
    const char* host = nullptr;
    uint32_t port = 0;
    if (!readConnectRequest(m, host, port) || !host) return -1;
    h->m_connecting = true;
    int result = startConnecting(h, m, host, port);
    if (!h->m_connecting.exchange(false)) {
        // A close was refused while the connect was being started: do it now.
        std::fprintf(stderr, "\n@@@@@@@@ HND: %10p SKT: %llu CLOSE AFTER CONN\n\n", static_cast<void*>(h),
                     static_cast<unsigned long long>(h->m_socket));
        h->Close(false, true);
    }
    return result;
}

void forgetRead(IoOp* op) {
    WinIoBinding* b = op->binding;
    AcquireSRWLockExclusive(&b->readLock);
    if (b->readOp == op) b->readOp = nullptr;
    ReleaseSRWLockExclusive(&b->readLock);
}

// Starts one WSARecv or WSASend for the message's bytes still to go.
int startTransfer(Handle_t* h, Message_t* m, bool receive) {
    if (!h->m_io) return -1;  // no completion could ever be delivered
    IoOp* op = newOp(h->m_io, m, receive ? MSG_READ : MSG_WRITE);
    uint32_t from = receive ? 0 : m->m_sent;
    op->buf.buf = m->m_data + from;
    op->buf.len = m->m_capacity - from;
    const ULONG limit = receive ? 0 : winSockCalls().sendLimit;
    if (limit != 0 && op->buf.len > limit) op->buf.len = limit;
    h->m_state = HANDLE_WORKING;
    if (receive)
        h->m_reading = true;
    else
        h->m_writing = true;
    if (receive) {
        AcquireSRWLockExclusive(&h->m_io->readLock);
        h->m_io->readOp = op;
        ReleaseSRWLockExclusive(&h->m_io->readLock);
    }
    beginIo(h->m_io);
    DWORD flags = 0;
    int rc = receive ? WSARecv(h->m_socket, &op->buf, 1, nullptr, &flags, &op->ov, nullptr)
                     : WSASend(h->m_socket, &op->buf, 1, nullptr, 0, &op->ov, nullptr);
    int err = rc == 0 ? 0 : WSAGetLastError();
    if (rc == 0 || err == WSA_IO_PENDING) return 0;
    if (receive) forgetRead(op);
    cancelIo(h->m_io);
    freeOp(op);
    if (receive)
        h->m_reading = false;
    else
        h->m_writing = false;
    if (!h->m_reading && !h->m_writing) h->m_state = HANDLE_IDLE;
    h->m_lastResult = err;
    return err;
}

struct Completion {
    IoOp* op;
    int result;
    unsigned bytes;
};

void CALLBACK ioWorkCallback(PTP_CALLBACK_INSTANCE instance, PVOID data);

struct WorkItem {
    Message_t* message;
    Completion completion;
};

// A posted message whose operation could not be started where nobody waits
// for the answer (a queued send, a held receive): it completes with the
// error as a work item of the pool, as if the call had failed there. The
// caller holds the message's lock and has checked it is still posted. False
// when the pool refuses: the caller ends the connection instead.
bool completeWithError(WinIoBinding* b, Message_t* m, Message_Type_e type, int error) {
    IoOp* op = newOp(b, m, type);
    b->refs.fetch_add(1);  // the work item's, given back by it
    m->m_status = MSG_HANDLED;
    WorkItem* w = new WorkItem{m, Completion{op, error, 0}};
    if (winSockCalls().trySubmit(ioWorkCallback, w, glbThreadPoolEnv().m_env)) return true;
    delete w;
    m->m_status = MSG_POSTED;
    freeOp(op);
    b->refs.fetch_sub(1);
    return false;
}

// A receive starts at once (a read past the write bound waits in the core).
int socketReceive(Message_t* m) {
    Handle_t* h = socketHandleOf(m, false);
    if (!h || !h->m_io) return -1;
    return startTransfer(h, m, true);
}

// The send of the socket's write turn (the core starts one at a time).
int socketSend(Message_t* m) {
    Handle_t* h = socketHandleOf(m, true);
    if (!h || !h->m_io) return -1;
    return startTransfer(h, m, false);
}

void socketClose(Handle_t* h) {
    if (!h || h->m_socket == INVALID_SOCKET) return;
    // The socket first: its pending operations complete (with an error)
    // and drop their references; the I/O object goes with the last one.
    closesocket(h->m_socket);
    WinIoBinding* b = h->m_io;
    h->m_socket = INVALID_SOCKET;
    h->m_io = nullptr;
    releaseBinding(b);
}

int socketShutdownSend(Handle_t* h) {
    if (!h || h->m_socket == INVALID_SOCKET) return WSAENOTSOCK;
    return shutdown(h->m_socket, SD_SEND) == 0 ? 0 : WSAGetLastError();
}

// --- completion ---------------------------------------------------------------

nmb::Finish_e finishOperation(Message_t* m, Handle_t* h, Context_t*, void* arg, int& result, unsigned& size) {
    Completion& c = *static_cast<Completion*>(arg);
    result = c.result;
    size = 0;
    switch (c.op->type) {
        case MSG_CONNECT:
            if (c.result == 0) {
                setsockopt(h->m_socket, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, static_cast<const char*>(nullptr), 0);
                sockaddr_storage a;
                int len = sizeof a;
                if (getpeername(h->m_socket, reinterpret_cast<sockaddr*>(&a), &len) == 0)
                    std::memcpy(&h->m_peerAddr, &a, sizeof h->m_peerAddr);
                else
                    std::memset(&h->m_peerAddr, 0, sizeof h->m_peerAddr);
                len = sizeof a;
                if (getsockname(h->m_socket, reinterpret_cast<sockaddr*>(&a), &len) == 0)
                    std::memcpy(&h->m_localAddr, &a, sizeof h->m_localAddr);
                else
                    std::memset(&h->m_localAddr, 0, sizeof h->m_localAddr);
            }
            break;
        case MSG_ACCEPT:
            if (c.result == 0) result = onAccept(c.op, h);
            break;
        case MSG_READ:
            size = c.result == 0 ? c.bytes : 0;
            break;
        case MSG_WRITE:
            if (c.result != 0) break;
            m->m_sent += c.bytes;
            if (c.bytes > 0 && m->m_sent < m->m_capacity) {
                // A short send: the rest goes out before the context hears.
                if (!m->setRollbackPosted()) return nmb::FINISH_RELEASE;
                int rc = startTransfer(h, m, false);
                if (rc == 0) return nmb::FINISH_REARMED;  // the send keeps the socket's turn
                m->setHandled();
                result = rc;
                break;
            }
            if (m->m_sent < m->m_capacity) result = WSAECONNABORTED;  // nothing went
            size = m->m_capacity;
            break;
        default:
            break;
    }
    return nmb::FINISH_COMPLETE;
}

void runOne(Message_t* m, Completion& c) {
    Context_Manager_t::runCompletion(m, finishOperation, &c);
}

void CALLBACK ioWorkCallback(PTP_CALLBACK_INSTANCE instance, PVOID data) {
    if (instance) CallbackMayRunLong(instance);
    WorkItem* w = static_cast<WorkItem*>(data);
    runOne(w->message, w->completion);
    Listener* l = w->completion.op->type == MSG_ACCEPT ? w->completion.op->listener : nullptr;
    WinIoBinding* b = w->completion.op->binding;
    freeOp(w->completion.op);
    delete w;
    if (l) acceptFinished(l);
    releaseBinding(b);
}

// The pool refused every work item: the context hears of it only by being
// closed.
void giveUpCompletion(Message_t* m, int error) {
    OS_PrintError(error, __FILE__, __LINE__, "Couldn't create worker thread.");
    Context_Manager_t* manager = m->m_manager;
    Handle_t* h = manager ? manager->findHandle(m->m_handleId) : nullptr;
    Context_t* ctx = h ? manager->findContextToRun(h->m_ctxId) : nullptr;
    if (ctx) {
        CS__Guard_t g(ctx->m_lock);
        ctx->Close();
    }
    m->freeForUse();
}

void CALLBACK ioCompletionCallback(PTP_CALLBACK_INSTANCE, PVOID context, PVOID overlapped, ULONG result,
                                   ULONG_PTR bytes, PTP_IO) {
    IoOp* op = static_cast<IoOp*>(overlapped);
    if (op->type == MSG_READ) forgetRead(op);
    Context_Manager_t* manager = static_cast<Context_Manager_t*>(context);
    if (op->manager) manager = op->manager;
    // Only a message still posted under the operation's id is ours.
    Message_t* m = manager ? manager->findMessageHandled(op->messageId) : nullptr;
    Completion c{op, static_cast<int>(result), static_cast<unsigned>(bytes)};
    if (m) {
        if (!manager->isUsingWorkerThread()) {
            runOne(m, c);
        } else {
            WorkItem* w = new WorkItem{m, c};
            const WinSockCalls& calls = winSockCalls();
            int tries = 0;
            DWORD error = 0;
            for (; tries < 9; ++tries) {
                if (calls.trySubmit(ioWorkCallback, w, glbThreadPoolEnv().m_env)) break;
                error = GetLastError();
                Sleep(calls.submitPauseMs);
            }
            if (tries < 9) return;  // the work item owns op and the reference
            delete w;
            giveUpCompletion(m, static_cast<int>(error));
        }
    }
    Listener* l = op->type == MSG_ACCEPT ? op->listener : nullptr;
    WinIoBinding* b = op->binding;
    freeOp(op);
    if (l) acceptFinished(l);
    releaseBinding(b);
}

}  // namespace

// The table's entries (nmb/engine/windows/socket_ops_default.cpp).
int opSocketCreate(Handle_t* h, bool b, int p, Context_Manager_t* m) { return socketCreate(h, b, p, m); }
int opSocketConnect(Message_t* m) { return socketConnect(m); }
int opSocketReceive(Message_t* m) { return socketReceive(m); }
int opSocketSend(Message_t* m) { return socketSend(m); }
void opSocketClose(Handle_t* h) { socketClose(h); }
int opSocketShutdownSend(Handle_t* h) { return socketShutdownSend(h); }
bool opCompleteLater(Message_t* m, int error) {
    Handle_t* h = socketHandleOf(m, true);
    return h && h->m_io && completeWithError(h->m_io, m, MSG_WRITE, error);
}

}  // namespace win

namespace win {

bool waitIdle(void* manager, int limitMs) { return engine::waitQuiet(opsOf(manager), limitMs); }

int closeSocket(sock_t socket) { return closesocket(socket) == 0 ? 0 : WSAGetLastError(); }

}  // namespace win

}  // namespace nmb
