// Records that another process writes into this process's channels: the
// listener's connection request and the channel block (header + data) read
// by a raw and by a message receive. The input is split as
//   byte 0: which reader; then the block bytes (header, data) or the record.
// The channel is driven in-process: the input is written into the block as
// the peer would, with the semaphores posted by hand.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <unistd.h>

#include "nmb/ipc/ipc_semaphore.h"
#include "nmb/ipc/ipc_shared_memory.h"
#include "nmb/ipc/ipc_simplex.h"
#include "nmb/ipc/ipc_socket.h"
#include "nmb/message.h"

namespace {

struct Channel {
    std::string name;
    IpcSimplex rx;
    IpcSharedMemory view;
    IpcSemaphore rcv;
    ExecutionInfo info;
    static constexpr unsigned kSize = 1024;
    Channel() : name("fz" + std::to_string(getpid())) {
        rx.open(&info, true, name.c_str(), kSize, false, IPC::CONNECTION);
        view.open(&info, false, false, name.c_str(), kSize + 20);
        rcv.open(&info, (name + "_SIMPLEX_RCV").c_str(), true);
        info.m_messages.clear();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t which = data[0] % 3;
    ++data;
    --size;
    if (which == 0) {
        IPC::CONN_MESSAGE r;
        std::memset(&r, 0, sizeof r);
        std::memcpy(&r, data, size < sizeof r ? size : sizeof r);
        ExecutionInfo info;
        IpcSocket::checkRequest(&info, r, "srv");
        info.m_messages.clear();
        return 0;
    }
    // A fresh channel per input keeps the sequence counters at 0.
    Channel ch;
    size_t n = size < Channel::kSize + 20 ? size : Channel::kSize + 20;
    ch.view.write(&ch.info, data, 0, n);
    ch.rcv.unlock(&ch.info);  // the "peer" has written one piece
    ExecutionInfo info;
    if (which == 1) {
        static char buffer[Channel::kSize];
        unsigned long long len = 0;
        ch.rx.receive(&info, buffer, len, 0);
    } else {
        Message_t m;
        ch.rx.receive(&info, &m, 0);
        m.freeDataBuffer();
    }
    info.m_messages.clear();
    ch.info.m_messages.clear();
    ch.rx.shutDown(&ch.info, false);
    ch.info.m_messages.clear();
    return 0;
}
