// Framework log: one line per statement, to a rotating file or to a writer
// function supplied by the host.
//
// A statement is written as
//     #define NMB_LOG_TAG "HND"          (once, at the top of the source file)
//     NMB_LOG(LOG_W) << "text " << value;
// and reads
//     240131_235959 B7F1A6C0 HND0815 W text 42
// (local time YYMMDD_HHMMSS, the low 32 bits of the thread handle in eight
// upper-case hexadecimal digits, the tag, the source line in at least four
// digits, the level letter). The line ends with the statement; `<< log_endl`
// may end it explicitly (no second line end follows).
//
// A disabled statement costs one mask test and one flag test: no lock, and
// its items are not even evaluated. An enabled statement is formatted
// without any lock; the log's global lock is taken only to write the
// finished text, and nothing else is locked meanwhile, so a statement's
// items may look things up under other locks.
//
// Rotation: the statement that brings a file to its size is its last; the
// file is ended ("{END LOG}") at once. The single fixed file is moved to
// ".bak" and opened anew right there. A series' next file is opened by a
// thread of the log's own after the 2000 ms pause that gives it a name of
// its own; no statement waits for it. Statements of the pause are held (up
// to the file size, at most 1 MiB) and written into the next file after
// its continuation line; the lines of statements beyond that are counted,
// and the count is written there as "*** descartou N linhas durante a
// troca de arquivo".
//
// Every line starts from the same format: decimal, right-adjusted, and after
// the line number the fill character '0' (so that `log_width_nmb(2)` gives
// leading zeros). Base, fill, width and adjustment set inside a statement
// apply to its later items only, never to the next line.
//
// Lines that continue after the level letter with fields of their own can
// use the builder directly:
//     if (log_nmb::enabled(log_nmb::LOG_D)) {
//         LogImplNmb l;
//         l.start().prefix(NMB_LOG_TAG, __LINE__, 'D') << timerLetter << ' ' ...;
//     }                                  // the line ends with the object
// or simply NMB_LOG(LOG_D) << timerLetter << ' ' ... .
#pragma once

#include "nmb/base/platform.h"

#include <atomic>
#include <ctime>
#include <sstream>
#include <string>

// Settings and entry points of the log. All of its state is process-wide.
class log_nmb {
public:
    enum LogLevel { LOG_E = 1, LOG_W = 2, LOG_N = 4, LOG_I = 8, LOG_D = 16, LOG_H = 32, LOG_P = 64 };

    // External line writer: receives each statement's text (line end
    // included, control bytes written as \xNN) and its length.
    typedef void (*Writer)(char const* text, unsigned int length);

    // Mask of enabled levels (15 until init); read without the lock by every
    // statement.
    static std::atomic<int> level;
    // False once the log file could not be opened: every statement is silent.
    static std::atomic<bool> active;
    // True: lines go to the log file; false: to the external writer.
    static std::atomic<bool> writeToFile;
    static std::atomic<Writer> externalWriter;

    // Prefix of the log file names (any length). "*name" names one fixed
    // file instead of a time-stamped series. Call before init.
    static void setName(char const* prefix);
    // Stores the file switch, the file count and size (maxSize 0: never
    // rotate; maxFiles 0: keep every file), the writer when toFile is false,
    // deletes old files of the series when toFile is true, then the level
    // mask. Opens no file: the first statement that writes does.
    static void init(unsigned level, bool toFile, Writer writer, unsigned maxFiles, unsigned maxSize);
    static void setSystemInfo(char const* name, unsigned short port);
    // Name of the current log file.
    static std::string getName();
    // True when lines go to the writer; otherwise whether the file is open.
    static bool is_open();
    // One line with the tag "LOG" (text cut to 510 characters); a value that
    // is none of the levels counts as LOG_I.
    static void write(LogLevel lvl, char const* fmt, ...) NMB_PRINTF_FORMAT(2, 3);
    static void write(char const* fmt, ...) NMB_PRINTF_FORMAT(1, 2);

    static bool enabled(int lvl) {
        return (level.load(std::memory_order_relaxed) & lvl) != 0 && active.load(std::memory_order_relaxed);
    }
    // "E", "W", "N", "I", "D", "H", "P"; 'I' for anything else.
    static char letter(int lvl);

    // Test seams. The clock gives the time of the stamps and file names;
    // the sleep takes the 2000 ms pause of a rotation (on the rotation's
    // own thread). Null restores the defaults (time(),
    // nmb_util::guiMilliSleep).
    static void setClockForTest(time_t (*clock)());
    static void setSleepForTest(void (*sleep)(int ms));
    // Waits until no rotation is under way: its pause over, the next file
    // open with the held statements in it, the old files removed.
    static void waitForRotationForTest();
    // Closes the file and puts every setting back to its value at load
    // (a rotation under way is ended first).
    static void resetForTest();
};

// The same open test as log_nmb::is_open.
class log_private_status {
public:
    static bool is_open();
};

// Argument types of the width and fill manipulators.
struct log_width_nmb {
    explicit log_width_nmb(int w) : width(w) {}
    int width;
};
struct log_fill_nmb {
    explicit log_fill_nmb(char c) : fill(c) {}
    char fill;
};

// One line being written; lives for one statement. The text is built
// without the log lock and handed on under it at the end (or at a flush).
class LogImplNmb {
public:
    LogImplNmb();
    ~LogImplNmb();
    LogImplNmb(const LogImplNmb&) = delete;
    LogImplNmb& operator=(const LogImplNmb&) = delete;

    // Opens the log file on first use, then writes the time stamp, the
    // thread and a blank each.
    LogImplNmb& start();
    // The time stamp and a blank only.
    LogImplNmb& startSimple();
    // Tag, line number in at least four digits with leading zeros, " ",
    // the letter and " ". Leaves the fill at '0'.
    LogImplNmb& prefix(char const* tag, int line, char letter);

    LogImplNmb& operator<<(int v);
    LogImplNmb& operator<<(long v);
    LogImplNmb& operator<<(long long v);
    LogImplNmb& operator<<(short v);
    LogImplNmb& operator<<(unsigned short v);
    LogImplNmb& operator<<(unsigned int v);
    LogImplNmb& operator<<(unsigned long v);
    LogImplNmb& operator<<(unsigned long long v);
    LogImplNmb& operator<<(float v);
    LogImplNmb& operator<<(double v);
    LogImplNmb& operator<<(char c);
    LogImplNmb& operator<<(signed char c);
    LogImplNmb& operator<<(unsigned char c);
    LogImplNmb& operator<<(const void* p);
    // A null string writes nothing.
    LogImplNmb& operator<<(const char* s);
    LogImplNmb& operator<<(const std::string& s);
    LogImplNmb& operator<<(LogImplNmb& (*manip)(LogImplNmb&)) { return manip(*this); }

    // Used by the manipulators.
    std::ostream& stream() { return m_text; }
    void endLine();
    void flush();

private:
    template <typename T>
    LogImplNmb& put(const T& v) {
        m_text << v;
        m_lineOpen = true;
        return *this;
    }

    std::ostringstream m_text;  // text not yet handed on
    bool m_lineOpen = false;    // text written since the last line end
};

LogImplNmb& operator<<(LogImplNmb& l, log_width_nmb w);
LogImplNmb& operator<<(LogImplNmb& l, log_fill_nmb f);

LogImplNmb& log_endl(LogImplNmb& l);    // line end and flush
LogImplNmb& log_flush(LogImplNmb& l);   // flush
LogImplNmb& log_hex(LogImplNmb& l);     // numbers in base 16
LogImplNmb& log_dec(LogImplNmb& l);     // numbers in base 10
LogImplNmb& log_left(LogImplNmb& l);    // fill after the item
LogImplNmb& log_right(LogImplNmb& l);   // fill before the item
LogImplNmb& log_center(LogImplNmb& l);  // fill between sign and digits

// Turns the statement's chain into a void expression (see NMB_LOG_AT).
struct LogVoidify {
    void operator&(LogImplNmb&) {}
};

// A statement with an explicit tag and a level value (evaluated twice).
#define NMB_LOG_AT(tag, lvl)                                \
    !log_nmb::enabled(lvl) ? (void)0                        \
                           : LogVoidify() & LogImplNmb().start().prefix((tag), __LINE__, log_nmb::letter(lvl))

// A statement of the source file's tag NMB_LOG_TAG at level LOG_x.
#define NMB_LOG(lvl) NMB_LOG_AT(NMB_LOG_TAG, log_nmb::lvl)

namespace nmb {
namespace log {

// Line builder that serialises its users on a semaphore of its own: one
// builder at a time fills the shared buffer; the destructor writes the line
// (when the log is active, whatever the level mask) and lets the next in.
class _log {
public:
    _log(char level, char const* tag, int line);
    ~_log();
    _log(const _log&) = delete;
    _log& operator=(const _log&) = delete;

    _log& operator<<(int v);
    _log& operator<<(unsigned int v);

    static std::string buffer;

private:
    char m_level;
    char const* m_tag;
    int m_line;
};

}  // namespace log
}  // namespace nmb
