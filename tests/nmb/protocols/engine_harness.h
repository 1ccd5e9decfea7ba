// Chains on the engine for tests: a manager that makes contexts of one
// class, a listener through a parameter list on a port the system chooses,
// and a context that connects to 127.0.0.1 through a list.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/core/socket_layer.h"

namespace nmb_test {

// Makes contexts of class Ctx, built with (manager, type, arg).
template <class Ctx, class Arg>
class ContextsOf : public Context_Manager_t {
public:
    ContextsOf(Message_Pool_t* m, Handle_Pool_t* h, Arg* arg) : Context_Manager_t(m, h), m_arg(arg) {}
    ~ContextsOf() override { stop(); }
    Context_t* allocNewContext(char type) override { return new Ctx(this, type, m_arg); }

private:
    Arg* m_arg;
};

// Opens a listener through the list; its port, 0 when it failed.
inline int listenThrough(Context_Manager_t& manager, Logical_Protocols_Parms* parms) {
    int error = 0;
    if (!SocketOpenAndListen(&manager, 0, error, 0, parms)) return 0;
    CS__Guard_t g(manager.m_contextPool->m_lock);
    for (Context_t* c : manager.m_contextPool->m_contexts) {
        Handle_t* h = manager.findHandle(c->m_mainHandle);
        if (h && h->m_state.load() == HANDLE_LISTEN) {
            sockaddr_in a;
            socklen_t len = sizeof a;
            getsockname(h->m_socket, reinterpret_cast<sockaddr*>(&a), &len);
            return ntohs(a.sin_port);
        }
    }
    return 0;
}

// A new context of the type connects to 127.0.0.1:port through the list;
// false when no context could be made.
inline bool connectThrough(Context_Manager_t& manager, Logical_Protocols_Parms* parms, unsigned port, char type) {
    Context_t* ctx = manager.newContext(nullptr, type);
    if (!ctx) return false;
    struct Arg {
        Logical_Protocols_Parms* parms;
        unsigned port;
    } arg{parms, port};
    manager.runEvent(
        ctx->m_id,
        [](Context_t* c, void* p) {
            Arg* a = static_cast<Arg*>(p);
            unsigned h = c->SocketHandleCreate(a->parms, HANDLE_TYPE_SOCKET);
            return h != 0 && c->SocketHandleConnect(h, "127.0.0.1", a->port, false) == 0
                       ? Nimbo::CONTEXT_CONTINUE
                       : Nimbo::CONTEXT_QUIT_WITH_ERROR;
        },
        &arg);
    return true;
}

}  // namespace nmb_test
