/*
 * Captures, for tests, what the code under test writes to the system log and to the framework log.
 * SyslogSink points nmb_util's system log path, for its lifetime, at a temporary file on Windows
 * or at a bound Unix datagram socket elsewhere. On the socket build, a reader thread and lines()
 * both drain datagrams into m_lines under m_lock. messages() and idents() split each line at the
 * separator after the identity. LogCapture installs captureWriter, which joins the chunks it is
 * given into lines in process-wide statics under one mutex; tagged() and texts() then strip fields
 * and filter by tag and level.
 */
#include "support/app_capture.h"

#include "nmb/base/log.h"
#include "nmb/base/util.h"

#ifdef _WIN32
#include <fstream>
#include <sstream>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace test_support {

#ifdef _WIN32

// The event log's stand-in: the system log's file seam, one line per event
// ("IDENT: evento=NNN mensagem=...").
SyslogSink::SyslogSink() {
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    // The atomic serial gives each sink made in this process its own file name, even when sinks
    // are built one after another or at the same time.
    static std::atomic<int> serial{0};
    m_path = std::string(dir) + "nmb_syslog_" + std::to_string(GetCurrentProcessId()) + "_" +
             std::to_string(++serial) + ".txt";
    // Deleting first means lines() starts from an empty log rather than from a file left behind
    // under the same name.
    DeleteFileA(m_path.c_str());
    nmb_util::setSystemLogPath(m_path);
}

SyslogSink::~SyslogSink() {
    nmb_util::setSystemLogPath("");
    DeleteFileA(m_path.c_str());
}

// On Windows, lines() reads the file each time it is called, so there is nothing to collect in
// between.
void SyslogSink::drain() {}

std::vector<std::string> SyslogSink::lines() {
    // If nothing has been logged yet the file may not exist; the stream then fails and the result
    // is empty.
    std::ifstream in(m_path, std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<std::string> SyslogSink::messages() {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
        // A line without ": " is kept whole here, and idents() gives it an empty identity.
        size_t p = l.find(": ");
        out.push_back(p == std::string::npos ? l : l.substr(p + 2));
    }
    return out;
}

std::vector<std::string> SyslogSink::idents() {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
        size_t p = l.find(": ");
        out.push_back(p == std::string::npos ? std::string() : l.substr(0, p));
    }
    return out;
}

#else

SyslogSink::SyslogSink() {
    // mkstemp only reserves a unique name: the file is closed and unlinked at once, so that bind
    // can create the socket at that path.
    char tmpl[] = "/tmp/nmb_syslog_XXXXXX";
    int tfd = ::mkstemp(tmpl);
    if (tfd >= 0) {
        ::close(tfd);
        ::unlink(tmpl);
    }
    m_path = tmpl;
    // Non-blocking, so drain's recv loop ends with an error once the queue is empty instead of
    // waiting for the next datagram.
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_path.c_str());
    // setSystemLogPath is called only when the socket was both created and bound.
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        nmb_util::setSystemLogPath(m_path);
    // poll times out every 20 ms, so the thread sees m_stop soon after the destructor sets it;
    // poll ignores a negative m_fd, and the thread then only idles.
    m_reader = std::thread([this] {
        while (!m_stop.load()) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                std::lock_guard<std::mutex> g(m_lock);
                drain();
            }
        }
    });
}

// The log path is reset before the thread stops, and the thread is joined before the descriptor is
// closed, so it never polls a closed descriptor.
SyslogSink::~SyslogSink() {
    nmb_util::setSystemLogPath("");
    m_stop.store(true);
    m_reader.join();
    if (m_fd >= 0)
        ::close(m_fd);
    ::unlink(m_path.c_str());
}

void SyslogSink::drain() {
    char buf[4096];
    for (;;) {
        // Each recv takes one datagram as one line; a datagram longer than buf is cut to 4096
        // bytes. EINTR is retried, and any other error, including an empty queue, ends the loop.
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        m_lines.emplace_back(buf, static_cast<size_t>(n));
    }
}

std::vector<std::string> SyslogSink::lines() {
    std::lock_guard<std::mutex> g(m_lock);
    drain();
    return m_lines;
}

std::vector<std::string> SyslogSink::messages() {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
        size_t p = l.find("]: ");
        out.push_back(p == std::string::npos ? l : l.substr(p + 3));
    }
    return out;
}

std::vector<std::string> SyslogSink::idents() {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
        // "<14>Mon dd hh:mm:ss IDENT[pid]: ..."
        size_t end = l.find('[');
        // Searching backwards from '[' finds the blank before the identity; for "<14>Jan  2
        // 10:00:00 app[42]: x", end is the '[' and the text between is "app". A line without '['
        // gives an empty identity.
        size_t start = l.rfind(' ', end);
        out.push_back(end == std::string::npos || start == std::string::npos ? std::string()
                                                                             : l.substr(start + 1, end - start - 1));
    }
    return out;
}

#endif

namespace {

// Function-local statics are built on first use and shared by every LogCapture; captureWriter is a
// plain function with no context, so its state lives here.
std::mutex& captureLock() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& captured() {
    static std::vector<std::string> v;
    return v;
}
std::string& pending() {
    static std::string s;
    return s;
}

// The writer may be handed parts of lines: text collects in pending(), and each complete line
// moves to captured() without its "\n" and one trailing "\r". For example, "a\r\nb" stores "a" and
// keeps "b" pending until its newline arrives.
void captureWriter(const char* text, unsigned int length) {
    std::lock_guard<std::mutex> g(captureLock());
    pending().append(text, length);
    size_t p;
    while ((p = pending().find('\n')) != std::string::npos) {
        std::string line = pending().substr(0, p);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        captured().push_back(line);
        pending().erase(0, p + 1);
    }
}

}  // namespace

LogCapture::LogCapture(unsigned level) {
    // Clearing before init drops lines and any unfinished pending text left by an earlier capture.
    clear();
    log_nmb::init(level, false, captureWriter, 0, 0);
}

// Text still pending without a newline when the capture ends is never added to lines().
LogCapture::~LogCapture() { log_nmb::resetForTest(); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> g(captureLock());
    return captured();
}

std::vector<std::string> LogCapture::tagged() const {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
        // "YYMMDD_HHMMSS TTTTTTTT TAGnnnn L text"
        size_t a = l.find(' ');
        size_t b = a == std::string::npos ? a : l.find(' ', a + 1);
        // A line with fewer than two blanks is kept whole.
        out.push_back(b == std::string::npos ? l : l.substr(b + 1));
    }
    return out;
}

// For tag "NET" and level 'E', "NET0012 E lost link" gives "lost link". The code accepts any run
// of digits after the tag, even an empty one.
std::vector<std::string> LogCapture::texts(const std::string& tag, char level) const {
    std::vector<std::string> out;
    for (const std::string& t : tagged()) {
        // TAG, at least four digits, blank, letter, blank.
        if (t.compare(0, tag.size(), tag) != 0)
            continue;
        size_t i = tag.size();
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        if (i + 3 <= t.size() && t[i] == ' ' && t[i + 1] == level && t[i + 2] == ' ')
            out.push_back(t.substr(i + 3));
    }
    return out;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> g(captureLock());
    captured().clear();
    pending().clear();
}

}  // namespace test_support
