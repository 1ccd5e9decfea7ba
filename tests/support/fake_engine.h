// A fake I/O engine for tests: installs itself as the socket layer, records
// every operation posted on it, and completes them on request through the
// framework's dispatch (Context_Manager_t::runCompletion), exactly as an
// engine worker does. No sockets are made; descriptors are invented numbers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "nmb/core/context_manager.h"
#include "nmb/core/socket_layer.h"

namespace nmb_test {

class FakeEngine {
public:
    // One posted operation (connect, receive or send) not yet completed.
    struct Op {
        unsigned messageId = 0;
        unsigned handleId = 0;
        Message_Type_e type = MSG_NULL;
        Context_Manager_t* manager = nullptr;
        unsigned capacity = 0;
        std::string data;  // the bytes of a send
        std::string host;  // the host of a connect
        unsigned port = 0;
        // A send the core could not start when its turn came, handed back to
        // be completed with this error (0: an operation armed as usual).
        int error = 0;
    };
    // The receive timer of one handle.
    struct Timer {
        nmb::timeout::RecvTimer* owner = nullptr;
        Handle_t* handle = nullptr;
        int seconds = -1;
        bool armed = false;
        bool cancelled = false;
        unsigned messageId = 0;
        int starts = 0;
        int stops = 0;
    };

    FakeEngine();
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    // The installed engine (null when none).
    static FakeEngine* instance();

    // Results the next operations give (0: success).
    int createResult = 0;
    int connectResult = 0;
    int receiveResult = 0;
    int sendResult = 0;
    int listenError = 0;
    // The next posts of connects, receives and sends throw std::bad_alloc
    // (memory running out inside the engine).
    bool throwOnPost = false;

    // Outstanding operations, oldest first.
    std::vector<Op> posted();
    // The outstanding operation of the type on the handle (messageId 0 when
    // none).
    Op find(unsigned handleId, Message_Type_e type);
    std::vector<int> closedSockets();
    std::vector<int> shutdownSockets();
    int listens() const { return m_listens; }

    // Completes an outstanding operation as an engine worker would. A
    // receive gets the data (cut to its capacity) and its size; a send
    // completes with its whole size; a connect with size 0. A result other
    // than 0 completes with size 0.
    nmb::Dispatch_e complete(unsigned messageId, int result, const std::string& data = std::string());
    // The same for a message that the engine does not list (an accept).
    nmb::Dispatch_e completeOn(Context_Manager_t* manager, unsigned messageId, int result,
                               unsigned size, const std::string& data = std::string());
    // The receive timer of the handle expires first: its read completes with
    // 995 and the timer is marked fired.
    nmb::Dispatch_e fireTimer(Handle_t* handle);
    Timer timerOf(Handle_t* handle);

    // An accepted connection: an accepting handle with a fresh listener
    // context of the type, whose accept completes at once (the context's
    // execMessage sees MSG_ACCEPT). Returns the context (null when none).
    Context_t* accept(Context_Manager_t* manager, char contextType, Handle_t** handleOut = nullptr);

private:
    static const nmb::SocketOps kTable;
    static int create(Handle_t*, bool, int, Context_Manager_t*);
    static int connect(Message_t*);
    static int receive(Message_t*);
    static int send(Message_t*);
    static void close(Handle_t*);
    static int shutdownSend(Handle_t*);
    static bool openAndListen(Context_Manager_t*, int, int&, char, Logical_Protocols_Parms*);
    static void stopListeners(Context_Manager_t*);
    static void* timerCreate(nmb::timeout::RecvTimer*);
    static void timerDestroy(void*);
    static int timerConfigure(void*, Handle_t*, int);
    static int timerStart(void*, unsigned);
    static void timerCancel(void*);
    static void timerStop(void*);
    static int timerFd(void*);
    static bool completeLater(Message_t*, int);

    int record(Message_t* m, int result);

    std::mutex m_mutex;
    std::vector<Op> m_ops;
    std::vector<int> m_closed;
    std::vector<int> m_shutdowns;
    std::vector<Timer*> m_timers;
    int m_nextFd = 1000;
    int m_listens = 0;
};

}  // namespace nmb_test
