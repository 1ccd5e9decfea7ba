// The broker's remote connection context (see context_remote_conn.h).
#define NMB_LOG_TAG "SIF"

#include "broker/common/context_remote_conn.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "broker/config/broker_config.h"
#include "broker/common/broker_globals.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/message.h"
#include "nmb/core/socket_layer.h"
#include "nmb/base/util.h"

// Only the first byte is ever sent (length 1); the trailing 0 is not part of the request.
const char Context_RemoteConn_t::kMonitorRequest[2] = {static_cast<char>(0xE8), 0};

namespace {

// Level bit of the dumps of messages sent and received.
constexpr int kLogMessages = 128;

// A hash of the thread id, used as a number on standard-error lines; it is not the system's thread
// id.
unsigned long threadNumber() {
    return static_cast<unsigned long>(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

const char* text(const char* s) { return s ? s : ""; }

}  // namespace

Context_RemoteConn_t::Context_RemoteConn_t(Context_Manager_t* manager)
    : Context_t(manager), m_stateLock(true), m_reply(new Http_Message_t), m_done(new Http_Message_t) {
    // The parser's body limit is m_maxReply from the start, and m_done is initialised too, because
    // deliverLocked swaps the two messages back and forth.
    std::memset(m_host, 0, sizeof m_host);
    m_reply->parse_init();
    m_reply->setMaxBodySize(m_maxReply);
    m_done->parse_init();
}

// Wakes any pause first, then waits up to 10000 rounds of 1 ms for the connection threads to
// leave. Each round marks the context free so the loop in threadConnect stops. After that limit
// the buffers are freed regardless.
Context_RemoteConn_t::~Context_RemoteConn_t() {
    {
        std::lock_guard<std::mutex> g(m_gateMutex);
        m_wakePauses = true;
    }
    m_gateCv.notify_all();
    // A connection thread holds a plain pointer to this object: let it see
    // the context closed and leave before the object goes.
    for (int i = 0; i < 10000 && m_threadsAlive.load() != 0; ++i) {
        if (m_status != CTX_FREE) m_status = CTX_FREE;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::free(m_replyBuffer);
    std::free(m_sid);
}

LogImplNmb& Context_RemoteConn_t::logPrefix(LogImplNmb& line) {
    // Log prefix: the send mark ('S' taken, 's' released), the read mark ('R' or 'r'), 1 or 0 for
    // a waiting request, then the context number.
    return line << m_sendLockMark.load() << m_readLockMark.load() << (m_waitingResponse.load() ? 1 : 0)
                << " ctx=" << Context_t::number(m_id.load()) << ' ';
}

bool Context_RemoteConn_t::isConnected() {
    CS__Guard_t g(m_stateLock);
    return m_connected;
}

bool Context_RemoteConn_t::isThreadRunningForTest() {
    CS__Guard_t g(m_stateLock);
    return threadRunningLocked();
}

void Context_RemoteConn_t::setSId(const char* sid) {
    // Both locks are taken: the connection thread's messages read m_sid under m_sidMutex alone. A
    // null sid, or a failed malloc, leaves m_sid null.
    CS__Guard_t g(m_stateLock);
    std::lock_guard<std::mutex> s(m_sidMutex);
    std::free(m_sid);
    m_sid = nullptr;
    if (sid) {
        size_t n = std::strlen(sid) + 1;
        m_sid = static_cast<char*>(std::malloc(n));
        if (m_sid) std::memcpy(m_sid, sid, n);
    }
}

void Context_RemoteConn_t::setMaxReplySize(unsigned n) {
    CS__Guard_t g(m_stateLock);
    m_maxReply = n;
    // The new limit also applies to the reply being parsed right now, and appendBuffer reads
    // m_maxReply under the same lock.
    m_reply->setMaxBodySize(n);
}

unsigned Context_RemoteConn_t::maxReplySize() {
    CS__Guard_t g(m_stateLock);
    return m_maxReply;
}

std::string Context_RemoteConn_t::getHost() {
    CS__Guard_t g(m_stateLock);
    return m_host;
}

unsigned short Context_RemoteConn_t::getPort() {
    CS__Guard_t g(m_stateLock);
    return m_port;
}

void Context_RemoteConn_t::lockSend(const char*, int) {
    // The mark is set after taking the lock and changed before releasing it, so an 'S' (or 'R') in
    // a log line means the lock was held.
    sendLock()->lock();
    m_sendLockMark = 'S';
}

void Context_RemoteConn_t::unlockSend(const char*, int) {
    m_sendLockMark = 's';
    sendLock()->unlock();
}

void Context_RemoteConn_t::lockRead(const char*, int) {
    readLock()->lock();
    m_readLockMark = 'R';
}

void Context_RemoteConn_t::unlockRead(const char*, int) {
    m_readLockMark = 'r';
    readLock()->unlock();
}

void Context_RemoteConn_t::setConnect(const char* host, unsigned short port) {
    // A host longer than kHostSize-1 characters is cut there and ends in a 0. connectTo calls this
    // with m_stateLock held.
    if (host && std::strncmp(m_host, host, kHostSize - 1) != 0) {
        // host may be a part of m_host itself: copy through a buffer.
        char copy[kHostSize];
        std::strncpy(copy, host, kHostSize - 1);
        copy[kHostSize - 1] = '\0';
        std::memcpy(m_host, copy, kHostSize);
    }
    if (port != m_port) m_port = port;
}

// ---------------------------------------------------------------------------
// The gate between the worker that completes a reply and the waiting thread.

void Context_RemoteConn_t::openGate() {
    {
        // Set under the mutex so that a waiter between its check and its wait cannot miss the
        // opening; the notify comes after the mutex is released.
        std::lock_guard<std::mutex> g(m_gateMutex);
        m_gateOpen = true;
    }
    m_gateCv.notify_all();
}

void Context_RemoteConn_t::closeGate() {
    // Only the flag is reset. sendRequest calls this before setting m_waitingResponse, so an
    // opening left over from an earlier request is never taken as this request's reply.
    std::lock_guard<std::mutex> g(m_gateMutex);
    m_gateOpen = false;
}

void Context_RemoteConn_t::waitGate() {
    std::unique_lock<std::mutex> g(m_gateMutex);
    // Fast path when the gate is already open. Otherwise aboutToWait runs with the mutex released,
    // and the predicate wait still catches an opening that happened in between.
    if (m_gateOpen) return;
    g.unlock();
    nmb::engine::aboutToWait();
    g.lock();
    m_gateCv.wait(g, [this] { return m_gateOpen; });
}

void Context_RemoteConn_t::pause(unsigned ms) {
    // Sleeps up to ms milliseconds but returns at once while m_wakePauses is set (by Stop or the
    // destructor, cleared by Init). A zero ms returns without sleeping.
    if (ms > 0) nmb::engine::aboutToWait();
    std::unique_lock<std::mutex> g(m_gateMutex);
    m_gateCv.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_wakePauses; });
}

// ---------------------------------------------------------------------------
// The reply buffer and its parse.

int Context_RemoteConn_t::appendBuffer(unsigned length, const char* data) {
    // Buffer layout: m_replyLength unread bytes start at m_replyStart and are always followed by a
    // 0, so the allocation holds one byte more than m_replyCapacity.
    CS__Guard_t g(m_stateLock);
    if (length == 0) return 0;
    // The limit is tested as m_replyLength > m_maxReply - length so that the unsigned sum cannot
    // wrap. Example: limit 1000, 900 held, 200 arriving: 900 > 800 gives -1, and onRead quits the
    // connection.
    if (length > m_maxReply || m_replyLength > m_maxReply - length) return -1;
    unsigned need = m_replyLength + length;
    // Unread bytes are first slid to the front when the tail lacks room, which can spare a
    // realloc.
    if (m_replyStart != 0 && m_replyStart + need > m_replyCapacity) moveReplyToFront();
    if (need > m_replyCapacity) {
        // Growth starts at 4096 and doubles, but never past m_maxReply. Example: limit 10000 and
        // need 5000 gives 4096 and then 8192; need 9000 continues from 8192, which is over half
        // the limit, straight to 10000.
        unsigned cap = m_replyCapacity < 4096 ? 4096 : m_replyCapacity;
        while (cap < need && cap < m_maxReply) cap = cap > m_maxReply / 2 ? m_maxReply : cap * 2;
        if (cap < need) cap = need;
        // On failure the old buffer, its contents and the capacity stay as they were.
        char* grown = static_cast<char*>(std::realloc(m_replyBuffer, static_cast<size_t>(cap) + 1));
        if (!grown) return -1;
        m_replyBuffer = grown;
        m_replyCapacity = cap;
    }
    std::memcpy(m_replyBuffer + m_replyStart + m_replyLength, data, length);
    m_replyLength = need;
    m_replyBuffer[m_replyStart + m_replyLength] = '\0';
    return 0;
}

void Context_RemoteConn_t::moveReplyToFront() {
    // memmove, because the old and new places of the bytes can overlap.
    if (m_replyLength != 0) std::memmove(m_replyBuffer, m_replyBuffer + m_replyStart, m_replyLength);
    m_replyStart = 0;
    if (m_replyBuffer) m_replyBuffer[m_replyLength] = '\0';
}

void Context_RemoteConn_t::clearReplyLocked() {
    // Everything buffered is dropped and the parser restarts. The reply deadline is cleared too,
    // so the next read gets the full timeout again.
    m_deadlineSet = false;
    m_replyStart = 0;
    m_replyLength = 0;
    m_parsedLength = 0;
    m_replyComplete = false;
    if (m_replyBuffer) m_replyBuffer[0] = '\0';
    m_reply->parse_init();
    m_reply->setMaxBodySize(m_maxReply);
}

int Context_RemoteConn_t::parseLocked() {
    // A complete message stays complete, and further calls do nothing until consumeLocked removes
    // it.
    if (m_replyComplete) return 0;
    if (m_parsedLength >= m_replyLength) return NMB_HTTP_INCOMPLETE;
    // Only bytes not yet parsed are fed, and m_parsedLength grows by what the parser reports as
    // used. Bytes after the end of a complete message stay unparsed in the buffer.
    unsigned used = m_reply->parse(m_replyBuffer + m_replyStart + m_parsedLength, m_replyLength - m_parsedLength);
    m_parsedLength += used;
    int code = m_reply->Http_Errno();
    if (code == 0 && m_reply->MessageComplete()) {
        m_replyComplete = true;
        return 0;
    }
    return code == 0 ? NMB_HTTP_INCOMPLETE : code;
}

void Context_RemoteConn_t::consumeLocked() {
    // Drops the finished message from the front. Example: start 0, 300 bytes held, 120 parsed
    // gives start 120 and 180 bytes left, which are parsed from scratch as the next message.
    m_replyStart += m_parsedLength;
    m_replyLength -= m_parsedLength;
    // The bytes are moved back only once the dropped prefix is at least as long as what is left,
    // which bounds the copying.
    if (m_replyLength <= m_replyStart) moveReplyToFront();
    m_parsedLength = 0;
    m_replyComplete = false;
    m_deadlineSet = false;
    m_reply->parse_init();
    m_reply->setMaxBodySize(m_maxReply);
}

void Context_RemoteConn_t::deliverLocked() {
    // A complete reply is handed over only when a thread is waiting, the last delivery was taken
    // and no reader is running. Otherwise it stays in the buffer, and a later call from
    // sendRequest or from a write completion delivers it.
    if (!m_replyComplete || !m_waitingResponse.load() || m_doneReady || m_readerRunning) return;
    m_doneBytes.assign(m_replyBuffer + m_replyStart, m_parsedLength);
    // Swapping gives the waiting thread the parsed message in m_done, while m_reply, reset by
    // consumeLocked, goes on with the bytes that follow.
    m_reply.swap(m_done);
    consumeLocked();
    m_doneReady = true;
    // The marks serve the logs only: waitResponse sets 'R' again once it has passed the gate.
    m_readLockMark = 'r';
    openGate();
}

// ---------------------------------------------------------------------------
// Requests.

int Context_RemoteConn_t::sendRequestMonitor() { return sendRequest(kMonitorRequest, 1, false); }

// Returns 0 when the data was written or queued, or when there was nothing to send; 1 when the
// send was refused; any other value is the write error, returned after Close. With replyExpected
// and a 0 return, the calling thread holds the send and read locks until its waitResponse.
int Context_RemoteConn_t::sendRequest(const char* data, unsigned length, bool replyExpected) {
    m_stateLock.lock();
    if (m_stopping) {
        RC_LOG(this, LOG_E) << "sendRequest" << "will not send because context is closing " << text(m_sid);
        m_stateLock.unlock();
        return 1;
    }
    // mine: this thread already holds the request locks from an earlier sendRequest that had no
    // waitResponse yet, so they are not taken a second time.
    bool mine = m_locksHeld && m_requestThread == std::this_thread::get_id();
    // A command connection takes the locks even while unconnected, so that its thread can wait for
    // the first command of the next connection, unless another request is already waiting.
    bool take = replyExpected && !mine &&
                (m_connected || (m_type == TYPE_COMMAND && !m_waitingResponse.load()));
    if (mine && replyExpected)
        RC_LOG(this, LOG_W) << "sendRequest: request locks already held by this thread " << text(m_sid);
    bool took = false;
    if (take) {
        // The state lock is dropped while the send and read locks are awaited, so that workers can
        // still complete the current holder's reply. The locks are taken send first and released
        // read first.
        m_stateLock.unlock();
        lockSend(__FILE__, __LINE__);
        lockRead(__FILE__, __LINE__);
        m_stateLock.lock();
        // A stop or a loss may have reset the context while this thread
        // waited for the locks: with no connection left to answer (a command
        // connection waits for its next one, unless stopping), no reply and
        // no reset would ever open the gate for it.
        if (m_stopping || (!m_connected && m_type != TYPE_COMMAND)) {
            RC_LOG(this, LOG_W) << "sendRequest: "
                                << "connection lost or closing while waiting for the request locks " << text(m_sid);
            m_stateLock.unlock();
            unlockRead(__FILE__, __LINE__);
            unlockSend(__FILE__, __LINE__);
            return 1;
        }
        m_locksHeld = true;
        m_requestThread = std::this_thread::get_id();
        // The gate is closed before m_waitingResponse is set, so only a delivery or a reset for
        // this very request opens it.
        m_doneReady = false;
        closeGate();
        m_waitingResponse = true;
        took = true;
    }
    if (m_connected) {
        // A command connection keeps what follows a complete command: it is
        // the next command.
        if (m_type != TYPE_COMMAND) clearReplyLocked();
        // Only a command connection can still hold buffered bytes here; when this call just took
        // the locks, a command already waiting in the buffer is delivered at once.
        if (took) {
            parseLocked();
            deliverLocked();
        }
        // With nothing to send, the request locks taken above stay held, and waitResponse releases
        // them.
        if (length == 0 || !data) {
            RC_LOG(this, LOG_W) << "will not send because size is zero " << text(m_sid);
            m_stateLock.unlock();
            return 0;
        }
        if (log_nmb::enabled(kLogMessages)) {
            LogImplNmb l;
            l.start().prefix(NMB_LOG_TAG, __LINE__, 'M')
                << "(" << text(m_sid) << ")" << ' ' << "sending" << " msg=[\n"
                << nmb_util::printMessageToRead(data, length) << "\n]";
        }
        m_stateLock.unlock();
        // The write is posted outside the state lock; postWrite queues it when another write is
        // still pending.
        int rc = postWrite(data, length);
        if (rc == 0) return 0;
        m_stateLock.lock();
        RC_LOG(this, LOG_E) << "error " << rc << " in send " << text(m_sid);
        // The locks are released here when this call took them or this thread held them from
        // before. A later waitResponse then returns -1 at once, because m_locksHeld is false.
        bool release = took || (m_locksHeld && m_requestThread == std::this_thread::get_id());
        if (release) {
            m_waitingResponse = false;
            m_locksHeld = false;
            m_requestThread = std::thread::id();
        }
        RC_LOG(this, LOG_W) << "error in send, will try to re-connect " << text(m_sid);
        m_stateLock.unlock();
        if (release) {
            unlockRead(__FILE__, __LINE__);
            unlockSend(__FILE__, __LINE__);
        }
        // Close resets the context and starts a connection thread again, unless a stop is under
        // way or the process leaves as a spofless master.
        Close();
        return rc;
    }
    RC_LOG(this, LOG_I) << "will not send, unconnected context " << text(m_sid);
    // When this call took the locks of an unconnected command connection, they stay held. Its
    // thread then waits in waitResponse until the new connection's first command arrives or a
    // reset opens the gate.
    if (threadRunningLocked()) {
        RC_LOG(this, LOG_W) << "in send, not connected but connection thread already running " << text(m_sid);
    } else if (m_status != CTX_FREE) {
        RC_LOG(this, LOG_D) << "inn send, will create connection thread " << text(m_sid);
        m_stateLock.unlock();
        startConnectionThread();
        return 1;
    } else {
        RC_LOG(this, LOG_W) << "in send, will not create connection thread because context was closed "
                            << text(m_sid);
    }
    m_stateLock.unlock();
    return 1;
}

int Context_RemoteConn_t::waitResponse(ReplyReader reader, void* arg) {
    m_stateLock.lock();
    // Only the thread that took the request locks may wait; any other thread gets -1 at once and
    // holds nothing.
    if (!m_locksHeld || m_requestThread != std::this_thread::get_id()) {
        m_stateLock.unlock();
        return -1;
    }
    m_stateLock.unlock();
    waitGate();
    m_readLockMark = 'R';
    m_stateLock.lock();
    int result;
    // The gate opens either with a delivered reply (m_doneReady) or through a reset with nothing
    // delivered, which gives -1.
    if (!m_doneReady) {
        RC_LOG(this, LOG_W) << "waitResponse: "
                            << "leaving because has not received a response, likely error in connection"
                            << text(m_sid);
        result = -1;
    } else {
        m_readerRunning = true;
        m_stateLock.unlock();
        // The reader runs without the state lock. m_doneBytes and m_done stay untouched meanwhile,
        // because deliverLocked refuses while m_readerRunning or m_doneReady is set. A null reader
        // counts as 0.
        result = reader ? reader(m_doneBytes.c_str(), static_cast<unsigned>(m_doneBytes.size()), m_done.get(), arg)
                        : 0;
        if (result < 0)
            RC_LOG(this, LOG_E) << "waitResponse: error " << result << " processing response (" << text(m_sid)
                                << ")";
        m_stateLock.lock();
        m_readerRunning = false;
        m_doneReady = false;
    }
    // Reached on both paths: the request ends here and its locks are released read first, then
    // send.
    m_waitingResponse = false;
    m_locksHeld = false;
    m_requestThread = std::thread::id();
    m_stateLock.unlock();
    unlockRead(__FILE__, __LINE__);
    unlockSend(__FILE__, __LINE__);
    return result;
}

// ---------------------------------------------------------------------------
// Completions.

Nimbo::Context_Evaluate_e Context_RemoteConn_t::execMessage(Message_t* message) {
    if (message->m_result == -4) {
        NMB_LOG(LOG_D) << "error CTX_ERR_4";
        return Nimbo::CONTEXT_CONTINUE;
    }
    // Any read completion with this result quits the connection, logged with the configured
    // timeout.
    if (message->m_result == kReplyTimedOut && message->m_type == MSG_READ) {
        RC_LOG(this, LOG_E) << "execMessage: no reply within " << m_connReplyTimeout
                            << " s, closing the connection " << text(m_sid);
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    if (message->m_result != 0) {
        RC_LOG(this, LOG_E) << "execMessage: error=" << message->m_result
                            << " mType=" << static_cast<int>(message->m_type) << ' ' << text(m_sid);
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    switch (message->m_type) {
        case MSG_CONNECT: {
            {
                CS__Guard_t g(m_stateLock);
                // Each new connection starts with an empty buffer and takes its reply timeout from
                // m_replyTimeout, except the command connection.
                clearReplyLocked();
                m_connected = true;
                m_connecting = false;
                m_handleId = message->m_handleId;
                // The command connection waits for its next command as
                // long as it takes.
                m_connReplyTimeout = m_type == TYPE_COMMAND ? 0 : m_replyTimeout.load();
                RC_LOG(this, LOG_N) << "execMessage: connection completed " << text(m_sid);
            }
            int rc = 0;
            // A monitor connection sends its first request itself and a command connection posts
            // its first read. A request connection sends nothing until its thread calls
            // sendRequest.
            if (m_type == TYPE_MONITOR) {
                NMB_LOG(LOG_D) << "execMessage: first send in the connection to the broker monitor " << text(m_sid);
                // Called after the guard is gone, because sendRequest takes m_stateLock itself.
                rc = sendRequest(kMonitorRequest, 1, false);
            } else if (m_type == TYPE_COMMAND) {
                NMB_LOG(LOG_D) << "execMessage: first receive in the command connection " << text(m_sid);
                rc = postRead(message->m_handleId);
            } else {
                return Nimbo::CONTEXT_CONTINUE;
            }
            if (rc == 0) return Nimbo::CONTEXT_CONTINUE;
            RC_LOG(this, LOG_E) << "execMessage: error result=" << rc << ' ' << text(m_sid);
            return Nimbo::CONTEXT_QUIT_WITH_ERROR;
        }
        case MSG_READ:
            return onRead(message);
        case MSG_WRITE: {
            m_stateLock.lock();
            // Writes go out one at a time and in order: the next queued one is sent now, or with
            // an empty queue the pending flag is cleared so the next postWrite writes directly.
            if (!m_writeQueue.empty()) {
                std::string next = std::move(m_writeQueue.front());
                m_writeQueue.pop_front();
                m_stateLock.unlock();
                // m_writePending stays set during this write, so concurrent postWrite calls queue
                // behind it.
                int rc = HandleWrite(message->m_handleId, next.data(), static_cast<unsigned>(next.size()));
                if (rc != 0) {
                    RC_LOG(this, LOG_E) << "execMessage: error " << rc << " in send " << text(m_sid);
                    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                }
                m_stateLock.lock();
            } else {
                m_writePending = false;
            }
            // Before a read is posted, the bytes already buffered may hold a whole reply, for
            // instance the next command kept by a command connection.
            int code = parseLocked();
            if (code == 0) {
                // What followed the last message is already a whole one.
                deliverLocked();
                m_stateLock.unlock();
                return Nimbo::CONTEXT_CONTINUE;
            }
            m_stateLock.unlock();
            if (code != NMB_HTTP_INCOMPLETE) {
                RC_LOG(this, LOG_E) << "execMessage: HTTP error in reception " << text(m_sid);
                return Nimbo::CONTEXT_QUIT_WITH_ERROR;
            }
            // A read that is already posted makes postRead return 0 without posting another.
            int rc = postRead(message->m_handleId);
            if (rc == 0) return Nimbo::CONTEXT_CONTINUE;
            RC_LOG(this, LOG_E) << "execMessage: error " << rc << " when calling HandleRead " << text(m_sid);
            RC_LOG(this, LOG_E) << "execMessage: error result=" << rc << ' ' << text(m_sid);
            return Nimbo::CONTEXT_QUIT_WITH_ERROR;
        }
        case MSG_ACCEPT:
            RC_LOG(this, LOG_E) << "execMessage: error " << 0 << " in accept " << text(m_sid);
            return Nimbo::CONTEXT_QUIT_WITH_ERROR;
        default:
            RC_LOG(this, LOG_E) << "execMessage: default result=" << 0 << ' ' << text(m_sid);
            return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
}

int Context_RemoteConn_t::postWrite(const char* data, unsigned length) {
    unsigned handleId;
    {
        CS__Guard_t g(m_stateLock);
        // Only one write is outstanding at a time; the rest wait in m_writeQueue, and each
        // MSG_WRITE completion sends the next one.
        if (m_writePending) {
            m_writeQueue.emplace_back(data, length);
            return 0;
        }
        m_writePending = true;
        handleId = m_handleId;
    }
    int rc = HandleWrite(handleId, data, length);
    // After a failed post the flag is cleared, so the next write is attempted directly instead of
    // queued forever.
    if (rc != 0) {
        CS__Guard_t g(m_stateLock);
        m_writePending = false;
    }
    return rc;
}

int Context_RemoteConn_t::postRead(unsigned handleId) {
    long long leftMs = 0;
    unsigned timeout = 0;
    {
        CS__Guard_t g(m_stateLock);
        // Only one read is posted at a time.
        if (m_readPosted) return 0;
        timeout = m_connReplyTimeout;
        if (timeout != 0) {
            auto now = std::chrono::steady_clock::now();
            // The deadline is fixed at the first read of a reply and kept until the reply is
            // consumed or cleared, so a reply arriving in many pieces still must finish in time.
            // Example: timeout 5 s and 3.2 s gone leaves 1800 ms, so the read gets 2 s.
            if (!m_deadlineSet) {
                m_replyDeadline = now + std::chrono::seconds(timeout);
                m_deadlineSet = true;
            }
            leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(m_replyDeadline - now).count();
            // Past the deadline no read is posted; execMessage quits the connection on this
            // result.
            if (leftMs <= 0) return kReplyTimedOut;
        }
        m_readPosted = true;
    }
    // The read gets what is left of the reply's time, in whole seconds
    // rounded up.
    if (timeout != 0) HandleSetReceiveTimeout(handleId, static_cast<int>((leftMs + 999) / 1000));
    int rc = HandleRead(handleId, kReadSize);
    // A failed post clears the flag, so a later call can post again.
    if (rc != 0) {
        CS__Guard_t g(m_stateLock);
        m_readPosted = false;
    }
    return rc;
}

Nimbo::Context_Evaluate_e Context_RemoteConn_t::onRead(Message_t* message) {
    {
        CS__Guard_t g(m_stateLock);
        m_readPosted = false;
    }
    // Zero bytes means the peer closed the connection; the context quits without an error.
    if (message->m_size == 0) {
        RC_LOG(this, LOG_W) << "execMessage: connection was closed when trying to recive " << text(m_sid);
        return Nimbo::CONTEXT_QUIT_OK;
    }
    if (log_nmb::enabled(kLogMessages)) {
        LogImplNmb l;
        l.start().prefix(NMB_LOG_TAG, __LINE__, 'M')
            << "(" << text(m_sid) << ")" << ' ' << "received" << " msg=[\n"
            << nmb_util::printMessageToRead(message->m_data, message->m_size) << "\n]";
    }
    // This fails when the reply would exceed m_maxReply or the buffer cannot grow; both end the
    // connection.
    if (appendBuffer(message->m_size, message->m_data) != 0) {
        RC_LOG(this, LOG_E) << "execMessage: HTTP error in reception, reply longer than " << m_maxReply
                            << " bytes " << text(m_sid);
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    m_stateLock.lock();
    int code = parseLocked();
    if (code == NMB_HTTP_INCOMPLETE) {
        m_stateLock.unlock();
        RC_LOG(this, LOG_W) << "execMessage: incomplete HTTP message " << text(m_sid);
        int rc = postRead(message->m_handleId);
        if (rc == 0) return Nimbo::CONTEXT_CONTINUE;
        RC_LOG(this, LOG_E) << "execMessage: error result=" << rc << ' ' << text(m_sid);
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    if (code != 0) {
        m_stateLock.unlock();
        RC_LOG(this, LOG_E) << "execMessage: HTTP error in reception " << text(m_sid);
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    if (m_type != TYPE_MONITOR) {
        // No read is posted here: the next one is posted when the next request's write completes.
        // deliverLocked may keep the reply in the buffer when no thread waits for it yet.
        deliverLocked();
        m_stateLock.unlock();
        return Nimbo::CONTEXT_CONTINUE;
    }
    // A monitor report: handled here, on this worker, which owns the
    // reader's side of a type-1 context (it has no request thread).
    m_doneBytes.assign(m_replyBuffer + m_replyStart, m_parsedLength);
    m_reply.swap(m_done);
    consumeLocked();
    m_stateLock.unlock();
    // Runs on this worker without the state lock; in this class it does nothing.
    onMonitorReport(m_doneBytes.c_str(), static_cast<unsigned>(m_doneBytes.size()), m_done.get());
    // The pause waits out m_refreshTime, and Stop or the destructor cut it short. The next request
    // follows, so reports come one per refresh period; its write completion posts the read.
    pause(m_refreshTime);
    sendRequestMonitor();
    return Nimbo::CONTEXT_CONTINUE;
}

int Context_RemoteConn_t::absorbForTest(const char* data, unsigned n, std::string* message) {
    // With n of 0 nothing is added, so bytes left over after a complete message can be parsed on
    // their own.
    if (n != 0 && appendBuffer(n, data) != 0) return -1;
    CS__Guard_t g(m_stateLock);
    int code = parseLocked();
    if (code == 0) {
        message->assign(m_replyBuffer + m_replyStart, m_parsedLength);
        consumeLocked();
    }
    return code;
}

void Context_RemoteConn_t::onMonitorReport(const char*, unsigned, Http_Message_t*) {}

// ---------------------------------------------------------------------------
// Losses, closes and reconnection.

void Context_RemoteConn_t::resetContext() {
    // Drops the buffered bytes, posted reads and queued writes. A waiting request is woken with
    // nothing delivered, so its waitResponse returns -1.
    CS__Guard_t g(m_stateLock);
    clearReplyLocked();
    m_connected = false;
    m_connecting = false;
    m_readPosted = false;
    m_writePending = false;
    m_writeQueue.clear();
    if (m_waitingResponse.load()) {
        // The waiting thread leaves with -1 and releases its locks itself;
        // nothing is handed over to it any more.
        RC_LOG(this, LOG_I) << "resetting 'response wait' flag " << text(m_sid);
        m_waitingResponse = false;
        m_readLockMark = 'r';
        openGate();
    }
}

bool Context_RemoteConn_t::finishStopLocked() {
    // Called with m_stateLock held. While a stop is under way or the manager no longer runs, host,
    // port and handle are forgotten and the call returns true.
    bool managerStopped = m_manager && !m_manager->isRunning();
    if (!m_stopping && !managerStopped) return false;
    // The stopping mark stays until the context is taken again or a caller
    // connects it anew: every close that comes with the stop (a completion
    // refused because of it, the stop's own) ends here, whichever is first,
    // and the connection thread's attempts are refused.
    std::memset(m_host, 0, sizeof m_host);
    m_port = 0;
    m_handleId = 0;
    return true;
}

void Context_RemoteConn_t::Init(bool) {
    {
        std::lock_guard<std::mutex> g(m_gateMutex);
        m_wakePauses = false;
    }
    // A configured timeout of zero or less means replies have no time limit.
    m_replyTimeout = broker_config::config::replyTimeout > 0
                         ? static_cast<unsigned>(broker_config::config::replyTimeout)
                         : 0u;
    CS__Guard_t g(m_stateLock);
    // Readies a context that is being taken again: pauses are re-armed above, and the reply,
    // connection and stop state start afresh.
    clearReplyLocked();
    m_connected = false;
    m_connecting = false;
    m_stopping = false;
    m_handleId = 0;
    m_readPosted = false;
    m_writePending = false;
    m_writeQueue.clear();
}

bool Context_RemoteConn_t::finishStop() {
    bool managerStopped;
    {
        CS__Guard_t g(m_stateLock);
        managerStopped = m_manager && !m_manager->isRunning();
        if (!finishStopLocked()) return false;
    }
    // Context_t::Close runs here only when the manager stopped; Stop calls it itself after its own
    // Close.
    if (managerStopped) Context_t::Close();
    return true;
}

bool Context_RemoteConn_t::goneLocked(unsigned id) const {
    Context_Status_e st = m_status;
    // The context counts as gone when it is free or closing, carries id 0, or carries another id
    // than the one the caller saw.
    return st == CTX_FREE || st == CTX_CLOSING || m_id.load() == 0 || m_id.load() != id;
}

void Context_RemoteConn_t::setIdleStatus() {
    CS__Guard_t g(m_lock);
    Context_Status_e st = m_status;
    // Under the framework lock m_lock; a free or closing context keeps its status.
    if (st != CTX_FREE && st != CTX_CLOSING) m_status = CTX_IDLE;
}

bool Context_RemoteConn_t::startConnectionThread() {
    {
        CS__Guard_t g(m_stateLock);
        // At most one connection thread per context. The flag, its id and the alive count are set
        // before the thread exists, so a second caller already sees it running; a failed start
        // undoes all three except the id.
        if (threadRunningLocked() || goneLocked(m_id.load())) return false;
        m_threadRunning = true;
        m_threadForId = m_id.load();
        ++m_threadsAlive;
    }
    if (createThread(this, &Context_RemoteConn_t::threadConnect) < 0) {
        CS__Guard_t g(m_stateLock);
        m_threadRunning = false;
        --m_threadsAlive;
        return false;
    }
    return true;
}

void Context_RemoteConn_t::Close() {
    RC_LOG(this, LOG_W) << "checking connection thread re-creation " << text(m_sid);
    bool ending;
    {
        CS__Guard_t g(m_stateLock);
        // Ending: a stop is under way or the manager no longer runs.
        ending = m_stopping || (m_manager && !m_manager->isRunning());
    }
    // Only a real loss of a running connection ends a spofless master; a
    // stop never does.
    if (!ending && _isElasticSpofless && _isSpoflessMaster &&
        (m_type == TYPE_REQUEST || m_type == TYPE_COMMAND)) {
        for (int i = 0; i < 4; ++i)
            RC_LOG(this, LOG_E) << "*** SPOFLESS GOING OUT DUE TO LACK OF CONNECTION WITH RULE SERVER!!!";
        std::fflush(stderr);
        // _Exit ends the process at once, without destructors or atexit handlers, so standard
        // error is flushed first for the lines above to appear.
        std::_Exit(99);
    }
    resetContext();
    if (finishStop()) {
        RC_LOG(this, LOG_W) << "will not re-create connection thread " << text(m_sid)
                            << " because context is stopping";
        return;
    }
    setIdleStatus();
    if (startConnectionThread())
        RC_LOG(this, LOG_W) << "re-creating connection thread " << text(m_sid);
}

void Context_RemoteConn_t::Stop() {
    RC_LOG(this, LOG_N) << "closing connection with broker_monitor";
    {
        CS__Guard_t g(m_stateLock);
        m_stopping = true;
        // The stop count lets a connection thread that read host and port before this stop see it
        // and stay away.
        ++m_stops;
    }
    {
        std::lock_guard<std::mutex> g(m_gateMutex);
        m_wakePauses = true;
    }
    // Wakes any pause of a worker or of the connection thread, so they return without waiting out
    // their delay.
    m_gateCv.notify_all();
    RC_LOG(this, LOG_D) << "calling 'Close' inside Context_RemoteConn_t::Stop";
    Close();
    RC_LOG(this, LOG_D) << "calling Context_t::Close";
    // Context_t::Close is skipped once the context's id is 0.
    if (m_id.load() != 0) Context_t::Close();
    RC_LOG(this, LOG_D) << "called Context_t::Close";
}

int Context_RemoteConn_t::startConnect() {
    char host[kHostSize];
    unsigned short port;
    unsigned stops;
    {
        CS__Guard_t g(m_stateLock);
        // Host, port and stop count are read together under the lock, so connectTo can notice a
        // stop that came after this point.
        std::memcpy(host, m_host, kHostSize);
        port = m_port;
        stops = m_stops;
    }
    return connectTo(host, port, false, stops);
}

int Context_RemoteConn_t::startConnect(const char* hostArg, unsigned short port) {
    unsigned stops;
    {
        CS__Guard_t g(m_stateLock);
        stops = m_stops;
    }
    // restart is true: a caller's own connect request overrides a stop, since connectTo clears
    // m_stopping for it.
    return connectTo(hostArg, port, true, stops);
}

int Context_RemoteConn_t::connectTo(const char* hostArg, unsigned short port, bool restart, unsigned stops) {
    char host[kHostSize] = {0};
    if (hostArg) std::strncpy(host, hostArg, kHostSize - 1);
    RC_LOG(this, LOG_D) << "startConnect: start host=" << host << " port=" << port;
    m_stateLock.lock();
    // Refuses when already connecting or connected, clears the stop mark, refuses port 0 with -3,
    // then marks connecting and waits m_connectDelay outside all locks.
    if (!restart && (m_stopping || m_stops != stops)) {
        // The connection thread never undoes a stop begun or ended since it
        // read host and port.
        m_stateLock.unlock();
        RC_LOG(this, LOG_D) << "startConnect: leaving because the context is stopping " << text(m_sid);
        return 0;
    }
    if (m_connecting) {
        m_stateLock.unlock();
        RC_LOG(this, LOG_D) << "startConnect: leaving because is already connecting " << text(m_sid);
        return 0;
    }
    if (m_connected) {
        m_stateLock.unlock();
        RC_LOG(this, LOG_D) << "startConnect: leaving because is already connected " << text(m_sid);
        return 0;
    }
    m_stopping = false;
    if (port == 0) {
        m_connecting = false;
        m_stateLock.unlock();
        RC_LOG(this, LOG_E) << "startConnect: error, leaving because port not initialized " << text(m_sid);
        return -3;
    }
    m_connecting = true;
    const unsigned id = m_id.load();
    m_stateLock.unlock();
    pause(m_connectDelay);

    // Handles are made and closed under the context's framework lock, as a
    // worker's event would: the context's handle bookkeeping is not
    // guarded otherwise.
    m_lock.lock();
    // Lock order is m_lock first, then m_stateLock.
    m_stateLock.lock();
    // Checked again after the pause.
    if (goneLocked(id) || m_stopping || m_stops != stops) {
        // Stopped or given back during the pause: no connection any more.
        m_connecting = false;
        m_stateLock.unlock();
        m_lock.unlock();
        RC_LOG(this, LOG_D) << "startConnect: leaving because the context was closed " << text(m_sid);
        return 0;
    }
    // Any earlier handle is closed before the new socket handle is made.
    if (m_handleId != 0) {
        RC_LOG(this, LOG_D) << "startConnect: calling HandleClose " << text(m_sid);
        Context_t::HandleClose(m_handleId, false);
        m_handleId = 0;
    }
    RC_LOG(this, LOG_D) << "startConnect: calling SocketHandleCreate " << text(m_sid);
    m_handleId = SocketHandleCreate(nullptr, HANDLE_TYPE_SOCKET);
    unsigned handleId = m_handleId;
    RC_LOG(this, LOG_D) << "startConnect: will try to connect with " << host << ":" << port;
    // Keeps the host and port actually used, so that a later startConnect without arguments
    // connects to them again.
    setConnect(host, port);
    m_stateLock.unlock();
    RC_LOG(this, LOG_D) << "startConnect: calling SocketHandleConnect " << text(m_sid);
    int rc = SocketHandleConnect(handleId, host, port, false);
    m_lock.unlock();
    // 0 means the connect was posted; the outcome arrives as MSG_CONNECT in execMessage.
    if (rc == 0) {
        RC_LOG(this, LOG_D) << "startConnect: leaving result=0 " << text(m_sid);
        return 0;
    }
    RC_LOG(this, LOG_E) << "startConnect: error " << rc << " in SocketHandleConnect " << text(m_sid);
    bool connecting, connected;
    {
        CS__Guard_t g(m_stateLock);
        connecting = m_connecting;
        connected = m_connected;
        m_connecting = false;
        // A failed post closed the handle.
        if (m_handleId == handleId) m_handleId = 0;
    }
    std::fprintf(stderr, "[%s:%04d] %10p (%s|%d) (%lu)   SocketHandleConnect(%s, %d) (starting: %d connected: %d) error: %d\n",
                 NMB_LOG_TAG, __LINE__, static_cast<void*>(this), text(m_sid), getType(), threadNumber(), host, port,
                 connecting ? 1 : 0, connected ? 1 : 0, rc);
    // The pause before Close keeps failed attempts from following one another at once; Close may
    // then start a connection thread or finish a stop.
    pause(m_connectDelay);
    RC_LOG(this, LOG_W) << "startConnect: calling 'Close'!!! " << text(m_sid);
    Close();
    RC_LOG(this, LOG_D) << "startConnect: leaving, result=" << rc;
    return rc;
}

// Takes only m_sidMutex, so it can run while another thread holds m_stateLock; setSId changes
// m_sid under both locks.
void Context_RemoteConn_t::showMessageFromConnectionThread(Context_RemoteConn_t* ctx, const char* msg, int line) {
    std::string sid;
    {
        std::lock_guard<std::mutex> s(ctx->m_sidMutex);
        sid = text(ctx->m_sid);
    }
    std::fprintf(stderr, "threadConnect: [%s:%04d] %10p (%s|%d) (%lu) %s \n", NMB_LOG_TAG, line,
                 static_cast<void*>(ctx), sid.c_str(), ctx->getType(), threadNumber(), msg);
    NMB_LOG(LOG_N) << msg;
}

void Context_RemoteConn_t::showMessageFromConnectionThread(Context_RemoteConn_t* ctx, const char* msg, int line,
                                                           int value) {
    std::string sid;
    {
        std::lock_guard<std::mutex> s(ctx->m_sidMutex);
        sid = text(ctx->m_sid);
    }
    std::fprintf(stderr, "threadConnect: [%s:%04d] %10p (%s|%d) (%lu) %s %d \n", NMB_LOG_TAG, line,
                 static_cast<void*>(ctx), sid.c_str(), ctx->getType(), threadNumber(), msg, value);
    NMB_LOG(LOG_N) << msg << ' ' << value;
}

void* Context_RemoteConn_t::threadConnect(void* arg) {
    // The inner loop runs until the context is free, reused or connected, calling startConnect and
    // pausing one second between attempts (a stop cuts the pause short). The outer loop starts
    // over only for a loss described below.
    auto* ctx = static_cast<Context_RemoteConn_t*>(arg);
    if (!ctx) {
        NMB_LOG(LOG_E) << "*** null context in connect thread";
        return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
    }
    std::string prefix;
    std::string sid;
    unsigned id;
    {
        CS__Guard_t g(ctx->m_stateLock);
        sid = text(ctx->m_sid);
        prefix = std::string("[") + ctx->m_host + ":" + std::to_string(ctx->m_port) + "] " + "connecting with " +
                 sid + ":";
        // m_threadForId, not the current id, is taken, so a context reused before this thread ran
        // makes it stop at once.
        id = ctx->m_threadForId;
    }
    RC_LOG(ctx, LOG_D) << "starting connection thread " << sid;
    auto show = [&](const char* event, int line) {
        showMessageFromConnectionThread(ctx, (prefix + event).c_str(), line);
    };
    show("starting thread", __LINE__);
    int result = 0;
    for (;;) {
        bool sawConnection = false;
        for (;;) {
            if (ctx->m_status == CTX_FREE) {
                show("*** closed context, stopping thread", __LINE__);
                break;
            }
            if (ctx->m_id.load() != id) {
                show("*** reused context, stopping thread", __LINE__);
                break;
            }
            if (ctx->isConnected()) {
                show("ok, successful connection", __LINE__);
                sawConnection = true;
                break;
            }
            show("trying to connect", __LINE__);
            result = ctx->startConnect();
            if (result != 0) showMessageFromConnectionThread(ctx, (prefix + "error:").c_str(), __LINE__, result);
            ctx->pause(1000);
        }
        // A loss between the connection seen above and here found this thread
        // still marked running and started none: the thread goes on instead of
        // leaving the link down for good.
        bool lostMeanwhile;
        {
            CS__Guard_t g(ctx->m_stateLock);
            bool managerStopped = ctx->m_manager && !ctx->m_manager->isRunning();
            lostMeanwhile = sawConnection && !ctx->m_connected && !ctx->m_connecting && !ctx->m_stopping &&
                            ctx->m_port != 0 && !managerStopped && !ctx->goneLocked(id);
            // The flag is cleared only while it still belongs to this thread's id, so a thread
            // started later for another id keeps its mark.
            if (!lostMeanwhile && ctx->m_threadForId == id) ctx->m_threadRunning = false;
        }
        if (!lostMeanwhile) break;
        show("connection lost meanwhile, connecting again", __LINE__);
    }
    showMessageFromConnectionThread(ctx, (prefix + "end of thread, result:").c_str(), __LINE__, result);
    // The last touch of the object: its destructor may run from here on.
    --ctx->m_threadsAlive;
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
