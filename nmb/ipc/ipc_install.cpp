/*
 * Registers the inter-process transport with the core as a table of function pointers under
 * HANDLE_TYPE_IPC. Most entries are IpcAsyncSocket's static calls; the small adapters above it
 * serve the entries that work on one socket.
 */
#include "nmb/ipc/install.h"

#include "nmb/core/transport.h"
#include "nmb/ipc/ipc_handle_hooks.h"

namespace {

IpcAsyncSocket* open() { return IpcAsyncSocket::make(); }
void markClosed(IpcAsyncSocket* s) { s->m_closed = true; }
bool waitForTasks(Context_Manager_t* manager) { return IpcAsyncSocket::waitForTasks(manager); }
// A socket with no name set gives an empty string, so callers of localName and peerName never
// receive null.
const char* localName(IpcAsyncSocket* s) { return s->m_localName ? s->m_localName : ""; }
const char* peerName(IpcAsyncSocket* s) { return s->m_peerName ? s->m_peerName : ""; }

const nmb::TransportOps kIpc = {
    IpcAsyncSocket::process,       // post
    IpcAsyncSocket::close,         // close
    open,                          // open
    markClosed,                    // markClosed
    IpcAsyncSocket::start,         // startManager
    IpcAsyncSocket::stop,          // stopManager
    waitForTasks,                  // waitForTasks
    IpcAsyncSocket::startListener, // listen
    localName,                     // localName
    peerName,                      // peerName
};

}  // namespace

void nmb::ipc::install() { nmb::installTransport(HANDLE_TYPE_IPC, &kIpc); }
