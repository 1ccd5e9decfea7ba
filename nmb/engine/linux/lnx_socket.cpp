// The socket layer of the Linux build: listeners, outgoing sockets, connect,
// receive, send and close, over the completion engine.
#define NMB_LOG_TAG "SKT"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/engine/linux/lnx_engine.h"
#include "nmb/base/log.h"
#include "nmb/core/resolve.h"
#include "nmb/core/message.h"
#include "nmb/base/nmb_errors.h"
#include "nmb/core/socket_layer.h"

namespace {

// The address listeners bind: the desktop client connects on loopback, so
// a listener is never offered to other hosts unless asked for.
std::string& listenHostText() {
    static std::string* h = new std::string("127.0.0.1");
    return *h;
}

// Shuts down, closes and forgets a descriptor after a failed option.
int failSocket(int& socket, int& error) {
    error = errno;
    shutdown(socket, SHUT_RDWR);
    close(socket);
    socket = -1;
    return error;
}

}  // namespace

namespace nmb {
void setListenHost(const char* host) { listenHostText() = (host && *host) ? host : "0.0.0.0"; }
const char* listenHost() { return listenHostText().c_str(); }
}  // namespace nmb

// --- socket utilities ------------------------------------------------------

int BindSocket(int& socket, int& error, const sockaddr* address, unsigned length) {
    if (bind(socket, address, length) != 0) return failSocket(socket, error);
    return 0;
}

int NonBlockSocket(int& socket, int& error) {
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return failSocket(socket, error);
    return 0;
}

int ReuseSocket(int& socket, int& error) {
    int one = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failSocket(socket, error);
    return 0;
}

int CreateBindSocket(unsigned port, int& error, sockaddr& address, unsigned& length, bool bindIt, const char* host) {
    error = 0;
    length = 16;
    std::memset(&address, 0, sizeof address);
    char service[16];
    snprintf(service, sizeof service, "%u", port);
    if (host == nullptr || *host == '\0') host = "0.0.0.0";
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_V4MAPPED | AI_ALL | (bindIt ? AI_PASSIVE : 0);
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0) {
        // The resolver does not set errno: its own code tells the failure.
        error = rc == EAI_SYSTEM && errno != 0 ? errno : 200000 - rc;
        return -1;
    }
    int result = -1;
    for (struct addrinfo* a = list; a != nullptr; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            error = errno;
            continue;
        }
        unsigned len = a->ai_addrlen <= sizeof address ? a->ai_addrlen : sizeof address;
        std::memcpy(&address, a->ai_addr, len);
        length = len;
        if (bindIt) {
            if (BindSocket(s, error, a->ai_addr, a->ai_addrlen) != 0) continue;
        }
        error = 0;
        result = s;
        break;
    }
    freeaddrinfo(list);
    if (result < 0 && error == 0) error = EADDRNOTAVAIL;
    return result;
}

// --- listener and I/O objects -------------------------------------------------

bool SocketOpenAndListenInt(Handle_t*& handle, Context_Manager_t* manager, int port, int& error, Handle_State_e mode,
                            int descriptor, char contextType, Logical_Protocols_Parms* parms) {
    return nmbOpenAndListen(handle, manager, port, error, mode, descriptor, contextType, parms);
}

// The listener worker. fd is the given descriptor (modes HANDLE_ACCEPTING
// and HANDLE_ACCEPT); it is -1 on return when a failed option closed it.
bool nmbOpenAndListen(Handle_t*& handle, Context_Manager_t* manager, int port, int& error, Handle_State_e mode,
                      int& fd, char contextType, Logical_Protocols_Parms* parms) {
    if (manager == nullptr) {
        error = -1;
        return false;
    }
    if (handle != nullptr) {
        handle->setInUse(true);
    } else {
        handle = manager->getHandleToUse(mode, HANDLE_TYPE_SOCKET);
        if (handle == nullptr) {
            error = -2;
            return false;
        }
    }
    Handle_t* h = handle;
    // Read while the handle is held: its closes below go by this id.
    const unsigned id = h->m_id;
    h->logicalProtocolsParms(parms);
    bool given = mode == HANDLE_ACCEPTING || mode == HANDLE_ACCEPT;
    sockaddr address;
    unsigned length = 0;
    if (!given) {
        bool bindNow = mode != HANDLE_LISTEN;
        fd = CreateBindSocket(static_cast<unsigned>(port), error, address, length, bindNow,
                              mode == HANDLE_LISTEN ? nmb::listenHost() : "0.0.0.0");
    }
    // A listener's handle came from the pool here: a failure on the way
    // gives it back instead of leaving it taken in the listening state.
    auto giveBackListener = [&] {
        if (mode == HANDLE_LISTEN) {
            h->closeTaken(id, true, true);
            handle = nullptr;
        } else {
            h->setInUse(false);
        }
    };
    if (fd < 0) {
        giveBackListener();
        NMB_LOG(LOG_E) << "erro" << " " << error << " " << "ao criar socket";
        return false;
    }
    if (mode != HANDLE_ACCEPTING) {
        if (ReuseSocket(fd, error) != 0) {
            giveBackListener();
            NMB_LOG(LOG_E) << "erro " << error << " ao marcar socket em reuso";
            return false;
        }
        if (NonBlockSocket(fd, error) != 0) {
            giveBackListener();
            NMB_LOG(LOG_E) << "erro " << error << " ao marcar socket nao blocante";
            return false;
        }
    }
    if (mode == HANDLE_LISTEN && BindSocket(fd, error, &address, length) != 0) {
        giveBackListener();
        NMB_LOG(LOG_E) << "erro " << error << " ao marcar listener em bind";
        return false;
    }
    h->m_socket = fd;
    if (h->m_io != nullptr) {
        // The accepting handle takes over the accepted connection.
        h->m_io->m_fd = fd;
        h->m_io->m_sharedFd = false;
        h->m_io->m_inRecvSet = false;
        h->m_readiness = kReadable;
    } else {
        h->m_io = CreateThreadpoolIo(fd, nullptr, manager, glbThreadPoolEnv().m_env);
        if (h->m_io == nullptr) {
            error = errno != 0 ? errno : 100001;
            if (mode == HANDLE_ACCEPTING) h->m_socket = -1;  // the listener's, not ours to close
            h->closeTaken(id, true, true);
            return false;
        }
        h->m_io->m_sharedFd = mode == HANDLE_ACCEPTING;
    }
    if (mode != HANDLE_LISTEN) {
        if (mode != HANDLE_ACCEPTING) StartThreadpoolIo(h->m_io);
        h->setInUse(false);
        return true;
    }
    if (listen(fd, kListenBacklog) != 0) {
        error = errno;
        NMB_LOG(LOG_E) << "erro " << error << " na funcao listen";
        CancelThreadpoolIo(h->m_io);
        h->closeTaken(id, true, true);
        return false;
    }
    Context_t* ctx = manager->newContext(h, contextType);
    if (ctx == nullptr) {
        nimbo_errno = 100036;
        error = 100036;
        NMB_LOG(LOG_E) << "erro " << 100036 << " ao criar contexto listener";
        h->closeTaken(id, true, true);
        return false;
    }
    Handle_t* listener = manager->findHandle(ctx->m_mainHandle);
    int rc = nmbAddAcceptClient(manager, listener ? listener : h, EPOLL_CTL_ADD, 0, ctx->type());
    if (rc == 0) {
        h->setInUse(false);
        return true;
    }
    error = rc;
    NMB_LOG(LOG_E) << "erro ao chamar nmbAddAcceptClient: mng=" << static_cast<void*>(manager)
                   << " serv=" << static_cast<void*>(ctx);
    CancelThreadpoolIo(h->m_io);
    h->closeTaken(id, true, true);
    return false;
}

bool SocketCreateThreadPoolIO(Handle_t* handle, bool setOptions, int& error, void* callbackContext) {
    if (handle == nullptr || handle->m_type.load() != HANDLE_TYPE_SOCKET || handle->m_socket == -1) return false;
    if (setOptions) {
        int fd = handle->m_socket;
        if (ReuseSocket(fd, error) != 0) {
            handle->m_socket = -1;
            NMB_LOG(LOG_E) << "erro " << error << " ao marcar socket em reuso";
            return false;
        }
        if (NonBlockSocket(fd, error) != 0) {
            handle->m_socket = -1;
            NMB_LOG(LOG_E) << "erro " << error << " ao marcar socket nao blocante";
            return false;
        }
    }
    handle->m_io = CreateThreadpoolIo(handle->m_socket, nullptr, callbackContext, glbThreadPoolEnv().m_env);
    if (handle->m_io == nullptr) {
        // No engine for the socket: a failure, with a non-zero error.
        error = errno != 0 ? errno : 100001;
        return false;
    }
    return true;
}

bool LINSocketCreateThreadPoolIO(Handle_t* handle, bool, int& error, void* callbackContext) {
    return SocketCreateThreadPoolIO(handle, false, error, callbackContext);
}

// --- the operations ---------------------------------------------------------

namespace {

Handle_t* socketHandleOf(Message_t* m) {
    if (m == nullptr || m->m_manager == nullptr) return nullptr;
    // The poster holds the message's lock and the handle is marked in use.
    Handle_t* h = m->m_manager->findHandleNoLock(m->m_handleId.load());
    if (h == nullptr || h->m_type.load() != HANDLE_TYPE_SOCKET || h->m_socket == -1 || h->m_io == nullptr)
        return nullptr;
    return h;
}

int lnxSocketCreate(Handle_t* handle, bool bindIt, int port, Context_Manager_t* manager) {
    if (handle == nullptr) return EINVAL;
    // The caller holds the handle: its closes below go by this id.
    const unsigned id = handle->m_id;
    int error = 0;
    sockaddr address;
    unsigned length = 0;
    handle->m_socket = CreateBindSocket(static_cast<unsigned>(port), error, address, length, bindIt, "0.0.0.0");
    if (handle->m_socket == -1) {
        handle->closeTaken(id, true, true);
        NMB_LOG(LOG_E) << "erro " << error << " em SocketCreate";
        return error;
    }
    if (!SocketCreateThreadPoolIO(handle, true, error, manager)) {
        if (handle->m_socket != -1 && handle->m_io == nullptr) {
            close(handle->m_socket);
            handle->m_socket = -1;
        }
        handle->closeTaken(id, true, true);
        if (error == 0) error = 100001;
        NMB_LOG(LOG_E) << "erro " << error << " em SocketCreate";
        return error;
    }
    return 0;
}

// Starts the connect on the resolved addresses, in the resolver's order,
// or answers the resolver's failure (`code`). Run by the poster, or, for a
// name looked up by the resolver threads, under the context's lock as the
// finishing step of the message's completion.
int continueConnect(Message_t* m, Handle_t* h, int code, const struct addrinfo* list) {
    if (h->m_socket == -1 || h->m_io == nullptr) return EBADF;
    if (code != 0) {
        int result = 200000 - code;
        NMB_LOG(LOG_E) << "SocketConnect erro " << result << " em getaddrinfo";
        return result;
    }
    int result = EADDRNOTAVAIL;
    for (const struct addrinfo* a = list; a != nullptr; a = a->ai_next) {
        StartThreadpoolIo(h->m_io);
        result = nmbStartConnectingInt(m, h->m_io, a->ai_addr, a->ai_addrlen);
        if (result == 0) break;
    }
    if (result != 0) {
        NMB_LOG(LOG_I) << "SocketConnect erro " << result;
    }
    return result;
}

int lnxSocketConnect(Message_t* m) {
    Handle_t* h = socketHandleOf(m);
    unsigned hid = m ? m->m_handleId.load() : 0;
    if (h == nullptr) {
        // The lookup is done before the statement: a log statement takes no
        // other lock.
        Handle_t* found = m && m->m_manager ? m->m_manager->findHandle(hid) : nullptr;
        NMB_LOG(LOG_E) << "SocketConnect INV SKT HNDID: " << hid << " SKT: " << static_cast<void*>(found);
        return -1;
    }
    const char* host = nullptr;
    uint32_t port = 0;
    if (m->m_data == nullptr || m->m_capacity == 0 || !nmb::readConnectRequest(m, host, port) || host == nullptr) {
        NMB_LOG(LOG_E) << "SocketConnect param NULL HNDID: " << hid << " SKT: " << static_cast<void*>(h)
                       << " skt: " << h->m_socket;
        return -1;
    }
    char service[16];
    snprintf(service, sizeof service, "%u", port);
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_V4MAPPED | AI_ALL;
    // A dotted address is read here, without asking the name service.
    struct addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(host, service, &numeric, &list);
    if (rc == EAI_NONAME) {
        // A name: the resolver threads look it up, and the connect goes on
        // as the completion of this message.
        rc = nmb::resolve::resolveLater(m, host, service, &hints, continueConnect);
        if (rc != 0) NMB_LOG(LOG_E) << "SocketConnect erro " << rc << " ao enfileirar a resolucao de nome";
        return rc;
    }
    int result = continueConnect(m, h, rc, list);
    if (list != nullptr) freeaddrinfo(list);
    return result;
}

// Arms a receive or posts a send. The pending mark is set before the engine
// is called (a completion may come at once) and taken back when arming
// fails, so that a refused operation does not leave the handle working.
int armOperation(Message_t* m, bool receive) {
    Handle_t* h = socketHandleOf(m);
    if (h == nullptr) return -1;
    h->m_state = HANDLE_WORKING;
    if (!receive) return nmbPostSend(m, h);
    h->m_reading = true;
    // A socket known readable is read right after the current completion
    // (in a worker); otherwise the read waits for the socket's next edge.
    int rc = nmbStartReceivingInt(m, h->m_io);
    if (rc != 0) {
        h->m_reading = false;
        NMB_LOG(LOG_E) << "erro " << rc << " ao iniciar receive fd=" << h->m_socket;
        if (!h->m_writing.load()) h->m_state = HANDLE_IDLE;
    }
    return rc;
}

int lnxSocketReceive(Message_t* m) { return armOperation(m, true); }
int lnxSocketSend(Message_t* m) { return armOperation(m, false); }

void lnxSocketClose(Handle_t* h) {
    if (h == nullptr || h->m_type.load() != HANDLE_TYPE_SOCKET) return;
    ThreadPool* io = h->m_io;
    if (io == nullptr) {
        // A socket that never got its engine binding is closed all the same.
        if (h->m_socket != -1) {
            close(h->m_socket);
            h->m_socket = -1;
        }
        return;
    }
    if (io->m_sharedFd) {
        // An accepting handle: the descriptor is its listener's.
        CloseThreadpoolIo(io);
        h->m_io = nullptr;
        h->m_socket = -1;
        return;
    }
    if (h->m_socket != -1) {
        CancelThreadpoolIo(io);
        // A socket set for an abortive close is reset without a shutdown
        // first: a FIN ahead of the reset would let the peer read a cut
        // stream as a whole one.
        linger lg{};
        socklen_t len = sizeof lg;
        if (getsockopt(h->m_socket, SOL_SOCKET, SO_LINGER, &lg, &len) != 0 || lg.l_onoff == 0 || lg.l_linger != 0)
            shutdown(h->m_socket, SHUT_RDWR);
        close(h->m_socket);
    }
    CloseThreadpoolIo(io);
    h->m_socket = -1;
    h->m_io = nullptr;
}

int lnxSocketShutdownSend(Handle_t* h) {
    if (h == nullptr || h->m_type.load() != HANDLE_TYPE_SOCKET || h->m_socket == -1) return EBADF;
    if (shutdown(h->m_socket, SHUT_WR) != 0) return errno;
    return 0;
}

bool lnxSocketOpenAndListen(Context_Manager_t* manager, int port, int& error, char contextType,
                            Logical_Protocols_Parms* protocols) {
    Handle_t* h = nullptr;
    return SocketOpenAndListenInt(h, manager, port, error, HANDLE_LISTEN, -1, contextType, protocols);
}

// A stopping manager: its listeners' pending retries are forgotten (the
// listeners themselves close with their contexts).
void lnxStopListeners(Context_Manager_t* manager) { nmbDropDeferredAccepts(manager); }

}  // namespace

namespace nmb {
namespace lnx {
int socketCreate(Handle_t* h, bool b, int p, Context_Manager_t* m) { return lnxSocketCreate(h, b, p, m); }
int socketConnect(Message_t* m) { return lnxSocketConnect(m); }
int socketReceive(Message_t* m) { return lnxSocketReceive(m); }
int socketSend(Message_t* m) { return lnxSocketSend(m); }
void socketClose(Handle_t* h) { lnxSocketClose(h); }
int socketShutdownSend(Handle_t* h) { return lnxSocketShutdownSend(h); }
bool socketOpenAndListen(Context_Manager_t* m, int port, int& error, char type, Logical_Protocols_Parms* p) {
    return lnxSocketOpenAndListen(m, port, error, type, p);
}
void stopListeners(Context_Manager_t* m) { lnxStopListeners(m); }
}  // namespace lnx
}  // namespace nmb
