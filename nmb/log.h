// Framework log: one line per statement, to a rotating file or to a writer
// function supplied by the host.
//
// A statement is written as
//     #define NMB_LOG_TAG "HND"          (once, at the top of the source file)
//     NMB_LOG(LOG_W) << "text " << value;
// The line ends with the statement; `<< log_endl` may end it explicitly.
#pragma once

#include <string>

namespace log_nmb {

enum LogLevel { LOG_E = 1, LOG_W = 2, LOG_N = 4, LOG_I = 8, LOG_D = 16, LOG_H = 32, LOG_P = 64 };

bool enabled(int lvl);
char letter(int lvl);

}  // namespace log_nmb

// Skeleton of the statement object; the real one writes to the log file.
class LogImplNmb {
public:
    LogImplNmb();
    ~LogImplNmb();
    LogImplNmb& start();
    LogImplNmb& operator<<(const char* s);
    LogImplNmb& operator<<(const std::string& s);
    LogImplNmb& operator<<(char c);
    LogImplNmb& operator<<(int v);
    LogImplNmb& operator<<(unsigned v);
    LogImplNmb& operator<<(long v);
    LogImplNmb& operator<<(unsigned long v);
    LogImplNmb& operator<<(long long v);
    LogImplNmb& operator<<(unsigned long long v);
    LogImplNmb& operator<<(double v);
    LogImplNmb& operator<<(const void* p);
    LogImplNmb& operator<<(LogImplNmb& (*manip)(LogImplNmb&)) { return manip(*this); }
};

LogImplNmb& log_endl(LogImplNmb&);

#define NMB_LOG(lvl)                                                        \
    if (!log_nmb::enabled(log_nmb::lvl)) {                                  \
    } else                                                                  \
        LogImplNmb().start() << NMB_LOG_TAG << __LINE__ << " " << log_nmb::letter(log_nmb::lvl) << " "
