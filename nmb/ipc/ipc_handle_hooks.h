// The inter-process socket of a handle of type HANDLE_TYPE_IPC, as the
// framework core reaches it: a manager started with a server name runs a
// listener on that name, accepted connections become type-3 handles with
// new contexts, and connects, reads and writes posted on such handles run as
// tasks whose completions reach the handle's context like socket ones.
//
// Threads: the listener, every accept and every posted I/O runs on a thread
// of its own, not on the shared worker pool: a read blocks until the peer
// writes, and such waits must not hold anything that another connection's
// progress needs. Slots bound how many accepts, writes and connects run at
// once; a read never holds a slot, and posting never waits for one. A write
// takes its slot only once the writes posted before it on the handle are
// done, so writes queued behind one another hold no slot while they wait.
//
// Completions are delivered as socket completions are: under the context's
// lock, one at a time per context, after checking that handle and context
// are still the ones the operation was posted for. A task reads its socket
// under the handle's socket lock and holds the socket's async lock shared
// while it uses it; close sets the closing flag, wakes the task, and takes
// the async lock exclusively before deleting the socket, so a task never
// touches a deleted socket and a completion after close is dropped.
//
// A task delivers its completion after it has given the socket back, so
// that the context may close the handle from it: closing a handle does not
// wait for that delivery. Every task is counted for its manager until it
// has ended, and the manager's stop waits for its count to reach zero once
// its contexts (and so its handles) are closed: no task touches a manager's
// pools after its stop.
//
// The process-wide tables (managers, listeners, slot semaphores) change
// under one static mutex. A listener's channel is created (exclusively)
// before startListener answers; it is stopped only by its owner: a close
// request ends the listener only once its owner has cleared `running`.
// Between two requests, every few seconds, the listener's thread removes
// what clients that ended while they connected left of connections to its
// name (IpcSocket::reclaimLeftChannels: only objects whose maker's process
// has ended).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "nmb/ipc/ipc_socket.h"
#include "nmb/core/nmb_types.h"

class IpcAsyncSocket : public IpcSocket {
public:
    IpcAsyncSocket();
    virtual ~IpcAsyncSocket();

    // Makes the inter-process socket of one handle.
    static IpcAsyncSocket* make();

    static bool start(Context_Manager_t* manager);
    static void stop(Context_Manager_t* manager);
    static bool startListener(Context_Manager_t* manager, const char* name, bool global, char contextType,
                              Logical_Protocols_Parms* protocols);
    static bool stopListener(ExecutionInfo* info, Context_Manager_t* manager);
    // Queues the connect, read or write of the message; 0 when queued, -1 no
    // handle, -2 no message, -3 the handle has no inter-process socket, -4 its
    // async lock is busy, -5 connect on a connected socket, -6 write on a
    // socket that is not connected, -7 the task could not be started.
    static int process(Handle_t* handle, Message_t* message);
    // Detaches, closes and deletes the handle's socket, when it has one.
    static void close(Handle_t* handle);
    static bool unlink(const char* name);
    static void maxParalelAccepts(unsigned n);
    static void maxParalelProcs(unsigned n);
    // The slot counts of the running machinery (0: no limit) and whether
    // the next start sizes them from the processor count.
    static void slotSizes(unsigned* accepts, unsigned* procs, bool* automatic);
    // Waits until no task of the manager runs any more (but the caller's
    // own, when it is one), up to kTasksWaitMs; false (with a log line) when
    // some still run then.
    static bool waitForTasks(Context_Manager_t* manager);
    static constexpr unsigned kTasksWaitMs = 60000;
    // Test seam: called by a task just before it delivers its completion
    // (the message), after it gave the socket back. Null: nothing.
    static void setCompletionHookForTest(void (*hook)(Message_t* message));

    // Set when the handle lets go of the socket.
    std::atomic<bool> m_closed{false};
    IpcLockRW m_asyncLock;

    // Writes go out one at a time in the order posted: process gives each
    // write its turn, its task waits until the writes before it are done (or
    // the socket closes) and then passes the turn on, whatever its outcome.
    std::mutex m_writeMutex;
    std::condition_variable m_writeCv;
    uint64_t m_writeNext = 0;  // under m_writeMutex
    uint64_t m_writeTurn = 0;  // under m_writeMutex
};
