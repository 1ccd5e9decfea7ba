// Listeners of the Windows build: one accept loop per listening socket, run
// as a long-lived pool work item, with at most kAcceptsInFlight AcceptEx
// calls outstanding (a semaphore counts the free places; every finished
// accept, successful or not, gives its place back). The twin of the accept
// half of nmb/engine/linux/lnx_engine.cpp.
//
// Lifetime: a Listener lives from its start until its manager stops. Stop
// (stopListeners) signals the loop and waits for it to leave, then closes
// the listening socket, which makes every outstanding AcceptEx complete
// with an error, and waits until their completions have run: only then are
// the semaphore and the record freed, so no completion ever touches a
// closed semaphore or a freed listener, and the port is free again after
// the stop. Listeners bind 127.0.0.1: the desktop client connects on
// loopback only, and nothing else may reach the relay.
#define NMB_LOG_TAG "WDL"

#include <algorithm>
#include <cstring>
#include <vector>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"
#include "nmb/base/nmb_errors.h"
#include "nmb/core/socket_layer.h"
#include "nmb/base/windows/threadpool.h"
#include "nmb/engine/windows/win_io.h"
#include "nmb/engine/windows/win_listener.h"

namespace nmb {
namespace win {

struct Listener {
    Handle_t* handle;
    unsigned handleId;  // the handle's id while it is the listener's
    SOCKET socket;
    WinIoBinding* io;
    Context_Manager_t* manager;
    char contextType;
    Logical_Protocols_Parms* parms;
    HANDLE semaphore;
    HANDLE stopEvent;
    HANDLE doneEvent;
    std::atomic<int> outstanding{0};
    std::atomic<int> posted{0};  // AcceptEx calls started, for tests
};

namespace {

SRWLOCK g_listLock = SRWLOCK_INIT;
std::vector<Listener*> g_listeners;
std::atomic<DWORD> g_pauseMs{kAcceptPauseMs};

// The pause after a failed pass; a stop cuts it short.
void pause(Listener* l) { WaitForSingleObject(l->stopEvent, g_pauseMs.load()); }

void giveBackPlace(Listener* l) { ReleaseSemaphore(l->semaphore, 1, nullptr); }

// Posts one accept; false when the loop must end.
bool postAccept(Listener* l, LPFN_ACCEPTEX fn) {
    Context_Manager_t* manager = l->manager;
    Handle_t* h = manager->getHandleToUse(HANDLE_ACCEPTING, HANDLE_TYPE_SOCKET);
    if (!h) {
        if (manager->isRunning()) pause(l);
        giveBackPlace(l);
        return true;
    }
    int error = 0;
    SOCKET s = createBindSocket(false, 0, false, error);
    // Read while the handle is held: its closes below go by this id.
    const unsigned id = h->m_id;
    h->setInUse(false);
    h->logicalProtocolsParms(l->parms);
    if (s == INVALID_SOCKET) {
        OS_PrintError(error, __FILE__, __LINE__, "Error creating accept socket.");
        h->closeTaken(id, false, true);
        pause(l);
        giveBackPlace(l);
        return true;
    }
    h->m_socket = s;
    Context_t* ctx = manager->newContext(h, l->contextType);
    if (!ctx) {
        h->closeTaken(id, false, true);
        if (manager->isRunning()) pause(l);
        giveBackPlace(l);
        return true;
    }
    if (!manager->isRunning()) return false;
    Message_t* m = manager->getMessageLocked(sizeof(Handle_t*) + 2 * kAcceptAddressSize);
    if (!m) return false;
    m->m_type = MSG_ACCEPT;
    m->m_handleId = h->m_id.load();
    m->m_result = 0;
    m->m_size = 0;
    if (m->m_data && m->m_capacity >= sizeof(Handle_t*)) std::memcpy(m->m_data, &l->handle, sizeof(Handle_t*));
    if (ctx->MessageSend(m, h) != 0) {  // the message was released
        m->m_lock.unlock();
        return false;
    }
    IoOp* op = newOp(l->io, m, MSG_ACCEPT);
    op->manager = manager;
    op->listener = l;
    op->acceptSocket = s;
    l->outstanding.fetch_add(1);
    l->posted.fetch_add(1);
    beginIo(l->io);
    DWORD bytes = 0;
    BOOL ok = fn(l->socket, s, op->addresses, 0, kAcceptAddressSize, kAcceptAddressSize, &bytes, &op->ov);
    int err = ok ? 0 : WSAGetLastError();
    m->m_lock.unlock();
    if (ok || err == WSA_IO_PENDING) return true;
    cancelIo(l->io);
    freeOp(op);
    l->outstanding.fetch_sub(1);
    bool running = manager->isRunning();
    if (running) OS_PrintError(err, __FILE__, __LINE__, "Error accepting connection.");
    {
        CS__Guard_t g(ctx->m_lock);
        ctx->Close();
    }
    m->freeForUse();
    giveBackPlace(l);
    if (running) pause(l);
    return true;
}

void CALLBACK acceptLoop(PTP_CALLBACK_INSTANCE instance, PVOID data) {
    if (instance) CallbackMayRunLong(instance);
    Listener* l = static_cast<Listener*>(data);
    LPFN_ACCEPTEX fn = acceptEx(l->socket);
    HANDLE waits[2] = {l->semaphore, l->stopEvent};
    while (fn) {
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0 || !l->manager->isRunning()) break;
        if (!postAccept(l, fn)) break;
    }
    if (!fn) NMB_LOG(LOG_E) << "error, AcceptEx is not available";
    SetEvent(l->doneEvent);
}

void freeListener(Listener* l) {
    if (l->semaphore) CloseHandle(l->semaphore);
    if (l->stopEvent) CloseHandle(l->stopEvent);
    if (l->doneEvent) CloseHandle(l->doneEvent);
    delete l;
}

// The listener's handle given back (unless it was closed and taken again
// meanwhile: id is the one it was given under).
void abandon(Handle_t* h, unsigned id) { h->closeTaken(id, true, true); }

}  // namespace

void acceptFinished(Listener* l) {
    giveBackPlace(l);
    l->outstanding.fetch_sub(1);
}

int onAccept(IoOp* op, Handle_t* accepted) {
    Listener* l = op->listener;
    if (!l || !accepted) return -1;
    CS__Guard_t g(l->handle->m_stateLock);
    SOCKET ls = l->socket;
    if (setsockopt(accepted->m_socket, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&ls),
                   sizeof ls) != 0)
        return WSAGetLastError();
    LPFN_GETACCEPTEXSOCKADDRS fn = getAcceptExSockaddrs(ls);
    if (fn) {
        sockaddr* local = nullptr;
        sockaddr* remote = nullptr;
        int localLen = 0, remoteLen = 0;
        fn(op->addresses, 0, kAcceptAddressSize, kAcceptAddressSize, &local, &localLen, &remote, &remoteLen);
        if (local) std::memcpy(&accepted->m_localAddr, local, std::min<size_t>(sizeof accepted->m_localAddr, localLen));
        if (remote)
            std::memcpy(&accepted->m_peerAddr, remote, std::min<size_t>(sizeof accepted->m_peerAddr, remoteLen));
    }
    int error = 0;
    accepted->m_io = bindSocket(accepted->m_socket, l->manager, error);
    return accepted->m_io ? 0 : (error != 0 ? error : -1);
}

int startListening(Context_Manager_t* manager, Handle_t* h, char contextType, int (*listenFn)(sock_t, int),
                   bool logFailures) {
    const unsigned id = h->m_id;
    int error = 0;
    h->m_io = bindSocket(h->m_socket, manager, error);
    if (!h->m_io) {
        abandon(h, id);
        if (logFailures) NMB_LOG(LOG_E) << "error when creating thread for listener: " << error;
        return error != 0 ? error : -1;
    }
    if (listenFn(h->m_socket, SOMAXCONN) != 0) {
        error = WSAGetLastError();
        abandon(h, id);
        if (logFailures) NMB_LOG(LOG_E) << "error when starting listener: " << error;
        return error;
    }
    Listener* l = new Listener;
    l->handle = h;
    l->handleId = id;
    l->socket = h->m_socket;
    l->io = h->m_io;
    l->manager = manager;
    l->contextType = contextType;
    l->parms = h->logicalProtocolsParms();
    l->semaphore = CreateSemaphoreA(nullptr, kAcceptsInFlight, kAcceptsInFlight, nullptr);
    l->stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    l->doneEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool ok = l->semaphore && l->stopEvent && l->doneEvent;
    if (ok) {
        AcquireSRWLockExclusive(&g_listLock);
        g_listeners.push_back(l);
        ReleaseSRWLockExclusive(&g_listLock);
        ok = winSockCalls().trySubmit(acceptLoop, l, glbThreadPoolEnv().m_env) != FALSE;
        if (!ok) {
            error = static_cast<int>(GetLastError());
            AcquireSRWLockExclusive(&g_listLock);
            g_listeners.erase(std::find(g_listeners.begin(), g_listeners.end(), l));
            ReleaseSRWLockExclusive(&g_listLock);
        }
    } else {
        error = static_cast<int>(GetLastError());
    }
    if (!ok) {
        abandon(h, id);
        freeListener(l);
        if (logFailures) NMB_LOG(LOG_E) << "error starting thread for callback of 'accept': " << error;
        return error != 0 ? error : -1;
    }
    return 0;
}

bool socketOpenAndListen(Context_Manager_t* manager, int port, int& error, char contextType,
                         Logical_Protocols_Parms* parms) {
    Handle_t* h = manager ? manager->getHandleToUse(HANDLE_LISTEN, HANDLE_TYPE_SOCKET) : nullptr;
    if (!h) {
        error = -1;
        return false;
    }
    h->m_socket = createBindSocket(true, static_cast<unsigned>(port), true, error);
    const unsigned id = h->m_id;
    h->setInUse(false);
    h->logicalProtocolsParms(parms);
    if (h->m_socket == INVALID_SOCKET) {
        h->closeTaken(id, false, true);
        return false;
    }
    auto realListen = [](sock_t s, int backlog) { return ::listen(s, backlog); };
    error = startListening(manager, h, contextType, realListen, false);
    return error == 0;
}

void stopListeners(Context_Manager_t* manager) {
    std::vector<Listener*> mine;
    AcquireSRWLockExclusive(&g_listLock);
    for (auto it = g_listeners.begin(); it != g_listeners.end();) {
        if ((*it)->manager == manager) {
            mine.push_back(*it);
            it = g_listeners.erase(it);
        } else {
            ++it;
        }
    }
    ReleaseSRWLockExclusive(&g_listLock);
    for (Listener* l : mine) {
        SetEvent(l->stopEvent);
        WaitForSingleObject(l->doneEvent, INFINITE);
        // Closing the listening socket completes the outstanding accepts.
        abandon(l->handle, l->handleId);
        for (int i = 0; i < 10000 && l->outstanding.load() > 0; ++i) Sleep(1);
        if (l->outstanding.load() > 0) {
            NMB_LOG(LOG_E) << "error, accepts still outstanding when stopping listener: " << l->outstanding.load();
            continue;  // kept: a late completion still finds it
        }
        freeListener(l);
    }
}

int listenerCountForTest(Context_Manager_t* manager) {
    AcquireSRWLockShared(&g_listLock);
    int n = 0;
    for (Listener* l : g_listeners)
        if (l->manager == manager) ++n;
    ReleaseSRWLockShared(&g_listLock);
    return n;
}

int acceptsPostedForTest(Context_Manager_t* manager) {
    AcquireSRWLockShared(&g_listLock);
    int n = 0;
    for (Listener* l : g_listeners)
        if (l->manager == manager) n += l->posted.load();
    ReleaseSRWLockShared(&g_listLock);
    return n;
}

void setAcceptPauseForTest(DWORD ms) { g_pauseMs.store(ms); }

unsigned short listenerPortForTest(Context_Manager_t* manager) {
    AcquireSRWLockShared(&g_listLock);
    unsigned short port = 0;
    for (Listener* l : g_listeners) {
        if (l->manager != manager) continue;
        sockaddr_in a;
        int len = sizeof a;
        if (getsockname(l->socket, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
    }
    ReleaseSRWLockShared(&g_listLock);
    return port;
}

int startEphemeralListener(Context_Manager_t* manager, Handle_t* listener, int (*listenFn)(sock_t, int)) {
    listener->logicalProtocolsParms(nullptr);
    return startListening(manager, listener, 0, listenFn, true);
}

}  // namespace win

}  // namespace nmb
