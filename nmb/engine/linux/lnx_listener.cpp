// The Linux step of the gateway's listener on a system-chosen port: the
// listener handle is bound to the epoll engine, listens, gets a context of
// its own (the engine posts each next accept only for a listener whose
// context is alive, and the manager's stop closes the listener with it) and
// its first accept is posted. The Windows twin is nmb/engine/windows/win_listener.cpp.
#define NMB_LOG_TAG "WDL"

#include <unistd.h>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/engine/linux/lnx_engine.h"
#include "nmb/base/log.h"
#include "nmb/core/socket_layer.h"
#include "nmb/engine/linux/threadpool.h"
#include "nmb/base/util.h"

namespace {

// Error result when the listener could not be bound to the engine and the
// engine gave no error number.
const int LISTENER_BINDING_FAILED = 100001;
// Error result when the listener got no context.
const int LISTENER_CONTEXT_FAILED = 100036;

// A listener handle that failed on the way: the socket is closed, the
// handle goes back to the pool (unless it was closed and taken again
// meanwhile: id is the one it was given under).
void abandonListener(Handle_t* h, unsigned id) { h->closeTaken(id, true, true); }

}  // namespace

namespace nmb {
namespace lnx {

int closeSocket(sock_t socket) { return ::close(socket) == 0 ? 0 : errno; }

int startEphemeralListener(Context_Manager_t* manager, Handle_t* h, int (*listenFn)(sock_t, int)) {
    const sock_t fd = h->m_socket;
    const unsigned id = h->m_id;
    NMB_LOG(LOG_D) << "creating thread pool for listener";
    int error = 0;
    if (LINSocketCreateThreadPoolIO(h, true, error, manager)) {
        StartThreadpoolIo(h->m_io);
    } else {
        abandonListener(h, id);
        NMB_LOG(LOG_E) << "error creatingthread for listener: " << error;
        return error != 0 ? error : LISTENER_BINDING_FAILED;
    }

    NMB_LOG(LOG_D) << "starting listener";
    if (listenFn(fd, kListenBacklog) != 0) {
        int e = nmb_util::getSystemError();
        CancelThreadpoolIo(h->m_io);
        abandonListener(h, id);
        NMB_LOG(LOG_E) << "error when starting listener: " << e;
        return e;
    }

    // The listener gets a context, as every listener of the framework does:
    // the engine posts each next accept only for a listener whose context
    // is alive, and the manager's stop closes the listener with it.
    NMB_LOG(LOG_D) << "preparing context for connection in accept";
    h->setInUse(true);
    Context_t* ctx = manager->newContext(h, 0);
    if (ctx == nullptr) {
        abandonListener(h, id);
        NMB_LOG(LOG_E) << "error when creating context for listener";
        return LISTENER_CONTEXT_FAILED;
    }
    int rc = nmbAddAcceptClient(manager, h, 1, 0, 0);
    h->setInUse(false);
    if (rc != 0) {
        NMB_LOG(LOG_E) << "error when calling function 'nmbAddAcceptClient'";
        CancelThreadpoolIo(h->m_io);
        ctx->Close();  // closes the listener handle and its socket
        return rc;
    }
    NMB_LOG(LOG_D) << "ok, started context manager";
    return 0;
}

}  // namespace lnx
}  // namespace nmb
