// Runs the broker connectivity test on a non-blocking TCP socket of its own. It resolves the host,
// connects, sends a PingRequest built in a work buffer, reads the reply back into that same buffer
// and checks it. Every phase measures time through nowMs and unitMs, which setPingTimingForTest
// can replace, and fails once more than BUDGET_SECONDS minus one whole units have elapsed.
// SocketGuard closes the socket on every return path of runTest. recvBuffer lends the receive loop
// to other callers and closes their socket on failure.
#define NMB_LOG_TAG "QPN"

#include "gateway/qu_ping.h"

#include "gateway/config.h"
#include "gateway/model/tunnel_header.h"
#include "nmb/base/log.h"
#include "nmb/core/socket_layer.h"
#include "nmb/base/util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int BUDGET_SECONDS = 20;

// Milliseconds per budget "second"; tests shrink it to make the budget pass quickly.
std::atomic<int> g_msPerSecond{1000};
// Null selects the steady clock.
std::atomic<int64_t (*)()> g_clock{nullptr};

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t nowMs() {
    int64_t (*c)() = g_clock.load();
    return c ? c() : monotonicMs();
}

int unitMs() { return g_msPerSecond.load(); }

// Whole "seconds" since start.
int64_t elapsedSince(int64_t start) { return (nowMs() - start) / unitMs(); }

// What is left of the budget, in milliseconds (never negative: a negative
// limit would wait for ever).
int budgetLeftMs(int64_t elapsed) {
    // With elapsed 19 and a unit of 1000 the wait gets 1000 ms; with elapsed 25 the product is
    // -5000, which is clamped to 0.
    int64_t left = (BUDGET_SECONDS - elapsed) * unitMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Closes the socket when the test leaves, whatever the path.
class SocketGuard {
public:
    explicit SocketGuard(int fd) : m_fd(fd) {}
    ~SocketGuard() { close(); }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    int fd() const { return m_fd; }
    // Setting the descriptor to -1 means a later destructor call does not close it a second time.
    void close() {
        if (m_fd >= 0)
            nmb::closeSocket(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// Receives exactly size bytes within the budget; the socket stays open.
int receiveExactly(int fd, char* buffer, int size, const std::string& where) {
    // One start time for the whole loop, so the budget covers every read together rather than each
    // read separately.
    int64_t start = nowMs();
    int64_t elapsed = 0;
    while (size > 0) {
        // The first wait gets the full budget, because elapsed starts at 0.
        int r = nmb_util::waitSocketReadyForReading(&fd, budgetLeftMs(elapsed));
        if (r == 0) {
            NMB_LOG(LOG_E) << "error, expired timeout when receiving response of 'ping' from server " << where;
            return PING_RECEIVE_TIMEOUT;
        }
        if (r < 0) {
            NMB_LOG(LOG_E) << "erro " << r << " receiving response of 'ping' from server " << " " << where;
            return PING_WAIT_FAILED;
        }
        ssize_t n = ::recv(fd, buffer, static_cast<size_t>(size), 0);
        // Mapping to -2 makes this pass skip the failure, close and advance branches and go
        // straight to the elapsed check.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            n = -2;  // nothing after all: wait again
        if (n == -1) {
            NMB_LOG(LOG_E) << "error receiving response of 'ping' from server " << " " << where << " (2)";
            return PING_RECEIVE_FAILED;
        }
        if (n == 0) {
            NMB_LOG(LOG_D) << "error, connection closed by server in reception of 'ping' " << where;
            return PING_CLOSED_BY_SERVER;
        }
        if (n > 0) {
            buffer += n;
            size -= static_cast<int>(n);
        }
        elapsed = elapsedSince(start);
        // The check also runs after the read that fills the buffer: bytes that all arrive but
        // finish after 20 whole units still give PING_RECEIVE_TOO_SLOW.
        if (elapsed > BUDGET_SECONDS - 1) {
            NMB_LOG(LOG_E) << "error, expired timeout when receiving response of 'ping' from server " << where
                           << " em 20 segundos (2)";
            return PING_RECEIVE_TOO_SLOW;
        }
    }
    return PING_OK;
}

// Sends the whole message within the budget.
int sendAll(int fd, const char* data, int size, const std::string& where) {
    int64_t start = nowMs();
    int64_t elapsed = 0;
    while (size > 0) {
        // As in receiveExactly, the wait limit is whatever remains of one shared budget.
        int r = nmb_util::waitSocketReadyForWriting(&fd, budgetLeftMs(elapsed));
        if (r == 0) {
            NMB_LOG(LOG_E) << "error, expiring timeout when sending 'ping' to server " << where;
            return PING_WAIT_FAILED;
        }
        if (r < 0) {
            NMB_LOG(LOG_E) << "error " << r << " when sending 'ping' to server " << " " << where;
            return PING_WAIT_FAILED;
        }
        // MSG_NOSIGNAL makes a closed peer surface as a send error instead of raising SIGPIPE.
        ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
        // With n set to 0, data and size stay put and the loop waits again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            n = 0;  // nothing went: wait again
        if (n < 0) {
            NMB_LOG(LOG_E) << "error when sending 'ping' to server " << " " << where;
            return PING_SEND_FAILED;
        }
        data += n;
        size -= static_cast<int>(n);
        elapsed = elapsedSince(start);
        if (elapsed > BUDGET_SECONDS - 1) {
            NMB_LOG(LOG_E) << "error, expired timeout when sending 'ping' to server " << where;
            return PING_SEND_TOO_SLOW;
        }
    }
    return PING_OK;
}

// A PingReply: marker 'k' behind a header whose numeric fields are all
// digits and whose body size is that of a handshake body.
bool isPingReply(const uint8_t* message) {
    // The marker is checked before the header is parsed, so any other message type is rejected
    // cheaply.
    if (message[tunnel::HANDSHAKE_MARKER_OFFSET] != tunnel::MARKER_PING_REPLY)
        return false;
    tunnel::HeaderFields f;
    if (tunnel::parseHeader(message, &f) != tunnel::HEADER_OK)
        return false;
    return f.bodySize == static_cast<uint32_t>(tunnel::HANDSHAKE_BODY_SIZE);
}

int runTest(const std::string& host, const std::string& port, const std::string& where) {
    // The work buffer: the PingRequest, then the PingReply.
    size_t size = static_cast<size_t>(cfg.CLIENT_BUFFER_SIZE > 0 ? cfg.CLIENT_BUFFER_SIZE : 0);
    // A missing, small or negative CLIENT_BUFFER_SIZE still leaves room for one whole handshake
    // message.
    if (size < static_cast<size_t>(tunnel::HANDSHAKE_MESSAGE_SIZE))
        size = tunnel::HANDSHAKE_MESSAGE_SIZE;
    std::vector<char> work(size, 0);
    uint8_t* message = reinterpret_cast<uint8_t*>(work.data());
    tunnel::initHeader(message);
    nmb_util::initSocketAPI();

    NMB_LOG(LOG_N) << "conectivity test with broker" << " " << where;
    NMB_LOG(LOG_N) << "checking hostname " << host;

    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // IPv4 only, so the first result fits the sockaddr_in copied below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // A nonzero result or an empty list both count as not resolved.
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || !list) {
        if (list)
            ::freeaddrinfo(list);
        NMB_LOG(LOG_E) << "error resolving hostname " << host;
        return PING_NOT_RESOLVED;
    }
    sockaddr_in server;
    std::memset(&server, 0, sizeof server);
    // The copy is bounded by the smaller of the two sizes, and the family is forced afterwards.
    std::memcpy(&server, list->ai_addr,
                list->ai_addrlen < sizeof server ? list->ai_addrlen : sizeof server);
    server.sin_family = AF_INET;
    ::freeaddrinfo(list);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        NMB_LOG(LOG_E) << "error creating socket " << nmb_util::getSystemError();
        return PING_NO_SOCKET;
    }
    // From here on, every return closes the socket through the guard.
    SocketGuard sock(fd);

    if (!nmb_util::makeSocketNonBlocking(&fd)) {
        NMB_LOG(LOG_E) << "error when making socket non-blocking";
        return PING_NOT_NON_BLOCKING;
    }

    // A non-blocking connect normally reports "in progress"; only other errors fail immediately.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        int err = nmb_util::getSystemError();
        if (err != nmb::kConnectInProgressError && err != EWOULDBLOCK && err != EAGAIN) {
            NMB_LOG(LOG_E) << "erro when connecting with server " << err << " " << where;
            return PING_CONNECT_FAILED;
        }
    }
    // The connect gets the full budget; any result other than 1, whether a timeout or an error,
    // gives PING_NOT_CONNECTED.
    if (nmb_util::waitSocketConnectToServer(&fd, BUDGET_SECONDS * unitMs()) != 1) {
        NMB_LOG(LOG_E) << "erro, could not connect with server " << where;
        return PING_NOT_CONNECTED;
    }

    // The PingRequest with both ends of this connection.
    sockaddr_in local, peer;
    // Zeroed first, so an address query that fails leaves zeros in the request.
    std::memset(&local, 0, sizeof local);
    std::memset(&peer, 0, sizeof peer);
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    tunnel::HandshakeEndpoints ends;
    ends.localAddress = local.sin_addr.s_addr;
    ends.peerAddress = peer.sin_addr.s_addr;
    // Addresses and ports are copied in the network byte order the socket calls return.
    ends.localPort = local.sin_port;
    ends.peerPort = peer.sin_port;
    char uuid[nmb_util::UUID_SIZE];
    nmb_util::uuidCreate(uuid);
    tunnel::buildPingRequest(message, reinterpret_cast<const uint8_t*>(uuid), ends);

    // Only the handshake message is sent, not the whole work buffer.
    int r = sendAll(fd, work.data(), tunnel::HANDSHAKE_MESSAGE_SIZE, where);
    if (r != PING_OK)
        return r;

    // The reply overwrites the request: exactly 185 bytes, never more.
    r = receiveExactly(fd, work.data(), tunnel::HANDSHAKE_MESSAGE_SIZE, where);
    if (r != PING_OK)
        return r;
    // Closed before the reply is checked; the check needs only the buffer.
    sock.close();

    if (!isPingReply(message))
        return PING_BAD_REPLY;
    NMB_LOG(LOG_N) << "sucess in connectivity test with broker " << where;
    return PING_OK;
}

}  // namespace

void setPingTimingForTest(int msPerSecond, int64_t (*clock)()) {
    // Zero or a negative value restores 1000 ms per unit.
    g_msPerSecond.store(msPerSecond > 0 ? msPerSecond : 1000);
    g_clock.store(clock);
}

int recvBuffer(int socket, char* buffer, int size) {
    // The host and port text appears only in the log lines.
    std::string where = std::string(cfg.REMOTE_SERVER_NAME) + ":" + std::to_string(cfg.REMOTE_SERVER_PORT);
    int r = receiveExactly(socket, buffer, size, where);
    if (r != PING_OK)
        nmb::closeSocket(socket);
    return r;
}

int testConnectivity() {
    std::string host = cfg.REMOTE_SERVER_NAME;
    std::string port = std::to_string(cfg.REMOTE_SERVER_PORT);
    std::string where = host + ":" + port;
    int r = runTest(host, port, where);
    // A socket that could not be created was already logged in runTest and is not logged a second
    // time here.
    if (r != PING_OK && r != PING_NO_SOCKET)
        NMB_LOG(LOG_E) << "failure in connectivity test with broker " << where;
    return r;
}
