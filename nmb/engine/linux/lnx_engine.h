// The Linux completion engine: a proactor over epoll behind the emulated
// thread-pool I/O calls of nmb/engine/linux/threadpool.h.
//
// Each pool (one per context manager) has two epoll sets: the receive set,
// on which the pool's workers wait, and the send set (connects, sends),
// itself registered in the receive set under the word kSendSetKey. In the
// receive set, a listening socket's accept is a one-shot registration
// under the accept message's id; a connected socket is registered once,
// edge-triggered, under kHandleKey | its handle's id, and a read that finds
// nothing waits in the handle's readiness word for the next edge, without
// an epoll call; the pool's timer set (lnx_timers.h) is one timerfd under
// kTimerSetKey. In the send set, every registration is one-shot under the
// id of the message whose operation it completes. A worker takes a batch
// of events from the receive set in one wait; when the send set is among
// them it also takes a batch from the send set and registers it again. It
// finds each event's message and hands the operation to its context
// through Context_Manager_t::runCompletion, under the context's lock, on
// its own thread, unless another worker is running that context: then the
// completion joins that context's queue, which its worker drains in order.
//
// An operation posted from a worker does not go through epoll first: a send
// is written at once, and a send written whole, a receive or an accept is
// queued to that worker (nmbCompleteInTurn), which completes it right after
// its current completion, still through runCompletion. Only an accept that
// then finds nothing, or a send the socket did not take whole, is armed in
// epoll; a receive that finds nothing waits in the readiness word. The
// queue is a loop, not a recursion, and bounded per wake-up, so that stacks
// stay flat and one busy socket cannot hold its worker for ever.
//
// Files: lnx_engine.cpp (core: epolls, wait, the worker's queue and loop,
// the dispatch to each operation's finishing step), lnx_accept.cpp,
// lnx_connect.cpp, lnx_receive.cpp, lnx_send.cpp (start, system call and
// finishing step of each operation), lnx_engine_internal.h (what they
// share), lnx_threads.cpp (pools and self-sizing workers), lnx_socket.cpp
// (the socket layer over the engine).
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "nmb/base/cs_lock.h"
#include "nmb/core/engine_idle.h"
#include "nmb/engine/linux/lnx_poll_turn.h"
#include "nmb/engine/linux/lnx_timers.h"
#include "nmb/core/nmb_types.h"
#include "nmb/engine/linux/threadpool.h"

// Room for a burst of connections made at once (a client opening a
// thousand sessions) without the kernel dropping SYNs; the kernel caps it
// at net.core.somaxconn.
constexpr int kListenBacklog = 4096;

// Event words of the registrations.
constexpr uint32_t kEvtDisarmed = static_cast<uint32_t>(EPOLLONESHOT) | static_cast<uint32_t>(EPOLLET);  // kept, no event bit
constexpr uint32_t kEvtRead = kEvtDisarmed | static_cast<uint32_t>(EPOLLIN);
constexpr uint32_t kEvtWrite = kEvtDisarmed | static_cast<uint32_t>(EPOLLOUT);
static_assert(kEvtRead == 0xC0000001u && kEvtWrite == 0xC0000004u && kEvtDisarmed == 0xC0000000u,
              "the registrations' event words");
constexpr uint32_t kTimerKeyBit = 0x80000000u;  // data word of a receive timer
// A connected socket's registration in the receive set: kept from its first
// read (or its connect) until it leaves the engine, edge-triggered, under
// kHandleKey | the handle's id. An edge completes the read waiting in the
// handle's readiness word, or marks the socket readable for the next read.
constexpr uint32_t kEvtReadReady =
    static_cast<uint32_t>(EPOLLIN) | static_cast<uint32_t>(EPOLLRDHUP) | static_cast<uint32_t>(EPOLLET);
constexpr uint64_t kHandleKey = uint64_t{3} << 32;
// The handle's readiness word (Handle_t::m_readiness): bit 0, readable with
// no read waiting; bit 1, the peer's end (or an error) was reported, which
// no later edge repeats, so every read from then on tries the socket; the
// waiting read's id above 32 bits.
constexpr uint64_t kReadable = 1;
constexpr uint64_t kHangUp = 2;
// Data words of the receive set that are no message id (above 32 bits): the
// send set, and the pool's timer set.
constexpr uint64_t kSendSetKey = uint64_t{1} << 32;
constexpr uint64_t kTimerSetKey = uint64_t{2} << 32;

// Lock-guarded table of pointers. The table does not own its items.
// Removing the entry at i moves the last entry into slot i.
template <typename T>
class ProtectedTable {
public:
    ProtectedTable() : m_lock(true) {}
    ~ProtectedTable() {
        m_lock.lock();
        m_items.clear();
        m_lock.unlock();
    }
    ProtectedTable(const ProtectedTable&) = delete;
    ProtectedTable& operator=(const ProtectedTable&) = delete;

    void hold() { m_lock.lock(); }
    void release() { m_lock.unlock(); }
    // The calls below take the lock themselves (it is recursive, so a holder
    // may call them).
    unsigned count() {
        CS__Guard_t g(m_lock);
        return static_cast<unsigned>(m_items.size());
    }
    T* at(unsigned i) {
        CS__Guard_t g(m_lock);
        return i < m_items.size() ? m_items[i] : nullptr;
    }
    unsigned append(T* item) {
        CS__Guard_t g(m_lock);
        m_items.push_back(item);
        return static_cast<unsigned>(m_items.size() - 1);
    }
    // Removes the entry at i; the item that moves into the slot is returned
    // (null when none moved).
    T* removeAt(unsigned i) {
        CS__Guard_t g(m_lock);
        if (i >= m_items.size()) return nullptr;
        T* moved = nullptr;
        if (i + 1 != m_items.size()) {
            m_items[i] = m_items.back();
            moved = m_items[i];
        }
        m_items.pop_back();
        return moved;
    }

private:
    std::vector<T*> m_items;
    CS__Lock_t m_lock;
};

// One worker of a pool.
struct ThreadParam {
    int m_id;                     // the pool's m_threadSeq at creation
    pthread_t m_thread;
    bool m_threadValid;           // m_thread names a created thread
    std::atomic<bool> m_started;  // set by the thread when it begins
    std::atomic<bool> m_busy;     // handling an event
    std::atomic<bool> m_run;      // cleared to make the worker leave
    int m_createError;
    ThreadPoolInt* m_pool;
    unsigned m_index;             // position in the table; (unsigned)-1 once removed
    bool m_handling = false;      // handles what its last wait brought (lnx_poll_turn.h)
    // The contexts the worker keeps running within one wake-up
    // (lnx_engine.cpp); empty whenever it waits.
    std::vector<Context_t*> m_kept;
};

// A listener whose next accept waits for a retry.
struct DeferredAccept {
    Context_Manager_t* manager;
    uint32_t listenerId;
    char contextType;
    unsigned retries;  // failed tries since the listener began to wait
};

// What an accept message carries: the listener's id, its socket and its
// protocol list (never a copy of the listener's handle).
struct AcceptInfo {
    uint32_t listenerId;
    int listenFd;
    Logical_Protocols_Parms* parms;
};

// One emulated pool with its engine. Never freed.
struct ThreadPoolInt {
    alignas(64) std::atomic<int64_t> m_refs{0};
    alignas(64) std::atomic<int64_t> m_threadCount{0};
    alignas(64) std::atomic<int64_t> m_busyCount{0};
    alignas(64) std::atomic<int64_t> m_threadSeq{0};
    alignas(64) std::atomic<int64_t> m_lastGrow{0};
    alignas(64) int m_minThreads = 0;
    int m_maxThreads = 0;
    int m_minUsePercent = 0;
    int m_recvFd = -1;
    int m_sendFd = -1;
    NmbIoCallback m_callback = nullptr;
    void* m_context = nullptr;  // the Context_Manager_t the engine serves
    ST_TP_CALLBACK_ENVIRON* m_env = nullptr;
    ProtectedTable<ThreadParam> m_threadTable;
    // Which workers wait in the receive set and which are parked
    // (lnx_poll_turn.h).
    nmb::engine::PollTurn m_turn;
    // The pool's timers (receive timers and the accept retry), served by
    // one timerfd in the receive set (lnx_timers.h).
    nmb::engine::TimerSet m_timers;
    // Listeners whose next accept is to be posted later: when it could not
    // be posted (no handle, context or message free) or the accept failed
    // for want of resources. m_retryTimer brings a worker back to them
    // every 100 ms until they are posted.
    CS__Lock_t m_retryLock{false};
    std::vector<DeferredAccept> m_deferred;
    nmb::engine::EngineTimer m_retryTimer{nmb::engine::EngineTimer::ACCEPT_RETRY};
    // The send set could not be registered again in the receive set: until
    // a later attempt succeeds, workers wait on the receive set for a short
    // while only and take the send set's events directly on every wake-up,
    // so that no send waiting for room is left without a worker.
    std::atomic<bool> m_sendSetLost{false};
};

// One event as the wait hands it to a worker.
struct nmb_lnx_EvtInfo {
    int m_recvFd;
    Context_Manager_t* m_manager;
    ThreadPoolInt* m_pool;
    unsigned m_events;  // the event's mask
    // The next accept of a listener, posted by the worker once it has left
    // the accepting context's lock.
    bool m_postAccept;
    bool m_postBackOff;
    uint32_t m_postListener;
    char m_postType;
    uint32_t m_data;
    Message_t* m_message;
    Handle_t* m_handle;
    bool m_timeout;
    bool m_inTurn;  // queued by the poster, not woken by epoll
};

// Process-wide tuning values of the workers.
extern int nimbo_num_def_threads_pool;
extern int nimbo_num_min_threads_pool;
extern int nimbo_num_max_threads_pool;
extern int nimbo_porcent_max_threads_uso;
extern int nimbo_tempo_espera_remover_thread;
extern int nimbo_num_wait_thread_running;
extern int nimbo_num_wait_thread_emuso;

// --- engine (lnx_engine.cpp) and the start of each operation -------------
int nmbCreateEngine(int* recvFd, int* sendFd, int sizeHint);
int nmbCloseEngine(int* fd);
int nmbStartAcceptingInt(Message_t* message, ThreadPool* io, int op);
int nmbStartConnectingInt(Message_t* message, ThreadPool* io, const sockaddr* address, unsigned length);
int nmbStartSendingInt(Message_t* message, ThreadPool* io);
// Starts the send of the handle's socket (the only one on its way: the core
// keeps the turn): written at once, completed in the worker's turn when it
// went out whole, else armed on the send set.
int nmbPostSend(Message_t* message, Handle_t* handle);
// Completes a posted send in the calling worker's turn, where its finishing
// step gives it the socket's error; false when the caller is not a worker
// that can take it.
bool nmbCompleteSendLater(Message_t* message);
int nmbStartReceivingInt(Message_t* message, ThreadPool* io);
int nmbRemoveFD(ThreadPool* io);
int nmbAddAcceptClient(Context_Manager_t* manager, Handle_t* listener, int op, unsigned previousHandleId,
                       char contextType);

// --- event side: the wait (lnx_engine.cpp) and each operation's system-call
// step (lnx_accept.cpp, lnx_connect.cpp, lnx_receive.cpp, lnx_send.cpp) ----
// Waits for the pool's next events and looks up up to max of them (the
// receive set's, then the send set's when it is among them); the count
// taken. timers is set when the pool's timer set is due.
int nmbWaitEvents(ThreadPoolInt* pool, int* error, nmb_lnx_EvtInfo* infos, int max, bool& timers);
// How many events a worker takes from a set at a time (16 at most).
int nmbEventBatch();
// send through the engine's system calls (the test seam included).
ssize_t nmbSend(int fd, const void* buffer, size_t length, int flags);
// Completes an operation in the poster's worker instead of arming epoll for
// it: a send that already went out whole, or a receive or an accept still to
// be tried. The operation is queued to the calling worker, which takes it to
// the context (under the context's lock, as for an event) as soon as its
// current completion is done; a receive or an accept that finds nothing
// there arms epoll then. False when the caller is not an engine worker, or
// the worker's queue is full or its share for this wake-up is used: the
// operation is then armed as usual.
bool nmbCompleteInTurn(Message_t* message, ThreadPoolInt* pool);
// The calling thread is an engine worker.
bool nmbOnWorker();
// The calling thread is about to wait outside the engine: when it is a
// worker and nobody polls its pool, a parked worker is woken to poll.
void nmbHandOverPolling();
// How many operations wait in a worker's queue at most, and how many it
// completes in its own turn per wake-up.
constexpr unsigned kMaxInTurn = 64;
constexpr int kInTurnBudget = 64;
void* nmbThreadFunc(void* param);
int nmbOnAccept(Message_t* message, Handle_t* accepting, int listenFd, Logical_Protocols_Parms* parms,
                Context_Manager_t* manager, char contextType);
int nmbOnConnect(Message_t* message, int socket, int recvFd, int events);
int nmbOnReceive(Message_t* message, Handle_t* handle, int events, unsigned& size);
int nmbOnSend(Message_t* message, Handle_t* handle, unsigned events, unsigned& size);

// --- workers (self-sizing) ------------------------------------------------
int nmbCreateThread(pthread_t* thread, void* (*fn)(void*), void* arg);
int nmbInsertThread(ThreadPoolInt* pool);
int nmbRemoveThread(ThreadPool* io);
int nmbRemoveAllThread(ThreadPoolInt* pool);
// A worker whose m_run was cleared takes itself out of its pool and frees
// its record.
void nmbWorkerLeave(ThreadParam* worker);
// The self-sizing step on a pool (run by StartThreadpoolIo).
void nmbSizePool(ThreadPoolInt* pool);

namespace nmb {
namespace engine {

// What the self-sizing step decides for a pool.
struct SizingDecision {
    enum Action { NONE = 0, RESET_COUNT, GROW, SHRINK } action;
    bool setLastGrow;  // the pool was found over its busy limit
};
// The rule: above 70 % busy the pool notes the time and grows up to its
// maximum; after 60 s without that, below its minimum use it gives a worker
// back, never going below its minimum.
SizingDecision decideSizing(int64_t threads, int64_t busy, uint64_t now, uint64_t lastGrow,
                            int minThreads, int maxThreads, int minUsePercent);

// Test seam: the system calls the operation handlers make (null entries
// keep the real ones; null restores them all).
struct IoCalls {
    int (*accept4)(int fd, sockaddr* address, socklen_t* length, int flags);
    ssize_t (*recv)(int fd, void* buffer, size_t length, int flags);
    ssize_t (*send)(int fd, const void* buffer, size_t length, int flags);
    int (*epoll_ctl)(int epfd, int op, int fd, struct epoll_event* event);
};
void setIoCallsForTest(const IoCalls* calls);
// Events a worker takes from a set per wake-up (1 to 16; 16 by default).
void setEventBatch(int n);
// Test seam: the length in nanoseconds of one second of a receive timer.
void setRecvTimerSecondLengthForTest(int64_t nanoseconds);
int64_t recvTimerSecondLength();

// Test seam: the monotonic-seconds clock of the self-sizing step.
void setUptimeForTest(uint64_t (*fn)());
// Test seam: the stall interval of the manager's pool (lnx_poll_turn.h).
void setPollStallForTest(void* manager, int64_t nanoseconds);
// Every pool made so far (for tests and reports).
std::vector<ThreadPoolInt*> pools();
// The pool that serves the manager (null when none was made).
ThreadPoolInt* poolOf(void* manager);
// waitIdle (nmb/core/engine_idle.h): no worker of the manager's pool handles
// an event.

}  // namespace engine
}  // namespace nmb

// --- time and trace -------------------------------------------------------
uint64_t nmbHostUptime();
void nmbGetTime(struct timespec* ts);
// The local date and time as YYMMDD-HHMMSS, written into buf (14 bytes).
char* nimboPutFormattedDateTime(char* buf);
// One trace line on standard error: "%s %s%04d %010lu| " and the text.
void nmbTrace(const char* tag, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// --- accept retries (lnx_accept.cpp) -----------------------------------------
// Posts the next accept of the listener now, or (backOff, or when posting
// fails) 100 ms later from the pool's retry timer.
void nmbPostNextAccept(ThreadPoolInt* pool, Context_Manager_t* manager, uint32_t listenerId, char contextType,
                       bool backOff);
// Runs the deferred accepts of a pool (a worker woken by its retry timer).
void nmbRunDeferredAccepts(ThreadPoolInt* pool);
// Forgets the deferred accepts of a manager that stops.
void nmbDropDeferredAccepts(Context_Manager_t* manager);

// --- socket layer (Linux) ----------------------------------------------------
// Opens, adopts or binds a socket for a handle; the mode (HANDLE_LISTEN,
// HANDLE_ACCEPTING, HANDLE_ACCEPT or another state) selects what is done.
bool SocketOpenAndListenInt(Handle_t*& handle, Context_Manager_t* manager, int port, int& error,
                            Handle_State_e mode, int descriptor, char contextType, Logical_Protocols_Parms* parms);
// The same with the given descriptor by reference: -1 on return when a
// failed socket option closed it.
bool nmbOpenAndListen(Handle_t*& handle, Context_Manager_t* manager, int port, int& error, Handle_State_e mode,
                      int& fd, char contextType, Logical_Protocols_Parms* parms);
bool LINSocketCreateThreadPoolIO(Handle_t* handle, bool unused, int& error, void* callbackContext);
bool SocketCreateThreadPoolIO(Handle_t* handle, bool setOptions, int& error, void* callbackContext);

namespace nmb {
// The address listeners bind ("127.0.0.1" unless set otherwise).
void setListenHost(const char* host);
const char* listenHost();
}  // namespace nmb

// --- socket utilities -----------------------------------------------------
int BindSocket(int& socket, int& error, const sockaddr* address, unsigned length);
int NonBlockSocket(int& socket, int& error);
int ReuseSocket(int& socket, int& error);
int CreateBindSocket(unsigned port, int& error, sockaddr& address, unsigned& length, bool bindIt,
                     const char* host);
