// What the engine's own files share and nothing outside them uses: the epoll
// calls, the system calls behind the test seam (nmb::engine::IoCalls), the
// re-arming of an operation that found its socket not ready, and the
// finishing step of each operation. A finishing step runs in a worker under
// the context's lock (Context_Manager_t::runCompletion): it performs the
// operation's system call when that is still to be done, and answers
// COMPLETE (result and size set), REARMED (armed again in epoll; the
// message is posted once more) or RELEASE.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "nmb/core/context_manager.h"
#include "nmb/engine/linux/lnx_engine.h"

namespace nmb {
namespace engine {
namespace detail {

int epollCtl(int epfd, int op, int fd, uint32_t events, uint64_t data);
// MOD, or ADD (with the log line) when the descriptor is not registered yet.
int modOrAdd(int epfd, int fd, uint32_t events, uint64_t data, const char* reinclusion);

int ioAccept4(int fd, sockaddr* address, socklen_t* length, int flags);
ssize_t ioRecv(int fd, void* buffer, size_t length, int flags);
ssize_t ioSend(int fd, const void* buffer, size_t length, int flags);

// An operation that found its socket not ready: the message goes back to
// posted and start arms it again. COMPLETE with the error in result when
// either fails (100038 when the message was taken meanwhile).
nmb::Finish_e rearm(Message_t* m, Handle_t* h, int (*start)(Message_t*, ThreadPool*), int& result);

nmb::Finish_e finishAccept(Message_t* m, Handle_t* h, Context_t* ctx, nmb_lnx_EvtInfo& ev, int& result);
nmb::Finish_e finishConnect(Message_t* m, Handle_t* h, nmb_lnx_EvtInfo& ev, int& result);
nmb::Finish_e finishReceive(Message_t* m, Handle_t* h, nmb_lnx_EvtInfo& ev, int& result, unsigned& size);
nmb::Finish_e finishSend(Message_t* m, Handle_t* h, nmb_lnx_EvtInfo& ev, int& result, unsigned& size);

// Disarms a handle's receive timer once the read it guards has completed
// (or timed out): its deadline is cleared, no system call is made.
void dropRecvTimer(Handle_t* h);

}  // namespace detail
}  // namespace engine
}  // namespace nmb
