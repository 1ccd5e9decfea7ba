// One-way message channel between two processes: a shared-memory block of
// S + 20 bytes (header: u32 type, u64 data length, u64 sequence, then S data
// bytes; machine byte order, no padding) and two named semaphores,
// N + "_SIMPLEX_RCV" (pieces written, not yet read) and N + "_SIMPLEX_SND"
// (send permissions granted, not yet used). The creating side receives.
//
// Every transfer is a rendezvous: the receiver grants one permission and
// waits; the sender waits for a permission, writes one piece and posts. So
// the block is never written while it is read, as long as each permission
// is used by one piece: a receive that ends without its piece takes its
// permission back, and when the peer has already taken it the channel is
// marked broken (no further transfer) rather than letting the next piece
// overwrite one still being read.
//
// A receive woken by a close returns without reading the block. A message
// total announced by the peer above IPC::kMaxMessageSize is refused before
// anything is allocated, a message of a type other than DATA is refused,
// and a message whose later pieces do not come within kPieceWaitMs ends the
// receive with an error (the channel then carries nothing more). One send or one receive runs at a time on an
// object (the IO lock, try-locked: a second one fails at once); closing may
// come from any thread: it wakes a blocked operation, waits until it has
// left, then closes the semaphores and the block. An object carries one
// open: after its close every send and receive fails at the IO lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "nmb/ipc/ipc_lock.h"
#include "nmb/ipc/ipc_semaphore.h"
#include "nmb/ipc/ipc_shared_memory.h"
#include "nmb/ipc/ipc_types.h"

class Message_t;

class IpcSimplex : public IpcSharedMemory {
public:
#pragma pack(push, 1)
    struct HEADER {
        uint32_t type;
        uint64_t length;
        uint64_t sequence;
    };
#pragma pack(pop)
    static_assert(sizeof(HEADER) == 20, "channel header layout");
    static constexpr unsigned kHeaderSize = 20;
    static constexpr unsigned kInfinite = 0xFFFFFFFFu;
    static constexpr unsigned kPeerWaitMs = 7000;
    // Longest wait for the next piece of a message already begun.
    static constexpr unsigned kPieceWaitMs = 7000;

    class NEW_IO {
    public:
        NEW_IO(ExecutionInfo* info, IpcSimplex* channel, int kind);
        ~NEW_IO();
        NEW_IO(const NEW_IO&) = delete;
        NEW_IO& operator=(const NEW_IO&) = delete;
        bool acquired() const { return m_channel != nullptr; }

    private:
        IpcTryLocker m_locker;
        IpcSimplex* m_channel = nullptr;
    };

    IpcSimplex();
    virtual ~IpcSimplex();

    // exclusive: the block must not exist yet (creating side only).
    bool open(ExecutionInfo* info, bool create, const char* name, unsigned long long size, bool global,
              IPC::CONNECTION_TYPE type, bool exclusive = false);
    bool send(ExecutionInfo* info, const void* data, unsigned long long length, unsigned int milliseconds,
              IPC::MESSAGE_TYPE type);
    bool receive(ExecutionInfo* info, void* buffer, unsigned long long& length, unsigned int milliseconds);
    bool send(ExecutionInfo* info, Message_t* message, unsigned int milliseconds);
    bool receive(ExecutionInfo* info, Message_t* message, unsigned int milliseconds);
    void close(ExecutionInfo* info);
    void shutDown(ExecutionInfo* info, bool verifyPeer);
    // The peer has signalled its end and writes nothing more: a close that
    // follows lets a receive take the message the peer wrote before it.
    void peerEnded() { m_peerEnded = true; }

    uint64_t state() const { return m_status.load(); }
    uint32_t lastType() const { return m_header.type; }
    const HEADER& header() const { return m_header; }
    bool broken() const { return m_broken.load(); }
    unsigned long long channelSize() const { return m_chSize; }
    bool creator() const { return m_creator; }

protected:
    void closeConnection(ExecutionInfo* info, bool verifyPeer);
    bool verifyPeerSending(ExecutionInfo* info);
    // One compare-and-swap from the value read just before.
    bool transition(uint64_t to);
    bool isOpen() const { return m_status.load() == IPC::ST_OPEN && !m_broken.load(); }
    // A receive that ends without its piece takes its permission back.
    void takeBackPermission(ExecutionInfo* info);
    // Writes a message's header and bytes, a piece per permission of the
    // receiver (under the IO lock).
    bool sendData(ExecutionInfo* info, const char* data, uint64_t total, unsigned int milliseconds);

    bool m_creator = false;
    IPC::CONNECTION_TYPE m_connType = IPC::CONNECTION;
    uint64_t m_sequence = 0;
    unsigned long long m_chSize = 0;
    unsigned long long m_blockSize = 0;
    IpcLockRW m_closeLock;
    std::atomic<int> m_ioKind{0};
    IpcLockRW m_ioLock;
    IpcSemaphore m_rcvSem;
    IpcSemaphore m_sndSem;
    HEADER m_header{0, 0, 0};
    std::atomic<uint64_t> m_status{IPC::ST_CLOSED};
    // Permissions this side granted that no piece has matched yet.
    std::atomic<int> m_grants{0};
    std::atomic<bool> m_broken{false};
    // Set by the closing path once it has had the IO lock: every later
    // send or receive fails as if the lock were busy. (The lock itself is
    // given back at once: a read/write lock must be released by the thread
    // that took it.)
    std::atomic<bool> m_ioClosed{false};
    // Set by the closing path before it posts the units that wake a waiting
    // receive: a receive that finds it set ends; one that finds it clear
    // took a piece of the peer.
    std::atomic<bool> m_waking{false};
    std::atomic<bool> m_peerEnded{false};
    bool nextMessageWaits(ExecutionInfo* info);
};
