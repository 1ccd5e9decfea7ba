// Handles: endpoints on which messages are posted (TCP sockets or local
// inter-process channels), and the grow-only pool that hands them out.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nmb/core/write_turn.h"
#include "nmb/base/cs_lock.h"
#include "nmb/base/id_index.h"
#include "nmb/core/nmb_types.h"
#include "nmb/base/platform.h"
#include "nmb/core/recv_timer.h"

class Notification;
class Context_Manager_t;

class Handle_t {
public:
    Handle_t();
    ~Handle_t();
    // Assignment between handles copies nothing.
    Handle_t(const Handle_t&) = delete;
    Handle_t& operator=(const Handle_t&) { return *this; }
    // Same socket and same engine binding.
    bool operator==(const Handle_t& other) const {
        return m_socket == other.m_socket && m_ipcSocket == other.m_ipcSocket &&
               m_io == other.m_io;
    }

    void init(Handle_State_e state);
    // Takes the handle when it is closed. (The pool's own takes keep its id
    // index; a handle of a pool taken directly makes the pool's finders
    // fall back to scanning.)
    bool getForUse(unsigned id, Handle_State_e state, Handle_Type_e type);
    void setInUse(bool inUse) { m_inUse = inUse; }
    // Closes the handle unless it is in use; true when closed afterwards.
    bool Close(bool assumeLocked, bool force);
    // The same for the handle its caller knows under id: nothing is done
    // (true) when the handle has another id by now, that is, when it was
    // closed meanwhile and perhaps taken again by another. With release the
    // caller's in-use mark is dropped first, under the same state lock, so
    // that no other close (the pool's closeAll) can close the handle between
    // the two and give it to another taker, whose handle this close would
    // then close. A caller that holds the handle marked in use passes the
    // handle's id read while it holds the mark.
    bool closeTaken(unsigned id, bool release, bool force);

    // Gives back the messages posted on the handle once its socket has left
    // the engine. A message being handled stays with its worker (an unforced
    // close then fails and keeps it listed); a message whose lock another
    // thread holds past a short wait is detached and given back by that
    // holder. A socket's pending read, write or connect (Linux engine) is not
    // dropped: it is claimed and completed to its context with
    // kAbortedByClose from a worker of the task pool, once the caller's event
    // is over (Context_Manager_t::runAborted); one that a worker holds
    // already is completed so by that worker. True when the handle may close.
    bool closeAllMessages(bool force);
    int addMessage(Message_t* message);
    bool delMessage(Message_t* message);
    // Starts the operation of a message; 0 when posted. A read on a socket
    // whose write backlog is past its bound waits in the handle (it counts
    // as posted) until the backlog falls; a read after the peer's end is
    // refused with kReadAfterEnd.
    int Post_Message(Message_t* message);

    // The error of a read posted after the peer's end reached the context.
    static constexpr int kReadAfterEnd = -30;
    // The error with which a socket's read, write or connect still pending
    // when its handle closes completes (Linux engine; Context_t::execAborted).
    static constexpr int kAbortedByClose = ECANCELED;
    // The default bound of a socket's write backlog: a few times what the
    // system's socket buffers hold.
    static constexpr uint64_t kDefaultWriteBound = 1u << 20;
    // Bytes handed over for writing: n more (a write posted or queued in the
    // chain), or n fewer (a write completed or taken off the chain's queue).
    // Under the context's lock. A waiting read is started once the backlog
    // is down to half the bound.
    void writeQueued(uint64_t n) { m_writeBacklog += n; }
    void writeDone(uint64_t n);
    uint64_t writeBacklog() const { return m_writeBacklog.load(); }
    bool readWaiting() const { return m_waitingRead != nullptr; }

    void logicalProtocolsParms(Logical_Protocols_Parms* parms) { m_parms = parms; }
    Logical_Protocols_Parms* logicalProtocolsParms() const { return m_parms; }
    Logical_Protocols* logicalProtocols() const { return m_protocols; }
    void allocateLogicalProtocols(Super_Context* context);
    void deallocateLogicalProtocols();

    IpcAsyncSocket* newIpcAsyncSocket();
    IpcAsyncSocket* ipcAsyncSocket();
    IpcAsyncSocket* getAndResetIpcAsyncSocket();
    const char* localName();
    const char* peerName();

    void setReceiveTimeout(Context_t* context, int seconds);
    void clearReceiveTimeout();

    // Number of messages listed as posted on the handle (emptied slots not
    // counted).
    unsigned postedCount();
    // The same for one type of message, leaving out `except` (the message
    // whose completion is being run).
    unsigned postedCount(Message_Type_e type, const Message_t* except);

    Logical_Protocols_Parms* m_parms;
    Logical_Protocols* m_protocols;
    std::atomic<uint32_t> m_id;
    std::atomic<uint32_t> m_ctxId;
    // Never taken twice by one thread: slim reader/writer locks on Windows
    // (nmb::plain_lock_t), recursive mutexes elsewhere.
    nmb::plain_lock_t m_stateLock;
    nmb::plain_lock_t m_msgLock;
    // The descriptor of a socket handle, kInvalidSocket when none.
    nmb::sock_t m_socket;
    // The inter-process socket of an inter-process handle, null when none.
    IpcAsyncSocket* m_ipcSocket;
    nmb::plain_lock_t m_socketLock;
    nmb::io_binding_t m_io;
    int m_lastResult;
    std::atomic<Handle_State_e> m_state;
    std::atomic<Handle_Type_e> m_type;
    std::atomic<bool> m_inUse;
    std::atomic<bool> m_reading;
    std::atomic<bool> m_writing;
    std::atomic<bool> m_connecting;
    sockaddr_in m_localAddr;
    sockaddr_in m_peerAddr;
    uint16_t m_port;
    uint32_t m_address;
    // Messages posted on the handle; a slot emptied by a failed close is null.
    std::vector<Message_t*> m_messages;
    nmb::timeout::RecvTimer* m_recvTimer;
    // The readiness engine's word for the socket's read side (Linux): the
    // id of the read waiting for the socket in the high 32 bits, the socket
    // reported readable with no read waiting (bit 0), its peer's end or an
    // error reported (bit 1). Changed by compare-and-swap; 1 (try the
    // socket first) for a new connection.
    std::atomic<uint64_t> m_readiness{1};
    // Writes and the peer's end (the contract is in nmb/core/socket_layer.h).
    // Bytes handed over for writing and not yet completed.
    std::atomic<uint64_t> m_writeBacklog;
    // Past this backlog a read waits (0: no bound).
    uint64_t m_writeBound;
    // The read waiting for the backlog to fall, and its id.
    Message_t* m_waitingRead;
    uint32_t m_waitingReadId;
    // The peer's end has reached the context.
    bool m_peerEnded;
    // The context closes the handle once its backlog is written
    // (Context_t::CloseWhenWritten); m_closeTimer bounds the wait.
    bool m_closeWhenWritten;
    Notification* m_closeTimer;
    // One send of the socket on its way at a time (nmb/core/write_turn.h).
    nmb::WriteTurn m_writeTurn;

private:
    friend void nmb::passWriteTurn(Context_Manager_t*, uint32_t, uint32_t);
    // Posting under the write bound and the write turn (write_turn.cpp).
    int postRead(Message_t* message);
    int postWrite(Message_t* message);
    // Starts the next queued write after the send whose message id is
    // `after`; under the context's lock.
    void passWriteTurn(uint32_t after);
    friend class Handle_Pool_t;
    bool take(unsigned id, Handle_State_e state, Handle_Type_e type);
    // Calls the pool's close hook, if any (Handle_Pool_t::setCloseHookForTest).
    void beforeClose();
    bool releaseClosedMessage(Message_t* m, unsigned id, bool force);
    // Claims a posted message (its lock held) for the completion with
    // kAbortedByClose and adds it to aborts; false when it does not qualify.
    bool claimForAbort(Message_t* m, std::vector<std::pair<Message_t*, uint32_t>>& aborts);
    // Starts the read that waited for the backlog; under the context's lock.
    void startWaitingRead();
    // The pool the handle belongs to (null outside a pool).
    Handle_Pool_t* m_pool = nullptr;
};

class Handle_Pool_t {
public:
    Handle_Pool_t();
    ~Handle_Pool_t();
    Handle_Pool_t(const Handle_Pool_t&) = delete;
    Handle_Pool_t& operator=(const Handle_Pool_t&) = delete;

    // A handle with a new id in the state and type, marked in use.
    Handle_t* getHandleToUse(Handle_State_e state, Handle_Type_e type);
    Handle_t* findHandle(unsigned id);
    // The same without the pool lock when the index answers surely: for the
    // engine's completion path, which checks what it found again under the
    // context's lock. (It does not order the caller after the pool lock's
    // other holders, as findHandle does.)
    Handle_t* findHandleNoLock(unsigned id);
    // The same, marked in use while the pool lock is held. The caller owns
    // the mark: it must give it back (setInUse(false)) on every path, or
    // hand the handle to a callee that does (Context_t::HandleExecuteRead,
    // HandleExecuteWrite, HandleExecuteWriteFile, MessageSend). A handle
    // left in use can never close: the pool's stop then retries for a
    // minute and logs every try. Prefer useHandle, whose guard gives the
    // mark back by itself.
    Handle_t* findHandleToUse(unsigned id);
    bool closeAll(unsigned tryNumber);
    // Deletes the close timers armed for the manager (their deliveries
    // still queued are cancelled, a running one is waited for): called
    // when the manager goes, so that no delivery finds it gone.
    void dropCloseTimers(const Context_Manager_t* manager);
    void stop();
    bool start();
    void info(std::string& out);
    unsigned size();
    static unsigned long ulong(unsigned v) { return v; }
    // Test seam: called with a handle of this pool when a close by a caller
    // other than the pool is about to take the handle's state lock, that
    // is, after its caller let the handle go and before the close holds it.
    // Set and cleared while no other thread closes handles of the pool.
    void setCloseHookForTest(std::function<void(Handle_t*)> hook) { m_closeHook = std::move(hook); }

private:
    friend class Handle_t;
    // The handle with the id (lowest index), null when none. Under m_lock.
    Handle_t* lookup(unsigned id);

    std::vector<Handle_t*> m_handles;
    // Recursive on every platform: closeAll holds it while it closes a
    // handle, and the handle gives its id back under it (Handle_t::Close).
    CS__Lock_t m_lock;
    // Every handle's slot under the id it was last taken with (a closed
    // handle's id is 0, so its entry is stale until the handle is taken
    // again; lookups check the handle's id). Changed under m_lock, read
    // without it.
    nmb::SharedIdIndex<Handle_t> m_index;
    // Set when a handle of the pool was given an id outside the pool.
    std::atomic<bool> m_foreignIds{false};
    std::function<void(Handle_t*)> m_closeHook;
};

namespace nmb {

// A handle marked in use (Handle_Pool_t::findHandleToUse,
// Context_Manager_t::useHandle), given back when the guard goes, on every
// path out of its scope (an exception included). handOver() passes the
// mark to a callee that gives it back itself.
class HandleInUse {
public:
    explicit HandleInUse(Handle_t* handle = nullptr) : m_handle(handle) {}
    ~HandleInUse() {
        if (m_handle) m_handle->setInUse(false);
    }
    HandleInUse(HandleInUse&& other) noexcept : m_handle(other.m_handle) { other.m_handle = nullptr; }
    HandleInUse(const HandleInUse&) = delete;
    HandleInUse& operator=(const HandleInUse&) = delete;
    HandleInUse& operator=(HandleInUse&&) = delete;

    Handle_t* get() const { return m_handle; }
    Handle_t* operator->() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }
    // The handle, whose mark the caller now owns (the guard forgets it).
    Handle_t* handOver() {
        Handle_t* h = m_handle;
        m_handle = nullptr;
        return h;
    }

private:
    Handle_t* m_handle;
};

// Test hook: the value the process-wide handle id counter continues from.
void setLastHandleForTest(uint64_t value);
// Whether the handle message trace is on (read from the environment at
// load); the test hook changes it.
bool handleTraceMessage();
// A line of that trace about a message.
void traceHandleMessage(const char* text, Message_t* message);
void setHandleTraceMessageForTest(bool on);
}  // namespace nmb
