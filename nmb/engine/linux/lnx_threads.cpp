// Engine workers and the self-sizing rule, the registry of emulated pools
// and the thread-pool I/O calls, the process's callback environment, and
// the time and trace helpers of the engine.
#define NMB_LOG_TAG "ENG"
#include <pthread.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "nmb/engine/linux/lnx_engine.h"
#include "nmb/base/log.h"
#include "nmb/base/nmb_errors.h"


// Passes the tag and the calling line to nmbTrace, which prefixes each message with a timestamp
// and the calling thread's id before writing it to stderr.
#define TRACE(...) nmbTrace("ENG", __LINE__, __VA_ARGS__)

namespace {

// The registry of every pool ever made; its lock serialises the I/O calls
// and the self-sizing steps of all pools. Never destroyed: workers may
// still run while the process ends.
ProtectedTable<ThreadPoolInt>& listThreadPool() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static ProtectedTable<ThreadPoolInt>* t = new ProtectedTable<ThreadPoolInt>();
    return *t;
}

void sleepMs(unsigned ms) {
    // Splits the milliseconds into seconds and nanoseconds: 1500 ms gives {1, 500000000}.
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // On EINTR nanosleep writes the time still left into ts, so the loop sleeps only the
    // remainder; any other error ends the sleep early.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

// --- self-sizing ------------------------------------------------------------

namespace nmb {
namespace engine {

// The first registered pool with no callback whose context is manager, or null; the registry lock
// is held only for the scan.
ThreadPoolInt* poolOf(void* manager) {
    ProtectedTable<ThreadPoolInt>& reg = listThreadPool();
    reg.hold();
    ThreadPoolInt* found = nullptr;
    for (unsigned i = 0; i < reg.count() && !found; ++i)
        if (reg.at(i)->m_callback == nullptr && reg.at(i)->m_context == manager) found = reg.at(i);
    reg.release();
    return found;
}

// Returns true at once when manager matches no pool; otherwise the result is what waitQuiet
// reports for the pool's busy count within limitMs.
bool waitIdleLinux(void* manager, int limitMs) {
    ThreadPoolInt* pool = poolOf(manager);
    if (pool == nullptr) return true;
    // A worker counts itself busy: it never sees its pool idle.
    if (nmbOnWorker()) return false;
    return waitQuiet(pool->m_busyCount, limitMs);
}

// Does nothing when manager matches no pool.
void setPollStallForTest(void* manager, int64_t ns) {
    ThreadPoolInt* pool = poolOf(manager);
    if (pool != nullptr) pool->m_turn.setStallInterval(ns);
}

// A copy of the registry taken under its lock: pools registered after it returns are not in it.
std::vector<ThreadPoolInt*> pools() {
    std::vector<ThreadPoolInt*> out;
    ProtectedTable<ThreadPoolInt>& reg = listThreadPool();
    reg.hold();
    for (unsigned i = 0; i < reg.count(); ++i) out.push_back(reg.at(i));
    reg.release();
    return out;
}

}  // namespace engine
}  // namespace nmb

// Applies at most one step per call: it resets the count, or adds one worker, or removes one.
void nmbSizePool(ThreadPoolInt* pool) {
    if (pool == nullptr) return;
    int64_t threads = pool->m_threadCount.load();
    uint64_t now = nmbHostUptime();
    nmb::engine::SizingDecision d =
        nmb::engine::decideSizing(threads, pool->m_busyCount.load(), now, static_cast<uint64_t>(pool->m_lastGrow.load()),
                                  pool->m_minThreads, pool->m_maxThreads, pool->m_minUsePercent);
    // A count at or below zero is set back to 0 and nothing else is done this round.
    if (d.action == nmb::engine::SizingDecision::RESET_COUNT) {
        pool->m_threadCount = 0;
        return;
    }
    // Set whenever the busy share was over the limit, even when the pool is already at its maximum
    // and does not grow, so shrinking waits from the last busy peak.
    if (d.setLastGrow) pool->m_lastGrow = static_cast<int64_t>(now);
    if (d.action == nmb::engine::SizingDecision::GROW) {
        int rc = nmbInsertThread(pool);
        // The number traced is the sequence the failed thread would have had, because
        // nmbInsertThread takes the sequence back on failure.
        if (rc != 0)
            TRACE("ThreadPool: %10p Erro ao criar a thread: %u err: %d", static_cast<void*>(pool),
                  static_cast<unsigned>(pool->m_threadSeq.load() + 1), rc);
    } else if (d.action == nmb::engine::SizingDecision::SHRINK) {
        // A record with no socket (-1) lets nmbRemoveThread act on the pool directly.
        ThreadPool rec{pool, -1, false};
        int rc = nmbRemoveThread(&rec);
        if (rc != 0) TRACE("ThreadPool: %10p Erro ao remover uma thread. err: %d", static_cast<void*>(pool), rc);
    }
}

// --- workers ----------------------------------------------------------------

int nmbInsertThread(ThreadPoolInt* pool) {
    NMB_LOG(LOG_D) << "nmbInsertThread";
    if (pool == nullptr) {
        // The same code is stored in nimbo_errno and returned.
        nimbo_errno = 100027;
        return 100027;
    }
    // The table lock is held until m_thread and m_threadValid are set, so a new worker that leaves
    // at once waits in nmbWorkerLeave's hold until its record is complete.
    pool->m_threadTable.hold();
    // Ids follow a per-pool counter: the first worker gets 1.
    int64_t seq = ++pool->m_threadSeq;
    ThreadParam* p = new ThreadParam();
    p->m_id = static_cast<int>(seq);
    p->m_threadValid = false;
    p->m_started = false;
    p->m_busy = false;
    p->m_run = true;
    p->m_createError = 0;
    p->m_pool = pool;
    p->m_index = static_cast<unsigned>(-1);
    // Appended before the thread starts: a worker that leaves at once finds
    // itself in the table.
    p->m_index = pool->m_threadTable.append(p);
    pthread_t t;
    int rc = nmbCreateThread(&t, nmbThreadFunc, p);
    if (rc != 0) {
        p->m_createError = rc;
        TRACE("erro %d na criacao da thread: %d", rc, p->m_id);
        TRACE("ThreadPool: %10p Erro ao criar a thread: %d err: %d", static_cast<void*>(pool), p->m_id, rc);
        // The sequence is rolled back, and whatever entry now sits at the freed slot is given that
        // slot as its m_index, so each record's m_index stays equal to its slot.
        --pool->m_threadSeq;
        pool->m_threadTable.removeAt(p->m_index);
        ThreadParam* moved = pool->m_threadTable.at(p->m_index);
        if (moved) moved->m_index = p->m_index;
        pool->m_threadTable.release();
        delete p;
        return rc;
    }
    p->m_thread = t;
    p->m_threadValid = true;
    // Counts only threads that actually started.
    ++pool->m_threadCount;
    pool->m_threadTable.release();
    return 0;
}

// A worker whose m_run was cleared leaves: it takes itself out of its
// pool's table and frees its record.
void nmbWorkerLeave(ThreadParam* p) {
    ThreadPoolInt* pool = p->m_pool;
    // Read before the record may be deleted below, for handOver at the end.
    bool handling = p->m_handling;
    // Takes back the worker's own share of the busy count.
    --pool->m_busyCount;
    pool->m_threadTable.hold();
    // The record is freed only when it still sits at its recorded slot; otherwise only the lock is
    // released and the record is not deleted.
    if (p->m_index != static_cast<unsigned>(-1) && pool->m_threadTable.at(p->m_index) == p) {
        ThreadParam* moved = pool->m_threadTable.removeAt(p->m_index);
        if (moved) moved->m_index = p->m_index;
        p->m_index = static_cast<unsigned>(-1);
        pool->m_threadTable.release();
        delete p;
    } else {
        pool->m_threadTable.release();
    }
    // It polls no more: a parked worker does when nobody else does.
    pool->m_turn.handOver(handling);
}

// Only flags a worker; the worker takes itself out later through nmbWorkerLeave.
int nmbRemoveThread(ThreadPool* io) {
    NMB_LOG(LOG_D) << "nmbRemoveThread";
    if (io == nullptr || io->m_pool == nullptr) {
        nimbo_errno = 100030;
        return 100030;
    }
    ThreadPoolInt* pool = io->m_pool;
    pool->m_threadTable.hold();
    unsigned n = pool->m_threadTable.count();
    ThreadParam* chosen = nullptr;
    for (unsigned i = 0; i < n && chosen == nullptr; ++i) {
        ThreadParam* p = pool->m_threadTable.at(i);
        // First pass: the first worker still meant to run that is busy.
        if (p && p->m_run.load() && p->m_busy.load()) chosen = p;
    }
    for (unsigned i = 0; i < n && chosen == nullptr; ++i) {
        ThreadParam* p = pool->m_threadTable.at(i);
        // Second pass, when no busy one was found: the first worker still meant to run.
        if (p && p->m_run.load()) chosen = p;
    }
    if (chosen == nullptr) {
        pool->m_threadTable.release();
        TRACE("Nao encontrou thread para ser removida de TP: %10p. Total: %d", static_cast<void*>(io),
              static_cast<int>(n));
        nimbo_errno = 100030;
        return 100030;
    }
    chosen->m_run = false;
    --pool->m_threadCount;
    pool->m_threadTable.release();
    // A parked worker sees it is to leave.
    pool->m_turn.wakeAll();
    return 0;
}

// Stops every worker and then waits a bounded time for them to leave, without forcing any of them
// out.
int nmbRemoveAllThread(ThreadPoolInt* pool) {
    if (pool == nullptr) {
        nimbo_errno = 100030;
        return 100030;
    }
    pool->m_threadTable.hold();
    for (unsigned i = 0; i < pool->m_threadTable.count(); ++i) {
        ThreadParam* p = pool->m_threadTable.at(i);
        // exchange counts each worker once: one already flagged by nmbRemoveThread is not
        // subtracted again.
        if (p && p->m_run.exchange(false)) --pool->m_threadCount;
    }
    pool->m_threadTable.release();
    pool->m_turn.wakeAll();
    // Waits up to nimbo_num_wait_thread_running rounds of 50 ms (20 gives one second) for workers
    // to take themselves out of the table.
    for (int i = 0; i < nimbo_num_wait_thread_running && pool->m_threadTable.count() > 0; ++i) sleepMs(50);
    // Workers still in the table are never cancelled (they may hold a
    // context's lock): each leaves, and frees itself, after its next event.
    pool->m_threadTable.hold();
    // Walks from the last slot to the first; a null entry sets nimbo_errno to 100031 but the call
    // still returns 0.
    for (unsigned i = pool->m_threadTable.count(); i-- > 0;) {
        ThreadParam* p = pool->m_threadTable.at(i);
        if (p == nullptr) {
            nimbo_errno = 100031;
            continue;
        }
        TRACE("Thread ainda estava em uso (%d): %lu (saira no proximo evento)", p->m_id,
              static_cast<unsigned long>(p->m_thread));
    }
    pool->m_threadTable.release();
    return 0;
}

// --- registry and I/O calls -------------------------------------------------

ThreadPoolInt* CreateThreadpoolInt(int defThreads, int minThreads, int maxThreads, bool startEngine,
                                   NmbIoCallback callback, void* context, ST_TP_CALLBACK_ENVIRON* env) {
    NMB_LOG(LOG_D) << "CreateThreadpoolInt";
    ProtectedTable<ThreadPoolInt>& reg = listThreadPool();
    reg.hold();
    for (unsigned i = 0; i < reg.count(); ++i) {
        ThreadPoolInt* p = reg.at(i);
        // A pool with the same callback and context is shared: its reference count grows, no
        // engine or workers are made, and the sizing arguments are ignored.
        if (p && p->m_callback == callback && p->m_context == context) {
            ++p->m_refs;
            reg.release();
            return p;
        }
    }
    int recv = -1, send = -1;
    // nmbCreateEngine is asked for at least one thread; on failure nothing is registered and null
    // is returned.
    if (startEngine && nmbCreateEngine(&recv, &send, defThreads > 0 ? defThreads : 1) != 0) {
        reg.release();
        return nullptr;
    }
    ThreadPoolInt* pool = new ThreadPoolInt();
    pool->m_recvFd = recv;
    pool->m_timers.attach(recv);
    pool->m_turn.setRunCap(nmb::engine::PollTurn::usableCpus());
    pool->m_sendFd = send;
    NMB_LOG(LOG_D) << "epoll fd_r=" << recv;
    NMB_LOG(LOG_D) << "epoll fd_w=" << send;
    pool->m_callback = callback;
    pool->m_context = context;
    pool->m_env = env;
    pool->m_minThreads = minThreads;
    pool->m_maxThreads = maxThreads;
    // A pool asked with no workers is sized as one of a single worker.
    pool->m_minUsePercent = 100 / (defThreads > 0 ? defThreads : 1) + 1;
    pool->m_refs = 1;
    if (startEngine) {
        // A worker that cannot be made is traced and does not fail creation, so the pool may start
        // with fewer workers.
        for (int i = 0; i < defThreads; ++i) {
            int rc = nmbInsertThread(pool);
            if (rc != 0) TRACE("ThreadPool: %10p Erro ao criar a thread: %d err: %d", static_cast<void*>(pool), i, rc);
        }
    }
    // Appended only after its workers have started, with the registry lock still held, so lookups
    // never see a half-built pool.
    reg.append(pool);
    reg.release();
    return pool;
}

// Uses the process-wide worker counts and always starts the engine; each call returns its own
// record, over a pool that may be shared.
ThreadPool* CreateThreadpoolIo(int socket, NmbIoCallback callback, void* context, ST_TP_CALLBACK_ENVIRON* env) {
    ThreadPoolInt* pool = CreateThreadpoolInt(nimbo_num_def_threads_pool, nimbo_num_min_threads_pool,
                                              nimbo_num_max_threads_pool, true, callback, context, env);
    if (pool == nullptr) return nullptr;
    return new ThreadPool{pool, socket, false};
}

// Runs one sizing step for the record's pool.
void StartThreadpoolIo(ThreadPool* io) {
    ProtectedTable<ThreadPoolInt>& reg = listThreadPool();
    reg.hold();
    if (io && io->m_pool) nmbSizePool(io->m_pool);
    reg.release();
}

// The record stays valid after the call; only CloseThreadpoolIo frees it.
void CancelThreadpoolIo(ThreadPool* io) {
    ProtectedTable<ThreadPoolInt>& reg = listThreadPool();
    reg.hold();
    if (io && io->m_pool) nmbRemoveFD(io);
    reg.release();
}

// Drops one reference and frees the record; the pool is neither freed nor unregistered here, even
// when its count reaches zero.
void CloseThreadpoolIo(ThreadPool* io) {
    ProtectedTable<ThreadPoolInt>& reg = listThreadPool();
    reg.hold();
    if (io == nullptr || io->m_pool == nullptr) {
        reg.release();
        return;
    }
    --io->m_pool->m_refs;
    io->m_pool = nullptr;
    reg.release();
    delete io;
}

