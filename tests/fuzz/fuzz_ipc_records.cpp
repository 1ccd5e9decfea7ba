// Records that another process writes into this process's channels: the
// listener's connection request, the channel block (header + data) read by
// a raw and by a message receive, and a connection's ring (records, then
// the writer's counter moved past them) read likewise. The input is split as
//   byte 0: which reader; then the block bytes (header, data), the ring's
//   bytes or the record.
// The channel is driven in-process: the input is written into the block as
// the peer would, with the semaphores posted by hand.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <unistd.h>

#include "nmb/ipc/ipc_ring.h"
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

// A connection's receiving ring and the peer's view of its block.
struct Ring {
    std::string name;
    IpcRing rx;
    IpcSharedMemory view;
    ExecutionInfo info;
    static constexpr unsigned kSize = 1024;
    Ring() : name("fr" + std::to_string(getpid())) {
        rx.open(&info, true, name.c_str(), kSize, false, true);
        view.open(&info, false, false, name.c_str(), kSize + IpcRing::kControlSize);
        info.m_messages.clear();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t which = data[0] % 5;
    ++data;
    --size;
    if (which >= 3) {
        // A fresh ring per input keeps the counters and the sequence at 0.
        Ring ring;
        uint32_t n = static_cast<uint32_t>(size < Ring::kSize ? size : Ring::kSize);
        ring.view.write(&ring.info, data, IpcRing::kControlSize, n);
        ring.view.write(&ring.info, &n, IpcRing::kTailAt, sizeof n);
        ExecutionInfo info;
        // Every record the bytes hold, until one is refused or they end.
        for (int k = 0; k < 64 && !ring.rx.broken(); ++k) {
            bool ok;
            if (which == 3) {
                static char buffer[Ring::kSize];
                unsigned long long len = 0;
                ok = ring.rx.receive(&info, buffer, len, 0);
            } else {
                Message_t m;
                ok = ring.rx.receive(&info, &m, 0) && m.m_size != 0;
                m.freeDataBuffer();
            }
            if (!ok) break;
        }
        info.m_messages.clear();
        ring.rx.shutDown(&ring.info);
        ring.info.m_messages.clear();
        return 0;
    }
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
