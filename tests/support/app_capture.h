// Test helpers that catch what the code under test writes to the system log
// and to the framework log.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A Unix datagram socket that stands in for "/dev/log" while it lives. A
// thread of its own keeps the socket's queue empty, so that a sender never
// waits for room. On Windows, a file that stands in for the event log.
class SyslogSink {
public:
    SyslogSink();
    ~SyslogSink();
    SyslogSink(const SyslogSink&) = delete;
    SyslogSink& operator=(const SyslogSink&) = delete;

    // Every line received so far (taken off the socket), as sent.
    std::vector<std::string> lines();
    // The same, each cut to what follows the identity's "]: "
    // ("evento=010 mensagem=\"...\"").
    std::vector<std::string> messages();
    // The identity of the lines (between the time stamp and "[").
    std::vector<std::string> idents();
    // The socket's path (for a child process that is to write to it).
    const std::string& path() const { return m_path; }

private:
    void drain();  // under m_lock
    int m_fd = -1;
    std::string m_path;
    std::vector<std::string> m_lines;
    std::mutex m_lock;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

// Routes the framework log to a writer that keeps the lines, at the given
// level mask, while it lives.
class LogCapture {
public:
    explicit LogCapture(unsigned level = 127);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines written so far, each without its line end.
    std::vector<std::string> lines() const;
    // The same, each cut to what follows the thread field: "TAGnnnn L text".
    std::vector<std::string> tagged() const;
    // The texts after "TAGnnnn L " of the lines of the given tag and level
    // letter.
    std::vector<std::string> texts(const std::string& tag, char level) const;
    void clear();
};

}  // namespace test_support
