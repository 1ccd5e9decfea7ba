/*
 * Routes the Socket* entry points through a replaceable table of socket operations, using the
 * default table while none is set. It also packs a connect request's host and port into a message
 * buffer for the connect operation to unpack.
 */
#include "nmb/socket_layer.h"

#include <atomic>
#include <cstring>

#include "nmb/message.h"

namespace {

// Atomic, so a table stored on one thread is seen by workers loading it on others; null selects
// the default table.
std::atomic<const nmb::SocketOps*> g_ops{nullptr};

const nmb::SocketOps* ops() {
    const nmb::SocketOps* o = g_ops.load();
    return o ? o : nmb::defaultSocketOps();
}

}  // namespace

namespace nmb {

void setSocketOps(const SocketOps* o) { g_ops.store(o); }

const SocketOps* socketOps() { return ops(); }

bool writeConnectRequest(Message_t* message, const char* host, uint32_t port) {
    if (!message || !message->m_data) return false;
    size_t room = message->m_capacity;
    size_t need = sizeof(ConnectRequest);
    size_t hostLen = host ? std::strlen(host) + 1 : 0;
    // The buffer holds the ConnectRequest followed by the host and its terminator; host "ab" needs
    // sizeof(ConnectRequest) + 3 bytes, otherwise false is returned and nothing is written.
    if (need + hostLen > room) return false;
    char* copy = nullptr;
    if (host) {
        copy = message->m_data + sizeof(ConnectRequest);
        std::memcpy(copy, host, hostLen);
    }
    ConnectRequest req;
    // Points into the message's own buffer, so the host that readConnectRequest returns lasts only
    // as long as that buffer.
    req.host = copy;
    req.port = port;
    std::memcpy(message->m_data, &req, sizeof(req));
    return true;
}

bool readConnectRequest(const Message_t* message, const char*& host, uint32_t& port) {
    if (!message || !message->m_data || message->m_capacity < sizeof(ConnectRequest)) return false;
    ConnectRequest req;
    std::memcpy(&req, message->m_data, sizeof(req));
    host = req.host;
    port = req.port;
    return true;
}

}  // namespace nmb

int SocketCreate(Handle_t* handle, bool bindIt, int port, Context_Manager_t* manager) {
    return ops()->socketCreate(handle, bindIt, port, manager);
}

int SocketConnect(Message_t* message) { return ops()->socketConnect(message); }

int SocketReceive(Message_t* message) { return ops()->socketReceive(message); }

int SocketSend(Message_t* message) { return ops()->socketSend(message); }

void SocketClose(Handle_t* handle) { ops()->socketClose(handle); }

int SocketShutdownSend(Handle_t* handle) { return ops()->socketShutdownSend(handle); }

bool SocketOpenAndListen(Context_Manager_t* manager, int port, int& error, char contextType,
                         Logical_Protocols_Parms* protocols) {
    return ops()->socketOpenAndListen(manager, port, error, contextType, protocols);
}
