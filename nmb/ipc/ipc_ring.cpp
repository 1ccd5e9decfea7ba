/*
 * Carries records one way between two processes through a byte ring in a named shared-memory
 * block; the creator only receives and the opener only sends. Each side keeps its own counter in
 * m_own and publishes it in the block after copying: tail for the sender, head for the receiver. A
 * side reads the other's counter to find bytes or room. When there is nothing to do, a side spins
 * briefly, then sets its sleep flag to the amount it needs and waits on a named semaphore that the
 * peer posts once that amount is there. Every access to the block runs under guarded.
 */
#include "nmb/ipc/ipc_ring.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "nmb/ipc/ipc_platform.h"
#include "nmb/ipc/ipc_send.h"
#include "nmb/core/message.h"

namespace sys = nmb::ipcsys;

namespace {

// Looks at the peer's counter this many times (a few microseconds) before
// sleeping, when the peer can run alongside on another processor: a peer
// that is running usually moves it within that time, and a sleep costs
// both sides a system call and a switch. Longer spins cost more than they
// save on a busy machine, where the peer is often not running at all.
constexpr int kSpins = 200;
// Largest copy between two publications of a counter: a long message moves
// in steps, so that a peer that is awake copies one step while this side
// does the next.
constexpr uint32_t kStep = 64 * 1024;

// Computed once per process. On a single processor the peer cannot move its counter while this
// side spins, so spinning would only delay the sleep.
int spinsBeforeSleep() {
    static const int spins = sys::onlineProcessors() > 1 ? kSpins : 0;
    return spins;
}

// A spin-wait hint (pause) on x86; elsewhere the loop spins without a hint.
inline void relax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Runs f with faults on a cut block caught (0, or non-zero when f was ended
// by one). f touches the block and plain values only.
template <class F>
int guarded(F&& f) {
    using Fn = typename std::remove_reference<F>::type;
    // Passes the callable through shmGuarded's plain function pointer: Run::run casts the void
    // pointer back to the lambda's own type and calls it, so lambdas can capture by reference.
    struct Run {
        static void run(void* p) { (*static_cast<Fn*>(p))(); }
    };
    return sys::shmGuarded(&Run::run, &f);
}

// Sequentially consistent accesses to control words that the other process reads and writes at the
// same time. takeWord reads a sleep flag and clears it in one step, so a sleeper is posted at most
// once per flag value, and not at all once it has cleared its own flag.
uint32_t loadWord(uint32_t* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
void storeWord(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }
uint32_t takeWord(uint32_t* p) { return __atomic_exchange_n(p, 0u, __ATOMIC_SEQ_CST); }

const char* createText(bool create) { return create ? "creating" : "opening"; }

// Test seam read by sleepFor each time a side is about to wait; null means no hook.
std::atomic<IpcRing::WaitHook> g_waitHook{nullptr};

}  // namespace

class IpcRing::Io {
public:
    // Admits one send or receive at a time through a try-lock, so a second call fails at once
    // instead of queueing. Once closeConnection has set m_ioClosed, a lock that was acquired is
    // released again, so no I/O starts on a closed ring. m_ioKind (1 send, 2 receive) tells
    // closeConnection which semaphore to post to wake the running call.
    Io(ExecutionInfo* info, IpcRing* ring, int kind) : m_locker(info, &ring->m_ioLock) {
        if (m_locker.result() == 0 && ring->m_ioClosed.load()) m_locker.release();
        if (m_locker.result() == 0) {
            m_ring = ring;
            ring->m_ioKind = kind;
        }
    }
    // Runs before m_locker is destroyed, so the kind is cleared while the I/O lock is still held.
    ~Io() {
        if (m_ring) m_ring->m_ioKind = 0;
    }
    Io(const Io&) = delete;
    Io& operator=(const Io&) = delete;
    bool acquired() const { return m_ring != nullptr; }

private:
    IpcTryLocker m_locker;
    IpcRing* m_ring = nullptr;
};

IpcRing::IpcRing() {}

void IpcRing::setWaitHookForTest(WaitHook hook) { g_waitHook.store(hook); }

// A ring dropped while open or half-open is shut down, which closes its semaphores and its shared
// memory.
IpcRing::~IpcRing() {
    if (m_status.load() != IPC::ST_CLOSED) {
        ExecutionInfo info;
        shutDown(&info);
    }
}

// Every failure that leaves the stream out of step goes through here. m_broken makes later send
// and receive calls refuse the ring until open clears it, and the false result lets callers return
// it directly.
bool IpcRing::fail(ExecutionInfo* info, int code, const char* what) {
    m_broken = true;
    IPC_REC(info, 3, code, "%s on connection %s", what, m_name);
    return false;
}

// The block is the ring plus kControlSize bytes of control words. The creator lays the words out;
// an opener checks them, and an opener whose size differs from the stored capacity is refused.
bool IpcRing::open(ExecutionInfo* info, bool create, const char* name, unsigned long long size, bool global,
                   bool exclusive) {
    if (m_status.load() != IPC::ST_CLOSED) {
        IPC_REC(info, 3, 78101, "open error, the connection %s isn't closed", m_name);
        return false;
    }
    m_creator = create;
    m_broken = false;
    m_ioClosed = false;
    m_own = 0;
    m_sequence = 0;
    m_status = IPC::ST_OPENING;
    if (size < IPC::kMinChannelSize || size > IPC::kMaxChannelSize) {
        IPC_REC(info, 3, 78103, "error, the size %llu of connection %s is out of range", size, name ? name : "");
        return false;
    }
    m_cap = static_cast<uint32_t>(size);
    if (!IpcSharedMemory::open(info, create, global, name, size + kControlSize, exclusive)) {
        IPC_REC(info, 3, 78102, "error, %s connection %s", createText(create), name ? name : "");
        return false;
    }
    uint32_t mark = 0, capacity = 0, tail = 0;
    int fault = guarded([&] {
        // The mark is stored last, after the capacity, counters and flags. An opener that loads
        // the mark first and finds kMark therefore reads words that are already set.
        if (create) {
            *word(kCapacityAt) = m_cap;
            storeWord(word(kTailAt), 0);
            storeWord(word(kHeadAt), 0);
            storeWord(word(kReaderSleepsAt), 0);
            storeWord(word(kWriterSleepsAt), 0);
            storeWord(word(kMarkAt), kMark);
        } else {
            mark = loadWord(word(kMarkAt));
            capacity = *word(kCapacityAt);
            tail = loadWord(word(kTailAt));
        }
    });
    bool ok = fault == 0;
    if (!ok) IPC_REC(info, 3, 78009, "the shared memory '%s' was cut below its size", m_name);
    if (ok && !create && mark != kMark) {
        IPC_REC(info, 3, 78106, "error, the connection %s has another layout (mark %08X)", name,
                static_cast<unsigned>(mark));
        ok = false;
    }
    // A stored tail at or past 2 * m_cap cannot be a counter, since counters are kept below twice
    // the capacity.
    if (ok && !create && (capacity != m_cap || tail >= 2 * m_cap)) {
        IPC_REC(info, 3, 78107, "error, the connection %s has the size %u, not %u", name,
                static_cast<unsigned>(capacity), static_cast<unsigned>(m_cap));
        ok = false;
    }
    // The sender resumes at the tail found in the block, so bytes an earlier sender left unread
    // are not overwritten. The creator never read tail, so it starts at 0, matching the head it
    // zeroed.
    m_own = tail;
    char semName[300];
    std::snprintf(semName, sizeof semName, "%s_SIMPLEX_RCV", name);
    if (ok) {
        // The creator makes both semaphores anew with count 0, replacing any left under the name,
        // so no post from an earlier connection wakes a sleeper. The opener only opens them.
        ok = create ? m_rcvSem.create(info, semName, 0, true, IpcSemaphore::REPLACE_EXISTING)
                    : m_rcvSem.open(info, semName, true);
        if (!ok) IPC_REC(info, 3, 78104, "error, %s receive semaphore for connection %s", createText(create), name);
    }
    std::snprintf(semName, sizeof semName, "%s_SIMPLEX_SND", name);
    if (ok) {
        ok = create ? m_sndSem.create(info, semName, 0, true, IpcSemaphore::REPLACE_EXISTING)
                    : m_sndSem.open(info, semName, true);
        if (!ok) IPC_REC(info, 3, 78105, "error, %s send semaphore for connection %s", createText(create), name);
    }
    // Any failure after the block is open goes through shutDown, which closes the semaphores and
    // shared memory opened so far.
    if (!ok) {
        shutDown(info);
        return false;
    }
    m_status = IPC::ST_OPEN;
    return true;
}

// Reads the peer's counter (tail for the creator, head for the opener). It rejects a counter at or
// past 2 * m_cap, or one that implies more than m_cap bytes between head and tail, and fails the
// ring. Example: with m_cap 4096, a read of 9000 is at least 8192 and is refused.
bool IpcRing::peerCounter(ExecutionInfo* info, uint32_t& value) {
    uint32_t v = 0;
    if (guarded([&] { v = loadWord(word(m_creator ? kTailAt : kHeadAt)); }) != 0)
        return fail(info, 78009, "the shared memory was cut below its size");
    if (v >= 2 * m_cap || (m_creator ? used(m_own, v) : used(v, m_own)) > m_cap) {
        IPC_REC(info, 3, 78108, "the peer's counter %u is out of range", static_cast<unsigned>(v));
        return fail(info, 78108, "receive error, the stream is out of step");
    }
    value = v;
    return true;
}

// Wakes the peer only when its flag asks for it and what it asked for is there. A flag of 1 wakes
// it at once. A larger value is the number of bytes (a sleeping receiver) or of free room (a
// sleeping sender) it waits for. Example: a reader sleeping with flag 2048 while 1000 bytes are in
// the ring stays asleep; a later write checks again.
bool IpcRing::wakePeer(ExecutionInfo* info, unsigned flagAt, IpcSemaphore& sem) {
    uint32_t sleeps = 0;
    if (guarded([&] {
            uint32_t want = loadWord(word(flagAt));
            if (want == 0) return;
            // A sleeping peer asks for enough room (a sender) or bytes (a
            // receiver) to be worth its wake. A peer counter out of range
            // wakes it: its own look then finds the fault.
            if (want > 1) {
                uint32_t peer = loadWord(word(m_creator ? kTailAt : kHeadAt));
                bool sane = peer < 2 * m_cap && (m_creator ? used(m_own, peer) : used(peer, m_own)) <= m_cap;
                uint32_t have = !sane ? want : m_creator ? m_cap - used(m_own, peer) : used(peer, m_own);
                if (have < want) return;
            }
            sleeps = takeWord(word(flagAt));
        }) != 0)
        return fail(info, 78009, "the shared memory was cut below its size");
    // Posts only when this side's exchange found the flag set. If the sleeper cleared the flag
    // first, it is already awake, and a post would only wake its next sleep early.
    if (sleeps != 0 && !sem.unlock(info)) return fail(info, 78115, "error waking the peer");
    return true;
}

// Waits until the peer's counter gives need bytes (receiver) or need bytes of room (sender), until
// the status leaves ST_OPEN, or until ms run out (kInfinite means no limit). It answers kDone,
// kEnded, kTimeout or kFailed. After kDone the caller looks again, so an early wake only costs one
// more loop.
int IpcRing::sleepFor(ExecutionInfo* info, unsigned flagAt, IpcSemaphore& sem, uint32_t need, unsigned ms) {
    if (WaitHook hook = g_waitHook.load(std::memory_order_acquire)) hook(this);
    const unsigned counterAt = m_creator ? kTailAt : kHeadAt;
    // What the peer's counter gives this side: bytes to read, or room.
    auto have = [&](uint32_t peer) { return m_creator ? used(m_own, peer) : m_cap - used(peer, m_own); };
    auto enough = [&](uint32_t peer) { return have(peer) >= need; };
    uint32_t now = 0;
    // Awake, any progress of the peer is worth taking at once; asleep, only
    // the amount asked for is worth a wake.
    for (int i = 0, spins = spinsBeforeSleep(); i < spins; ++i) {
        if (guarded([&] { now = loadWord(word(counterAt)); }) != 0) break;
        if (have(now) != 0) return kDone;
        if (m_status.load() != IPC::ST_OPEN) break;
        relax();
    }
    using Clock = std::chrono::steady_clock;
    // With kInfinite the deadline is never read, so its value does not matter.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms == kInfinite ? 0 : ms);
    for (;;) {
        // The flag first, then the look: a peer that moves its counter
        // after this look finds the flag and posts.
        if (guarded([&] {
                storeWord(word(flagAt), need);
                now = loadWord(word(counterAt));
            }) != 0) {
            fail(info, 78009, "the shared memory was cut below its size");
            return kFailed;
        }
        const bool moved = enough(now);
        // A close seen here ends the wait as kEnded. The flag set just above is cleared first, so
        // the peer does not post for a sleep that will not happen.
        if (moved || m_status.load() != IPC::ST_OPEN) {
            guarded([&] { takeWord(word(flagAt)); });
            return moved ? kDone : kEnded;
        }
        // The time left is recomputed each round, so wakes that find too little do not stretch the
        // whole wait beyond ms.
        unsigned wait = kInfinite;
        if (ms != kInfinite) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            wait = left > 0 ? static_cast<unsigned>(left) : 0;
        }
        // The flag is cleared after every wake, whatever caused it, so the peer does not post
        // again for a sleep that has ended. The counter is read afresh because a close or a stale
        // post can wake this side without progress.
        int r = sem.lock(info, wait);
        if (guarded([&] {
                takeWord(word(flagAt));
                now = loadWord(word(counterAt));
            }) != 0) {
            fail(info, 78009, "the shared memory was cut below its size");
            return kFailed;
        }
        if (enough(now)) return kDone;
        // Enough bytes count even when the wait timed out. r == 1 is the lock's timed-out answer
        // and gives kTimeout; any other non-zero answer is an error.
        if (r == 1) return kTimeout;
        if (r != 0) {
            fail(info, 78123, "error waiting for the peer");
            return kFailed;
        }
    }
}

// Writes the pieces as one contiguous byte stream, publishing the tail at most kStep bytes at a
// time and sleeping for room when the ring is full. A kEnded, kTimeout or kFailed answer may come
// after part of the pieces is written, which leaves the reader inside a record.
int IpcRing::put(ExecutionInfo* info, const Piece* pieces, int count, unsigned ms) {
    int at = 0;
    uint64_t done = 0;
    for (;;) {
        // Skips pieces already written and empty ones, so a zero-length data piece ends the loop
        // without a copy.
        while (at < count && pieces[at].length == done) {
            ++at;
            done = 0;
        }
        // A sleeping reader is woken once the records are whole, or before
        // this side sleeps, not at each step: on a busy machine every wake
        // is a switch, and a reader that is awake sees the steps anyway.
        if (at == count) return wakePeer(info, kReaderSleepsAt, m_rcvSem) ? kDone : kFailed;
        uint64_t st = m_status.load();
        if (st != IPC::ST_OPEN) {
            IPC_REC(info, 3, 78134, "send error, the connection %s is %s", m_name, IPC::stateName(st));
            return kEnded;
        }
        uint32_t head = 0;
        if (!peerCounter(info, head)) return kFailed;
        // Room is the free part of the ring, capped at kStep. Example: with m_cap 262144 and
        // 200000 bytes unread, 62144 are free, which is below kStep (65536), so this round copies
        // at most 62144.
        uint32_t room = std::min(m_cap - used(head, m_own), kStep);
        if (room == 0) {
            // Woken once half the ring (or what is left to write) is free,
            // not for every step the reader takes.
            uint64_t left = pieces[at].length - done;
            for (int i = at + 1; i < count; ++i) left += pieces[i].length;
            // The amount asked for is what is left of the records, capped at half the ring (and at
            // least 1). Example: with m_cap 1000, 300 bytes left ask for 300 and 5000 left ask for
            // 500.
            uint32_t need = static_cast<uint32_t>(std::min<uint64_t>(left, std::max<uint32_t>(m_cap / 2, 1)));
            // The reader is woken first because it may be sleeping for bytes that are now in the
            // full ring. If both sides slept, neither would post.
            if (!wakePeer(info, kReaderSleepsAt, m_rcvSem)) return kFailed;
            int r = sleepFor(info, kWriterSleepsAt, m_sndSem, need, ms);
            if (r == kDone) continue;
            if (r == kTimeout) IPC_REC(info, 3, 78132, "send timeout on connection %s", m_name);
            return r;
        }
        uint32_t tail = m_own;
        // The copy crosses piece boundaries within one step and splits at the ring's end. Example:
        // with m_cap 1000, a write offset of 900 and 300 bytes, 100 go to offsets 900..999 and 200
        // to 0..199.
        int fault = guarded([&] {
            while (room != 0 && at < count) {
                uint64_t left = pieces[at].length - done;
                if (left == 0) {
                    ++at;
                    done = 0;
                    continue;
                }
                uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, room));
                uint32_t off = offsetOf(tail);
                uint32_t first = std::min(n, m_cap - off);
                std::memcpy(ring() + off, pieces[at].data + done, first);
                if (n > first) std::memcpy(ring(), pieces[at].data + done + first, n - first);
                tail = advance(tail, n);
                room -= n;
                done += n;
            }
            // The tail is published only after the bytes are copied, so the reader never reads
            // bytes that are not there yet. m_own follows only when the guarded copy ran to its
            // end.
            storeWord(word(kTailAt), tail);
        });
        if (fault != 0) {
            fail(info, 78009, "the shared memory was cut below its size");
            return kFailed;
        }
        m_own = tail;
    }
}

// Reads exactly n bytes into out, in steps of at most kStep, and publishes the head after each
// copy so the writer gets the room back. begun says the record started before this call (its
// header was read), so from then on an end is a failure rather than a clean end.
int IpcRing::get(ExecutionInfo* info, void* out, uint64_t n, unsigned ms, bool begun) {
    char* to = static_cast<char*>(out);
    uint64_t done = 0;
    while (done < n) {
        const bool inRecord = begun || done != 0;
        // Only a shut-down stops the loop before it looks. A ring in ST_CLOSING still hands out
        // the bytes already in it; only when it is empty does sleepFor report the end.
        if (m_status.load() == IPC::ST_SHUTTING_DOWN) {
            if (!inRecord) return kEnded;
            fail(info, 78148, "receive error, the connection ended inside a message");
            return kFailed;
        }
        uint32_t tail = 0;
        if (!peerCounter(info, tail)) return kFailed;
        uint32_t avail = used(m_own, tail);
        if (avail == 0) {
            // The writer first, if it sleeps for room that is free now. This
            // side is woken once the rest of the record is there or half
            // the ring is full, whichever is less.
            if (!wakePeer(info, kWriterSleepsAt, m_sndSem)) return kFailed;
            // Example: with m_cap 1000, a reader with 120 bytes of the record left asks for 120;
            // with 4000 left it asks for 500.
            uint32_t need = static_cast<uint32_t>(std::min<uint64_t>(n - done, std::max<uint32_t>(m_cap / 2, 1)));
            // Inside a record the wait is capped at kPieceWaitMs, so a sender that stopped
            // part-way cannot hold the reader for all of ms.
            int r = sleepFor(info, kReaderSleepsAt, m_rcvSem, need, inRecord ? std::min(ms, kPieceWaitMs) : ms);
            if (r == kDone) continue;
            // Before a record starts, a timeout or an end is simply returned and the stream is
            // still in step. Inside a record, either one fails the ring.
            if (!inRecord || r == kFailed) {
                if (r == kTimeout) IPC_REC(info, 3, 78143, "receive time out on connection %s", m_name);
                return r;
            }
            // A close inside a record says so; a peer silent past the piece
            // deadline left it unfinished.
            fail(info, 78148,
                 r == kEnded ? "receive error, the connection ended inside a message"
                             : "receive error, a message begun was not finished");
            return kFailed;
        }
        // Example: with 70000 bytes available, kStep 65536 and 10000 bytes still wanted, k is
        // 10000.
        uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(std::min(avail, kStep), n - done));
        uint32_t head = m_own;
        int fault = guarded([&] {
            uint32_t off = offsetOf(head);
            uint32_t first = std::min(k, m_cap - off);
            std::memcpy(to + done, ring() + off, first);
            if (k > first) std::memcpy(to + done + first, ring(), k - first);
            head = advance(head, k);
            storeWord(word(kHeadAt), head);
        });
        if (fault != 0) {
            fail(info, 78009, "the shared memory was cut below its size");
            return kFailed;
        }
        m_own = head;
        done += k;
    }
    // Likewise a sleeping writer: at the end, or before this side sleeps.
    return wakePeer(info, kWriterSleepsAt, m_sndSem) ? kDone : kFailed;
}

// Sends one record of the given type, from the opener's side only. length is checked against
// m_cap, not against the free room, because put writes in steps. A CONNECTION_REQUEST uses no
// sequence number, matching receive, which checks and advances m_sequence only for other types.
bool IpcRing::send(ExecutionInfo* info, const void* data, unsigned long long length, unsigned int ms,
                   IPC::MESSAGE_TYPE type) {
    Io io(info, this, 1);
    if (!io.acquired()) {
        IPC_REC(info, 3, 78110, "send error waiting IO locker on connection %s", m_name);
        return false;
    }
    if (m_creator || m_broken || m_status.load() != IPC::ST_OPEN || length > m_cap) {
        IPC_REC(info, 3, 78113, "send error, the connection %s does not take this message", m_name);
        return false;
    }
    HEADER h{type, length, m_sequence};
    const Piece pieces[2] = {{reinterpret_cast<const char*>(&h), kHeaderSize},
                             {static_cast<const char*>(data), length}};
    int r = put(info, pieces, 2, ms);
    // Any failure, a timeout included, fails the ring, since part of the record may already be in
    // it.
    if (r != kDone) return fail(info, 78114, "error sending a message");
    if (type != IPC::CONNECTION_REQUEST) ++m_sequence;
    return true;
}

// IPC::sendMessage is given the Io guard type, the side, the status and m_broken. The lambda,
// given the length total, writes one DATA header and that many bytes of message->m_data.
bool IpcRing::send(ExecutionInfo* info, Message_t* message, unsigned int ms) {
    return IPC::sendMessage<Io>(info, this, m_name, !m_creator, m_status.load(), m_broken, message,
                                [&](uint64_t total) {
                                    HEADER h{IPC::DATA, total, m_sequence};
                                    const Piece pieces[2] = {{reinterpret_cast<const char*>(&h), kHeaderSize},
                                                             {message->m_data, total}};
                                    // A message cut part-way leaves the peer
                                    // inside it: nothing further could be
                                    // read in step.
                                    if (put(info, pieces, 2, ms) != kDone)
                                        return fail(info, 78136, "error sending message data");
                                    ++m_sequence;
                                    return true;
                                });
}

// begun is false here, so a shut-down before the header's first byte leaves a clean kEnded in got,
// which callers tell apart from a failure.
bool IpcRing::readHeader(ExecutionInfo* info, unsigned ms, int& got) {
    got = get(info, &m_header, kHeaderSize, ms, false);
    return got == kDone;
}

// The creator's side only. The body length from the header is accepted up to m_cap, and that many
// bytes are written into buffer.
bool IpcRing::receive(ExecutionInfo* info, void* buffer, unsigned long long& length, unsigned int ms) {
    Io io(info, this, 2);
    if (!io.acquired()) {
        IPC_REC(info, 3, 78120, "receive error waiting IO locker on connection %s", m_name);
        return false;
    }
    if (!m_creator || m_broken || m_status.load() != IPC::ST_OPEN) {
        IPC_REC(info, 3, 78128, "receive error, the connection %s is not open", m_name);
        return false;
    }
    int got = kFailed;
    if (!readHeader(info, ms, got)) return false;
    if (m_header.length > m_cap) return fail(info, 78125, "receive error, the size is greater the reserved area");
    if (m_header.type != IPC::CONNECTION_REQUEST) {
        if (m_header.sequence != m_sequence) return fail(info, 78126, "receive error, the sequence mismatch");
        ++m_sequence;
    }
    length = m_header.length;
    return get(info, buffer, length, ms, true) == kDone;
}

// Answers true with m_size 0 when there is nothing to hand over: the ring is not open, or it was
// shut down before a header began. A broken ring is refused before the Io guard is taken. The
// record must be DATA, in sequence, and 1..kMaxMessageSize bytes long; each of these failures
// fails the ring.
bool IpcRing::receive(ExecutionInfo* info, Message_t* message, unsigned int ms) {
    if (m_broken) {
        IPC_REC(info, 3, 78128, "receive error, the connection %s is %s", m_name, "broken");
        return false;
    }
    message->m_size = 0;
    if (m_status.load() != IPC::ST_OPEN) return true;
    Io io(info, this, 2);
    if (!io.acquired()) {
        IPC_REC(info, 3, 78141, "receive error waiting IO locker on connection %s", m_name);
        return false;
    }
    if (m_creator == false) {
        IPC_REC(info, 3, 78141, "receive error, the connection %s sends", m_name);
        return false;
    }
    int got = kFailed;
    if (!readHeader(info, ms, got)) return got == kEnded;
    if (m_header.type != IPC::DATA) {
        IPC_REC(info, 3, 78150, "receive error, unknown message type %u on connection %s",
                static_cast<unsigned>(m_header.type), m_name);
        return fail(info, 78150, "receive error, unknown message type");
    }
    if (m_header.sequence != m_sequence) {
        IPC_REC(info, 3, 78147,
                "error reading message data on connection %s, the sequence mismatch, informed %llu, expected %llu",
                m_name, static_cast<unsigned long long>(m_header.sequence),
                static_cast<unsigned long long>(m_sequence));
        return fail(info, 78147, "receive error, the sequence mismatch");
    }
    ++m_sequence;
    const uint64_t total = m_header.length;
    if (total == 0 || total > IPC::kMaxMessageSize) {
        IPC_REC(info, 3, 78149, "receive error, the message size %llu is out of range on connection %s",
                static_cast<unsigned long long>(total), m_name);
        return fail(info, 78149, "receive error, the message size is out of range");
    }
    if (!message->allocData(static_cast<uint32_t>(total)))
        return fail(info, 78149, "receive error, no memory for the message");
    // Every failed body read has already failed the ring inside get, and m_size stays 0.
    if (get(info, message->m_data, total, ms, true) != kDone) return false;
    message->m_size = static_cast<uint32_t>(total);
    return true;
}

// Tells, without the Io guard, whether tail and head differ, and hands the head back to the
// caller. A ring that is not open, or a fault on the block, answers false and leaves *head as it
// was.
bool IpcRing::holdsData(uint32_t* head) const {
    if (m_status.load() != IPC::ST_OPEN || !m_address) return false;
    uint32_t h = 0, t = 0;
    if (guarded([&] {
            t = loadWord(word(kTailAt));
            h = loadWord(word(kHeadAt));
        }) != 0)
        return false;
    *head = h;
    return h != t;
}

void IpcRing::close(ExecutionInfo* info) { closeWith(info, IPC::ST_CLOSING); }

void IpcRing::shutDown(ExecutionInfo* info) { closeWith(info, IPC::ST_SHUTTING_DOWN); }

// A second close while one is running returns at once because of the try-lock; it does not wait.
// Closing an open ring moves it to ST_CLOSING and every other case to ST_SHUTTING_DOWN. A status
// that compares at or above ST_SHUTTING_DOWN is left alone.
void IpcRing::closeWith(ExecutionInfo* info, uint64_t to) {
    IpcTryLocker g(info, &m_closeLock);
    if (g.result() != 0) return;
    uint64_t st = m_status.load();
    if (st >= IPC::ST_SHUTTING_DOWN) return;
    m_status = st == IPC::ST_OPEN && to == IPC::ST_CLOSING ? IPC::ST_CLOSING : IPC::ST_SHUTTING_DOWN;
    closeConnection(info);
}

void IpcRing::closeConnection(ExecutionInfo* info) {
    // A running send or receive is woken until it has left: it finds the
    // state changed at its next look.
    int r = m_ioLock.tryLock(info);
    // Back-off of 1, 2, 4 … 64 ms, then 64 ms each round, with a log line about every 7 s while a
    // call stays inside.
    unsigned step = 1;
    unsigned total = 0;
    while (r == 1) {
        int kind = m_ioKind.load();
        if (kind == 2 && m_rcvSem.isOpen()) m_rcvSem.unlock(info);
        if (kind == 1 && m_sndSem.isOpen()) m_sndSem.unlock(info);
        sys::sleepMs(step);
        total += step;
        if (step < 64) step *= 2;
        if (total > 7000) {
            IPC_REC(info, 3, 78182, "clear, still waiting for the %s operation on connection %s",
                    kind == 1 ? "send" : "receive", m_name);
            total = 0;
        }
        r = m_ioLock.tryLock(info);
    }
    // Any answer other than busy or acquired returns here with the status already changed and the
    // semaphores and block left open.
    if (r != 0) {
        IPC_REC(info, 3, 78183, "clear, error waiting IO locker on connection %s", m_name);
        return;
    }
    // m_ioClosed is set under the I/O lock, so any Io built from now on lets go at once. The lock
    // is then released, and open later resets the flag so the ring can be used again.
    m_ioClosed = true;
    m_ioLock.unlock(info);
    if (m_sndSem.isOpen() && !m_sndSem.close(info))
        IPC_REC(info, 3, 78184, "error closing send semaphore on connection %s", m_name);
    if (m_rcvSem.isOpen() && !m_rcvSem.close(info))
        IPC_REC(info, 3, 78185, "error closing receive semaphore on connection %s", m_name);
    IpcSharedMemory::close(info);
    // ST_CLOSED is set last, after the block is closed, so open refuses the ring until its
    // resources are gone.
    m_status = IPC::ST_CLOSED;
}
