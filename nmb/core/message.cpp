#include "nmb/core/message.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unistd.h>

#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/base/nmb_errors.h"
#include "nmb/base/pool_sleep.h"
#include "nmb/base/thread_store.h"
#include "nmb/core/socket_layer.h"

// ---------------------------------------------------------------------------
// Data blocks
// ---------------------------------------------------------------------------

namespace nmb {
namespace buffers {
namespace {

constexpr unsigned kClasses = 8;          // 512 B .. 64 KiB
constexpr unsigned kSmallestShift = 9;    // 512 B
constexpr size_t kReserveBytes = 128 * 1024;
constexpr unsigned kReserveBlocks = 64;

struct Class {
    CS__Lock_t lock{false};
    char* blocks[kReserveBlocks];
    unsigned count = 0;
    unsigned limit = 0;
    Class() { lock.setSpin(kPoolLockSpin); }
};

struct Reserve {
    Class classes[kClasses];
    std::atomic<size_t> bytes{0};
    Reserve() {
        for (unsigned c = 0; c < kClasses; ++c) {
            size_t size = size_t{1} << (kSmallestShift + c);
            size_t n = kReserveBytes / size;
            classes[c].limit = static_cast<unsigned>(n < kReserveBlocks ? n : kReserveBlocks);
        }
    }
    static Reserve& get() {
        static Reserve* r = new Reserve();  // lives for the process: blocks come back until the end
        return *r;
    }
};

size_t classSize(uint8_t c) { return size_t{1} << (kSmallestShift + c); }

// The class of a block for n bytes, or kHeapBlock.
uint8_t classOf(size_t n) {
    for (uint8_t c = 0; c < kClasses; ++c)
        if (n <= classSize(c)) return c;
    return kHeapBlock;
}

void giveToReserve(char* block, uint8_t cls) {
    Reserve& r = Reserve::get();
    Class& c = r.classes[cls];
    {
        CS__Guard_t g(c.lock);
        if (c.count < c.limit) {
            c.blocks[c.count++] = block;
            r.bytes += classSize(cls);
            return;
        }
    }
    delete[] block;
}

// A thread's own few blocks, so that a block given back and taken again on
// one thread (a worker's read after read, an IPC receive after receive, a
// server's 20 KiB request read after read) touches neither the reserve's
// lock nor a line of memory another thread writes: four of each of the
// smallest classes, two of each up to 32 KiB (a handler takes the next
// read's block before its own read's goes back). They go to the reserve
// when the thread ends.
constexpr unsigned kCachedClasses = 7;  // 512 B .. 32 KiB
constexpr unsigned kCachedBlocks = 4;
constexpr unsigned kCachedSmall = 3;  // 512 B, 1 KiB, 2 KiB: four each; the others two
unsigned cachedLimit(uint8_t cls) { return cls < kCachedSmall ? kCachedBlocks : 2; }
struct ThreadBlocks {
    char* blocks[kCachedClasses][kCachedBlocks] = {};
    uint8_t count[kCachedClasses] = {};
    ~ThreadBlocks() {
        for (uint8_t c = 0; c < kCachedClasses; ++c)
            while (count[c] > 0) giveToReserve(blocks[c][--count[c]], c);
    }
};

ThreadBlocks* threadBlocks() { return ThreadStore<ThreadBlocks>::get(); }

}  // namespace

char* take(uint32_t size, uint8_t& cls) {
    // One byte more than the size: on i386 a size of 0xFFFFFFFF would wrap
    // to an empty allocation, so it is refused as memory running out.
    if (static_cast<size_t>(size) >= std::numeric_limits<size_t>::max()) throw std::bad_alloc();
    const size_t n = static_cast<size_t>(size) + 1;
    cls = classOf(n);
    if (cls == kHeapBlock) return new char[n];
    if (cls < kCachedClasses) {
        ThreadBlocks* t = threadBlocks();
        if (t != nullptr && t->count[cls] > 0) return t->blocks[cls][--t->count[cls]];
    }
    Reserve& r = Reserve::get();
    Class& c = r.classes[cls];
    {
        CS__Guard_t g(c.lock);
        if (c.count > 0) {
            r.bytes -= classSize(cls);
            return c.blocks[--c.count];
        }
    }
    return new char[classSize(cls)];
}

void give(char* block, uint8_t cls) {
    if (block == nullptr || cls == kNoBlock) return;
    if (cls == kHeapBlock) {
        delete[] block;
        return;
    }
    if (cls < kCachedClasses) {
        ThreadBlocks* t = threadBlocks();
        if (t != nullptr && t->count[cls] < cachedLimit(cls)) {
            t->blocks[cls][t->count[cls]++] = block;
            return;
        }
    }
    giveToReserve(block, cls);
}

size_t reservedBytes() { return Reserve::get().bytes.load(); }

size_t blockBytes(uint8_t cls, uint32_t capacity) {
    if (cls == kNoBlock) return 0;
    if (cls == kHeapBlock) return static_cast<size_t>(capacity) + 1;
    return classSize(cls);
}

}  // namespace buffers
}  // namespace nmb

const char* const MessageType[6] = {"NULL",     "Accept from", "Connect to",
                                    "Read from", "Write to",    "HTTP_PAGE_REQUEST"};

// ---------------------------------------------------------------------------
// Message_t
// ---------------------------------------------------------------------------

Message_t::Message_t()
    : m_id(0),
      m_manager(nullptr),
      m_handleId(0),
      m_result(0),
      m_size(0),
      m_data(nullptr),
      m_capacity(0),
      m_type(MSG_NULL),
      m_sent(0),
      m_end(false),
      m_status(MSG_FREE),
      m_lock(true) {}

Message_t::~Message_t() {
    freeForUse();
    // A message outside a pool may own a block while free.
    freeDataBuffer();
}

bool Message_t::getForUse(unsigned size, unsigned id) {
    if (!take(size, id)) return false;
    if (m_pool) m_pool->m_foreignIds = true;
    return true;
}

bool Message_t::take(unsigned size, unsigned id) {
    if (!m_lock.tryLock()) return false;
    bool taken;
    try {
        taken = takeLocked(size, id);
    } catch (...) {
        m_lock.unlock();
        throw;
    }
    m_lock.unlock();
    return taken;
}

bool Message_t::takeLocked(unsigned size, unsigned id) {
    if (m_status != MSG_FREE) return false;
    // The block is taken before anything changes: when the memory runs out
    // the message stays free.
    char* data = nullptr;
    uint8_t cls = nmb::buffers::kNoBlock;
    if (size != 0) data = nmb::buffers::take(size, cls);
    m_sent = 0;
    m_end = false;
    m_ctxId = 0;
    m_abortOnClose = false;
    m_aborted = false;
    m_status = MSG_POSTED;
    nmb::SlotBits::clear(m_freeWord, m_freeMask);
    m_id = id;
    if (size != 0) {
        m_capacity = size;
        m_data = data;
        m_dataClass = cls;
    }
    return true;
}

void Message_t::freeDataBuffer() {
    if (m_dataClass != nmb::buffers::kNoBlock) nmb::buffers::give(m_data, m_dataClass);
    if (m_capacity != 0 || m_dataClass != nmb::buffers::kNoBlock) {
        m_data = nullptr;
        m_capacity = 0;
    }
    m_dataClass = nmb::buffers::kNoBlock;
    m_dataReleased = false;
}

bool Message_t::allocData(uint32_t size) {
    freeDataBuffer();
    uint8_t cls = nmb::buffers::kNoBlock;
    char* data = nullptr;
    try {
        data = nmb::buffers::take(size, cls);
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_data = data;
    m_dataClass = cls;
    m_capacity = size;
    return true;
}

void Message_t::releaseWaitingData() {
    if (m_dataClass == nmb::buffers::kNoBlock || m_capacity == 0) return;
    nmb::buffers::give(m_data, m_dataClass);
    m_data = nullptr;
    m_dataClass = nmb::buffers::kNoBlock;
    m_dataReleased = true;
}

bool Message_t::ensureData() {
    if (!m_dataReleased) return true;
    uint8_t cls = nmb::buffers::kNoBlock;
    try {
        m_data = nmb::buffers::take(m_capacity, cls);
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_dataClass = cls;
    m_dataReleased = false;
    return true;
}

void Message_t::releaseFile() {
    if (m_fileFd >= 0) ::close(m_fileFd);
    m_fileFd = -1;
    m_fileHead = 0;
    m_fileOffset = 0;
}

void Message_t::freeForUse() {
    m_lock.lock();
    if (m_status != MSG_FREE) {
        // Without the handle pool's lock: delMessage checks under the
        // handle's list lock.
        Handle_t* h = m_manager && m_handleId != 0 ? m_manager->findHandleIdNoLock(m_handleId) : nullptr;
        if (h) h->delMessage(this);
        freeDataBuffer();
        releaseFile();
        m_manager = nullptr;
        m_handleId = 0;
        m_ctxId = 0;
        m_abortOnClose = false;
        m_aborted = false;
        m_type = MSG_NULL;
        m_status = MSG_FREE;
        nmb::SlotBits::set(m_freeWord, m_freeMask);
    }
    m_lock.unlock();
}

bool Message_t::tryFreeForUse() {
    if (!m_lock.tryLock()) return false;
    if (m_status == MSG_HANDLED) {
        m_lock.unlock();
        return false;
    }
    freeForUse();
    m_lock.unlock();
    return true;
}

bool Message_t::setHandled() {
    CS__Guard_t g(m_lock);
    if (m_status != MSG_POSTED) return false;
    m_status = MSG_HANDLED;
    return true;
}

bool Message_t::setRollbackPosted() {
    CS__Guard_t g(m_lock);
    if (m_status != MSG_HANDLED) return false;
    m_status = MSG_POSTED;
    return true;
}

Handle_t* Message_t::findHandle() {
    if (!m_manager || m_handleId == 0) return nullptr;
    return m_manager->findHandleId(m_handleId);
}

bool Message_t::ReceiveAsyncEvent(Message_t* message) {
    if (!message || !message->m_manager) return false;
    Context_Manager_t* manager = message->m_manager;
    Handle_t* handle = manager->isRunning() ? manager->findHandle(message->m_handleId) : nullptr;
    if (!handle) {
        message->freeForUse();
        return false;
    }
    handle->m_lastResult = message->m_result;
    switch (handle->m_state.load()) {
        case HANDLE_CONNECTING:
            handle->m_state = HANDLE_CONNECT;
            break;
        case HANDLE_ACCEPTING:
            handle->m_state = HANDLE_ACCEPT;
            break;
        case HANDLE_WORKING:
            handle->m_state = HANDLE_IDLE;
            if (message->m_type == MSG_READ) handle->m_reading = false;
            if (message->m_type == MSG_WRITE) handle->m_writing = false;
            break;
        default:
            break;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Message_Pool_t
// ---------------------------------------------------------------------------

Message_Pool_t::Message_Pool_t() { m_lock.setSpin(nmb::kPoolLockSpin); }

Message_Pool_t::~Message_Pool_t() {
    stop();
    CS__Guard_t g(m_lock);
    for (Message_t* m : m_messages) delete m;
    m_messages.clear();
}

unsigned Message_Pool_t::nextId() {
    // One compare-and-swap per id; the id is the value this thread stored.
    // Ids run 1 .. 0x7FFFFFFF and start again at 1: never 0, never bit 31
    // (the engine marks receive-timer events with bit 31).
    uint64_t cur = m_counter.value.load();
    for (;;) {
        uint32_t low = static_cast<uint32_t>(cur);
        uint64_t next = (low >= 0x7FFFFFFFu) ? 1u : static_cast<uint64_t>(low) + 1u;
        if (m_counter.value.compare_exchange_weak(cur, next)) return static_cast<unsigned>(next);
    }
}

bool Message_Pool_t::takeAt(size_t slot, unsigned size, unsigned id) {
    Message_t* m = m_messages[slot];
    // Hold the message's lock while taking it, so that no other thread
    // slips in between the take and the caller's lock.
    if (!m->m_lock.tryLock()) return false;
    bool taken;
    try {
        taken = m->takeLocked(size, id);
    } catch (...) {
        m->m_lock.unlock();
        throw;
    }
    if (!taken) {
        m->m_lock.unlock();
        return false;
    }
    m_index.move(slot, id);
    return true;
}

Message_t* Message_Pool_t::getMessageLocked(unsigned size) {
    unsigned id = nextId();
    {
        // First fit: the free message with the lowest index whose lock is
        // free (the taken ones are not even looked at).
        CS__Guard_t g(m_lock);
        for (long i = m_free.next(0); i >= 0; i = m_free.next(static_cast<size_t>(i) + 1)) {
            if (takeAt(static_cast<size_t>(i), size, id)) return m_messages[static_cast<size_t>(i)];
        }
    }

    // Memory that runs out on the way leaves the pool as it was (locks
    // guarded, the new message deleted) and reaches the caller as
    // std::bad_alloc.
    std::unique_ptr<Message_t> fresh(new Message_t());
    fresh->take(size, id);
    // The new message is locked while the pool lock is held, as everywhere
    // else (pool lock, then a message's lock): a thread holding a message's
    // lock never waits for the pool's.
    CS__Guard_t g(m_lock);
    Message_t* m = fresh.get();
    if (!m->m_lock.tryLock()) return nullptr;
    try {
        m_messages.push_back(m);
    } catch (...) {
        m->m_lock.unlock();
        throw;
    }
    fresh.release();
    m->m_pool = this;
    m_free.add(m->m_freeWord, m->m_freeMask);  // clear: the message is taken
    m_index.append(m, id);
    return m;
}

template <typename Pred>
Message_t* Message_Pool_t::find(unsigned id, Pred ok, bool lockFree) {
    auto match = [id, &ok](Message_t* m) { return m->m_id.load() == id && ok(m); };
    Message_t* m = nullptr;
    if (lockFree) {
        if (m_index.find(id, match, m) && (m || !m_foreignIds.load())) return m;
        nmb::SharedGuard_t g(m_lock);
        return find(id, ok, false);
    }
    if (m_index.find(id, match, m) && (m || !m_foreignIds.load())) return m;
    for (Message_t* x : m_messages)
        if (match(x)) return x;
    return nullptr;
}

Message_t* Message_Pool_t::findMessage(unsigned id) {
    if (id == 0) return nullptr;
    nmb::SharedGuard_t g(m_lock);
    return find(id, [](Message_t*) { return true; }, false);
}

Message_t* Message_Pool_t::findMessageHandled(unsigned id) {
    if (id == 0) return nullptr;
    // A released message keeps its last id: skip it, so that it never
    // hides a taken message with the same id.
    Message_t* found = find(id, [](Message_t* m) { return m->m_status.load() != MSG_FREE; }, true);
    if (found == nullptr) return nullptr;
    // The message's lock is waited for outside the pool lock (its poster may
    // hold it while it posts): the pool stays free for everybody else.
    // Messages are never deleted while the pool lives; the id is checked
    // again under the message's lock in case it was released and taken anew.
    CS__Guard_t g(found->m_lock);
    if (found->m_id != id || found->m_status != MSG_POSTED) return nullptr;
    found->m_status = MSG_HANDLED;
    return found;
}

void Message_Pool_t::info(std::string& out) {
    int nFree = 0, nAccept = 0, nPosted = 0, nHandled = 0, total = 0;
    long long memory = 0;
    {
        nmb::SharedGuard_t g(m_lock);
        total = static_cast<int>(m_messages.size());
        for (Message_t* m : m_messages) {
            // Type and size are read under the message's lock. A message
            // whose lock is busy is being taken, posted or released at this
            // moment (its poster may hold the lock for a while, through a
            // name lookup): it is counted by its status alone, as a plain
            // posted message without a block.
            bool locked = m->m_lock.tryLock();
            Message_Status_e st = m->m_status.load();
            Message_Type_e type = locked ? m->m_type : MSG_NULL;
            size_t bytes = locked ? nmb::buffers::blockBytes(m->m_dataClass, m->m_capacity) : 0;
            if (locked) m->m_lock.unlock();
            switch (st) {
                case MSG_FREE:
                    ++nFree;
                    break;
                case MSG_POSTED:
                    if (type == MSG_ACCEPT)
                        ++nAccept;
                    else
                        ++nPosted;
                    break;
                case MSG_HANDLED:
                    ++nHandled;
                    break;
            }
            memory += static_cast<long long>(bytes);
        }
    }
    char buf[512];
    std::snprintf(buf, sizeof(buf),
                  "\n*** Message Pool Info ***\nFree             = %8d\nPosted in accept = %8d\n"
                  "Posted           = %8d\nHandled          = %8d\nTotal            = %8d\n"
                  "Buffer memory    = %8lld bytes\n",
                  nFree, nAccept, nPosted, nHandled, total, memory);
    out += buf;
}

unsigned Message_Pool_t::size() {
    nmb::SharedGuard_t g(m_lock);
    return static_cast<unsigned>(m_messages.size());
}

bool Message_Pool_t::closeAll(unsigned tryNumber) {
    CS__Guard_t g(m_lock);
    for (unsigned r = tryNumber;; ++r) {
        unsigned counted = 0;
        for (Message_t* m : m_messages) {
            Message_Status_e st = m->m_status;
            if (st == MSG_FREE) continue;
            unsigned hnd = m->m_handleId;
            if (r > 0)
                OS_PrintErrorF(0, __FILE__, __LINE__, "try: %04u MSG: %10p status: %d HND: %u", r,
                               static_cast<void*>(m), static_cast<int>(st), hnd);
            if (r > 600) {
                Handle_t* h = m->findHandle();
                if (h)
                    OS_PrintErrorF(0, __FILE__, __LINE__,
                                   "try: %04u MSG: %10p status: %d HND: %u HANDLE state: %d", r,
                                   static_cast<void*>(m), static_cast<int>(st), hnd,
                                   static_cast<int>(h->m_state.load()));
                else
                    OS_PrintErrorF(0, __FILE__, __LINE__,
                                   "try: %04u MSG: %10p status: %d HND: %u (HANDLE NULL)", r,
                                   static_cast<void*>(m), static_cast<int>(st), hnd);
            }
            m->tryFreeForUse();
            ++counted;
        }
        if (counted == 0) return true;
        if (r == tryNumber + 9) {
            for (Message_t* m : m_messages) m->freeForUse();
            return false;
        }
        nmb::poolSleep(1000);
    }
}

bool Message_Pool_t::start() {
    closeAll(0);
    return true;
}

void Message_Pool_t::stop() {
    if (!nmb::closeWithRetries([this](unsigned i) { return closeAll(i); }))
        OS_PrintErrorF(0, __FILE__, __LINE__,
                       "### Nao conseguiu fechar todas Mensagens (tentativas: %zu)", size_t{601});
    CS__Guard_t g(m_lock);
    for (Message_t* m : m_messages)
        if (m->m_status != MSG_FREE) m->freeForUse();
}

// The connect request of a message (nmb/core/socket_layer.h).
namespace nmb {

bool writeConnectRequest(Message_t* message, const char* host, uint32_t port) {
    if (!message || !message->m_data) return false;
    size_t room = message->m_capacity;
    size_t need = sizeof(ConnectRequest);
    size_t hostLen = host ? std::strlen(host) + 1 : 0;
    if (need + hostLen > room) return false;
    char* copy = nullptr;
    if (host) {
        copy = message->m_data + sizeof(ConnectRequest);
        std::memcpy(copy, host, hostLen);
    }
    ConnectRequest req;
    req.host = copy;
    req.port = port;
    std::memcpy(message->m_data, &req, sizeof(req));
    return true;
}

bool readConnectRequest(const Message_t* message, const char*& host, uint32_t& port) {
    if (!message || !message->m_data || message->m_capacity < sizeof(ConnectRequest)) return false;
    ConnectRequest req;
    std::memcpy(&req, message->m_data, sizeof(req));
    host = req.host;
    port = req.port;
    return true;
}

}  // namespace nmb
