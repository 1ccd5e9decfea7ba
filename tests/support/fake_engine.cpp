/*
 * Implements the fake engine as a static function table that stays installed as the socket layer
 * while a FakeEngine exists, and finds the current engine through a file-level pointer. Connects,
 * receives and sends posted by the core are recorded as Op entries under m_mutex. The test later
 * calls complete, completeOn or fireTimer. Each removes or looks up the message and hands a
 * Completion to Context_Manager_t::runCompletion, where finishStep sets the result and size.
 * Receive timers are heap objects, listed in m_timers only while an engine exists, and descriptors
 * are numbers counted up from 1000.
 */
#include "support/fake_engine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "nmb/core/context.h"
#include "nmb/core/handle.h"
#include "nmb/core/message.h"

namespace nmb_test {

namespace {

// Set by the constructor and cleared by the destructor; a newer engine replaces an older one here.
// The table functions fail (-1 or false) while it is null.
FakeEngine* g_engine = nullptr;

// Arguments for finishStep, passed through runCompletion's void pointer; data must outlive that
// call, which complete's parameter and fireTimer's local both do.
struct Completion {
    int result;
    unsigned size;
    const std::string* data;
    bool timeout;
};

// A timeout marks the handle's receive timer fired and completes with size 0, and so does any
// nonzero result. A read copies min(data size, capacity): 10 bytes of data into a capacity of 4
// gives size 4 and the first 4 bytes. A write reports its whole capacity as sent, an accept takes
// the caller's size, and any other type (a connect) gets size 0.
nmb::Finish_e finishStep(Message_t* m, Handle_t* h, Context_t*, void* arg, int& result,
                         unsigned& size) {
    Completion* c = static_cast<Completion*>(arg);
    result = c->result;
    size = 0;
    if (c->timeout) {
        h->m_recvTimer->m_fired = true;
        return nmb::FINISH_COMPLETE;
    }
    if (result != 0) return nmb::FINISH_COMPLETE;
    if (m->m_type == MSG_READ) {
        size = std::min<unsigned>(static_cast<unsigned>(c->data->size()), m->m_capacity);
        if (size && m->m_data) std::memcpy(m->m_data, c->data->data(), size);
    } else if (m->m_type == MSG_WRITE) {
        size = m->m_capacity;
        m->m_sent = m->m_capacity;
    } else if (m->m_type == MSG_ACCEPT) {
        size = c->size;
    }
    return nmb::FINISH_COMPLETE;
}

// Resolves the message's handle id through its own manager; a message without a manager gives
// null, which record turns into -1.
Handle_t* handleOf(Message_t* m) {
    return m && m->m_manager ? m->m_manager->findHandle(m->m_handleId) : nullptr;
}

}  // namespace

// The table outlives every engine: timers made through it stay valid after
// the engine is gone.
const nmb::SocketOps FakeEngine::kTable = {
    FakeEngine::create,        FakeEngine::connect,       FakeEngine::receive,
    FakeEngine::send,          FakeEngine::close,         FakeEngine::shutdownSend,
    FakeEngine::openAndListen, FakeEngine::stopListeners, FakeEngine::timerCreate,
    FakeEngine::timerDestroy,  FakeEngine::timerConfigure, FakeEngine::timerStart,
    FakeEngine::timerCancel,   FakeEngine::timerStop,     FakeEngine::timerFd,
    nullptr,                   nullptr,                   nullptr,
    FakeEngine::completeLater,         nullptr,                   nullptr,
    // Files are not sent from the file; a pending operation of a closing
    // handle completes with the abort, as the Linux engine's does.
    false,                     true,                     false};

FakeEngine::FakeEngine() {
    g_engine = this;
    nmb::setSocketOps(&kTable);
}

FakeEngine::~FakeEngine() {
    nmb::setSocketOps(nullptr);
    g_engine = nullptr;
    // Timers still owned by handles keep working as inert objects: they are
    // freed with the handles (timerDestroy finds no engine and deletes them).
    m_timers.clear();
}

FakeEngine* FakeEngine::instance() { return g_engine; }

std::vector<FakeEngine::Op> FakeEngine::posted() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_ops;
}

FakeEngine::Op FakeEngine::find(unsigned handleId, Message_Type_e type) {
    std::lock_guard<std::mutex> g(m_mutex);
    for (const Op& op : m_ops)
        if (op.handleId == handleId && op.type == type) return op;
    return Op();
}

std::vector<int> FakeEngine::closedSockets() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_closed;
}

std::vector<int> FakeEngine::shutdownSockets() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_shutdowns;
}

// The checks run in order: an unknown handle gives -1 before throwOnPost can throw, and an
// injected nonzero result is returned before anything is listed, so failed posts never appear in
// posted(). A send keeps a copy of its capacity bytes, and a connect keeps the host and port it
// asked for.
int FakeEngine::record(Message_t* m, int result) {
    Handle_t* h = handleOf(m);
    if (!h) return -1;
    if (throwOnPost) throw std::bad_alloc();
    if (result != 0) return result;
    Op op;
    op.messageId = m->m_id;
    op.handleId = m->m_handleId;
    op.type = m->m_type;
    op.manager = m->m_manager;
    op.capacity = m->m_capacity;
    if (m->m_type == MSG_WRITE && m->m_data) op.data.assign(m->m_data, m->m_capacity);
    if (m->m_type == MSG_CONNECT) {
        const char* host = nullptr;
        uint32_t port = 0;
        if (nmb::readConnectRequest(m, host, port)) {
            op.host = host ? host : "";
            op.port = port;
        }
    }
    if (m->m_type == MSG_READ || m->m_type == MSG_WRITE) {
        // The marks are set before the operation is armed, as the engine does.
        h->m_state = HANDLE_WORKING;
        if (m->m_type == MSG_READ) h->m_reading = true;
        if (m->m_type == MSG_WRITE) h->m_writing = true;
    }
    std::lock_guard<std::mutex> g(m_mutex);
    m_ops.push_back(op);
    return 0;
}

// The entry is erased and the lock released before dispatch, so a context that posts again from
// its completion can take m_mutex and is not confused with the old entry. A second complete of the
// same id finds nothing and returns DISPATCH_NO_MESSAGE. Size 0 is passed because finishStep works
// out the size of reads and writes itself.
nmb::Dispatch_e FakeEngine::complete(unsigned messageId, int result, const std::string& data) {
    Context_Manager_t* manager = nullptr;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto it = m_ops.begin(); it != m_ops.end(); ++it) {
            if (it->messageId == messageId) {
                manager = it->manager;
                m_ops.erase(it);
                break;
            }
        }
    }
    if (!manager) return nmb::DISPATCH_NO_MESSAGE;
    return completeOn(manager, messageId, result, 0, data);
}

nmb::Dispatch_e FakeEngine::completeOn(Context_Manager_t* manager, unsigned messageId, int result,
                                       unsigned size, const std::string& data) {
    // Needs no entry in m_ops, which is why accept, whose message is never recorded, completes
    // through it.
    Message_t* m = manager->findMessageHandled(messageId);
    if (!m) return nmb::DISPATCH_NO_MESSAGE;
    Completion c{result, size, &data, false};
    return Context_Manager_t::runCompletion(m, finishStep, &c);
}

// Takes the message id of the handle's armed timer and disarms it. The loop does not stop at the
// first match, so if two were armed the last one's id would be used. The listed read with that id
// is then removed and completed with 995 and the timeout flag.
nmb::Dispatch_e FakeEngine::fireTimer(Handle_t* handle) {
    unsigned id = 0;
    Context_Manager_t* manager = nullptr;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (Timer* t : m_timers) {
            if (t->handle == handle && t->armed) {
                id = t->messageId;
                t->armed = false;
            }
        }
        for (auto it = m_ops.begin(); it != m_ops.end(); ++it) {
            if (it->messageId == id) {
                manager = it->manager;
                m_ops.erase(it);
                break;
            }
        }
    }
    if (!manager) return nmb::DISPATCH_NO_MESSAGE;
    Message_t* m = manager->findMessageHandled(id);
    if (!m) return nmb::DISPATCH_NO_MESSAGE;
    std::string none;
    Completion c{995, 0, &none, true};
    return Context_Manager_t::runCompletion(m, finishStep, &c);
}

// Returns a copy; a handle without a timer gets a default Timer (null handle, seconds -1).
FakeEngine::Timer FakeEngine::timerOf(Handle_t* handle) {
    std::lock_guard<std::mutex> g(m_mutex);
    for (Timer* t : m_timers)
        if (t->handle == handle) return *t;
    return Timer();
}

// Gives an accepting handle an invented descriptor and a new context. If the context cannot be
// made, the handle is released and closed. Otherwise an MSG_ACCEPT message is sent through the
// context and unlocked, and it is completed at once with size 0.
Context_t* FakeEngine::accept(Context_Manager_t* manager, char contextType, Handle_t** handleOut) {
    Handle_t* h = manager->getHandleToUse(HANDLE_ACCEPTING, HANDLE_TYPE_SOCKET);
    if (!h) return nullptr;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        h->m_socket = m_nextFd++;
    }
    Context_t* c = manager->newContext(h, contextType);
    if (!c) {
        h->setInUse(false);
        h->Close(false, true);
        return nullptr;
    }
    Message_t* m = manager->getMessageLocked(72);
    if (!m) return nullptr;
    m->m_type = MSG_ACCEPT;
    m->m_handleId = static_cast<uint32_t>(h->m_id);
    unsigned id = m->m_id;
    int rc = c->MessageSend(m, h);
    m->m_lock.unlock();
    if (rc != 0) return nullptr;
    if (handleOut) *handleOut = h;
    completeOn(manager, id, 0, 0);
    return c;
}

// --- the table -------------------------------------------------------------

int FakeEngine::create(Handle_t* h, bool, int, Context_Manager_t*) {
    // The descriptor counter advances under the engine lock; with createResult set, that value is
    // returned and the handle gets no descriptor.
    FakeEngine* e = g_engine;
    if (!e || !h) return -1;
    std::lock_guard<std::mutex> g(e->m_mutex);
    if (e->createResult != 0) return e->createResult;
    h->m_socket = e->m_nextFd++;
    return 0;
}

// Each post passes its own injected result to record.
int FakeEngine::connect(Message_t* m) { return g_engine ? g_engine->record(m, g_engine->connectResult) : -1; }

int FakeEngine::receive(Message_t* m) { return g_engine ? g_engine->record(m, g_engine->receiveResult) : -1; }

int FakeEngine::send(Message_t* m) { return g_engine ? g_engine->record(m, g_engine->sendResult) : -1; }

// Listed as an operation of its own, which the test completes with the
// error as an engine's worker would.
bool FakeEngine::completeLater(Message_t* m, int error) {
    // Records with result 0 regardless of the injected results, then stores the error on the entry
    // just added; returns false when record refuses the message.
    if (!g_engine || g_engine->record(m, 0) != 0) return false;
    std::lock_guard<std::mutex> g(g_engine->m_mutex);
    g_engine->m_ops.back().error = error;
    return true;
}

// A handle with no descriptor is ignored, so a second close records nothing. Every listed
// operation of the handle is dropped, so a later complete of one of them returns
// DISPATCH_NO_MESSAGE.
void FakeEngine::close(Handle_t* h) {
    FakeEngine* e = g_engine;
    if (!e || !h || h->m_socket == nmb::kInvalidSocket) return;
    std::lock_guard<std::mutex> g(e->m_mutex);
    e->m_closed.push_back(h->m_socket);
    unsigned id = h->m_id;
    // The socket leaves the engine with every operation posted on it.
    e->m_ops.erase(std::remove_if(e->m_ops.begin(), e->m_ops.end(),
                                  [id](const Op& op) { return op.handleId == id; }),
                   e->m_ops.end());
    h->m_socket = nmb::kInvalidSocket;
}

// Only records the descriptor; the handle is left unchanged.
int FakeEngine::shutdownSend(Handle_t* h) {
    FakeEngine* e = g_engine;
    if (!e || !h) return -1;
    std::lock_guard<std::mutex> g(e->m_mutex);
    e->m_shutdowns.push_back(h->m_socket);
    return 0;
}

// Counts every call, including failing ones; it succeeds only while listenError is 0.
bool FakeEngine::openAndListen(Context_Manager_t*, int, int& error, char, Logical_Protocols_Parms*) {
    FakeEngine* e = g_engine;
    if (!e) return false;
    ++e->m_listens;
    error = e->listenError;
    return error == 0;
}

void FakeEngine::stopListeners(Context_Manager_t*) {}

// A timer is allocated even without an engine, but then it is not listed and fireTimer cannot
// reach it.
void* FakeEngine::timerCreate(nmb::timeout::RecvTimer* owner) {
    FakeEngine* e = g_engine;
    Timer* t = new Timer();
    t->owner = owner;
    t->handle = owner ? owner->m_handle : nullptr;
    if (e) {
        std::lock_guard<std::mutex> g(e->m_mutex);
        e->m_timers.push_back(t);
    }
    return t;
}

// Removes the timer from the list only while an engine exists, but always frees it, which is how
// handles release timers after the engine is gone.
void FakeEngine::timerDestroy(void* p) {
    Timer* t = static_cast<Timer*>(p);
    if (FakeEngine* e = g_engine) {
        std::lock_guard<std::mutex> g(e->m_mutex);
        e->m_timers.erase(std::remove(e->m_timers.begin(), e->m_timers.end(), t), e->m_timers.end());
    }
    delete t;
}

int FakeEngine::timerConfigure(void* p, Handle_t* h, int seconds) {
    Timer* t = static_cast<Timer*>(p);
    // A default unique_lock holds no mutex, so without an engine the timer is changed without
    // locking.
    std::unique_lock<std::mutex> g;
    if (g_engine) g = std::unique_lock<std::mutex>(g_engine->m_mutex);
    t->handle = h;
    t->seconds = seconds;
    return 0;
}

int FakeEngine::timerStart(void* p, unsigned messageId) {
    Timer* t = static_cast<Timer*>(p);
    std::unique_lock<std::mutex> g;
    if (g_engine) g = std::unique_lock<std::mutex>(g_engine->m_mutex);
    // A zero setting disarms a timer: such a read has no timeout.
    t->armed = t->seconds > 0;
    // A new start clears a previous cancellation.
    t->cancelled = false;
    t->messageId = messageId;
    ++t->starts;
    return 0;
}

void FakeEngine::timerCancel(void* p) {
    Timer* t = static_cast<Timer*>(p);
    std::unique_lock<std::mutex> g;
    if (g_engine) g = std::unique_lock<std::mutex>(g_engine->m_mutex);
    t->cancelled = true;
}

void FakeEngine::timerStop(void* p) {
    Timer* t = static_cast<Timer*>(p);
    std::unique_lock<std::mutex> g;
    if (g_engine) g = std::unique_lock<std::mutex>(g_engine->m_mutex);
    t->armed = false;
    t->messageId = 0;
    // Resetting seconds to -1 means a start that follows without a new configure leaves the timer
    // disarmed.
    t->seconds = -1;
    ++t->stops;
}

// Gives the same number for every timer and -1 for null.
int FakeEngine::timerFd(void* p) { return p ? 900 : -1; }

}  // namespace nmb_test
