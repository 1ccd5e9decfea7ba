// Messages: one asynchronous request (accept, connect, read, write) with its
// completion, and the grow-only pool that hands them out.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "nmb/base/cs_lock.h"
#include "nmb/base/id_index.h"
#include "nmb/core/nmb_types.h"

namespace nmb {
// The data blocks of messages. A request's size (plus a byte for a
// terminator) is rounded up to a class, a power of two from 512 bytes to
// 64 KiB; a released block waits in a small reserve of its class for the
// next message (at most 64 blocks and 128 KiB a class), and goes back to
// the heap beyond it. Before the reserve, each thread keeps a few blocks
// for itself (four of each class up to 2 KiB, two of each up to 32 KiB),
// given to the reserve when the thread ends. Larger requests are served by
// the heap alone. So a message holds no memory once released, beyond those
// reserves, and blocks in steady use are not given to the heap and taken
// again each time.
namespace buffers {
constexpr uint8_t kHeapBlock = 0xFE;  // a block of the heap alone
constexpr uint8_t kNoBlock = 0xFF;    // the message owns no block
// A block for size bytes and a terminator; its class goes to cls. Throws
// std::bad_alloc when memory runs out (a size that cannot fit included).
char* take(uint32_t size, uint8_t& cls);
void give(char* block, uint8_t cls);
// The bytes of the blocks waiting in the reserve.
size_t reservedBytes();
// The bytes of a block of the class holding capacity bytes (0 for none).
size_t blockBytes(uint8_t cls, uint32_t capacity);
}  // namespace buffers
}  // namespace nmb

class Message_t {
public:
    // Room of the connect request's message (the record and the host text).
    static constexpr unsigned kConnectRequestSize = 2048;

    Message_t();
    ~Message_t();
    Message_t(const Message_t&) = delete;
    Message_t& operator=(const Message_t&) = delete;

    char* buffer() { return m_data; }
    int result() const { return m_result; }
    int error() const { return m_result; }
    unsigned size() const { return m_size; }
    Message_Status_e status() const { return m_status; }

    // Takes a free message for a request of size bytes under the id; false
    // when its lock is busy or it is not free. (The pool's own takes keep
    // its id index; a message of a pool taken directly makes the pool's
    // finders fall back to scanning.)
    bool getForUse(unsigned size, unsigned id);
    // Gives the data block back (m_data null, m_capacity 0).
    void freeDataBuffer();
    // A data block of its own for size bytes (and a terminator), in place of
    // the one it had; false when memory runs out (the message then has none).
    bool allocData(uint32_t size);
    // A read that waits for its socket holds no block: the engine gives it
    // back (keeping m_capacity) and takes one again when there is something
    // to read, or before the read completes otherwise (ensureData). False
    // from ensureData when memory runs out.
    void releaseWaitingData();
    bool ensureData();
    // Closes the file of a file write (see m_fileFd).
    void releaseFile();
    // Releases the message (it leaves its handle's list of posted messages).
    void freeForUse();
    // Releases the message only when its lock is free at once and it is not
    // being handled; true when released.
    bool tryFreeForUse();
    // MSG_POSTED -> MSG_HANDLED; false for any other status.
    bool setHandled();
    // MSG_HANDLED -> MSG_POSTED (the operation is armed again); false else.
    bool setRollbackPosted();
    // The handle of m_handleId, null without a manager.
    Handle_t* findHandle();
    // Completion step for an engine that completes operations itself.
    static bool ReceiveAsyncEvent(Message_t* message);

    std::atomic<uint32_t> m_id;
    Context_Manager_t* m_manager;
    std::atomic<uint32_t> m_handleId;
    int m_result;
    uint32_t m_size;
    char* m_data;
    uint32_t m_capacity;
    Message_Type_e m_type;
    uint32_t m_sent;
    // A read that carries the peer's end of stream (set by the framework
    // when a socket or channel read completes with nothing, and by a layer
    // that sees its protocol's end). A read of 0 bytes without it is data: a
    // layer's own empty message.
    bool m_end;
    // The context that posted the message (set when it is posted).
    std::atomic<uint32_t> m_ctxId{0};
    // A socket operation whose handle, when closed while the operation is
    // pending, completes it to m_ctxId with Handle_t::kAbortedByClose
    // (Context_t::execAborted) instead of dropping it.
    bool m_abortOnClose = false;
    // Claimed for that completion: the message is MSG_HANDLED and only the
    // abort's dispatch (Context_Manager_t::runAborted) gives it back.
    bool m_aborted = false;
    // A write that sends part of a file behind its m_data bytes (Linux, a
    // socket with no layer below the writer): the descriptor, the message's
    // own and closed when the message is released (-1: no file); how many
    // bytes of m_data go before the file; the file offset of the file's first
    // byte. m_capacity counts both parts, m_sent the progress through both.
    int m_fileFd = -1;
    uint32_t m_fileHead = 0;
    uint64_t m_fileOffset = 0;
    // The class of the block m_data points to (nmb::buffers), kNoBlock when
    // m_data is not the message's own; m_dataReleased: a waiting read gave
    // its block back.
    uint8_t m_dataClass = nmb::buffers::kNoBlock;
    bool m_dataReleased = false;
    std::atomic<Message_Status_e> m_status;
    CS__Lock_t m_lock;

private:
    friend class Message_Pool_t;
    bool take(unsigned size, unsigned id);
    // The same with the message's lock already held by the caller.
    bool takeLocked(unsigned size, unsigned id);

    // The pool the message belongs to (null outside a pool).
    Message_Pool_t* m_pool = nullptr;
    // The pool's free bit of this message (none outside a pool); changed
    // with the status, under m_lock.
    nmb::SlotBits::Word* m_freeWord = nullptr;
    uint32_t m_freeMask = 0;
};

class Message_Pool_t {
public:
    Message_Pool_t();
    ~Message_Pool_t();
    Message_Pool_t(const Message_Pool_t&) = delete;
    Message_Pool_t& operator=(const Message_Pool_t&) = delete;

    // A message in MSG_POSTED with a new id, sized for size bytes, returned
    // with its lock held by the caller; null only when a new message cannot
    // be locked. The caller fills it, posts it and then unlocks it.
    Message_t* getMessageLocked(unsigned size);
    // The first message with the id, whatever its status.
    Message_t* findMessage(unsigned id);
    // The message with the id that is taken, moved MSG_POSTED -> MSG_HANDLED;
    // null when none is posted under the id.
    Message_t* findMessageHandled(unsigned id);
    void info(std::string& out);
    unsigned size();
    bool closeAll(unsigned tryNumber);
    bool start();
    void stop();

    // Test hook: the value the id counter continues from.
    void setNextIdForTest(uint64_t value) { m_counter.value.store(value); }

private:
    friend class Message_t;
    unsigned nextId();
    // Takes the free message at the slot for the id; the message is locked
    // on success. Under the pool lock.
    bool takeAt(size_t slot, unsigned size, unsigned id);
    // The message of the lowest slot that has the id and passes ok; null
    // when none. Under m_lock unless lockFree: then without it when the
    // index gives a sure answer.
    template <typename Pred>
    Message_t* find(unsigned id, Pred ok, bool lockFree);

    std::vector<Message_t*> m_messages;
    // Never taken twice by one thread (look-ups take it shared, which is
    // exclusive where the lock has no shared mode).
    nmb::plain_lock_t m_lock;
    struct alignas(64) Counter {
        std::atomic<uint64_t> value{0};
        char pad[64 - sizeof(std::atomic<uint64_t>)];
    };
    Counter m_counter;
    // Every message's slot under its current (or last) id; changed under
    // m_lock, read without it.
    nmb::SharedIdIndex<Message_t> m_index;
    // Set when a message of the pool was given an id outside the pool: the
    // index may then miss it, and the finders scan after a miss.
    std::atomic<bool> m_foreignIds{false};
    // The slots whose message is free (first fit without visiting the
    // taken ones).
    nmb::SlotBits m_free;
};
