// Records that another process writes into this process's channels: the
// listener's connection request, the channel block (header + data) read by
// a raw and by a message receive, and a connection's ring read likewise.
// Byte 0 of the input picks the reader.
//
// The channel cases write the rest of the input into the block as the peer
// would and post the semaphore by hand.
//
// The ring cases take
//   byte 1: options: bits 0-1 the ring's size (21, 64, 255 or 3840 bytes:
//           the last ends the block at a page's end); bit 2: once the
//           reader has taken the whole stream and waits, the peer moves its
//           counter to the value of the next 4 bytes; bit 3: the sender's sleep flag holds the value
//           of the next 4 bytes from the start;
//   byte 2: the seed of the random cuts;
//   then the stream of records (20-byte header: u32 type, u64 length, u64
//   sequence; then the bytes).
// The stream is written into a fresh ring three times: whole (as much as
// the ring has room for at each turn), byte by byte, and cut at random
// points, each piece an exact-size heap copy. The peer is played from the
// reader's own thread: before each receive and each time the reader is
// about to wait, the next piece (or what the ring has room for) goes into
// the ring at the writer's counter, across the ring's end where it falls
// there. So the reader meets records begun and cut at every position, and
// records straddling the ring's end. All three must give the
// same records, bytes and log lines (the same error at the same point),
// and a stream that ends without an error was read to its last byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "fuzz_check.h"
#include "fuzz_feed.h"
#include "fuzz_seeds.h"

#include "nmb/ipc/ipc_ring.h"
#include "nmb/ipc/ipc_semaphore.h"
#include "nmb/ipc/ipc_shared_memory.h"
#include "nmb/ipc/ipc_simplex.h"
#include "nmb/ipc/ipc_socket.h"
#include "nmb/core/message.h"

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

// The sending side of a connection's ring, played from the receiving
// thread (through the ring's wait hook): it writes the stream's pieces as
// the sender would, at its counter modulo the size, then publishes the
// counter.
struct RingPeer {
    IpcSharedMemory* view = nullptr;
    uint32_t cap = 0;
    const uint8_t* stream = nullptr;
    size_t size = 0;
    std::vector<size_t> ends;
    size_t next = 0;  // the piece being written
    size_t at = 0;    // bytes of the stream written
    uint32_t tail = 0;
    bool badCounter = false;
    uint32_t badTail = 0;
    bool badPublished = false;
    ExecutionInfo info;

    void put(const char* bytes, uint32_t n) {
        uint32_t off = tail >= cap ? tail - cap : tail;
        uint32_t first = n < cap - off ? n : cap - off;
        EXPECT(view->write(&info, bytes, IpcRing::kControlSize + off, first));
        if (n > first) EXPECT(view->write(&info, bytes + first, IpcRing::kControlSize, n - first));
        tail = tail + n >= 2 * cap ? tail + n - 2 * cap : tail + n;
    }

    // One turn: the rest of the current piece, as far as the ring has room;
    // with the stream written and the reader waiting (it took all of it),
    // the counter moved to the input's value, once.
    void turn(bool waiting) {
        if (badPublished) return;  // the counter no longer tells what was written
        uint32_t head = 0;
        EXPECT(view->read(&info, &head, IpcRing::kHeadAt, sizeof head));
        uint32_t used = tail >= head ? tail - head : tail + 2 * cap - head;
        EXPECT(used <= cap);
        if (next < ends.size()) {
            size_t n = ends[next] - at;
            if (n > cap - used) n = cap - used;
            fuzz_feed::Bytes piece(stream + at, n);
            put(piece.data(), static_cast<uint32_t>(n));
            at += n;
            if (at == ends[next]) ++next;
            EXPECT(view->write(&info, &tail, IpcRing::kTailAt, sizeof tail));
        } else if (badCounter && waiting) {
            badCounter = false;
            badPublished = true;
            EXPECT(view->write(&info, &badTail, IpcRing::kTailAt, sizeof badTail));
        }
        info.m_messages.clear();
    }
};

RingPeer* g_peer = nullptr;

void onWait(IpcRing* ring) {
    if (g_peer != nullptr && ring->creator()) g_peer->turn(true);
}

// What one receive gave.
struct Received {
    bool ok = false;
    bool broken = false;
    std::string bytes;
    std::vector<std::string> log;
    bool operator==(const Received& o) const {
        return ok == o.ok && broken == o.broken && bytes == o.bytes && log == o.log;
    }
};

struct RingInput {
    bool raw = false;
    uint32_t cap = 0;
    bool badCounter = false;
    uint32_t badTail = 0;
    bool sleepFlag = false;
    uint32_t sleepValue = 0;
    uint32_t seed = 0;
    const uint8_t* stream = nullptr;
    size_t size = 0;
};

std::vector<Received> readRing(const RingInput& in, fuzz_feed::Mode mode) {
    const std::string name = "fr" + std::to_string(getpid());
    ExecutionInfo info;
    IpcRing rx;
    IpcSharedMemory view;
    EXPECT(rx.open(&info, true, name.c_str(), in.cap, false, true));
    EXPECT(view.open(&info, false, false, name.c_str(), in.cap + IpcRing::kControlSize));
    if (in.sleepFlag) EXPECT(view.write(&info, &in.sleepValue, IpcRing::kWriterSleepsAt, sizeof in.sleepValue));
    info.m_messages.clear();
    RingPeer peer;
    peer.view = &view;
    peer.cap = in.cap;
    peer.stream = in.stream;
    peer.size = in.size;
    peer.ends = fuzz_feed::pieceEnds(in.size, mode, in.seed);
    peer.badCounter = in.badCounter;
    peer.badTail = in.badTail;
    g_peer = &peer;
    std::unique_ptr<char[]> buffer(new char[in.cap]);  // exactly the ring's size
    std::vector<Received> out;
    size_t taken = 0;
    for (;;) {
        // Each receive takes a header at least, or ends the loop. A peer's
        // counter moved past what it wrote gives at most a ring's worth of
        // what the ring held before.
        const size_t most = in.size + (peer.badPublished ? in.cap : 0);
        EXPECT(out.size() <= most / IpcRing::kHeaderSize);
        // The peer writes on while the reader is between records too.
        peer.turn(false);
        Received r;
        ExecutionInfo ri;
        if (in.raw) {
            unsigned long long len = 0;
            r.ok = rx.receive(&ri, buffer.get(), len, 0);
            if (r.ok) {
                EXPECT(len <= in.cap);
                r.bytes.assign(buffer.get(), static_cast<size_t>(len));
            }
        } else {
            Message_t m;
            r.ok = rx.receive(&ri, &m, 0);
            if (r.ok && m.m_size != 0) r.bytes.assign(m.m_data, m.m_size);
            m.freeDataBuffer();
            // Nothing taken without an end of the connection: no record.
            if (r.ok && r.bytes.empty()) r.ok = false;
        }
        r.broken = rx.broken();
        for (auto& m : ri.m_messages) r.log.push_back(m->text);
        ri.m_messages.clear();
        if (r.ok) taken += IpcRing::kHeaderSize + r.bytes.size();
        EXPECT(taken <= in.size + (peer.badPublished ? in.cap : 0));
        // A receive that fails says why.
        EXPECT(r.ok || !r.log.empty());
        bool last = !r.ok;
        out.push_back(std::move(r));
        if (last) break;
    }
    // A stream that ended without an error (a time out waiting for the
    // next record, nothing more to come) was taken whole.
    if (!out.back().broken && !peer.badPublished) EXPECT(taken == in.size && peer.at == in.size);
    g_peer = nullptr;
    rx.shutDown(&info);
    view.close(&info);
    info.m_messages.clear();
    return out;
}

void ringCase(bool raw, const uint8_t* data, size_t size) {
    static const uint32_t kSizes[] = {21, 64, 255, 4096 - IpcRing::kControlSize};
    RingInput in;
    in.raw = raw;
    uint8_t options = size > 0 ? data[0] : 0;
    in.seed = size > 1 ? data[1] + 1u : 1u;
    size_t skip = size < 2 ? size : 2;
    data += skip;
    size -= skip;
    in.cap = kSizes[options & 3];
    auto word = [&](bool on, bool& flag, uint32_t& value) {
        if (!on || size < 4) return;
        flag = true;
        std::memcpy(&value, data, 4);
        data += 4;
        size -= 4;
    };
    word((options & 4) != 0, in.badCounter, in.badTail);
    word((options & 8) != 0, in.sleepFlag, in.sleepValue);
    fuzz_feed::Bytes stream(data, size);
    in.stream = stream.bytes();
    in.size = stream.size();
    IpcRing::setWaitHookForTest(&onWait);
    std::vector<Received> whole = readRing(in, fuzz_feed::WHOLE);
    for (fuzz_feed::Mode mode : {fuzz_feed::BYTE_BY_BYTE, fuzz_feed::RANDOM}) {
        std::vector<Received> cut = readRing(in, mode);
        EXPECT(cut.size() == whole.size());
        for (size_t i = 0; i < whole.size(); ++i) EXPECT(cut[i] == whole[i]);
    }
    IpcRing::setWaitHookForTest(nullptr);
}

std::string record(uint32_t type, uint64_t length, uint64_t sequence, const std::string& bytes) {
    IpcRing::HEADER h{type, length, sequence};
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + bytes;
}

// Ring streams made of sound records (and a few faults), for the ring cases.
void writeSeeds(fuzz_seeds::Writer& w) {
    auto add = [&](const char* name, uint8_t which, uint8_t options, const std::string& rest) {
        w.add(name, std::string{static_cast<char>(which), static_cast<char>(options), '\x2a'} + rest);
    };
    std::string data;
    for (uint64_t i = 0; i < 6; ++i) data += record(IPC::DATA, 7 + 13 * i, i, std::string(7 + 13 * i, 'a' + i));
    add("ring-messages-64", 4, 1, data);
    add("ring-messages-21", 4, 0, data);
    add("ring-raw-255", 3, 2, record(IPC::CONNECTION_REQUEST, 3, 9, "req") + data);
    add("ring-message-over-ring", 4, 0, record(IPC::DATA, 300, 0, std::string(300, 'L')) + data.substr(0, 30));
    add("ring-raw-over-ring", 3, 1, record(IPC::DATA, 65, 0, std::string(65, 'r')));
    add("ring-type-9", 4, 1, record(IPC::DATA, 5, 0, "fine!") + record(9, 5, 1, "nine!"));
    add("ring-out-of-sequence", 3, 3, record(IPC::DATA, 2, 0, "ok") + record(IPC::DATA, 2, 5, "no"));
    add("ring-cut-short", 4, 1, record(IPC::DATA, 40, 0, std::string(25, 'c')));
    std::string bad(4, '\0');
    uint32_t v = 200;
    std::memcpy(&bad[0], &v, 4);
    add("ring-bad-counter", 4, 1 | 4, bad + data.substr(0, 47));
    uint32_t flag = 0xFFFFFFFFu;
    std::memcpy(&bad[0], &flag, 4);
    add("ring-sender-sleeps", 3, 1 | 8, bad + data);
}

}  // namespace

NMB_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t which = data[0] % 5;
    ++data;
    --size;
    if (which >= 3) {
        ringCase(which == 3, data, size);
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
