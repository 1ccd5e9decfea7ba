// Context_RemoteConn_t: one outgoing TCP connection of a broker to a remote
// party (an application server, a monitor, another broker), driven from two
// sides. Request threads call sendRequest and then waitResponse, which blocks
// until the HTTP reply is complete; the engine's workers deliver the
// connection's completions to execMessage, which collects the reply and lets
// the waiting thread go. A connection thread of its own (threadConnect)
// connects the context and reconnects it after every loss.
//
// Connection types: 1 monitor (sends the request byte 0xE8 after the connect
// and after each handled report), 2 request/response (the default), 3 command
// (the remote side speaks first; the first read is posted at the connect).
//
// Reply deadline: on a monitor or request/response connection a reply must
// be complete within replyTimeout() seconds of the first read posted for it
// (every later read of the same reply gets only what is left of that time).
// When it is not, the connection is closed and reconnected as after a loss,
// and a waiting request thread gets -1. A command connection waits for its
// next command as long as it takes: it has no deadline.
//
// Invariants:
// - Lock order: the send lock, then the context's framework lock, then the
//   state lock. The state lock is held only for short steps and never while
//   blocking on the send lock or on the reply.
// - The send lock (a plain non-recursive CS__Lock_t, possibly shared by
//   several contexts) is taken and released by the same request thread: it
//   serialises the requests of the connections that share it. The read lock
//   is taken with it and released by that same thread at the end of
//   waitResponse, on every path. The hand-over of a reply from the worker to
//   the waiting thread goes through a gate of the context's own, which may be
//   opened by any thread and any number of times.
// - The reply buffer never holds more than maxReplySize() bytes: a longer
//   reply is an HTTP error that resets the connection. The parser is fed only
//   the bytes it has not seen, so a reply cut into many reads costs its
//   length, not its length squared; and many replies received at once are
//   taken one by one without moving the rest each time.
// - A reader never sees a buffer that a worker may grow or replace: a
//   complete message is moved into a buffer and a parsed message of its own
//   before it is handed over, and nothing is handed over while a reader runs.
// - One read and one write at most are outstanding on the connection; a
//   request written while another write is in flight waits for its
//   completion.
// - Bytes after a complete message are kept for the next one (a command
//   connection's peer may send two commands in one segment).
// - One connection thread at most runs per context (m_threadRunning is tested
//   and set under the state lock by every starter), and the destructor waits
//   until it has let go of the object.
// - Close never ends the process or reconnects while the context is stopping
//   or its manager has stopped; it then gives the context back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "nmb/core/context.h"
#include "nmb/base/cs_lock.h"
#include "nmb/base/log.h"
#include "nmb/protocols/http_message.h"

class Context_RemoteConn_t : public Context_t {
public:
    // A reader of a complete reply: the reply's bytes (0-terminated), their
    // length, the parsed message and the caller's argument.
    typedef int (*ReplyReader)(const char* data, unsigned length, Http_Message_t* message, void* arg);

    enum : char { TYPE_MONITOR = 1, TYPE_REQUEST = 2, TYPE_COMMAND = 3 };
    static constexpr unsigned kReadSize = 10240;
    static constexpr unsigned kDefaultMaxReply = 1024 * 1024;
    static constexpr unsigned kHostSize = 256;
    // Seconds a monitor or request/response connection waits for a reply
    // unless set otherwise (broker_config::config::replyTimeout).
    static constexpr unsigned kDefaultReplyTimeout = 30;
    // The result of a read that ended at the reply deadline.
    static constexpr int kReplyTimedOut = 50000;
    // The monitor request: one byte, no framing.
    static const char kMonitorRequest[2];

    explicit Context_RemoteConn_t(Context_Manager_t* manager);
    ~Context_RemoteConn_t() override;

    Nimbo::Context_Evaluate_e execMessage(Message_t* message) override;
    char type() override { return 0; }
    // A context taken from the pool again starts unconnected, with no
    // reply, no handle and no pending stop.
    void Init(bool reused) override;
    void Close() override;
    virtual const char* getSId() { return m_sid; }

    char getType() const { return m_type.load(); }
    void setType(char type) { m_type = type; }
    CS__Lock_t* getLockSend() const { return m_lockSend; }
    void setLockSend(CS__Lock_t* lock) { m_lockSend = lock; }
    CS__Lock_t* getLockRead() const { return m_lockRead; }
    void setLockRead(CS__Lock_t* lock) { m_lockRead = lock; }
    // Milliseconds between two monitor requests.
    unsigned getRefreshTime() const { return m_refreshTime; }
    // Seconds; 0 counts as one second.
    void setRefreshTime(unsigned short seconds) { m_refreshTime = seconds == 0 ? 1000u : seconds * 1000u; }
    bool isConnected();
    // Stores a copy of the session id (null: none).
    void setSId(const char* sid);
    // Seconds within which a reply must be complete on a monitor or
    // request/response connection; 0: no deadline. Taken from
    // broker_config::config::replyTimeout when the context is taken; applies
    // from the next connection on.
    void setReplyTimeout(unsigned seconds) { m_replyTimeout = seconds; }
    unsigned replyTimeout() const { return m_replyTimeout.load(); }
    // Most bytes a reply may have (kDefaultMaxReply at construction).
    void setMaxReplySize(unsigned n);
    unsigned maxReplySize();
    // The remote host and port as stored.
    std::string getHost();
    unsigned short getPort();

    // The request locks with their log marks; file and line are for
    // diagnostics.
    void lockSend(const char* file, int line);
    void unlockSend(const char* file, int line);
    void lockRead(const char* file, int line);
    void unlockRead(const char* file, int line);

    // Stores host (at most 255 characters) and port when they differ.
    void setConnect(const char* host, unsigned short port);
    // One connection attempt: 0 posted (or not needed), -3 port 0, else the
    // connect error. A caller's attempt clears a stop; the connection
    // thread's (no arguments: the stored host and port) leaves with 0 when a
    // stop has begun since it read them.
    int startConnect(const char* host, unsigned short port);
    int startConnect();

    // 0 sent (or nothing to send), 1 not sent (stopping or unconnected),
    // else the write error. With a reply expected the request locks are
    // taken and stay held until waitResponse ends.
    int sendRequest(const char* data, unsigned length, bool replyExpected);
    int sendRequestMonitor();
    // Waits for the reply of the request sent; the reader's result (0
    // without a reader), -1 when no reply was awaited or none came.
    int waitResponse(ReplyReader reader, void* arg);
    // Appends received bytes to the reply buffer; 0, or -1 when they would
    // pass the size limit (nothing is then appended).
    int appendBuffer(unsigned length, const char* data);

    // Forgets the connection state and releases a waiting request thread.
    void resetContext();
    // Ends the context for good: no reconnection, and the context is given
    // back to its pool.
    void Stop();

    // Body of the connection thread (argument: the context).
    static void* threadConnect(void* context);
    static void showMessageFromConnectionThread(Context_RemoteConn_t* ctx, const char* text, int line);
    static void showMessageFromConnectionThread(Context_RemoteConn_t* ctx, const char* text, int line,
                                                int value);

    // Test seam: the bytes of one read of a request or command connection,
    // without a socket (n 0: only what the buffer holds). 0 when a message
    // is complete (its bytes moved into *message, what follows it kept),
    // NMB_HTTP_INCOMPLETE, -1 beyond the size limit, else the parse error.
    int absorbForTest(const char* data, unsigned n, std::string* message);
    // Test seam: the pause before each connection attempt.
    void setConnectDelayForTest(unsigned ms) { m_connectDelay = ms; }
    bool isThreadRunningForTest();
    bool isWaitingForTest() const { return m_waitingResponse.load(); }

    // The log line prefix of the context's operations (marks, waiting mark,
    // context number); see RC_LOG.
    LogImplNmb& logPrefix(LogImplNmb& line);

    // Starts the connection thread (threadConnect) unless one runs; true
    // when started. Every starter goes through here, so that one thread at
    // most runs and the destructor knows when it has left. The caller does
    // not hold the state lock.
    bool startConnectionThread();
    // The lock of the connection state (host, port, marks).
    CS__Lock_t& stateLock() { return m_stateLock; }

protected:
    // A complete monitor report (type 1), on the worker that read it, under
    // the context's framework lock. The base drops it.
    virtual void onMonitorReport(const char* data, unsigned length, Http_Message_t* message);
    // The end of a close (after resetContext) when the context is stopping
    // or its manager has stopped: forgets host and port (the stopping mark
    // stays until Init or a caller's startConnect), gives the context back to
    // its pool when the manager has stopped (a stopping manager closes its
    // contexts through Close and must find them free), and returns true.
    // False otherwise: the caller reconnects.
    // The caller does not hold the state lock.
    bool finishStop();
    // Sets the framework status to idle unless the context was given back.
    void setIdleStatus();
    // Milliseconds of sleep that a Stop or the destructor cuts short.
    void pause(unsigned ms);
    // startConnect's body; restart clears a stop, stops is m_stops as read
    // with host and port.
    int connectTo(const char* host, unsigned short port, bool restart, unsigned stops);

    char* m_replyBuffer = nullptr;
    CS__Lock_t* m_lockSend = nullptr;
    CS__Lock_t* m_lockRead = nullptr;
    unsigned m_replyCapacity = 0;
    // The bytes held start at m_replyStart: a reply taken leaves the rest
    // where it is, and the rest moves to the front only when it is no larger
    // than what was taken before it or when the buffer's end is reached, so
    // that many replies held at once are taken in time linear in their
    // bytes.
    unsigned m_replyStart = 0;
    unsigned m_replyLength = 0;
    unsigned m_handleId = 0;
    unsigned m_connectDelay = 1000;
    unsigned m_refreshTime = 0;
    // Set when the context is taken for a connection; read by a connection
    // thread that may still be leaving from the context's previous use.
    std::atomic<char> m_type{TYPE_REQUEST};
    unsigned short m_port = 0;
    bool m_connecting = false;
    bool m_connected = false;
    bool m_stopping = false;
    // Stops begun, under the state lock: an attempt that counted another
    // number when it read host and port was overtaken by a stop.
    unsigned m_stops = 0;
    std::atomic<bool> m_waitingResponse{false};
    bool m_threadRunning = false;
    // The context id the running connection thread serves: a thread left
    // from before the context was reused does not count as running.
    unsigned m_threadForId = 0;
    CS__Lock_t m_stateLock;
    char m_host[kHostSize];
    char* m_sid = nullptr;
    // Guards m_sid's replacement against a connection thread left from the
    // context's previous use, which still names it in its messages.
    mutable std::mutex m_sidMutex;
    std::atomic<char> m_sendLockMark{'?'};
    std::atomic<char> m_readLockMark{'?'};

private:
    Nimbo::Context_Evaluate_e onRead(Message_t* message);
    // Writes the data now, or after the outstanding write; the post's result.
    int postWrite(const char* data, unsigned length);
    // Posts the next read unless one is outstanding; the post's result, or
    // kReplyTimedOut when the reply deadline has passed already.
    int postRead(unsigned handleId);
    // The context was given back (or taken for another connection).
    bool goneLocked(unsigned id) const;
    // Feeds the parser the bytes it has not seen; 0 complete, NMB_HTTP_INCOMPLETE,
    // or a parse error. Under the state lock.
    int parseLocked();
    // Moves a complete message to the reader's side and opens the gate when
    // a request thread waits and no reader runs. Under the state lock.
    void deliverLocked();
    // Drops the complete message at the front of the buffer, keeping what
    // follows it. Under the state lock.
    void consumeLocked();
    // Moves the bytes held to the start of the buffer.
    void moveReplyToFront();
    void clearReplyLocked();
    bool finishStopLocked();
    bool threadRunningLocked() const { return m_threadRunning && m_threadForId == m_id.load(); }
    void openGate();
    void closeGate();
    // Waits until the gate opens.
    void waitGate();
    CS__Lock_t* sendLock() { return m_lockSend ? m_lockSend : &m_ownSend; }
    CS__Lock_t* readLock() { return m_lockRead ? m_lockRead : &m_ownRead; }

    unsigned m_maxReply = kDefaultMaxReply;
    std::atomic<unsigned> m_replyTimeout{kDefaultReplyTimeout};
    // When the reply awaited must be complete; set by the first read posted
    // for it (under the state lock).
    // The reply deadline of the current connection, in seconds (0: none),
    // fixed at its connect; and when the reply awaited must be complete, set
    // by the first read posted for it and forgotten with the reply (both
    // under the state lock).
    unsigned m_connReplyTimeout = 0;
    std::chrono::steady_clock::time_point m_replyDeadline{};
    bool m_deadlineSet = false;
    // Bytes of the buffer fed to the parser; the message is complete when
    // m_replyComplete is set.
    unsigned m_parsedLength = 0;
    bool m_replyComplete = false;
    // A read of ours is outstanding on the connection: a second one is never
    // posted (two reads on one socket could complete out of order).
    bool m_readPosted = false;
    // A write of ours is outstanding; later writes wait here for its
    // completion (the socket takes one write at a time).
    bool m_writePending = false;
    std::deque<std::string> m_writeQueue;
    std::unique_ptr<Http_Message_t> m_reply;
    // The reader's side: the message handed over and its bytes.
    std::unique_ptr<Http_Message_t> m_done;
    std::string m_doneBytes;
    bool m_doneReady = false;
    bool m_readerRunning = false;
    // A request thread holds the request locks (taken in sendRequest, given
    // back at the end of waitResponse), and which one.
    bool m_locksHeld = false;
    std::thread::id m_requestThread;
    // Request locks of the context's own, used until the owner gives it
    // shared ones.
    CS__Lock_t m_ownSend{false};
    CS__Lock_t m_ownRead{false};
    // The gate and the pauses of the connection thread.
    std::mutex m_gateMutex;
    std::condition_variable m_gateCv;
    bool m_gateOpen = false;
    bool m_wakePauses = false;
    // The connection thread still uses this object.
    std::atomic<int> m_threadsAlive{0};
};

// A log statement of a remote connection context: level letter, the lock
// marks, the waiting mark, " ctx=" and the context number, a blank.
#define RC_LOG(ctx, lvl)                                                                      \
    !log_nmb::enabled(log_nmb::lvl)                                                           \
        ? (void)0                                                                             \
        : LogVoidify() & (ctx)->logPrefix(                                                    \
                             LogImplNmb().start().prefix(NMB_LOG_TAG, __LINE__, log_nmb::letter(log_nmb::lvl)))
