// The engine's core: creation and closing of a pool's epolls, removal of a
// socket, the wait that hands a batch of events to a worker, the queue of
// operations a worker completes in its own turn, the dispatch of a
// completion to its operation's finishing step, and the worker loop. Each
// operation (lnx_accept.cpp, lnx_connect.cpp, lnx_receive.cpp,
// lnx_send.cpp) offers its start, its system-call step and its finishing
// step; this file knows none of them beyond that.
#define NMB_LOG_TAG "ENG"
#include "nmb/linux/lnx_engine.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "nmb/context.h"
#include "nmb/context_manager.h"
#include "nmb/handle.h"
#include "nmb/linux/lnx_engine_internal.h"
#include "nmb/log.h"
#include "nmb/message.h"
#include "nmb/nmb_errors.h"
#include "nmb/recv_timer.h"

namespace {

constexpr int kMaxBatch = 16;
// How long a worker waits on the receive set while the send set is lost.
constexpr int kLostSendSetPollMs = 50;
std::atomic<int> g_batch{kMaxBatch};

const nmb::engine::IoCalls kRealIo = {::accept4, ::recv, ::send, ::epoll_ctl};
std::atomic<const nmb::engine::IoCalls*> g_io{&kRealIo};
std::atomic<int64_t> g_recvTimerSecondNs{1000000000LL};

}  // namespace

namespace nmb {
namespace engine {
void setIoCallsForTest(const IoCalls* calls) { g_io = calls ? calls : &kRealIo; }
void setEventBatch(int n) { g_batch = n < 1 ? 1 : (n > kMaxBatch ? kMaxBatch : n); }
void setRecvTimerSecondLengthForTest(int64_t ns) { g_recvTimerSecondNs = ns > 0 ? ns : 1000000000LL; }
int64_t recvTimerSecondLength() { return g_recvTimerSecondNs.load(); }

namespace detail {

int epollCtl(int epfd, int op, int fd, uint32_t events, uint64_t data) {
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = events;
    ev.data.u64 = data;
    const IoCalls* io = g_io.load();
    return io->epoll_ctl ? io->epoll_ctl(epfd, op, fd, &ev) : ::epoll_ctl(epfd, op, fd, &ev);
}

int modOrAdd(int epfd, int fd, uint32_t events, uint64_t data, const char* reinclusion) {
    if (epollCtl(epfd, EPOLL_CTL_MOD, fd, events, data) == 0) return 0;
    if (errno != ENOENT) return -1;
    NMB_LOG(LOG_I) << reinclusion;
    return epollCtl(epfd, EPOLL_CTL_ADD, fd, events, data);
}

int ioAccept4(int fd, sockaddr* a, socklen_t* l, int f) {
    const IoCalls* io = g_io.load();
    return io->accept4 ? io->accept4(fd, a, l, f) : ::accept4(fd, a, l, f);
}
ssize_t ioRecv(int fd, void* b, size_t n, int f) {
    const IoCalls* io = g_io.load();
    return io->recv ? io->recv(fd, b, n, f) : ::recv(fd, b, n, f);
}
ssize_t ioSend(int fd, const void* b, size_t n, int f) {
    const IoCalls* io = g_io.load();
    return io->send ? io->send(fd, b, n, f) : ::send(fd, b, n, f);
}

nmb::Finish_e rearm(Message_t* m, Handle_t* h, int (*start)(Message_t*, ThreadPool*), int& result) {
    if (!m->setRollbackPosted()) {
        result = 100038;
        nimbo_errno = 100038;
        return nmb::FINISH_COMPLETE;
    }
    int rc = start(m, h->m_io);
    if (rc == 0) return nmb::FINISH_REARMED;
    result = rc;
    return nmb::FINISH_COMPLETE;
}

}  // namespace detail
}  // namespace engine
}  // namespace nmb

using nmb::engine::detail::epollCtl;

// --- engine ------------------------------------------------------------------

int nmbCreateEngine(int* recvFd, int* sendFd, int /*sizeHint*/) {
    // Sockets are written with MSG_NOSIGNAL: the host's SIGPIPE disposition
    // is left as the host set it.
    int* fds[2] = {recvFd, sendFd};
    for (int i = 0; i < 2; ++i) {
        *fds[i] = epoll_create1(EPOLL_CLOEXEC);
        if (*fds[i] < 0) {
            int err = errno;
            nimbo_errno = 100001;
            NMB_LOG(LOG_E) << "erro " << err << " em epoll_create";
            for (int j = 0; j < i; ++j) {
                close(*fds[j]);
                *fds[j] = -1;
            }
            return err;
        }
    }
    NMB_LOG(LOG_I) << "nmbCreateEngine" << " epoll_fd_r=" << *recvFd << " epoll_fd_w=" << *sendFd;
    if (epollCtl(*recvFd, EPOLL_CTL_ADD, *sendFd, kEvtRead, kSendSetKey) != 0) {
        int err = errno;
        nimbo_errno = 100001;
        NMB_LOG(LOG_E) << "erro " << err << " em epoll_ctl";
        for (int i = 0; i < 2; ++i) {
            close(*fds[i]);
            *fds[i] = -1;
        }
        return err;
    }
    return 0;
}

int nmbCloseEngine(int* fd) {
    if (fd == nullptr || *fd < 0) return 0;
    int rc = close(*fd);
    *fd = -1;
    if (rc != 0) {
        nimbo_errno = 100002;
        return errno;
    }
    return 0;
}

int nmbRemoveFD(ThreadPool* io) {
    NMB_LOG(LOG_D) << "nmbRemoveFD fd";
    if (io == nullptr || io->m_fd == -1) {
        NMB_LOG(LOG_W) << "nmbRemoveFD fd invalido";
        return 0;
    }
    if (io->m_sharedFd || io->m_pool == nullptr) {
        // The listener's socket: its own handle takes it out.
        io->m_fd = -1;
        return 0;
    }
    int result = 0;
    int recvFd = io->m_pool->m_recvFd, sendFd = io->m_pool->m_sendFd;
    NMB_LOG(LOG_I) << "nmbRemoveFD fd=" << io->m_fd << " epoll_fd_r=" << recvFd << " epoll_fd_w=" << sendFd;
    if (epoll_ctl(recvFd, EPOLL_CTL_DEL, io->m_fd, nullptr) != 0 && errno != ENOENT) {
        result = errno;
        nimbo_errno = 100012;
        NMB_LOG(LOG_W) << "erro " << result << " ao remover fd=" << io->m_fd << " do epoll_fd_r=" << recvFd;
    }
    if (epoll_ctl(sendFd, EPOLL_CTL_DEL, io->m_fd, nullptr) != 0 && errno != ENOENT) {
        result = errno;
        nimbo_errno = 100012;
        NMB_LOG(LOG_W) << "erro " << result << " ao remover fd=" << io->m_fd << " do epoll_fd_w=" << sendFd;
    }
    io->m_fd = -1;
    return result;
}

// --- event side ---------------------------------------------------------------

namespace {

void clearInfo(nmb_lnx_EvtInfo& info) {
    info.m_data = 0;
    info.m_message = nullptr;
    info.m_handle = nullptr;
    info.m_timeout = false;
    info.m_inTurn = false;
    info.m_events = 0;
}

// Finds what one event of a set completes: the message (marked handled) and
// its handle. For a read guarded by a receive timer it also settles the
// timer's part: on the timer's own event the socket's read is disarmed, and
// either way the timer leaves the receive set.
uint32_t lookupEvent(const struct epoll_event& sev, int set, nmb_lnx_EvtInfo& info) {
    unsigned events = sev.events;
    info.m_events = sev.events;
    uint32_t result = static_cast<uint32_t>(sev.data.u64);
    NMB_LOG(LOG_I) << "epoll fd=" << set << " message id: " << result << " events=" << events;
    if (result == 0) {
        NMB_LOG(LOG_D) << "evento nulo fd=" << set << " mask=" << events;
        return 0;
    }
    info.m_data = result;
    uint32_t id = result & 0x7FFFFFFFu;
    Context_Manager_t* mgr = info.m_manager;
    Message_t* m = mgr ? mgr->findMessageHandled(id) : nullptr;
    info.m_message = m;
    if (m == nullptr) {
        NMB_LOG(LOG_E) << "nao encontrou mensagem: m_id=" << id;
        return result;
    }
    uint32_t hid = m->m_handleId.load();
    Handle_t* h = mgr->findHandleNoLock(hid);
    info.m_handle = h;
    if (h == nullptr) {
        NMB_LOG(LOG_E) << "nao encontrou handle: m_id=" << id << " h_id=" << hid;
        return result;
    }
    if (h->m_type.load() != HANDLE_TYPE_SOCKET) {
        NMB_LOG(LOG_E) << "handle nao e' socket: m_id=" << id << " h_id=" << hid;
        return result;
    }
    if (m->m_type != MSG_READ || h->m_recvTimer == nullptr || !h->m_recvTimer->m_configured.load()) return result;
    // The handle may be closing on another thread (its socket and I/O
    // record go under its state lock): the timer's part is settled only
    // while it is still this read's open socket.
    CS__Guard_t sg(h->m_stateLock);
    if (h->m_id.load() != hid || h->m_state.load() == HANDLE_CLOSE || h->m_type.load() != HANDLE_TYPE_SOCKET ||
        h->m_socket < 0) {
        NMB_LOG(LOG_W) << "handle fechado: m_id=" << id << " h_id=" << hid;
        return result;
    }
    ThreadPool* io = h->m_io;
    int handleRecv = (io && io->m_pool) ? io->m_pool->m_recvFd : -1;
    if (handleRecv != info.m_recvFd) {
        NMB_LOG(LOG_E) << "epoll inconsistente: m_id=" << id << " h_id=" << hid << " epoll_fd=" << handleRecv
                       << " epoll_fd_r=" << info.m_recvFd;
        return result;
    }
    int sock = h->m_socket;
    if (result & kTimerKeyBit) {
        info.m_data = id;
        info.m_timeout = true;
        NMB_LOG(LOG_I) << "evtInfo.timeout=true";
        NMB_LOG(LOG_I) << "desativando recepcao por timeout: epoll_fd_r=" << info.m_recvFd << " hnd_fd=" << sock;
        if (epollCtl(info.m_recvFd, EPOLL_CTL_MOD, sock, kEvtDisarmed, static_cast<uint32_t>(sock)) != 0) {
            NMB_LOG(LOG_E) << "erro " << errno << " ao desregistrar fd de recepcao m_id=" << id << " h_id=" << hid
                           << " fd=" << sock << " epoll_fd_r=" << info.m_recvFd;
        }
    }
    nmb::engine::detail::dropRecvTimer(h, id, info.m_recvFd);
    return result;
}

// Registers the send set in the receive set again after its events were
// taken. When that fails, the pool's workers take the send set's events
// themselves (m_sendSetLost) and try again on each wake-up.
void rearmSendSet(ThreadPoolInt* pool, bool lost) {
    int rc = epollCtl(pool->m_recvFd, EPOLL_CTL_MOD, pool->m_sendFd, kEvtRead, kSendSetKey);
    if (rc != 0 && errno == ENOENT) rc = epollCtl(pool->m_recvFd, EPOLL_CTL_ADD, pool->m_sendFd, kEvtRead, kSendSetKey);
    if (rc == 0) {
        if (lost) {
            pool->m_sendSetLost = false;
            NMB_LOG(LOG_W) << "segundo epoll rearmado";
        }
        return;
    }
    if (!lost) {
        NMB_LOG(LOG_E) << "erro " << errno << " ao rearmar segunoo epoll";
        pool->m_sendSetLost = true;
    }
}

}  // namespace

int nmbWaitEvents(ThreadPoolInt* pool, int* error, nmb_lnx_EvtInfo* infos, int max, bool& retry) {
    *error = 0;
    retry = false;
    if (max > kMaxBatch) max = kMaxBatch;
    for (int i = 0; i < max; ++i) clearInfo(infos[i]);
    const int recvFd = pool->m_recvFd, sendFd = pool->m_sendFd;
    struct epoll_event evs[kMaxBatch];
    const bool lost = pool->m_sendSetLost.load();
    int n = epoll_wait(recvFd, evs, max, lost ? kLostSendSetPollMs : -1);
    if (n < 0) {
        *error = errno;
        if (errno != EINTR) {
            nimbo_errno = 100025;
            NMB_LOG(LOG_E) << "erro " << *error << " em epoll_wait fd=" << recvFd;
        }
        return 0;
    }
    if (n == 0 && !lost) {
        nimbo_errno = 100026;
        NMB_LOG(LOG_W) << "timeout do epoll fd=" << recvFd;
        return 0;
    }
    int taken = 0;
    bool sendSet = false;
    for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == kRetryKey) {
            uint64_t count;
            if (read(pool->m_retryFd.load(), &count, sizeof count) < 0) {
            }
            retry = true;
        } else if (evs[i].data.u64 == kSendSetKey) {
            sendSet = true;
        } else {
            lookupEvent(evs[i], recvFd, infos[taken++]);
        }
    }
    if (!sendSet && !lost) return taken;
    // The send set's events share the batch; the set is registered again at
    // once, so that another worker takes what is left while these are
    // handled.
    int room = max - taken;
    if (room > 0) {
        int sn = epoll_wait(sendFd, evs, room, 0);
        if (sn < 0) {
            *error = errno;
            nimbo_errno = 100025;
            if (errno != EINTR) NMB_LOG(LOG_E) << "erro " << *error << " em epoll_wait encadeado fd=" << sendFd;
        } else if (sn == 0) {
            nimbo_errno = 100026;
        }
        for (int i = 0; i < sn; ++i) lookupEvent(evs[i], sendFd, infos[taken++]);
    }
    rearmSendSet(pool, lost);
    return taken;
}

int nmbEventBatch() { return g_batch.load(); }

namespace {

// The operations a worker completes in its own turn (see nmbCompleteInTurn):
// a ring of the ones queued and not yet run, and a budget per wake-up so
// that one busy socket cannot keep its worker from epoll for ever.
struct InTurn {
    Message_t* message;
    uint32_t id;  // the message's id when it was queued
    Context_Manager_t* manager;
    ThreadPoolInt* pool;
};
struct WorkerLocal {
    bool worker = false;  // the thread is an engine worker
    unsigned head = 0;    // next queued completion to run
    unsigned tail = 0;    // where the next one is queued
    int budget = 0;       // completions still to be queued this wake-up
    InTurn items[kMaxInTurn];
};
thread_local WorkerLocal t_local;

}  // namespace

bool nmbCompleteInTurn(Message_t* message, ThreadPoolInt* pool) {
    WorkerLocal& w = t_local;
    if (!w.worker || message == nullptr || pool == nullptr || w.budget <= 0 || w.tail - w.head >= kMaxInTurn)
        return false;
    InTurn& it = w.items[w.tail++ % kMaxInTurn];
    it.message = message;
    it.id = message->m_id.load();
    it.manager = message->m_manager;
    it.pool = pool;
    --w.budget;
    return true;
}


// --- the worker's turn ----------------------------------------------------------

namespace {

// The finishing step of a completion, by the handle's state and the
// message's type; run under the context's lock by runCompletion.
nmb::Finish_e finishOperation(Message_t* m, Handle_t* h, Context_t* ctx, void* arg, int& result, unsigned& size) {
    using namespace nmb::engine::detail;
    nmb_lnx_EvtInfo& ev = *static_cast<nmb_lnx_EvtInfo*>(arg);
    // Every completion starts from a clean result and size.
    result = 0;
    size = 0;
    switch (h->m_state.load()) {
        case HANDLE_ACCEPTING: return finishAccept(m, h, ctx, ev, result);
        case HANDLE_CONNECTING: return finishConnect(m, h, ev, result);
        case HANDLE_WORKING:
            if (m->m_type == MSG_READ) return finishReceive(m, h, ev, result, size);
            if (m->m_type == MSG_WRITE) return finishSend(m, h, ev, result, size);
            NMB_LOG(LOG_E) << "erro no tratamento de evento:" << " handle_state=working"
                           << " message_type=" << static_cast<int>(m->m_type)
                           << " handle_recving=" << (h->m_reading.load() ? 1 : 0)
                           << " handle_sending=" << (h->m_writing.load() ? 1 : 0);
            return nmb::FINISH_COMPLETE;
        case HANDLE_CLOSE: return nmb::FINISH_RELEASE;
        default: return nmb::FINISH_COMPLETE;
    }
}

void logDispatch(nmb::Dispatch_e d, uint32_t data, Message_t* m) {
    switch (d) {
        case nmb::DISPATCH_NO_MANAGER: NMB_LOG(LOG_W) << "evento " << data << " sem context manager"; break;
        case nmb::DISPATCH_NO_HANDLE: NMB_LOG(LOG_W) << "evento m_id=" << data << " sem handle"; break;
        case nmb::DISPATCH_NO_CONTEXT: NMB_LOG(LOG_W) << "evento m_id=" << data << " sem contexto"; break;
        case nmb::DISPATCH_MESSAGE_FREE: NMB_LOG(LOG_W) << "ignorando evento m_id=" << data << " estado MST_FREE"; break;
        case nmb::DISPATCH_MESSAGE_REUSED:
            NMB_LOG(LOG_W) << "ignorando evento m_id=" << data << " handle alterado";
            break;
        case nmb::DISPATCH_HANDLE_GONE: NMB_LOG(LOG_W) << "ignorando evento m_id=" << data << " handle fechado"; break;
        case nmb::DISPATCH_CONTEXT_GONE: NMB_LOG(LOG_W) << "ignorando evento m_id=" << data << " contexto fechado"; break;
        case nmb::DISPATCH_DONE: NMB_LOG(LOG_I) << "liberando mensagem m_id=" << data; break;
        default: break;
    }
    (void)m;
}

// Takes one completion to its context (which passes a socket's write turn
// on), then posts the listener's next accept when the completion asked for
// it (outside the context's lock).
void complete(Message_t* m, nmb_lnx_EvtInfo& info, ThreadPoolInt* pool) {
    info.m_postAccept = false;
    nmb::Dispatch_e d = Context_Manager_t::runCompletion(m, finishOperation, &info);
    logDispatch(d, info.m_data, m);
    if (info.m_postAccept)
        nmbPostNextAccept(pool, info.m_manager, info.m_postListener, info.m_postType, info.m_postBackOff);
}

// Takes the operations queued in this worker's turn to their contexts, in
// the order they were posted; what they post meanwhile is queued behind them
// and taken in the same loop, never by recursion. A message released
// meanwhile (its handle closed) or taken anew is left alone, as a stale event
// would be.
void runInTurn() {
    WorkerLocal& w = t_local;
    while (w.head != w.tail) {
        InTurn it = w.items[w.head++ % kMaxInTurn];
        Message_t* m = it.message;
        {
            CS__Guard_t g(m->m_lock);
            if (m->m_id.load() != it.id || m->m_status.load() != MSG_POSTED) continue;
            m->m_status = MSG_HANDLED;
        }
        nmb_lnx_EvtInfo info;
        std::memset(static_cast<void*>(&info), 0, sizeof info);
        info.m_recvFd = it.pool->m_recvFd;
        info.m_manager = it.manager;
        info.m_pool = it.pool;
        info.m_events = m->m_type == MSG_WRITE ? EPOLLOUT : EPOLLIN;
        info.m_inTurn = true;
        info.m_data = it.id;
        info.m_message = m;
        m->m_result = 0;
        complete(m, info, it.pool);
    }
}

// One event taken from a set.
void completeEvent(nmb_lnx_EvtInfo& info, ThreadPoolInt* pool) {
    if (info.m_data == 0) return;
    Message_t* m = info.m_message;
    if (m == nullptr) {
        NMB_LOG(LOG_D) << "mensagem " << info.m_data << " nao encontrada";
        return;
    }
    if (info.m_timeout) {
        NMB_LOG(LOG_I) << "timeout!";
        m->m_result = 995;
    } else {
        m->m_result = 0;
    }
    complete(m, info, pool);
}

// The worker is idle while it waits: the pool's self-sizing counts it so.
// A new wake-up starts with an empty queue and a whole budget. The flag goes
// down before the count, so a count of zero means every worker says idle.
int waitForEvents(ThreadParam* p, ThreadPoolInt* pool, nmb_lnx_EvtInfo* infos, bool& retry) {
    p->m_busy = false;
    --pool->m_busyCount;
    t_local.head = t_local.tail = 0;
    t_local.budget = kInTurnBudget;
    int error = 0;
    int n = nmbWaitEvents(pool, &error, infos, nmbEventBatch(), retry);
    ++pool->m_busyCount;
    p->m_busy = true;
    return n;
}

}  // namespace

void* nmbThreadFunc(void* param) {
    ThreadParam* p = static_cast<ThreadParam*>(param);
    if (p == nullptr) {
        NMB_LOG(LOG_E) << "nmbThreadFunc com parametro NULL!";
        return nullptr;
    }
    p->m_started = true;
    t_local.worker = true;
    ThreadPoolInt* pool = p->m_pool;
    ++pool->m_busyCount;
    nmb_lnx_EvtInfo infos[kMaxBatch];
    for (nmb_lnx_EvtInfo& info : infos) {
        std::memset(static_cast<void*>(&info), 0, sizeof info);
        info.m_recvFd = pool->m_recvFd;
        info.m_manager = static_cast<Context_Manager_t*>(pool->m_context);
        info.m_pool = pool;
    }
    for (;;) {
        if (!p->m_run.load()) {
            nmbWorkerLeave(p);
            return nullptr;
        }
        bool retry = false;
        int n = waitForEvents(p, pool, infos, retry);
        if (retry) {
            nmbRunDeferredAccepts(pool);
            runInTurn();
        }
        for (int i = 0; i < n; ++i) {
            completeEvent(infos[i], pool);
            runInTurn();
        }
    }
}
