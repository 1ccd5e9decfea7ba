#include "support/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#ifndef _WIN32
#include <poll.h>
#endif
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// The few calls where WinSock differs: a socket is closed with closesocket
// and polled with WSAPoll, and WinSock is started before the first socket.
#ifdef _WIN32
int closeFd(int fd) { return closesocket(static_cast<SOCKET>(fd)); }
int pollIn(int fd, int ms) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(fd);
    p.events = POLLIN;
    return WSAPoll(&p, 1, ms);
}
int acceptFd(int fd) { return static_cast<int>(accept(static_cast<SOCKET>(fd), nullptr, nullptr)); }
// WinSock is started once, on the first call, through a function-local static; if that fails,
// every later socket is -1.
int newSocket() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? static_cast<int>(socket(AF_INET, SOCK_STREAM, 0)) : -1;
}
#else
int closeFd(int fd) { return ::close(fd); }
int pollIn(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms);
}
// Close-on-exec keeps these descriptors out of child processes started with exec.
int acceptFd(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
int newSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
#endif

}  // namespace

namespace test_support {

using Clock = std::chrono::steady_clock;

// For example, body "hi" with 200 and "OK" gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi".
std::string httpResponse(const std::string& body, int status, const char* reason) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string httpRequest(const std::string& body, const char* method) {
    return std::string(method) + " / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// cutsEvery(10, 4) gives {4, 8}. A size of 0, or one at least as large as the text, gives no cuts,
// so the text is sent in one piece.
std::vector<size_t> cutsEvery(size_t textLength, size_t size) {
    std::vector<size_t> cuts;
    if (size == 0) return cuts;
    for (size_t at = size; at < textLength; at += size) cuts.push_back(at);
    return cuts;
}

// ---------------------------------------------------------------------------

PeerConnection::~PeerConnection() { close(); }

// Can be called again; the descriptor is marked -1 after the first call.
void PeerConnection::close() {
    if (m_fd >= 0) closeFd(m_fd);
    m_fd = -1;
}

// Linger on with a zero timeout makes the close send a reset instead of a normal shutdown, so the
// other side sees the connection reset.
void PeerConnection::reset() {
    if (m_fd < 0) return;
    linger l{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

// Polls in slices of at most 50 ms so the stop flag is seen soon. It returns true after one recv
// appends data. It returns false at the deadline, on a poll error, on end of stream or a recv
// error, or once the connection is closed or stopped.
bool PeerConnection::fill(Clock::time_point deadline) {
    while (m_fd >= 0 && !m_stop->load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        int r = pollIn(m_fd, static_cast<int>(std::min<long long>(left, 50)));
        if (r < 0) return false;
        if (r == 0) continue;
        char buf[16384];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        m_pending.append(buf, static_cast<size_t>(n));
        return true;
    }
    return false;
}

// Bytes beyond n stay in m_pending for the next read.
bool PeerConnection::readBytes(std::string& out, size_t n, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_pending.size() < n)
        if (!fill(deadline)) return false;
    out = m_pending.substr(0, n);
    m_pending.erase(0, n);
    return true;
}

// The header name is found in a lowercased copy, and the number is parsed from the original head
// at the same offset; 17 is the length of the searched text. The leading CRLF means the first line
// is never taken for the header. strtoull skips the spaces after the colon. A value with no
// digits, or one above 64 MiB, fails the read, and a missing header means an empty body. The
// message spans end + 4 + length bytes.
bool PeerConnection::readMessage(PeerMessage& out, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t end;
    while ((end = m_pending.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return false;
    std::string head = m_pending.substr(0, end);
    size_t length = 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t at = lower.find("\r\ncontent-length:");
    if (at != std::string::npos) {
        const char* p = head.c_str() + at + 17;
        char* stop = nullptr;
        unsigned long long v = std::strtoull(p, &stop, 10);
        if (stop == p || v > (64ull << 20)) return false;
        length = static_cast<size_t>(v);
    }
    while (m_pending.size() < end + 4 + length)
        if (!fill(deadline)) return false;
    out.head = head;
    // With a one-line head, find gives npos and the whole head becomes the start line.
    out.startLine = head.substr(0, head.find("\r\n"));
    out.body = m_pending.substr(end + 4, length);
    out.raw = m_pending.substr(0, end + 4 + length);
    m_pending.erase(0, end + 4 + length);
    return true;
}

// Cuts are end offsets; one that is not beyond the previous end, or that lies past the data, is
// skipped. With 10 bytes and cuts {4, 8}, it sends 0–4, pauses, sends 4–8, pauses, then sends
// 8–10. MSG_NOSIGNAL turns a write to a closed peer into a failed send instead of a signal, and
// partial sends are retried until the piece is out.
bool PeerConnection::send(const std::string& bytes, const std::vector<size_t>& cuts, int pauseMs) {
    size_t from = 0;
    std::vector<size_t> ends(cuts);
    ends.push_back(bytes.size());
    for (size_t to : ends) {
        if (to <= from || to > bytes.size()) continue;
        if (from != 0 && pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        size_t off = from;
        while (off < to) {
            if (m_fd < 0) return false;
            ssize_t n = ::send(m_fd, bytes.data() + off, to - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        from = to;
    }
    return true;
}

// Reads until fill fails and keeps any data in m_pending. It is true only when fill stopped with
// the connection still open, no stop requested and time left, that is, when the other side ended
// the stream or recv failed.
bool PeerConnection::waitClosed(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (fill(deadline)) {
    }
    if (m_fd < 0 || m_stop->load() || Clock::now() >= deadline) return false;
    return true;
}

// ---------------------------------------------------------------------------

HttpPeer::~HttpPeer() { stop(); }

// Binding with port 0 lets the kernel choose the port, and getsockname reads it back. The thread
// starts only after listen, so the port can be used as soon as this returns.
bool HttpPeer::start(Script script) {
    m_script = std::move(script);
    m_listenFd = newSocket();
    if (m_listenFd < 0) return false;
    int one = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listenFd, 64) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        closeFd(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
    return true;
}

// The flag stops run and, through fill and stopping(), any script still running; the join waits
// for them before the listener closes.
void HttpPeer::stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listenFd >= 0) closeFd(m_listenFd);
    m_listenFd = -1;
}

// Counts connections accepted so far, not finished ones, checking every 2 ms.
bool HttpPeer::waitAccepted(int n, int ms) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (m_accepted.load() < n) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The connection closes when conn leaves scope after the script returns. TCP_NODELAY sends small
// pieces at once instead of holding them back to join later data.
void HttpPeer::run() {
    while (!m_stop.load()) {
        int r = pollIn(m_listenFd, 50);
        if (r <= 0) continue;
        int fd = acceptFd(m_listenFd);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++m_accepted;
        PeerConnection conn(fd, &m_stop);
        m_script(conn);
    }
}

// ---------------------------------------------------------------------------

void PeerRecord::add(const PeerMessage& m) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_messages.push_back(m);
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    m_cv.notify_all();
}

std::vector<PeerMessage> PeerRecord::messages() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_messages;
}

size_t PeerRecord::count() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_messages.size();
}

// False when fewer than n messages arrived within ms.
bool PeerRecord::waitCount(size_t n, int ms) const {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_messages.size() >= n; });
}

// ---------------------------------------------------------------------------

bool EchoPeer::start() {
    // Answers each message with its own body. The settings are read again for every message, so a
    // test can change them while the peer runs, and the connection ends after closeAfter answers.
    return HttpPeer::start([this](PeerConnection& c) {
        int served = 0;
        PeerMessage m;
        while (c.readMessage(m, 60000)) {
            received.add(m);
            if (delayMs.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
            std::string answer = httpResponse(m.body);
            if (!c.send(answer, cutsEvery(answer.size(), splitEvery.load()), pauseMs.load())) return;
            ++served;
            if (closeAfter.load() > 0 && served >= closeAfter.load()) return;
        }
    });
}

// Each poll is one byte, and any byte but the expected value is counted in badRequests. closeAfter
// is checked before answering, so with 1 the first poll is recorded and the connection closed
// unanswered. With answerLimit 2, polls 1 and 2 are answered and later ones only recorded.
bool MonitorPeer::start() {
    return HttpPeer::start([this](PeerConnection& c) {
        int polls = 0;
        std::string byte;
        while (c.readBytes(byte, 1, 60000)) {
            if (static_cast<unsigned char>(byte[0]) != 0xE8) ++badRequests;
            std::string report;
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_polls.push_back(Clock::now());
                report = m_report;
            }
            m_cv.notify_all();
            ++polls;
            if (closeAfter.load() > 0 && polls >= closeAfter.load()) return;
            if (answerLimit.load() > 0 && polls > answerLimit.load()) continue;
            if (!c.send(report, cutsEvery(report.size(), splitEvery.load()), pauseMs.load())) return;
        }
    });
}

void MonitorPeer::setReport(const std::string& httpMessage) {
    std::lock_guard<std::mutex> g(m_lock);
    m_report = httpMessage;
}

std::vector<Clock::time_point> MonitorPeer::polls() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_polls;
}

bool MonitorPeer::waitPolls(size_t n, int ms) const {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_polls.size() >= n; });
}

// Answers every message with an empty-bodied response.
bool ForwardTarget::start() {
    return HttpPeer::start([this](PeerConnection& c) {
        PeerMessage m;
        while (c.readMessage(m, 60000)) {
            received.add(m);
            if (!c.send(httpResponse(""))) return;
        }
    });
}

// Queued bodies answer requests in order, one each; with the queue empty, the fixed echo command
// is sent.
bool BalancePeer::start() {
    return HttpPeer::start([this](PeerConnection& c) {
        PeerMessage m;
        while (c.readMessage(m, 60000)) {
            received.add(m);
            std::string body = "{\"command\":\"echo\"}";
            {
                std::lock_guard<std::mutex> g(m_lock);
                if (!m_answers.empty()) {
                    body = m_answers.front();
                    m_answers.pop_front();
                }
            }
            if (!c.send(httpResponse(body))) return;
        }
    });
}

void BalancePeer::queueAnswer(const std::string& body) {
    std::lock_guard<std::mutex> g(m_lock);
    m_answers.push_back(body);
}

// This peer speaks first. It waits in 50 ms slices for queued commands, so stopping() is checked
// often. With pipeline set it sends every queued command at once, otherwise only the oldest. It
// then reads one answer per command sent, allowing 10 s each, and any failed send or read ends the
// connection.
bool RuleServer::start() {
    return HttpPeer::start([this](PeerConnection& c) {
        while (!stopping()) {
            std::vector<std::string> batch;
            {
                std::unique_lock<std::mutex> g(m_lock);
                if (!m_cv.wait_for(g, std::chrono::milliseconds(50), [&] { return !m_commands.empty(); }))
                    continue;
                if (pipeline.load()) {
                    batch.assign(m_commands.begin(), m_commands.end());
                    m_commands.clear();
                } else {
                    batch.push_back(m_commands.front());
                    m_commands.pop_front();
                }
            }
            std::string all;
            for (auto& b : batch) all += b;
            if (!c.send(all, cutsEvery(all.size(), splitEvery.load()), pauseMs.load())) return;
            for (size_t i = 0; i < batch.size(); ++i) {
                PeerMessage m;
                if (!c.readMessage(m, 10000)) return;
                answers.add(m);
            }
        }
    });
}

// Commands queued while no connection is open wait for the next one.
void RuleServer::queueCommand(const std::string& httpMessage) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_commands.push_back(httpMessage);
    }
    m_cv.notify_all();
}

}  // namespace test_support
