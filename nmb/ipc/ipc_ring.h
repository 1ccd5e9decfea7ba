// One-way message stream of a connection between two processes: a ring in a
// shared-memory block that the sender fills while the receiver drains it,
// and two named semaphores that wake a side only when it sleeps. The
// creating side receives, the opening side sends.
//
// Block (machine byte order): a control area of kControlSize bytes, then
// the ring of S data bytes.
//   0  u32 layout mark (kMark: a block of another layout is refused)
//   4  u32 S
//   64 u32 tail: bytes written (sender's counter)
//   68 u32 the receiver sleeps: the bytes it waits for (set by the
//      receiver, cleared by whoever takes it: the sender posts N +
//      "_SIMPLEX_RCV" when it clears it, once that much is there)
//   128 u32 head: bytes read (receiver's counter)
//   132 u32 the sender sleeps: the room it waits for (likewise, N +
//      "_SIMPLEX_SND", posted once that much room is free)
// Both counters run from 0 to 2*S - 1 and wrap there, so that a full ring
// (tail - head == S) and an empty one (tail == head) differ; a byte at
// counter c lies at data offset c mod S. Each side writes only its own
// counter and trusts the peer's only after checking it lies in range.
//
// The stream carries records: a 20-byte header (u32 type, u64 length, u64
// sequence, no padding) then length bytes; a record may be larger than the
// ring and then passes through it in several turns. The sender publishes
// its counter after copying, then looks at the receiver's sleep flag; the
// receiver, before it sleeps, sets its flag, then looks at the counter
// again (both sequentially consistent): so a record published is either
// seen by that look or followed by a post. The same holds for space the
// other way. A post that finds the waiter awake already is consumed by its
// next wait, which looks again and sleeps on.
//
// A wake costs both sides a system call and a switch, so a side asks to be
// woken only for an amount worth it: a receiver for the rest of the record
// or half the ring, whichever is less; a sender for the room its records
// still need or half the ring, whichever is less. The two amounts cannot
// both be missing at once (that would take more than half the ring to be
// both used and free), so the two sides never sleep on each other. A side
// wakes its peer when its own operation ends or before it sleeps itself,
// not at each step it takes: where the two take turns on one processor,
// each sleeps once a ring's worth. Before sleeping a side looks at the
// peer's counter a few microseconds (only where the peer can run on another
// processor) and goes on at any progress.
//
// A record announced above IPC::kMaxMessageSize, of a type the call does not
// take, out of sequence, or whose later bytes do not come within
// kPieceWaitMs ends the receive with an error; the stream then carries
// nothing more (broken). Every access of the block runs guarded: a block
// cut short by another process ends the operation with an error instead of
// the process.
//
// One send or one receive runs at a time on an object (the IO lock,
// try-locked: a second one fails at once). Closing may come from any
// thread: it marks the object, wakes a waiting operation and waits until it
// has left, then closes the semaphores and the block. A receive woken by an
// orderly close (close) still takes whole records already in the ring (the
// peer's last message before its close); one woken by a forced close
// (shutDown) ends at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "nmb/ipc/ipc_lock.h"
#include "nmb/ipc/ipc_semaphore.h"
#include "nmb/ipc/ipc_shared_memory.h"
#include "nmb/ipc/ipc_types.h"

class Message_t;

class IpcRing : public IpcSharedMemory {
public:
#pragma pack(push, 1)
    struct HEADER {
        uint32_t type;
        uint64_t length;
        uint64_t sequence;
    };
#pragma pack(pop)
    static_assert(sizeof(HEADER) == 20, "record header layout");
    static constexpr unsigned kHeaderSize = 20;
    static constexpr unsigned kControlSize = 256;
    static constexpr uint32_t kMark = 0x4E524702u;
    static constexpr unsigned kMarkAt = 0;
    static constexpr unsigned kCapacityAt = 4;
    static constexpr unsigned kTailAt = 64;
    static constexpr unsigned kReaderSleepsAt = 68;
    static constexpr unsigned kHeadAt = 128;
    static constexpr unsigned kWriterSleepsAt = 132;
    static constexpr unsigned kInfinite = 0xFFFFFFFFu;
    // Longest wait for the next bytes of a record already begun.
    static constexpr unsigned kPieceWaitMs = 7000;

    IpcRing();
    virtual ~IpcRing();

    // exclusive: the block must not exist yet (creating side only).
    bool open(ExecutionInfo* info, bool create, const char* name, unsigned long long size, bool global,
              bool exclusive = false);
    bool send(ExecutionInfo* info, const void* data, unsigned long long length, unsigned int milliseconds,
              IPC::MESSAGE_TYPE type);
    // length: the record's length; buffer holds at least the ring's size.
    bool receive(ExecutionInfo* info, void* buffer, unsigned long long& length, unsigned int milliseconds);
    bool send(ExecutionInfo* info, Message_t* message, unsigned int milliseconds);
    // Takes one DATA record into the message; woken by a close with nothing
    // to take: true with size 0.
    bool receive(ExecutionInfo* info, Message_t* message, unsigned int milliseconds);
    void close(ExecutionInfo* info);
    void shutDown(ExecutionInfo* info);

    // The ring holds bytes not yet read (any thread may ask); head: the
    // bytes read so far, as counted in the block.
    bool holdsData(uint32_t* head) const;

    uint64_t state() const { return m_status.load(); }
    uint32_t lastType() const { return m_header.type; }
    bool broken() const { return m_broken.load(); }
    unsigned long long channelSize() const { return m_cap; }
    bool creator() const { return m_creator; }

    // Test seam: called with the ring each time one of its sides is about
    // to wait for the peer (before it looks again and sleeps), so that a
    // test can play the peer from the waiting thread itself. Null (the
    // default) calls nothing.
    using WaitHook = void (*)(IpcRing* ring);
    static void setWaitHookForTest(WaitHook hook);

private:
    enum Got { kDone = 0, kTimeout = 1, kEnded = 2, kFailed = 3 };
    struct Piece {
        const char* data;
        uint64_t length;
    };
    class Io;

    uint32_t* word(unsigned at) const {
        return reinterpret_cast<uint32_t*>(static_cast<char*>(m_address) + at);
    }
    char* ring() const { return static_cast<char*>(m_address) + kControlSize; }
    uint32_t used(uint32_t head, uint32_t tail) const { return tail >= head ? tail - head : tail + 2 * m_cap - head; }
    uint32_t advance(uint32_t at, uint32_t n) const { return at + n >= 2 * m_cap ? at + n - 2 * m_cap : at + n; }
    uint32_t offsetOf(uint32_t at) const { return at >= m_cap ? at - m_cap : at; }

    // The peer's counter, checked; false (broken) when out of range or the
    // block was cut.
    bool peerCounter(ExecutionInfo* info, uint32_t& value);
    // Writes the pieces whole (waiting for room: first wait up to ms, later
    // ones up to the piece deadline).
    int put(ExecutionInfo* info, const Piece* pieces, int count, unsigned ms);
    // Reads n bytes (waits up to ms; inside a record, begun or by the bytes
    // taken, up to the piece deadline, and a stop there breaks the stream).
    // kEnded only when nothing was taken.
    int get(ExecutionInfo* info, void* out, uint64_t n, unsigned ms, bool begun);
    // Sleeps on sem with this side's flag holding need until the peer's
    // counter gives need bytes (to read, or of room), the deadline or a
    // close.
    int sleepFor(ExecutionInfo* info, unsigned flagAt, IpcSemaphore& sem, uint32_t need, unsigned ms);
    // Clears the peer's sleep flag and posts, when it was set (and, for a
    // sender, when the room it asked for is there).
    bool wakePeer(ExecutionInfo* info, unsigned flagAt, IpcSemaphore& sem);
    bool readHeader(ExecutionInfo* info, unsigned ms, int& got);
    void closeWith(ExecutionInfo* info, uint64_t to);
    void closeConnection(ExecutionInfo* info);
    bool fail(ExecutionInfo* info, int code, const char* what);

    bool m_creator = false;
    uint32_t m_cap = 0;
    // This side's counter (head when receiving, tail when sending).
    uint32_t m_own = 0;
    uint64_t m_sequence = 0;
    HEADER m_header{0, 0, 0};
    IpcLockRW m_closeLock;
    IpcLockRW m_ioLock;
    std::atomic<int> m_ioKind{0};
    std::atomic<bool> m_ioClosed{false};
    std::atomic<bool> m_broken{false};
    std::atomic<uint64_t> m_status{IPC::ST_CLOSED};
    IpcSemaphore m_rcvSem;
    IpcSemaphore m_sndSem;
};
