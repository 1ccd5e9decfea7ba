// Helpers of the start-up tests: local ports, the listener's address, a
// client that sends through the gateway, the framework log's lines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace gateway_test {

// The texts of the framework log lines of a tag and level letter, from the
// log's content ("YYMMDD_HHMMSS THREADID TAGnnnn L text").
inline std::vector<std::string> logTexts(const std::string& content, const std::string& tag, char level) {
    std::vector<std::string> out;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        size_t a = line.find(' ');
        if (a == std::string::npos) continue;
        size_t b = line.find(' ', a + 1);
        if (b == std::string::npos) continue;
        const std::string rest = line.substr(b + 1);
        if (rest.size() < tag.size() + 7 || rest.compare(0, tag.size(), tag) != 0) continue;
        if (rest[tag.size() + 4] != ' ' || rest[tag.size() + 5] != level || rest[tag.size() + 6] != ' ') continue;
        out.push_back(rest.substr(tag.size() + 7));
    }
    return out;
}

inline int loopbackSocket(unsigned short port, sockaddr_in& a) {
    a = sockaddr_in();
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Nothing holds the port on 127.0.0.1 (a bind without address reuse works).
inline bool portFree(unsigned short port) {
    sockaddr_in a;
    int fd = loopbackSocket(port, a);
    if (fd < 0) return false;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A listener of the test that keeps a port busy while it lives.
class PortHolder {
public:
    PortHolder() = default;
    ~PortHolder() {
        for (int fd : m_fds) ::close(fd);
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool hold(unsigned short port) {
        sockaddr_in a;
        int fd = loopbackSocket(port, a);
        if (fd < 0) return false;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            return false;
        }
        m_fds.push_back(fd);
        return true;
    }

private:
    std::vector<int> m_fds;
};

// The first of n consecutive free ports, below the range the system hands
// out as ephemeral ports (so that no other test's listener takes one
// meanwhile); 0 when none was found.
inline unsigned short freePortRange(int n) {
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<int> pick(15000, 32000 - n);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int base = pick(gen);
        bool ok = true;
        for (int i = 0; i < n && ok; ++i) ok = portFree(static_cast<unsigned short>(base + i));
        if (ok) return static_cast<unsigned short>(base);
    }
    return 0;
}

// The listening sockets of the port, as "address:port" of /proc/net/tcp and
// tcp6 (address in the kernel's hexadecimal form).
inline std::vector<std::string> listeners(unsigned short port) {
    std::vector<std::string> out;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream f(table);
        std::string line;
        std::getline(f, line);  // the heading
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string sl, local, remote, st;
            in >> sl >> local >> remote >> st;
            if (st == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
                out.push_back(local);
        }
    }
    return out;
}

// The port is listened on, on 127.0.0.1 and no other address.
inline bool listensOnLoopbackOnly(unsigned short port) {
    std::vector<std::string> l = listeners(port);
    if (l.empty()) return false;
    char loop[16];
    std::snprintf(loop, sizeof loop, "0100007F:%04X", port);
    for (const std::string& s : l)
        if (s != loop) return false;
    return true;
}

// A connection to the port is refused.
inline bool refused(unsigned short port) {
    sockaddr_in a;
    int fd = loopbackSocket(port, a);
    if (fd < 0) return false;
    bool r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return r;
}

// Connects to the gateway's port, sends the text and reads it back (the
// broker behind echoes); the connected socket when the same text came back
// in time, else -1.
inline int openEchoed(unsigned short port, const std::string& text, int ms = 20000) {
    sockaddr_in a;
    int fd = loopbackSocket(port, a);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        ::close(fd);
        return -1;
    }
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < text.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[1024];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    if (got == text) return fd;
    ::close(fd);
    return -1;
}

inline bool echoThrough(unsigned short port, const std::string& text, int ms = 20000) {
    int fd = openEchoed(port, text, ms);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The peer ended the connection (end of stream or reset) within the time,
// with no byte before the end.
inline bool endedWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

}  // namespace gateway_test
