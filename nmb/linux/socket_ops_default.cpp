// The socket operations of the Linux build. Until the engine provides its
// own, every operation fails with ENOSYS and says so in the log.
#define NMB_LOG_TAG "SKT"

#include <cerrno>

#include "nmb/log.h"
#include "nmb/socket_layer.h"

namespace {

int notAvailable(const char* what) {
    NMB_LOG(LOG_E) << "erro " << ENOSYS << " " << what << ": socket layer not available";
    return ENOSYS;
}

int create(Handle_t*, bool, int, Context_Manager_t*) { return notAvailable("SocketCreate"); }
int connect(Message_t*) { return notAvailable("SocketConnect"); }
int receive(Message_t*) { return notAvailable("SocketReceive"); }
int send(Message_t*) { return notAvailable("SocketSend"); }
void close(Handle_t*) {}
int shutdownSend(Handle_t*) { return notAvailable("SocketShutdownSend"); }
bool openAndListen(Context_Manager_t*, int, int& error, char, Logical_Protocols_Parms*) {
    error = notAvailable("SocketOpenAndListen");
    return false;
}
void stopListeners(Context_Manager_t*) {}

void* timerCreate(nmb::timeout::RecvTimer*) { return nullptr; }
void timerDestroy(void*) {}
int timerConfigure(void*, Handle_t*, int) { return notAvailable("timer configure"); }
int timerStart(void*, unsigned) { return notAvailable("timer start"); }
void timerCancel(void*) {}
void timerStop(void*) {}
int timerFd(void*) { return -1; }

const nmb::SocketOps kDefaultOps = {
    create,      connect,      receive,        send,       close,      shutdownSend,
    openAndListen, stopListeners, timerCreate, timerDestroy, timerConfigure, timerStart,
    timerCancel, timerStop,    timerFd,
};

}  // namespace

namespace nmb {

const SocketOps* defaultSocketOps() { return &kDefaultOps; }

}  // namespace nmb
