#define NMB_LOG_TAG "IPC"

#include "nmb/ipc/ipc_handle_hooks.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/ipc/ipc_platform.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"

namespace {

constexpr unsigned kInfinite = 0xFFFFFFFFu;
// The listener's wait for a request, after which it checks that no client
// holds its send permission without writing.
constexpr unsigned kListenStepMs = 1000;
// How often a running listener looks for the objects that clients which
// ended while they connected (their request unread, or their handshake cut
// short) left of connections to its name. Where names go with their last
// handle (Windows) there is nothing to find and the look costs nothing.
constexpr unsigned kReclaimStepMs = 2000;

struct Listener {
    std::atomic<bool> running{true};
    // Replaced by the listener's thread when a client broke it; the pointer
    // changes, and the owner's shut down runs, under channelMutex.
    std::unique_ptr<IpcSimplex> channel{new IpcSimplex};
    std::mutex channelMutex;
    Context_Manager_t* manager = nullptr;
    std::string name;
    bool global = false;
    char contextType = 0;
    Logical_Protocols_Parms* protocols = nullptr;
    std::thread thread;
    // Accept tasks still running.
    std::mutex acceptMutex;
    std::condition_variable acceptDone;
    int accepts = 0;
};

struct Shared {
    std::mutex mutex;
    std::map<Context_Manager_t*, void*> managers;
    // Tasks started and not yet ended, by manager; tasksDone is notified
    // when a count falls.
    std::map<Context_Manager_t*, int> tasks;
    std::condition_variable tasksDone;
    std::map<Context_Manager_t*, Listener*> listeners;
    std::shared_ptr<IpcSemaphore> acceptSem;
    std::shared_ptr<IpcSemaphore> procSem;
    unsigned maxAccepts = 0;
    unsigned maxProcs = 0;
    bool calcAccepts = true;
    bool calcProcs = true;
};

Shared& shared() {
    static Shared* s = new Shared;  // outlives detached tasks at exit
    return *s;
}

std::shared_ptr<IpcSemaphore> makeSlots(unsigned n, const char* what) {
    if (n == 0) return nullptr;
    auto s = std::make_shared<IpcSemaphore>();
    ExecutionInfo info;
    if (!s->create(&info, n)) {
        IPC_REC_NOW(&info, 0, 21000, "error, creating %s semaphore", what);
        return nullptr;
    }
    return s;
}

std::atomic<void (*)(Message_t*)> g_completionHook{nullptr};

// The manager whose task runs on this thread (none on other threads).
thread_local Context_Manager_t* t_taskManager = nullptr;

void countTask(Context_Manager_t* manager) {
    std::lock_guard<std::mutex> g(shared().mutex);
    ++shared().tasks[manager];
}

void uncountTask(Context_Manager_t* manager) {
    Shared& sh = shared();
    {
        std::lock_guard<std::mutex> g(sh.mutex);
        auto it = sh.tasks.find(manager);
        if (it != sh.tasks.end() && --it->second <= 0) sh.tasks.erase(it);
    }
    sh.tasksDone.notify_all();
}

// A task counted from its start (countTask before its thread runs) to its
// very end: declared first, it ends last.
struct CountedTask {
    explicit CountedTask(Context_Manager_t* m) : manager(m) { t_taskManager = m; }
    ~CountedTask() {
        t_taskManager = nullptr;
        uncountTask(manager);
    }
    CountedTask(const CountedTask&) = delete;
    CountedTask& operator=(const CountedTask&) = delete;
    Context_Manager_t* manager;
};

Context_Manager_t* managerOf(Message_t* message) {
    CS__Guard_t g(message->m_lock);
    return message->m_manager;
}

bool runThread(void (*fn)(void*), void* arg) {
    try {
        std::thread(fn, arg).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Gives back a handle the accept task holds.
void releaseHandle(Handle_t* handle) { handle->closeTaken(handle->m_id, true, true); }

// The completion's result and size are already in the message.
nmb::Finish_e finishFromMessage(Message_t* message, Handle_t*, Context_t*, void*, int& result, unsigned& size) {
    result = message->m_result;
    size = message->m_size;
    return nmb::FINISH_COMPLETE;
}

void runContext(Message_t* message) {
    if (auto hook = g_completionHook.load()) hook(message);
    Context_Manager_t::runCompletion(message, finishFromMessage, nullptr);
}

struct AcceptTask {
    Listener* listener;  // first: the counted task's manager is its manager
    IPC::CONN_MESSAGE request;
    std::shared_ptr<IpcSemaphore> slot;
};

void endAccept(AcceptTask* task) {
    ExecutionInfo info;
    if (task->slot) task->slot->unlock(&info);
    Listener* l = task->listener;
    delete task;
    std::lock_guard<std::mutex> g(l->acceptMutex);
    if (--l->accepts == 0) l->acceptDone.notify_all();
}

void acceptTask(void* arg) {
    AcceptTask* task = static_cast<AcceptTask*>(arg);
    Listener* l = task->listener;
    Context_Manager_t* manager = l->manager;
    CountedTask counted(manager);
    const char* server = l->name.c_str();
    ExecutionInfo info;
    Handle_t* handle = nullptr;
    for (int i = 0; i < 11 && !handle; ++i) {
        handle = manager->getHandleToUse(HANDLE_ACCEPTING, HANDLE_TYPE_IPC);
        if (!handle && i < 10 && manager->isRunning()) nmb::ipcsys::sleepMs(100);
    }
    if (!handle) {
        IPC_REC(&info, 2, 21003, "error acquiring handle to manage accepted connection on server '%s'", server);
        endAccept(task);
        return;
    }
    IpcAsyncSocket* socket = handle->newIpcAsyncSocket();
    if (!socket) {
        IPC_REC(&info, 2, 21005, "connection handshaking error on server '%s', error can't create new ipc async socket",
                server);
        releaseHandle(handle);
        endAccept(task);
        return;
    }
    handle->logicalProtocolsParms(l->protocols);
    std::snprintf(socket->m_localName, 254, "%s", server);
    if (!socket->connectionHandShaking(&info, task->request)) {
        IPC_REC(&info, 2, 21005, "connection handshaking error on server '%s'", server);
        releaseHandle(handle);
        endAccept(task);
        return;
    }
    if (!manager->isRunning()) {
        releaseHandle(handle);
        endAccept(task);
        return;
    }
    Context_t* context = nullptr;
    for (int i = 0; i < 11 && !context; ++i) {
        context = manager->newContext(handle, l->contextType);
        if (!context && i < 10 && manager->isRunning()) nmb::ipcsys::sleepMs(1000);
    }
    if (!context) {
        IPC_REC(&info, 2, 21006, "error acquiring context to execute accepted connection on server '%s'", server);
        releaseHandle(handle);
        endAccept(task);
        return;
    }
    Message_t* m = manager->getMessageLocked(254);
    if (!m) {
        IPC_REC(&info, 2, 21006, "error acquiring message to inform accepted connection of server '%s'", server);
        context->m_status = CTX_IDLE;
        releaseHandle(handle);
        endAccept(task);
        return;
    }
    m->m_manager = manager;
    m->m_type = MSG_ACCEPT;
    m->m_handleId = static_cast<uint32_t>(handle->m_id);
    m->m_size = 0;
    m->m_result = static_cast<int>(info.m_retCode);
    if (m->m_data) m->m_data[0] = '\0';
    int rc = context->MessageSend(m, handle);
    m->m_lock.unlock();
    endAccept(task);
    if (rc == 0) runContext(m);
}

// A client took the listener's send permission and wrote nothing within
// the time given (it ended, or it misbehaves): the listener makes its
// objects anew, so that the permission it holds leads nowhere.
bool renewChannel(Listener* l, IpcSimplex*& channel) {
    ExecutionInfo info;
    std::lock_guard<std::mutex> g(l->channelMutex);
    if (!l->running.load()) return false;
    IPC_REC_NOW(&info, 3, 21009, "listener '%s' renewed, a client took its send permission and sent nothing",
                l->name.c_str());
    l->channel->close(&info);
    std::unique_ptr<IpcSimplex> fresh(new IpcSimplex);
    if (!fresh->open(&info, true, l->name.c_str(), sizeof(IPC::CONN_MESSAGE), l->global, IPC::LISTENER, true)) {
        IPC_REC_NOW(&info, 2, 21009, "error renewing listener '%s'", l->name.c_str());
        fresh->shutDown(&info, false);
        return false;
    }
    l->channel = std::move(fresh);
    channel = l->channel.get();
    return true;
}

void listenTask(void* arg) {
    Listener* l = static_cast<Listener*>(arg);
    ExecutionInfo info;
    IPC_REC_NOW(&info, 0, 0, "Start execution, IPC server '%s' is listening", l->name.c_str());
    IpcSimplex* channel = l->channel.get();
    auto lastReclaim = std::chrono::steady_clock::now();
    while (l->running.load()) {
        if (std::chrono::steady_clock::now() - lastReclaim >= std::chrono::milliseconds(kReclaimStepMs)) {
            ExecutionInfo cinfo;
            IpcSocket::reclaimLeftChannels(&cinfo, l->name.c_str());
            lastReclaim = std::chrono::steady_clock::now();
        }
        IPC::CONN_MESSAGE request;
        unsigned long long length = 0;
        ExecutionInfo rinfo;
        bool ok = channel->receive(&rinfo, &request, length, kListenStepMs);
        if (!ok) {
            if (channel->state() != IPC::ST_OPEN) break;
            if (channel->broken() && !renewChannel(l, channel)) break;
            continue;
        }
        uint32_t type = channel->lastType();
        if (type == IPC::LISTENER_CLOSE) {
            // Only the owner stops its listener, and it says so first.
            if (!l->running.load()) break;
            IPC_REC(&rinfo, 3, 21008, "close request ignored on listener '%s'", l->name.c_str());
            continue;
        }
        if (type != IPC::CONNECTION_REQUEST || length != sizeof request) {
            IPC_REC(&rinfo, 3, 21008, "invalid request on listener '%s', type %u, size %llu", l->name.c_str(),
                    static_cast<unsigned>(type), length);
            continue;
        }
        if (!IpcSocket::checkRequest(&rinfo, request, l->name.c_str())) continue;
        AcceptTask* task = new AcceptTask{l, request, nullptr};
        {
            std::lock_guard<std::mutex> g(shared().mutex);
            task->slot = shared().acceptSem;
        }
        if (task->slot && task->slot->lock(&rinfo, kInfinite) != 0) task->slot = nullptr;
        {
            std::lock_guard<std::mutex> g(l->acceptMutex);
            ++l->accepts;
        }
        countTask(l->manager);
        if (!runThread(acceptTask, task)) {
            endAccept(task);
            uncountTask(l->manager);
        }
    }
    {
        std::lock_guard<std::mutex> g(l->channelMutex);
        l->channel->close(&info);
    }
    IPC_REC_NOW(&info, 0, 0, "IPC server '%s' stopped", l->name.c_str());
}

struct ProcTask {
    Message_t* message;
    Handle_t* handle;
    uint32_t handleId;
    std::shared_ptr<IpcSemaphore> slot;
    uint64_t turn;
    Context_Manager_t* manager;  // counted for it
};

// Passes a write's turn on to the next write of the socket.
void passTurn(IpcAsyncSocket* s) {
    {
        std::lock_guard<std::mutex> g(s->m_writeMutex);
        ++s->m_writeTurn;
    }
    s->m_writeCv.notify_all();
}

void procTask(void* arg) {
    CountedTask counted(static_cast<ProcTask*>(arg)->manager);
    std::unique_ptr<ProcTask> task(static_cast<ProcTask*>(arg));
    Message_t* m = task->message;
    Handle_t* handle = task->handle;
    ExecutionInfo info;
    // The socket is read and held under the handle's socket lock, so close
    // cannot delete it in between.
    IpcAsyncSocket* s = nullptr;
    int held = 3;
    {
        CS__Guard_t g(handle->m_socketLock);
        if (handle->m_id == task->handleId) s = handle->m_ipcSocket;
        if (s) held = s->m_asyncLock.readTryLock(&info);
    }
    if (!s || held != 0 || s->m_closed.load()) {
        // A dropped operation's message is freed before the async lock is
        // given back: the close that waits for that lock then knows the
        // task is done with the handle.
        m->freeForUse();
        if (s && held == 0) s->m_asyncLock.readUnlock(&info);
        return;
    }
    const bool write = m->m_type == MSG_WRITE;
    if (write) {
        // Close wakes this wait (it sets m_closed, then notifies).
        std::unique_lock<std::mutex> g(s->m_writeMutex);
        s->m_writeCv.wait(g, [&] { return s->m_writeTurn == task->turn || s->m_closed.load(); });
    }
    if (task->slot && task->slot->lock(&info, kInfinite) != 0) task->slot = nullptr;
    struct SlotBack {
        std::shared_ptr<IpcSemaphore>& slot;
        ~SlotBack() {
            if (slot) slot->unlock(nullptr);
        }
    } slotBack{task->slot};
    if (s->m_closed.load()) {
        m->freeForUse();
        s->m_asyncLock.readUnlock(&info);
        return;
    }
    switch (m->m_type) {
        case MSG_READ:
            if (!s->receive(&info, m, kInfinite)) IPC_REC(&info, 3, 21014, "error receiving message");
            break;
        case MSG_WRITE:
            if (!s->send(&info, m, kInfinite)) IPC_REC(&info, 3, 21015, "error sending message");
            break;
        case MSG_CONNECT: {
            IPC::CONN_MESSAGE request;
            std::memcpy(&request, m->m_data, sizeof request);
            request.name[sizeof request.name - 1] = '\0';
            if (!s->connect(&info, request.name, request.bufferSize, request.global == '1'))
                IPC_REC(&info, 3, 21016, "error connecting to %s", request.name);
            m->m_size = 0;
            m->m_result = static_cast<int>(info.m_retCode);
            break;
        }
        default:
            IPC_REC(&info, 3, 21017, "error, invalid message type: %d", static_cast<int>(m->m_type));
            m->m_result = 21017;
            break;
    }
    if (write) passTurn(s);
    bool closing = s->m_closed.load();
    if (closing) m->freeForUse();
    s->m_asyncLock.readUnlock(&info);
    if (!closing) runContext(m);
}

}  // namespace

IpcAsyncSocket::IpcAsyncSocket() {}

IpcAsyncSocket::~IpcAsyncSocket() {}

IpcAsyncSocket* IpcAsyncSocket::make() { return new IpcAsyncSocket; }

bool IpcAsyncSocket::start(Context_Manager_t* manager) {
    Shared& sh = shared();
    std::lock_guard<std::mutex> g(sh.mutex);
    if (sh.managers.find(manager) == sh.managers.end()) sh.managers.emplace(manager, IpcControl::holdService());
    if (sh.calcAccepts || sh.calcProcs) {
        unsigned n = nmb::ipcsys::onlineProcessors();
        if (sh.calcAccepts) sh.maxAccepts = n;
        if (sh.calcProcs) sh.maxProcs = 3 * n;
    }
    if (!sh.acceptSem && sh.maxAccepts != 0) {
        sh.acceptSem = makeSlots(sh.maxAccepts, "accept");
        if (!sh.acceptSem) return false;
    }
    if (!sh.procSem && sh.maxProcs != 0) {
        sh.procSem = makeSlots(sh.maxProcs, "process");
        if (!sh.procSem) return false;
    }
    return true;
}

void IpcAsyncSocket::stop(Context_Manager_t* manager) {
    ExecutionInfo info;
    stopListener(&info, manager);
    if (info.m_conCode != 0) IPC_REC_NOW(&info, 2, 21010, "error, stopping listener");
    Shared& sh = shared();
    std::lock_guard<std::mutex> g(sh.mutex);
    auto it = sh.managers.find(manager);
    if (it != sh.managers.end()) {
        IpcControl::releaseService(it->second);
        sh.managers.erase(it);
    }
    if (!sh.managers.empty()) return;
    sh.acceptSem.reset();
    sh.procSem.reset();
    sh.calcAccepts = true;
    sh.calcProcs = true;
}

void IpcAsyncSocket::maxParalelAccepts(unsigned n) {
    std::lock_guard<std::mutex> g(shared().mutex);
    shared().maxAccepts = n;
    shared().calcAccepts = false;
}

void IpcAsyncSocket::maxParalelProcs(unsigned n) {
    std::lock_guard<std::mutex> g(shared().mutex);
    shared().maxProcs = n;
    shared().calcProcs = false;
}

void IpcAsyncSocket::slotSizes(unsigned* accepts, unsigned* procs, bool* automatic) {
    std::lock_guard<std::mutex> g(shared().mutex);
    if (accepts) *accepts = shared().acceptSem ? shared().maxAccepts : 0;
    if (procs) *procs = shared().procSem ? shared().maxProcs : 0;
    if (automatic) *automatic = shared().calcAccepts && shared().calcProcs;
}

bool IpcAsyncSocket::waitForTasks(Context_Manager_t* manager) {
    Shared& sh = shared();
    const int own = t_taskManager == manager ? 1 : 0;
    std::unique_lock<std::mutex> g(sh.mutex);
    auto none = [&] {
        auto it = sh.tasks.find(manager);
        return it == sh.tasks.end() || it->second <= own;
    };
    if (sh.tasksDone.wait_for(g, std::chrono::milliseconds(kTasksWaitMs), none)) return true;
    int left = sh.tasks[manager] - own;
    g.unlock();
    ExecutionInfo info;
    IPC_REC_NOW(&info, 2, 21011, "error, %d inter-process tasks still run after the manager's stop", left);
    return false;
}

void IpcAsyncSocket::setCompletionHookForTest(void (*hook)(Message_t* message)) { g_completionHook.store(hook); }

bool IpcAsyncSocket::startListener(Context_Manager_t* manager, const char* name, bool global, char contextType,
                                   Logical_Protocols_Parms* protocols) {
    ExecutionInfo info;
    if (!name) {
        IPC_REC_NOW(&info, 0, 21002, "error, the server name must be informed");
        return false;
    }
    // A name left by an ended process is taken over by the channel's open.
    if (IpcSharedMemory::held(name)) {
        IPC_REC_NOW(&info, 0, 21003, "error, there is already a server named '%s'", name);
        return false;
    }
    Shared& sh = shared();
    std::lock_guard<std::mutex> g(sh.mutex);
    if (sh.listeners.count(manager)) {
        IPC_REC_NOW(&info, 0, 21003, "error, there is already a server named '%s'", name);
        return false;
    }
    Listener* l = new Listener;
    l->manager = manager;
    l->name = name;
    l->global = global;
    l->contextType = contextType;
    l->protocols = protocols;
    // Created here and exclusively: a second start of the name, or a name
    // the channel cannot carry, fails now instead of in the thread.
    if (std::strlen(name) > IPC::kMaxServerName ||
        !l->channel->open(&info, true, name, sizeof(IPC::CONN_MESSAGE), global, IPC::LISTENER, true)) {
        IPC_REC_NOW(&info, 3, 78904, "bind error oppening listener");
        l->channel->shutDown(&info, false);
        delete l;
        return false;
    }
    // What ended processes left of connections to this name.
    IpcSocket::reclaimLeftChannels(&info, name);
    try {
        l->thread = std::thread(listenTask, l);
    } catch (const std::system_error&) {
        IPC_REC_NOW(&info, 2, 21004, "error starting listener '%s'", name);
        l->channel->shutDown(&info, false);
        delete l;
        return false;
    }
    sh.listeners[manager] = l;
    return true;
}

bool IpcAsyncSocket::stopListener(ExecutionInfo* info, Context_Manager_t* manager) {
    Listener* l = nullptr;
    {
        std::lock_guard<std::mutex> g(shared().mutex);
        auto it = shared().listeners.find(manager);
        if (it == shared().listeners.end()) return true;
        l = it->second;
        shared().listeners.erase(it);
    }
    IPC_REC_NOW(info, 0, 0, "stopping listener '%s'", l->name.c_str());
    l->running = false;
    {
        IpcSimplex closer;
        ExecutionInfo cinfo;
        bool opened = closer.open(&cinfo, false, l->name.c_str(), sizeof(IPC::CONN_MESSAGE), false, IPC::LISTENER);
        bool sent = opened && closer.send(&cinfo, nullptr, 0, IpcSimplex::kPeerWaitMs, IPC::LISTENER_CLOSE);
        if (opened) closer.close(&cinfo);
        if (!sent) {
            if (opened) IPC_REC(info, 2, 21007, "error sending close request to listener");
            std::lock_guard<std::mutex> g(l->channelMutex);
            l->channel->shutDown(info, false);
        }
    }
    if (l->thread.joinable()) l->thread.join();
    IPC_REC_NOW(info, 0, 0, "listener '%s' removed from list", l->name.c_str());
    {
        std::unique_lock<std::mutex> g(l->acceptMutex);
        l->acceptDone.wait(g, [l] { return l->accepts == 0; });
    }
    IPC_REC_NOW(info, 0, 0, "all accepts for listener '%s' was executed", l->name.c_str());
    // Clients that ended while they connected, their request unread.
    {
        ExecutionInfo rinfo;
        IpcSocket::reclaimLeftChannels(&rinfo, l->name.c_str());
    }
    delete l;
    return true;
}

int IpcAsyncSocket::process(Handle_t* handle, Message_t* message) {
    if (!handle) return -1;
    if (!message) return -2;
    ExecutionInfo info;
    IpcAsyncSocket* s;
    int held;
    {
        CS__Guard_t g(handle->m_socketLock);
        s = handle->m_ipcSocket;
        if (!s) return -3;
        held = s->m_asyncLock.readTryLock(&info);
    }
    if (held != 0) return -4;
    uint64_t st = s->state();
    int rc = 0;
    if (message->m_type == MSG_CONNECT && st == IPC::ST_OPEN) rc = -5;
    if (message->m_type == MSG_WRITE && st != IPC::ST_OPEN) rc = -6;
    if (rc != 0) {
        s->m_asyncLock.readUnlock(&info);
        return rc;
    }
    ProcTask* task = new ProcTask{message, handle, handle->m_id, nullptr, 0, managerOf(message)};
    if (message->m_type == MSG_READ) {
        handle->m_reading = true;
        handle->m_state = HANDLE_WORKING;
    } else {
        if (message->m_type == MSG_WRITE) {
            handle->m_writing = true;
            handle->m_state = HANDLE_WORKING;
        } else {
            handle->m_state = HANDLE_CONNECTING;
        }
        std::lock_guard<std::mutex> g(shared().mutex);
        task->slot = shared().procSem;
    }
    bool started;
    countTask(task->manager);
    if (message->m_type == MSG_WRITE) {
        // The turn is taken and the task started under the write mutex, so
        // a turn whose task could not start is given back before any later
        // write takes the next one (the async lock held keeps the socket).
        std::lock_guard<std::mutex> g(s->m_writeMutex);
        task->turn = s->m_writeNext++;
        started = runThread(procTask, task);
        if (!started) --s->m_writeNext;
    } else {
        started = runThread(procTask, task);
    }
    s->m_asyncLock.readUnlock(&info);
    if (!started) {
        uncountTask(task->manager);
        delete task;
        if (message->m_type == MSG_READ) handle->m_reading = false;
        if (message->m_type == MSG_WRITE) handle->m_writing = false;
        if (!handle->m_reading && !handle->m_writing) handle->m_state = HANDLE_IDLE;
        return -7;
    }
    return 0;
}

void IpcAsyncSocket::close(Handle_t* handle) {
    if (!handle) return;
    IpcAsyncSocket* s = handle->getAndResetIpcAsyncSocket();
    if (!s) return;
    ExecutionInfo info;
    // Writes waiting for their turn see the closing flag (set above) once
    // woken.
    {
        std::lock_guard<std::mutex> g(s->m_writeMutex);
    }
    s->m_writeCv.notify_all();
    // An open connection is closed now, which wakes a task waiting on it. A
    // handshake in progress on a task is left to end by itself (within its
    // own time limits): its channels must not be pulled from under it.
    if (s->state() == IPC::ST_OPEN) s->IpcSocket::close(&info, false);
    if (s->m_asyncLock.lock(&info, kInfinite) != 0) {
        IPC_REC_NOW(&info, 2, 21041, "close error locking async socket");
        s->shutDown(&info, false);
    } else {
        s->m_asyncLock.unlock(&info);
    }
    delete s;
}

bool IpcAsyncSocket::unlink(const char* name) {
    ExecutionInfo info;
    if (!name) {
        IPC_REC_NOW(&info, 0, 21000, "error, the server name must be informed");
        return false;
    }
    if (IpcSharedMemory::exists(name) && !IpcSharedMemory::unlink(&info, name)) {
        IPC_REC_NOW(&info, 0, 21001, "error unlinking shared name '%s'", name);
        return false;
    }
    return true;
}
