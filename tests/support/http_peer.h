// Test peers of the broker's outgoing connections: small HTTP/1.1 servers on
// 127.0.0.1 (system-chosen port) over blocking sockets, one thread each,
// serving their connections one after another. Messages carry a
// Content-Length and, usually, a JSON body; a message can be sent cut at any
// bytes (each piece its own write, with a pause between, so that the pieces
// arrive in separate reads), and a connection can be closed or reset on cue.
//
// Invariants:
// - Every wait is bounded (the timeouts given, 5 s by default) and every
//   peer stops within a fraction of a second: stop() (or the destructor)
//   wakes a peer blocked in accept or in a read.
// - A script runs on the peer's thread until stop(): whatever it uses must
//   outlive the peer (declare it before the peer).
// - What a peer received is recorded under its own lock; the test reads it
//   through the accessors, which copy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Polls a condition every 2 ms until it holds or the limit has passed; the
// condition's last value.
template <typename Pred>
bool waitFor(Pred p, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return p();
}

// One HTTP message as read off the wire.
struct PeerMessage {
    std::string startLine;  // "GET / HTTP/1.1", "HTTP/1.1 200 OK"
    std::string head;       // start line and headers, up to the blank line
    std::string body;
    std::string raw;        // head, blank line and body as received
};

// "HTTP/1.1 200 OK\r\nContent-Length: N\r\n\r\n" and the body.
std::string httpResponse(const std::string& body, int status = 200, const char* reason = "OK");
// "<method> / HTTP/1.1\r\nContent-Length: N\r\n\r\n" and the body.
std::string httpRequest(const std::string& body, const char* method = "GET");
// Offsets that cut text into pieces of size bytes (the last may be shorter).
std::vector<size_t> cutsEvery(size_t textLength, size_t size);

// One accepted connection, as the peer's script sees it.
class PeerConnection {
public:
    PeerConnection(int fd, const std::atomic<bool>* stop) : m_fd(fd), m_stop(stop) {}
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // One message with its body (Content-Length; none means no body); false
    // at the end of the stream, on a malformed head, on a stop or when the
    // time runs out.
    bool readMessage(PeerMessage& out, int timeoutMs = 5000);
    // Exactly n bytes; false as readMessage.
    bool readBytes(std::string& out, size_t n, int timeoutMs = 5000);
    // Sends the bytes, one write per piece between the cut offsets (sorted,
    // inside the text), pausing pauseMs between pieces; false when the
    // peer is gone.
    bool send(const std::string& bytes, const std::vector<size_t>& cuts = {}, int pauseMs = 20);
    // Closes the connection now (an orderly close).
    void close();
    // Closes with a reset (the other side's read or write fails).
    void reset();
    // The other side closed (a read finds the end of the stream within ms).
    bool waitClosed(int ms);
    bool open() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

private:
    // Reads more bytes into m_pending; false at the end, on error, stop or time.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int m_fd;
    const std::atomic<bool>* m_stop;
    std::string m_pending;  // read but not yet taken
};

// A loopback server that runs a script for each connection it accepts.
class HttpPeer {
public:
    typedef std::function<void(PeerConnection&)> Script;

    HttpPeer() = default;
    virtual ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    // Listens on 127.0.0.1 at a port of the system's choice and serves each
    // connection with the script until stop(); false when it cannot listen.
    bool start(Script script);
    // Stops accepting, wakes and ends the script, joins the thread.
    void stop();
    unsigned short port() const { return m_port; }
    // Connections accepted so far.
    int accepted() const { return m_accepted.load(); }
    // Waits until at least n connections were accepted.
    bool waitAccepted(int n, int ms = 5000) const;
    bool stopping() const { return m_stop.load(); }

private:
    void run();

    Script m_script;
    int m_listenFd = -1;
    unsigned short m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
};

// A record of what a peer received, shared by its script and the test.
class PeerRecord {
public:
    void add(const PeerMessage& m);
    std::vector<PeerMessage> messages() const;
    size_t count() const;
    // Waits until at least n messages are recorded. The bound only ends a
    // test whose peer never gets them: an emulated build on a loaded
    // machine can take many seconds for what takes milliseconds natively.
    bool waitCount(size_t n, int ms = 60000) const;

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_cv;
    std::vector<PeerMessage> m_messages;
};

// Answers each message with a 200 response carrying the same body (after
// delayMs when set), optionally cut into pieces; closes the connection after
// closeAfter messages (0: never).
class EchoPeer : public HttpPeer {
public:
    // The script uses the members: stop before they go.
    ~EchoPeer() override { stop(); }
    bool start();
    PeerRecord received;
    std::atomic<int> closeAfter{0};
    std::atomic<int> delayMs{0};
    // Cut the answers every this many bytes (0: one write), pausing
    // pauseMs between the pieces.
    std::atomic<size_t> splitEvery{0};
    std::atomic<int> pauseMs{5};
};

// A monitor: reads the request byte 0xE8 and answers each with a report
// (the HTTP response set by setReport), recording the time of each poll.
class MonitorPeer : public HttpPeer {
public:
    ~MonitorPeer() override { stop(); }
    bool start();
    void setReport(const std::string& httpMessage);
    std::vector<std::chrono::steady_clock::time_point> polls() const;
    bool waitPolls(size_t n, int ms = 5000) const;
    // Answers no poll after this many (0: all), and closes after this many
    // polls (0: never).
    std::atomic<int> answerLimit{0};
    std::atomic<int> closeAfter{0};
    std::atomic<size_t> splitEvery{0};
    std::atomic<int> pauseMs{5};
    // A byte other than 0xE8 was read.
    std::atomic<int> badRequests{0};

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_cv;
    std::string m_report;
    std::vector<std::chrono::steady_clock::time_point> m_polls;
};

// The target of forwarded monitor reports: records every message (request or
// response framing) and answers it with an empty 200 response.
class ForwardTarget : public HttpPeer {
public:
    ~ForwardTarget() override { stop(); }
    bool start();
    PeerRecord received;
};

// A balance peer: reads each echo request and answers with the next body of
// its script ({"command":"echo"} when the script is empty).
class BalancePeer : public HttpPeer {
public:
    ~BalancePeer() override { stop(); }
    bool start();
    void queueAnswer(const std::string& body);
    PeerRecord received;

private:
    std::mutex m_lock;
    std::deque<std::string> m_answers;
};

// A rule server: on each connection sends its queued commands one by one
// (each a complete HTTP message, cut when splitEvery is set) and reads the
// broker's answer after each.
class RuleServer : public HttpPeer {
public:
    ~RuleServer() override { stop(); }
    bool start();
    // A command as a whole HTTP message (see httpResponse, httpRequest).
    void queueCommand(const std::string& httpMessage);
    // Sends the queued commands in one write before reading any answer.
    std::atomic<bool> pipeline{false};
    std::atomic<size_t> splitEvery{0};
    std::atomic<int> pauseMs{5};
    PeerRecord answers;

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::string> m_commands;
};

}  // namespace test_support
