// Contexts: the framework's unit of application state. A context owns one or
// more handles, posts reads, writes and connects on them and receives every
// completion of its handles, one event at a time under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "nmb/base/cs_lock.h"
#include "nmb/core/nmb_types.h"
#include "nmb/core/super_context.h"

namespace nmb {
// A completion one thread handed to the thread running its context's events.
struct HandedCompletion {
    Message_t* message;
    uint32_t data;    // the message's id as its event carried it
    uint32_t events;  // the event's mask
    uint32_t flags;   // the engine's own
};
// The completions of a context handed over while a thread runs its events
// (the Linux engine's; unused elsewhere): a worker that polled a completion
// of a context another worker is running leaves it here instead of waiting
// for the context's lock, and the running worker takes it next, in the
// order they were left.
struct HandOff {
    std::atomic<bool> guard{false};  // held for a few instructions
    const void* runner = nullptr;    // the thread running the context's completions
    size_t head = 0;                 // the next of items to run
    std::vector<HandedCompletion> items;
};
}  // namespace nmb

class Context_t : public Super_Context {
public:
    explicit Context_t(Context_Manager_t* manager);
    ~Context_t() override;

    int HandleClose(unsigned handleId, bool force) override;
    int HandleExecuteRead(Handle_t* handle, unsigned* messageId, unsigned size) override;
    int HandleExecuteWrite(Handle_t* handle, unsigned* messageId, const char* data,
                           unsigned length) override;
    int HandleExecuteWriteFile(Handle_t* handle, unsigned* messageId, const char* data, unsigned length, int fd,
                               uint64_t offset, uint32_t fileBytes) override;
    Nimbo::Context_Evaluate_e execMessage(Message_t* message) override = 0;
    // A read, write or connect of a socket handle that was still pending
    // when the handle closed: it completes here, once, with m_result
    // Handle_t::kAbortedByClose and m_size 0, in an event of its own after
    // the one that closed the handle (whose id stays in m_handleId; the
    // handle is gone, and no layer of it sees the message). Contexts that do
    // not wait for it leave it to this default, which ignores it.
    virtual Nimbo::Context_Evaluate_e execAborted(Message_t* message);
    // The type by which the pool reuses contexts.
    virtual char type() = 0;
    // Hook run when the context is taken.
    virtual void Init(bool reused);
    // Closes the context and its main handle.
    virtual void Close();

    Context_Manager_t* getContext_Manager() { return m_manager; }
    // Takes a free context (the pool's own takes keep its id index; a
    // context taken directly makes the pool's finders fall back to
    // scanning).
    bool setInUse(unsigned id, Message_Pool_t* pool, Handle_t* handle);
    void CallInit(bool reused);
    Nimbo::Context_Evaluate_e getLastEvaluate() const { return m_lastEvaluate; }

    int MessageSend(Message_t* message, Handle_t* handle);
    int HandleExecuteRead(Handle_t* handle, unsigned size);
    int HandleExecuteWrite(Handle_t* handle, const char* data, unsigned length);
    int HandleRead(unsigned handleId, unsigned size);
    int HandleWrite(unsigned handleId, const char* data, unsigned length);
    int HandleSetReceiveTimeout(unsigned handleId, int seconds);
    // Closes the handle once everything handed over for writing on it has
    // been written: the answer to the peer's end (nmb/core/socket_layer.h). With
    // nothing left to write it closes at once; otherwise when its last write
    // completes, or when the close timer of `seconds` runs out first (a peer
    // that does not take what it is owed). Returns the answer for the
    // current event: CONTEXT_QUIT_OK when the main handle closes now.
    Nimbo::Context_Evaluate_e CloseWhenWritten(unsigned handleId, int seconds = kCloseTimerSeconds);
    static constexpr int kCloseTimerSeconds = 15;
    void checkRecvTimeout(Handle_t* handle, Message_t* message);
    // Runs one completed message in the context; the caller holds the lock.
    Nimbo::Context_Evaluate_e evaluate(Message_t* message);
    Logical_Protocol* findProtocol(unsigned handleId, Protocol_Type_e type, Protocol_Type_e subType);
    unsigned SocketHandleCreate(Logical_Protocols_Parms* protocols, Handle_Type_e type);
    int SocketHandleConnect(unsigned handleId, const char* address, unsigned portOrSize,
                            bool global);
    int getLocalHostAddress(unsigned handleId, char* host, unsigned hostSize, char* service,
                            unsigned serviceSize);
    int getRemoteHostAddress(unsigned handleId, char* host, unsigned hostSize, char* service,
                             unsigned serviceSize);

    // The context's number in log lines: the id negated as a signed 32-bit
    // value (1 for the first context of a manager).
    static int number(unsigned id) { return -static_cast<int32_t>(id); }

    std::vector<uint32_t> m_closeLater;
    nmb::HandOff m_handOff;
    Message_Pool_t* m_messagePool;
    Context_Manager_t* m_manager;
    std::atomic<Context_Status_e> m_status;
    Nimbo::Context_Evaluate_e m_lastEvaluate;
    CS__Lock_t m_lock;
    uint32_t m_mainHandle;

private:
    friend class Context_Pool_t;
    bool take(unsigned id, Message_Pool_t* pool, Handle_t* handle);

    int getHostAddress(unsigned handleId, bool local, char* host, unsigned hostSize,
                       char* service, unsigned serviceSize);
    void closeHandle(Handle_t* handle, unsigned handleId, bool release);
    void giveUpHandle(unsigned handleId);
    // The close of a handle whose backlog is written (or whose close timer
    // ran out): the answer for the current event.
    Nimbo::Context_Evaluate_e closeWritten(Handle_t* handle, unsigned handleId);
    static void closeTimerExpired(void* notification);
    // A write message taken for handle, holding a copy of data.
    static void prepareWrite(Message_t* m, Handle_t* handle, unsigned* messageId, const char* data, unsigned length);
};

namespace nmb {
// Trace switches of the contexts, read from the environment at load
// ("NMB_CTX_TRACE_MESSAGE", "NMB_CTX_TRACE_HANDLE", "NMB_CTX_TRACE_TIMEOUT").
struct ContextTraces {
    bool message;
    bool handle;
    bool timeout;
};
const ContextTraces& contextTraces();
void setContextTracesForTest(const ContextTraces& t);
}  // namespace nmb
