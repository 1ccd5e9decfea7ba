// Context manager: serves one listener of the application, owns its context
// pool, gives each new connection a context with a fresh id, finds messages,
// handles and contexts for the engine and the notifications, and runs every
// event in its context under the context's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nmb/core/context_pool.h"
#include "nmb/base/cs_lock.h"
#include "nmb/core/handle.h"
#include "nmb/core/message.h"
#include "nmb/core/nmb_types.h"

namespace nmb {

// What the platform's finishing step made of an operation.
enum Finish_e : int {
    // The operation is done: result and byte count are given, and the
    // context evaluates the message.
    FINISH_COMPLETE = 0,
    // Nothing to do yet: the step armed the operation again and put the
    // message back to MSG_POSTED. The context returns to its former status.
    FINISH_REARMED = 1,
    // The operation is void: the message is released without evaluation and
    // the context returns to its former status.
    FINISH_RELEASE = 2,
};

// The platform's finishing step of one completion (accept, connect check,
// receive or send). It runs with the context's lock held, the context
// running and the handle marked in use; arg is the caller's.
typedef Finish_e (*FinishFn)(Message_t* message, Handle_t* handle, Context_t* context, void* arg,
                             int& result, unsigned& size);

// What became of a completion given to Context_Manager_t::runCompletion.
enum Dispatch_e : int {
    DISPATCH_DONE = 0,             // evaluated; the message was released
    DISPATCH_REARMED = 1,          // armed again; the message stays posted
    DISPATCH_RELEASED = 2,         // released by the finishing step's choice
    DISPATCH_NO_MESSAGE = 3,       // no message given
    DISPATCH_NO_MANAGER = 4,       // no manager, or it is not running; released
    DISPATCH_NO_HANDLE = 5,        // its handle is not found; released
    DISPATCH_NO_CONTEXT = 6,       // the handle's context is not found; released
    DISPATCH_MESSAGE_FREE = 7,     // found free under the lock; not touched
    DISPATCH_MESSAGE_REUSED = 8,   // taken meanwhile for another handle; not touched
    DISPATCH_HANDLE_GONE = 9,      // the handle was closed or reused; released
    DISPATCH_CONTEXT_GONE = 10,    // the context was closed or reused; released
};

// A handler of an event that is not a completion (a fired notification, a
// timer); returns the context's answer.
typedef Nimbo::Context_Evaluate_e (*EventFn)(Context_t* context, void* arg);

}  // namespace nmb

class Context_Manager_t {
public:
    Context_Manager_t(Message_Pool_t* messagePool, Handle_Pool_t* handlePool);
    virtual ~Context_Manager_t();
    Context_Manager_t(const Context_Manager_t&) = delete;
    Context_Manager_t& operator=(const Context_Manager_t&) = delete;

    virtual int start();
    virtual int start(int port, char contextType, Logical_Protocols_Parms* protocols,
                      const char* ipcName, bool global);
    virtual void stop();
    virtual void info(std::string& out);
    // Makes (or hands out) a context of the application's class; null when
    // no more can be had.
    virtual Context_t* allocNewContext(char contextType) = 0;

    // A context with a new id bound to the handle; null when not running or
    // when no context can be had.
    Context_t* newContext(Handle_t* handle, char contextType);

    // Finders: null when the manager is not running.
    Message_t* findMessage(unsigned id);
    Message_t* findMessageHandled(unsigned id);
    Message_t* getMessageLocked(unsigned size);
    Handle_t* findHandle(unsigned id);
    // Marks the handle in use: see Handle_Pool_t::findHandleToUse for the
    // caller's duty; useHandle does the same with a guard that gives the
    // mark back.
    Handle_t* findHandleToUse(unsigned id);
    nmb::HandleInUse useHandle(unsigned id) { return nmb::HandleInUse(findHandleToUse(id)); }
    Handle_t* getHandleToUse(Handle_State_e state, Handle_Type_e type);
    Context_t* findContext(unsigned id);
    // The taken context with the id; its status is left to the thread that
    // takes its lock (see runEvent).
    Context_t* findContextToRun(unsigned id);
    Context_t* findRunningContext(unsigned id);
    // The handle with the id, running or not (for closing).
    Handle_t* findHandleId(unsigned id);
    // findHandle, findHandleId and findContext without the pools' locks when
    // their indexes answer surely: the completion path's lookups, whose
    // results are checked again under the message's or the context's lock.
    Handle_t* findHandleNoLock(unsigned id);
    Handle_t* findHandleIdNoLock(unsigned id);
    Context_t* findContextNoLock(unsigned id);

    // Applies a context's answer to an event; run by the thread that holds
    // the context's lock.
    static void verifyExecution(Context_t* context, Nimbo::Context_Evaluate_e answer);
    // The same, without the log lines of an invalid answer.
    static void applyAnswer(Context_t* context, Nimbo::Context_Evaluate_e answer);

    // Takes one completion to its context. The message has been moved to
    // MSG_HANDLED by findMessageHandled. In order: its manager, handle and
    // context are found; the context's lock is taken (waiting for it when
    // another event of the context runs); a message found free or reused, a
    // handle closed or reused, or a context closed or reused meanwhile drops
    // the event; the context is marked running; the finishing step runs;
    // the handle's state advances, the context evaluates the message and its
    // answer is applied (ProcMessage); the message is released; the lock is
    // released.
    static nmb::Dispatch_e runCompletion(Message_t* message, nmb::FinishFn finish, void* arg);

    // A socket's operation still pending when its handle closed: the
    // message, claimed for the abort (MSG_HANDLED, m_aborted) under the id,
    // completes to the context that posted it (m_ctxId) with
    // Handle_t::kAbortedByClose and no bytes, through Context_t::execAborted,
    // under the context's lock, and is released. A context closed or reused
    // meanwhile, or a manager that stopped, gets nothing; the message is
    // released all the same.
    static nmb::Dispatch_e runAborted(Message_t* message, uint32_t messageId);
    // Hands such messages to the task pool, which runs each through
    // runAborted after the caller's event (the caller may hold the context's
    // lock). When that cannot be done they are released.
    static void queueAborted(const std::vector<std::pair<Message_t*, uint32_t>>& messages);

    // Runs an event that is not a completion in the context with the id: the
    // context's lock is taken (waiting for it when another event of the
    // context runs), the context is marked running, the handler runs and its
    // answer is applied as verifyExecution does (without verifyExecution's
    // log lines for an invalid answer when logInvalid is false). False when
    // the manager is not running or no context with the id is in use: the
    // event is dropped.
    bool runEvent(unsigned contextId, nmb::EventFn handler, void* arg, bool logInvalid = true);

    void startIpc();
    void stopIpc();
    unsigned short getPort() const { return m_port; }
    void useWorkerThread() { m_useWorkerThread = true; }
    void dontUseWorkerThread() { m_useWorkerThread = false; }
    bool isUsingWorkerThread() const { return m_useWorkerThread; }
    bool isRunning() const { return m_running.load() != 0; }
    // Batches of aborted operations handed to the task pool and not yet
    // run; stop() waits for them (they hold the manager's pointer).
    std::atomic<int> m_abortsQueued{0};

    // Test hook: the next context id to give.
    void setNextContextIdForTest(uint32_t id) { m_nextContextId = id; }

    Context_Pool_t* m_contextPool;
    Handle_Pool_t* m_handlePool;
    Message_Pool_t* m_messagePool;
    unsigned short m_port;
    bool m_ipcListener;
    bool m_ipcStarted;
    uint32_t m_nextContextId;
    // Guards m_nextContextId alone (never taken twice by one thread).
    nmb::plain_lock_t m_lock;
    bool m_useWorkerThread;
    std::atomic<int> m_running;
};

// The completion step shared by the engines: advances the handle's state,
// evaluates the message in the context and applies the answer. Run with the
// context's lock held.
void ProcMessage(Message_t* message, Context_Manager_t* manager, Context_t* context,
                 Handle_t* handle);
