// Inter-process hooks of a build without the inter-process transport.
#define NMB_LOG_TAG "IPC"

#include "nmb/ipc/ipc_handle_hooks.h"

#include "nmb/handle.h"
#include "nmb/log.h"

IpcAsyncSocket::IpcAsyncSocket() {}

IpcAsyncSocket::~IpcAsyncSocket() {}

IpcAsyncSocket* IpcAsyncSocket::make() { return nullptr; }

bool IpcAsyncSocket::start(Context_Manager_t*) { return false; }

void IpcAsyncSocket::stop(Context_Manager_t*) {}

bool IpcAsyncSocket::startListener(Context_Manager_t*, const char* name, bool, char,
                                   Logical_Protocols_Parms*) {
    NMB_LOG(LOG_E) << "erro, listener ipc nao disponivel: " << (name ? name : "(null)");
    return false;
}

int IpcAsyncSocket::process(Handle_t* handle, Message_t* message) {
    if (!handle) return -1;
    if (!message) return -2;
    return -3;
}

void IpcAsyncSocket::close(Handle_t* handle) {
    if (!handle) return;
    IpcAsyncSocket* s = handle->getAndResetIpcAsyncSocket();
    delete s;
}
