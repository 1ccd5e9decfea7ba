/*
 * Runs every create, release and close of a factory's mutex on one process-wide service thread, so
 * that thread owns the mutex. A caller's execute builds a Request on its own stack, takes the
 * service lock, publishes the request, posts startExecution and waits on endExecution. The service
 * thread wakes, runs the factory's run on the request and posts endExecution back. Factories count
 * themselves in the shared Service: the first starts the thread, and the last stops it and frees
 * the shared ExecutionInfo. A semaphore failure on either side ends the service, and the next
 * request or factory starts it again.
 */
#include "nmb/ipc/windows/ipc_mutex_factory.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "nmb/ipc/ipc_semaphore.h"
#include "nmb/ipc/ipc_types.h"

namespace {

constexpr unsigned kInfinite = 0xFFFFFFFFu;

// The process-wide state, built on first use.
struct Service {
    IpcLock lock;  // the instance count and every request
    IpcSemaphore startExecution;
    IpcSemaphore endExecution;
    // Points at a Request on a caller's stack; it is set and cleared only under lock, around that
    // caller's wait for endExecution.
    void* request = nullptr;  // the request being served
    std::atomic<int> state{IpcMutexFactory::STOPPED};
    std::atomic<unsigned long> threadId{0};
    // With two factories, the first constructor takes the count to 1 and starts the service, and
    // only the second destructor, taking it back to 0, stops it.
    int instances = 0;
    // The service's own log and error record, created by the first factory and deleted when the
    // count returns to 0.
    ExecutionInfo* shared = nullptr;
    std::thread thread;
};

Service& service() {
    static Service* s = new Service;  // never destroyed: threads may outlive static destruction
    return *s;
}

const char* stateName(int state) {
    switch (state) {
        case IpcMutexFactory::STARTING: return "starting";
        case IpcMutexFactory::STARTED: return "started";
        case IpcMutexFactory::STOPPING: return "stopping";
        default: return "stopped";
    }
}

}  // namespace

IpcMutexFactory::State IpcMutexFactory::state() { return static_cast<State>(service().state.load()); }

unsigned long IpcMutexFactory::serviceThreadId() { return service().threadId.load(); }

IpcMutexFactory::IpcMutexFactory() {
    Service& s = service();
    s.lock.lock(nullptr, kInfinite);
    if (!s.shared) s.shared = new ExecutionInfo;
    ++s.instances;
    // Also restarts a service that a failure left stopped while other factories existed.
    if (s.state.load() != STARTED) start();
    s.lock.unlock(nullptr);
}

IpcMutexFactory::~IpcMutexFactory() {
    Service& s = service();
    s.lock.lock(nullptr, kInfinite);
    if (--s.instances == 0) {
        stop();
        delete s.shared;
        s.shared = nullptr;
    }
    s.lock.unlock(nullptr);
    // A mutex still open is closed by its own destructor: closing a handle
    // needs no particular thread.
}

bool IpcMutexFactory::createMutex(ExecutionInfo* info, const char* name) { return execute(CREATE, info, name); }

bool IpcMutexFactory::releaseMutex(ExecutionInfo* info) { return execute(RELEASE, info, nullptr); }

bool IpcMutexFactory::closeMutex(ExecutionInfo* info) { return execute(CLOSE, info, nullptr); }

bool IpcMutexFactory::execute(Operation operation, ExecutionInfo* info, const char* name) {
    Service& s = service();
    // The result starts false, so a request that run never handled reports failure.
    Request request{static_cast<unsigned>(operation), info, false, name, this};
    s.lock.lock(nullptr, kInfinite);
    // When start fails, the request is refused and recorded with the name of the state start left
    // behind.
    if (s.state.load() != STARTED && !start()) {
        IPC_REC(info, 2, 78300, "the mutex factory is %s and it is impossible to put on started state",
                stateName(s.state.load()));
        s.lock.unlock(nullptr);
        return false;
    }
    s.request = &request;
    bool ok = true;
    // Posting startExecution wakes the service, which reads s.request; the wait on endExecution
    // keeps this Request alive until run has set its result.
    if (!s.startExecution.unlock(s.shared)) {
        ok = fail(info, __LINE__, "Unrecoverable failure when unlocking start execution semaphore");
    } else if (s.endExecution.lock(s.shared, kInfinite) != 0) {
        ok = fail(info, __LINE__, "Unrecoverable failure when locking end execution semaphore");
    }
    // Cleared before the lock is released, so the service cannot find a request whose caller has
    // returned.
    s.request = nullptr;
    s.lock.unlock(nullptr);
    return ok && request.result;
}

bool IpcMutexFactory::fail(ExecutionInfo* info, int line, const char* text) {
    Service& s = service();
    s.shared->logMessage(true, __FILE__, line, s.shared->m_conCode, s.shared->m_retCode, nullptr, 0, "%s", text);
    IPC_REC(info, s.shared->m_conCode, s.shared->m_retCode, "%s", text);
    stop();
    return false;
}

bool IpcMutexFactory::start() {
    // A failed start is undone at once: stopService joins any thread and closes whatever
    // semaphores were created.
    if (service().state.load() == STARTED || startService()) return true;
    stopService();
    return false;
}

void IpcMutexFactory::stop() {
    // Stops a STARTING or STARTED service, and also joins a thread that ended by itself in
    // STOPPING; with state STOPPED and no joinable thread, nothing is done.
    if (service().state.load() < STOPPING || service().thread.joinable()) stopService();
}

bool IpcMutexFactory::startService() {
    Service& s = service();
    // A service that ended by itself is joined before another starts.
    if (s.thread.joinable()) stopService();
    s.state = STARTING;
    IPC_REC_NOW(s.shared, 0, 0, "Mutex factory is starting");
    if (!s.startExecution.create(s.shared, 0u)) {
        IPC_REC_NOW(s.shared, s.shared->m_conCode, s.shared->m_retCode,
                    "Mutex factory start, error creating start execution semaphore");
        return false;
    }
    if (!s.endExecution.create(s.shared, 0u)) {
        IPC_REC_NOW(s.shared, s.shared->m_conCode, s.shared->m_retCode,
                    "Mutex factory start, error creating end execution semaphore");
        return false;
    }
    // The new thread posts this semaphore once it has stored STARTED; the wait on it below also
    // keeps this local alive for the lambda that captures it by reference.
    IpcSemaphore started;
    if (!started.create(s.shared, 0u)) {
        IPC_REC_NOW(s.shared, s.shared->m_conCode, s.shared->m_retCode,
                    "Mutex factory start, error creating start thread semaphore");
        return false;
    }
    try {
        s.thread = std::thread([&started] {
            Service& sv = service();
            sv.threadId = GetCurrentThreadId();
            IPC_REC_NOW(sv.shared, 0, 0, "Mutex factory is started");
            // Stored before posting started, so the check at the end of startService sees it.
            sv.state = STARTED;
            if (!started.unlock(sv.shared)) {
                sv.state = STOPPING;
                IPC_REC_NOW(sv.shared, sv.shared->m_conCode, sv.shared->m_retCode,
                            "Mutex factory start, error unlocking execution semaphore");
                return;
            }
            serviceThread();
        });
    } catch (const std::system_error& e) {
        IPC_REC_NOW(s.shared, 2, e.code().value(),
                    "Mutex factory start, error  starting thread to process mutex factoring");
        return false;
    }
    if (started.lock(s.shared, kInfinite) != 0) {
        IPC_REC_NOW(s.shared, s.shared->m_conCode, s.shared->m_retCode,
                    "Mutex factory start, error locking start thread semaphore");
        return false;
    }
    return s.state.load() == STARTED;
}

void IpcMutexFactory::stopService() {
    Service& s = service();
    // Stored before the wake-up post, so the service, woken by startExecution, finds a state other
    // than STARTED and returns instead of serving.
    s.state = STOPPING;
    IPC_REC_NOW(s.shared, 0, 0, "Mutex factory is stopping");
    if (s.startExecution.isOpen() && !s.startExecution.unlock(s.shared))
        IPC_REC_NOW(s.shared, s.shared->m_conCode, s.shared->m_retCode,
                    "Mutex factory stop, error on unlock start execution semaphore to stop service");
    // The service sees the state at its next wake-up and ends; it is never
    // this thread (the service does not stop itself, it only ends).
    if (s.thread.joinable()) s.thread.join();
    s.threadId = 0;
    if (s.startExecution.isOpen() && !s.startExecution.close(s.shared))
        IPC_REC_NOW(s.shared, s.shared->m_conCode, s.shared->m_retCode,
                    "Mutex factory stop, error on close start execution semaphore");
    if (s.endExecution.isOpen() && !s.endExecution.close(s.shared))
        IPC_REC_NOW(s.shared, s.shared->m_conCode, s.shared->m_retCode,
                    "Mutex factory stop, error on close end execution semaphore");
    // STOPPED is stored only once the thread is joined and both semaphores are closed.
    s.state = STOPPED;
    IPC_REC_NOW(s.shared, 0, 0, "Mutex factory is stopped");
}

// The service's own failures end it (state STOPPING); the next request or
// factory joins it and starts another.
void IpcMutexFactory::serviceThread() {
    Service& s = service();
    for (;;) {
        if (s.state.load() != STARTED) return;
        if (s.startExecution.lock(s.shared, kInfinite) != 0) {
            IPC_REC_NOW(s.shared, s.shared->m_conCode, s.shared->m_retCode,
                        "Unrecoverable failure when locking start execution semaphore");
            s.state = STOPPING;
            return;
        }
        // Checked again after the wake-up, because the post may come from stopService rather than
        // from a request.
        if (s.state.load() != STARTED) return;
        // Null when the post carried no request; endExecution is still posted, keeping each post
        // paired with its wait.
        Request* request = static_cast<Request*>(s.request);
        if (request) request->factory->run(*request);
        if (!s.endExecution.unlock(s.shared)) {
            IPC_REC_NOW(s.shared, s.shared->m_conCode, s.shared->m_retCode,
                        "Unrecoverable failure when unlocking end execution semaphore");
            s.state = STOPPING;
            return;
        }
    }
}

void IpcMutexFactory::run(Request& request) {
    switch (request.operation) {
        case CREATE:
            // Created owned and global, so this service thread holds it from creation until a
            // RELEASE.
            request.result = m_mutex.create(request.info, request.name, true, true);
            // A name that existed is opened without ownership, so the handle is closed again and
            // the request fails with ERROR_ALREADY_EXISTS recorded.
            if (request.result && m_mutex.existed()) {
                IPC_REC(request.info, 2, ERROR_ALREADY_EXISTS, "The mutex %s already exists", m_mutex.systemName());
                m_mutex.close(request.info);
                request.result = false;
            }
            break;
        case RELEASE: request.result = m_mutex.unlock(request.info); break;
        case CLOSE: request.result = m_mutex.close(request.info); break;
        default: break;
    }
}
