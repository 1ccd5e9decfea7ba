// The engine's core: creation and closing of a pool's epolls, removal of a
// socket, the wait that hands a batch of events to a worker, the queue of
// operations a worker completes in its own turn, the dispatch of a
// completion to its operation's finishing step, and the worker loop. Each
// operation (lnx_accept.cpp, lnx_connect.cpp, lnx_receive.cpp,
// lnx_send.cpp) offers its start, its system-call step and its finishing
// step; this file knows none of them beyond that.
#define NMB_LOG_TAG "ENG"
#include "nmb/engine/linux/lnx_engine.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/engine/linux/lnx_engine_internal.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"
#include "nmb/base/nmb_errors.h"
#include "nmb/core/recv_timer.h"

namespace {

constexpr int kMaxBatch = 16;
// How soon a receive timer that ran out while its read was being tried
// looks again.
constexpr int64_t kTimerRecheckNs = 1000000;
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
// its handle. (Listeners' accepts, and the send set's sends and connects.)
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
    if (h->m_type.load() != HANDLE_TYPE_SOCKET) NMB_LOG(LOG_E) << "handle nao e' socket: m_id=" << id << " h_id=" << hid;
    return result;
}

// An edge of a connected socket (kHandleKey): it claims the read waiting in
// the handle's readiness word, or marks the socket readable when none
// waits (the next read is tried at once). True when a read was claimed.
bool lookupReady(const struct epoll_event& sev, int set, nmb_lnx_EvtInfo& info) {
    info.m_events = sev.events | EPOLLIN;
    const uint32_t hid = static_cast<uint32_t>(sev.data.u64);
    Context_Manager_t* mgr = info.m_manager;
    // A stopped manager's sockets report their ends while its pools go away:
    // nothing of it is touched then (no read of it waits any more).
    Handle_t* h = mgr && mgr->isRunning() ? mgr->findHandleNoLock(hid) : nullptr;
    if (h == nullptr || h->m_id.load() != hid) {
        NMB_LOG(LOG_I) << "epoll fd=" << set << " h_id=" << hid << " fechado, evento ignorado";
        return false;
    }
    // The peer's end or an error: reported once, kept for every later read.
    const uint64_t hang =
        (sev.events & (static_cast<uint32_t>(EPOLLRDHUP) | EPOLLHUP | EPOLLERR)) != 0 ? kHangUp : 0;
    uint32_t id = 0;
    uint64_t s = h->m_readiness.load();
    for (;;) {
        if ((s >> 32) != 0) {
            if (h->m_readiness.compare_exchange_weak(s, (s & kHangUp) | hang)) {
                id = static_cast<uint32_t>(s >> 32);
                break;
            }
        } else if ((s | kReadable | hang) == s || h->m_readiness.compare_exchange_weak(s, s | kReadable | hang)) {
            return false;
        }
    }
    NMB_LOG(LOG_I) << "epoll fd=" << set << " message id: " << id << " events=" << sev.events;
    Message_t* m = mgr->findMessageHandled(id);
    if (m == nullptr) {
        // Released with its handle's close meanwhile.
        NMB_LOG(LOG_W) << "nao encontrou mensagem: m_id=" << id;
        return false;
    }
    info.m_data = id;
    info.m_message = m;
    info.m_handle = h;
    return true;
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

int nmbWaitEvents(ThreadPoolInt* pool, int* error, nmb_lnx_EvtInfo* infos, int max, bool& timers) {
    *error = 0;
    timers = false;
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
        if ((evs[i].data.u64 >> 32) == (kHandleKey >> 32)) {
            if (lookupReady(evs[i], recvFd, infos[taken])) ++taken;
        } else if (evs[i].data.u64 == kTimerSetKey) {
            timers = true;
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
    ThreadPoolInt* pool = nullptr;  // the worker's pool
    unsigned head = 0;    // next queued completion to run
    unsigned tail = 0;    // where the next one is queued
    int budget = 0;       // completions still to be queued this wake-up
    InTurn items[kMaxInTurn];
    // The contexts whose running this worker keeps with completions handed
    // to it still to run (see complete): it runs them before it polls again.
    // The list is the worker's record's (ThreadParam::m_kept): the thread's
    // own storage holds nothing that needs a destructor, for which the C
    // library would keep a record on the heap that only that storage points to.
    std::vector<Context_t*>* kept = nullptr;
    // Its record's mark of a worker that handles what its wait brought
    // (ThreadParam::m_handling).
    bool* handling = nullptr;
};
static_assert(std::is_trivially_destructible<WorkerLocal>::value, "a worker's own storage needs no destructor");
thread_local WorkerLocal t_local;

}  // namespace

bool nmbOnWorker() { return t_local.worker; }

void nmbHandOverPolling() {
    WorkerLocal& w = t_local;
    if (!w.worker || w.pool == nullptr) return;
    // A worker about to wait no longer counts as running: its place goes to
    // another worker until it polls again.
    bool running = w.handling != nullptr && *w.handling;
    if (running) *w.handling = false;
    w.pool->m_turn.handOver(running);
}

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
void runOne(Message_t* m, nmb_lnx_EvtInfo& info, ThreadPoolInt* pool) {
    info.m_postAccept = false;
    nmb::Dispatch_e d = Context_Manager_t::runCompletion(m, finishOperation, &info);
    logDispatch(d, info.m_data, m);
    if (info.m_postAccept)
        nmbPostNextAccept(pool, info.m_manager, info.m_postListener, info.m_postType, info.m_postBackOff);
}

// --- the hand-off of a busy context's completions -------------------------
//
// A completion runs on the worker that polled it, unless another worker is
// running completions of the same context: then it is left in the context's
// hand-off queue (Context_t::m_handOff) and the polling worker goes back to
// its own events instead of waiting for the context's lock; the running
// worker takes the queue's completions after its own, in the order they
// were left. A worker runs a bounded share of one context's queue at a
// time and keeps the rest for later in the same wake-up (WorkerLocal::kept),
// so that the other events of its batch are not held up by one busy
// context; it polls again only once it has given up every context it kept.

constexpr uint32_t kHandedTimeout = 1;
constexpr uint32_t kHandedInTurn = 2;
// How many handed completions of one context a worker runs in one go.
constexpr int kHandOffShare = 16;
// How many handed completions a context's queue keeps room for when empty.
constexpr size_t kKeptRoom = 4;

class HandOffGuard {
public:
    explicit HandOffGuard(nmb::HandOff& q) : m_q(q) {
        for (unsigned tries = 0; m_q.guard.exchange(true, std::memory_order_acquire); ++tries) {
            if (tries >= 64) sched_yield();
        }
    }
    ~HandOffGuard() { m_q.guard.store(false, std::memory_order_release); }
    HandOffGuard(const HandOffGuard&) = delete;
    HandOffGuard& operator=(const HandOffGuard&) = delete;

private:
    nmb::HandOff& m_q;
};

// The context a completion goes to, found without the pools' locks
// (runCompletion checks it again under the context's lock); null when none.
Context_t* contextOf(Message_t* m, Context_Manager_t* manager) {
    if (manager == nullptr) return nullptr;
    Handle_t* h = manager->findHandleNoLock(m->m_handleId.load());
    return h ? manager->findContextNoLock(h->m_ctxId.load()) : nullptr;
}

// Runs up to share completions of the context's queue; true when the queue
// is empty and the context given up, false when completions remain.
bool runHanded(Context_t* ctx, ThreadPoolInt* pool, int share) {
    nmb::HandOff& q = ctx->m_handOff;
    for (;;) {
        nmb::HandedCompletion next;
        {
            // Under the context's lock, so that the worker's last touch of
            // the queue, when it gives the context up, comes before whatever
            // a later holder of the lock does with the context (its release
            // when the manager stops, above all).
            CS__Guard_t lg(ctx->m_lock);
            HandOffGuard g(q);
            if (q.head == q.items.size()) {
                // A context that was busy once keeps room for a few.
                if (q.items.capacity() > kKeptRoom)
                    std::vector<nmb::HandedCompletion>().swap(q.items);
                else
                    q.items.clear();
                q.head = 0;
                q.runner = nullptr;
                return true;
            }
            if (share-- <= 0) return false;
            next = q.items[q.head++];
        }
        nmb_lnx_EvtInfo info;
        std::memset(static_cast<void*>(&info), 0, sizeof info);
        info.m_recvFd = pool->m_recvFd;
        info.m_manager = static_cast<Context_Manager_t*>(pool->m_context);
        info.m_pool = pool;
        info.m_events = next.events;
        info.m_data = next.data;
        info.m_message = next.message;
        info.m_timeout = (next.flags & kHandedTimeout) != 0;
        info.m_inTurn = (next.flags & kHandedInTurn) != 0;
        // A completion polled by another worker brings its own share of
        // completions in this worker's turn, as it would have there.
        if (t_local.budget < kInTurnBudget) t_local.budget = kInTurnBudget;
        runOne(next.message, info, pool);
    }
}

// Takes one completion to its context on this worker, or hands it to the
// worker running that context.
void complete(Message_t* m, nmb_lnx_EvtInfo& info, ThreadPoolInt* pool) {
    WorkerLocal& w = t_local;
    Context_t* ctx = contextOf(m, info.m_manager);
    if (ctx == nullptr) {
        runOne(m, info, pool);
        return;
    }
    nmb::HandOff& q = ctx->m_handOff;
    {
        HandOffGuard g(q);
        if (q.runner == nullptr) {
            q.runner = &w;
        } else {
            // Another worker runs the context, or this one keeps it with
            // completions still queued: this one goes behind them.
            try {
                q.items.push_back({m, info.m_data, info.m_events,
                                   (info.m_timeout ? kHandedTimeout : 0u) | (info.m_inTurn ? kHandedInTurn : 0u)});
                return;
            } catch (const std::bad_alloc&) {
                // Without room to hand it over, it runs here, waiting for
                // the context's lock as any other thread does.
                ctx = nullptr;
            }
        }
    }
    runOne(m, info, pool);
    if (ctx == nullptr || runHanded(ctx, pool, kHandOffShare)) return;
    if (w.kept != nullptr) {
        try {
            w.kept->push_back(ctx);
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    // Not kept for later: the context's queue is run to its end now.
    while (!runHanded(ctx, pool, kHandOffShare)) {
    }
}

// Runs a share of each context this worker keeps.
void runKept(ThreadPoolInt* pool) {
    WorkerLocal& w = t_local;
    std::vector<Context_t*>& kept = *w.kept;
    for (size_t i = 0; i < kept.size();) {
        if (runHanded(kept[i], pool, kHandOffShare)) {
            kept[i] = kept.back();
            kept.pop_back();
        } else {
            ++i;
        }
    }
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

// The pool's timers that are due: the deferred accepts when the retry timer
// fired, and each timed-out read, which completes with 995 as the event of
// its timer.
void runTimers(ThreadPoolInt* pool) {
    nmb::engine::DueTimers due;
    pool->m_timers.expire(due);
    if (due.acceptRetry) {
        nmbRunDeferredAccepts(pool);
        runInTurn();
    }
    Context_Manager_t* mgr = static_cast<Context_Manager_t*>(pool->m_context);
    for (uint32_t id : due.reads) {
        // The read the timer guards, claimed from its handle's readiness
        // word as an edge would claim it.
        Message_t* m = mgr ? mgr->findMessage(id) : nullptr;
        if (m == nullptr) continue;
        uint32_t hid = m->m_handleId.load();
        Handle_t* h = hid ? mgr->findHandleNoLock(hid) : nullptr;
        if (h == nullptr) continue;
        uint64_t waiting = h->m_readiness.load();
        if ((waiting >> 32) != id || !h->m_readiness.compare_exchange_strong(waiting, waiting & kHangUp)) {
            // Not waiting: completed (its completion disarms the timer), or
            // being read right now in a worker's turn, which may find
            // nothing and wait again: the timer looks again in a moment.
            bool reading;
            {
                CS__Guard_t g(m->m_lock);
                reading = m->m_id.load() == id && m->m_status.load() == MSG_HANDLED && m->m_type == MSG_READ;
            }
            nmb::timeout::RecvTimer* rt = h->m_recvTimer;
            void* impl = rt && rt->m_configured.load() ? rt->m_event->impl() : nullptr;
            if (reading && impl != nullptr && h->m_id.load() == hid)
                pool->m_timers.arm(static_cast<nmb::engine::EngineTimer*>(impl),
                                   nmb::engine::monotonicNs() + kTimerRecheckNs, id);
            continue;
        }
        Message_t* claimed = mgr->findMessageHandled(id);
        if (claimed == nullptr) continue;
        nmb_lnx_EvtInfo info;
        std::memset(static_cast<void*>(&info), 0, sizeof info);
        info.m_recvFd = pool->m_recvFd;
        info.m_manager = mgr;
        info.m_pool = pool;
        info.m_events = EPOLLIN;
        info.m_data = id;
        info.m_message = claimed;
        info.m_handle = h;
        info.m_timeout = true;
        NMB_LOG(LOG_I) << "evtInfo.timeout=true";
        completeEvent(info, pool);
        runInTurn();
    }
}

// The worker is idle while it waits, parked or polling: the pool's
// self-sizing counts it so. A new wake-up starts with an empty queue and a
// whole budget. The flag goes down before the count, so a count of zero
// means every worker says idle. many: the worker's last wait brought more
// than one event. -1 when the worker is to leave.
int waitForEvents(ThreadParam* p, ThreadPoolInt* pool, nmb_lnx_EvtInfo* infos, bool many, bool& timers) {
    p->m_busy = false;
    --pool->m_busyCount;
    t_local.head = t_local.tail = 0;
    t_local.budget = kInTurnBudget;
    int n = -1;
    timers = false;
    p->m_handling = pool->m_turn.enter(p->m_run, many, p->m_handling);
    if (p->m_handling) {
        int error = 0;
        n = nmbWaitEvents(pool, &error, infos, nmbEventBatch(), timers);
        pool->m_turn.left(n + (timers ? 1 : 0));
    }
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
    t_local.pool = p->m_pool;
    t_local.kept = &p->m_kept;
    t_local.handling = &p->m_handling;
    ThreadPoolInt* pool = p->m_pool;
    ++pool->m_busyCount;
    nmb_lnx_EvtInfo infos[kMaxBatch];
    for (nmb_lnx_EvtInfo& info : infos) {
        std::memset(static_cast<void*>(&info), 0, sizeof info);
        info.m_recvFd = pool->m_recvFd;
        info.m_manager = static_cast<Context_Manager_t*>(pool->m_context);
        info.m_pool = pool;
    }
    int n = 0;
    for (;;) {
        if (!p->m_run.load()) {
            nmbWorkerLeave(p);
            return nullptr;
        }
        bool timers = false;
        n = waitForEvents(p, pool, infos, n > 1, timers);
        if (timers) runTimers(pool);
        for (int i = 0; i < n; ++i) {
            completeEvent(infos[i], pool);
            runInTurn();
            runKept(pool);
            runInTurn();
        }
        // Every context this worker keeps is given up, and what their
        // completions posted in its turn is run, before it polls again.
        while (!t_local.kept->empty() || t_local.head != t_local.tail) {
            runKept(pool);
            runInTurn();
        }
    }
}
