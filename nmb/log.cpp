// Framework log: line builder, file series with rotation, external writer.
#include "nmb/log.h"

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "nmb/cs_lock.h"
#include "nmb/util.h"

std::atomic<int> log_nmb::level{15};
std::atomic<bool> log_nmb::active{true};
std::atomic<bool> log_nmb::writeToFile{true};
std::atomic<log_nmb::Writer> log_nmb::externalWriter{nullptr};

namespace {

time_t defaultClock() { return ::time(nullptr); }
void defaultSleep(int ms) { nmb_util::guiMilliSleep(ms); }

// Everything the log keeps between statements. Guarded by `mutex`. Made once
// and never destroyed: threads that never end may still log while the
// process exits.
struct LogState {
    CS__Lock_t mutex{true};
    std::string prefix = "log_";
    std::string fileName = "log_";
    bool usingMultipleLogFiles = true;
    bool logFileCreated = false;
    unsigned maxFiles = 0;
    unsigned maxSize = 0;
    std::deque<std::string> logFiles;  // newest first
    FILE* file = nullptr;
    unsigned long long written = 0;  // write position of `file`
    bool errorRotation = false;      // the last rotation was caused by a write error
    bool failureReported = false;    // the log said once on stderr why it stopped
    std::string serviceName;
    std::string hostName;
    unsigned short port = 0;
    // Read by statements outside the lock.
    std::atomic<time_t (*)()> clock{defaultClock};
    std::atomic<void (*)(int)> sleep{defaultSleep};
    // Held by the one statement rotating the file, without `mutex`.
    CS__Lock_t rotationLock{false};
    bool rotating = false;  // a rotation is under way
};

LogState& state() {
    static LogState* s = new LogState;
    return *s;
}

struct StateGuard {
    StateGuard() : s(state()) { s.mutex.lock(); }
    ~StateGuard() { s.mutex.unlock(); }
    LogState& s;
};

// YYMMDD_HHMMSS of local time.
std::string timeStamp(time_t t) {
    struct tm tmv;
    std::memset(&tmv, 0, sizeof tmv);
    nmb_util::localtime(&t, &tmv);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d_%02d%02d%02d", static_cast<int>((tmv.tm_year + 1900LL) % 100), tmv.tm_mon + 1,
                  tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return buf;
}

// Low 32 bits of the calling thread's handle. pthread_t is an integer on
// glibc and a pointer elsewhere; the C cast takes either.
uint32_t threadField() { return static_cast<uint32_t>((uintptr_t)pthread_self()); }

FILE* openTruncated(const std::string& name) {
#ifdef __GLIBC__
    // "e": close-on-exec, so that the host's child processes do not inherit
    // the log file.
    return ::fopen64(name.c_str(), "we");
#else
    return std::fopen(name.c_str(), "w");
#endif
}

bool fileExists(const std::string& name) { return ::access(name.c_str(), F_OK) == 0; }

void writeRaw(LogState& s, const std::string& text) {
    if (!s.file || text.empty()) return;
    size_t n = std::fwrite(text.data(), 1, text.size(), s.file);
    s.written += n;
}

void flushFile(LogState& s) {
    if (s.file) std::fflush(s.file);
}

// Name of the next file; a "*" prefix switches to the single fixed file.
std::string nextFileName(LogState& s) {
    if (!s.prefix.empty() && s.prefix[0] == '*') {
        s.usingMultipleLogFiles = false;
        return s.prefix.substr(1);
    }
    return s.prefix + timeStamp(s.clock.load()()) + ".txt";
}

void moveAside(const std::string& name) {
    std::string bak = name + ".bak";
    std::remove(bak.c_str());
    std::rename(name.c_str(), bak.c_str());
}

// The log stops for good; the reason goes once to standard error.
void stopLogging(LogState& s, const std::string& why) {
    log_nmb::active.store(false, std::memory_order_relaxed);
    if (s.failureReported) return;
    s.failureReported = true;
    std::fprintf(stderr, "*** log desativado: %s\n", why.c_str());
    std::fflush(stderr);
}

std::string openError(const std::string& name, int err) {
    char text[256];
    nmb_util::formatSystemError(err, text, sizeof text);
    return "erro " + std::to_string(err) + " ao abrir o arquivo de log " + name + " (" + text + ")";
}

// Opens the log file before the first text is written. False when no file
// is open (and none will be).
bool ensureOpen(LogState& s) {
    if (s.file) return true;
    if (s.logFileCreated || !log_nmb::active.load(std::memory_order_relaxed)) return false;
    std::string name = nextFileName(s);
    if (!s.usingMultipleLogFiles && fileExists(name)) moveAside(name);
    FILE* f = openTruncated(name);
    if (!f) {
        log_nmb::active.store(false, std::memory_order_relaxed);
        return false;
    }
    s.file = f;
    s.written = 0;
    s.fileName = name;
    s.logFileCreated = true;
    if (s.usingMultipleLogFiles) s.logFiles.push_front(name);
    return true;
}

// Deletes the oldest files of the series while more than `keep` are listed.
void trimSeries(LogState& s, size_t keep) {
    while (s.logFiles.size() > keep) {
        std::string old = s.logFiles.back();
        s.logFiles.pop_back();
        std::remove(old.c_str());
    }
}

// Pause, new file and renames of a rotation are done without the log's
// lock (only one rotation at a time, under `rotationLock`): meanwhile the
// other statements go on into the old file. The lock is taken only to end
// the old file and switch to the new one.
void rotate(LogState& s) {
    CS__Guard_t one(s.rotationLock);
    bool multi;
    std::string oldName;
    {
        StateGuard g;
        multi = s.usingMultipleLogFiles;
        oldName = s.fileName;
    }
    if (multi) s.sleep.load()(2000);  // the new file's time stamp differs from the old one's
    std::string name = oldName;
    if (multi) {
        StateGuard g;
        name = nextFileName(s);
    }
    FILE* f = nullptr;
    int err = 0;
    // Where an open file may be renamed its writers go on into the ".bak";
    // elsewhere the single file is ended, moved aside and opened again under
    // the lock.
    const bool openNow = multi || nmb::kRenamesOpenFiles;
    if (!multi && nmb::kRenamesOpenFiles) moveAside(oldName);
    if (openNow) {
        f = openTruncated(name);
        err = errno;
    }
    FILE* old = nullptr;
    std::vector<std::string> removed;
    {
        StateGuard g;
        if (!s.file) {
            // Stopped or reset meanwhile.
            s.rotating = false;
            if (f) std::fclose(f);
            return;
        }
        writeRaw(s, "{END LOG}\n");
        old = s.file;
        s.file = nullptr;
        if (!openNow) {
            std::fclose(old);
            old = nullptr;
            moveAside(oldName);
            f = openTruncated(name);
            err = errno;
        }
        if (!f) {
            stopLogging(s, openError(name, err));
        } else {
            s.file = f;
            s.written = 0;
            s.fileName = name;
            if (multi && (s.logFiles.empty() || s.logFiles.front() != name)) s.logFiles.push_front(name);
            writeRaw(s, "*** continuando log do arquivo " + oldName + "\n");
            if (multi && s.maxFiles != 0) {
                while (s.logFiles.size() > s.maxFiles) {
                    removed.push_back(s.logFiles.back());
                    s.logFiles.pop_back();
                    writeRaw(s, "*** removeu " + removed.back() + "\n");
                }
            }
            flushFile(s);
        }
        s.rotating = false;
    }
    if (old) std::fclose(old);
    for (const std::string& r : removed) std::remove(r.c_str());
}

// End of a statement in file mode (log lock held): true when the file
// reached its size and this statement is to rotate it (after the lock is
// given back). Only one statement rotates at a time.
bool rotationDue(LogState& s) {
    if (!s.file || s.maxSize == 0 || s.rotating) return false;
    bool failed = std::ferror(s.file) != 0;
    if (!failed && s.written < s.maxSize) {
        s.errorRotation = false;
        return false;
    }
    if (failed && s.errorRotation) {
        // The fresh file fails as well (a full disk): rotating again would
        // only pause every statement.
        std::fclose(s.file);
        s.file = nullptr;
        stopLogging(s, "erro de escrita no arquivo de log " + s.fileName);
        return false;
    }
    s.errorRotation = failed;
    s.rotating = true;
    return true;
}

// Hands a statement's text built so far to the file (log lock held).
void writeText(LogState& s, std::ostringstream& text) {
    std::string t = text.str();
    if (t.empty()) return;
    text.str(std::string());
    if (!ensureOpen(s)) return;
    writeRaw(s, t);
    flushFile(s);
}

// Copy for the writer: bytes neither printable nor white space become \xNN.
std::string escapeForWriter(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Printable or white space in the C locale, whatever the host's locale.
        bool keep = (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

void resetFormat(std::ostream& os) {
    os.flags(std::ios_base::dec | std::ios_base::right | std::ios_base::skipws);
    os.fill(' ');
    os.width(0);
    os.precision(6);
}

void writeLine(int lvl, char const* text) {
    int gate = lvl;
    switch (lvl) {
        case log_nmb::LOG_E:
        case log_nmb::LOG_W:
        case log_nmb::LOG_N:
        case log_nmb::LOG_I:
        case log_nmb::LOG_D:
        case log_nmb::LOG_H:
        case log_nmb::LOG_P:
            break;
        default:
            gate = log_nmb::LOG_I;
    }
    NMB_LOG_AT("LOG", gate) << text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

void log_nmb::setName(char const* prefix) {
    StateGuard g;
    g.s.prefix = prefix ? prefix : "";
}

void log_nmb::init(unsigned lvl, bool toFile, Writer writer, unsigned maxFiles, unsigned maxSize) {
    StateGuard g;
    LogState& s = g.s;
    writeToFile.store(toFile, std::memory_order_relaxed);
    s.maxFiles = maxFiles;
    s.maxSize = maxSize;
    if (!toFile) {
        externalWriter.store(writer, std::memory_order_relaxed);
    } else if (s.usingMultipleLogFiles) {
        // Old files of the series: with the file about to be opened at most
        // maxFiles remain (0 keeps them all).
        std::vector<std::string> names;
        nmb_util::findFiles(s.prefix + "??????_??????.txt", names);
        std::string::size_type slash = s.prefix.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : s.prefix.substr(0, slash + 1);
        std::sort(names.begin(), names.end(), std::greater<std::string>());
        s.logFiles.clear();
        for (const std::string& n : names) s.logFiles.push_back(dir + n);
        if (maxFiles != 0) trimSeries(s, maxFiles - 1);
    }
    level.store(static_cast<int>(lvl), std::memory_order_relaxed);
}

void log_nmb::setSystemInfo(char const* name, unsigned short port) {
    char host[80];
    nmb_util::getThisHostName(host, sizeof host);
    host[sizeof host - 1] = '\0';
    StateGuard g;
    g.s.serviceName = std::string(name ? name : "").substr(0, 79);
    g.s.port = port;
    g.s.hostName = host;
}

std::string log_nmb::getName() {
    StateGuard g;
    return g.s.fileName;
}

bool log_nmb::is_open() {
    if (!writeToFile.load(std::memory_order_relaxed)) return true;
    StateGuard g;
    return g.s.file != nullptr;
}

bool log_private_status::is_open() { return log_nmb::is_open(); }

void log_nmb::write(LogLevel lvl, char const* fmt, ...) {
    char text[511];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    writeLine(lvl, text);
}

void log_nmb::write(char const* fmt, ...) {
    char text[511];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    writeLine(LOG_I, text);
}

char log_nmb::letter(int lvl) {
    switch (lvl) {
        case LOG_E: return 'E';
        case LOG_W: return 'W';
        case LOG_N: return 'N';
        case LOG_D: return 'D';
        case LOG_H: return 'H';
        case LOG_P: return 'P';
        default: return 'I';
    }
}

void log_nmb::setClockForTest(time_t (*clock)()) {
    StateGuard g;
    g.s.clock = clock ? clock : defaultClock;
}

void log_nmb::setSleepForTest(void (*sleep)(int)) {
    StateGuard g;
    g.s.sleep = sleep ? sleep : defaultSleep;
}

void log_nmb::resetForTest() {
    StateGuard g;
    LogState& s = g.s;
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    s.written = 0;
    s.prefix = "log_";
    s.fileName = "log_";
    s.usingMultipleLogFiles = true;
    s.logFileCreated = false;
    s.maxFiles = 0;
    s.maxSize = 0;
    s.logFiles.clear();
    s.errorRotation = false;
    s.failureReported = false;
    s.serviceName.clear();
    s.hostName.clear();
    s.port = 0;
    s.clock = defaultClock;
    s.sleep = defaultSleep;
    s.rotating = false;
    level.store(15);
    active.store(true);
    writeToFile.store(true);
    externalWriter.store(nullptr);
}

// ---------------------------------------------------------------------------
// The line builder
// ---------------------------------------------------------------------------

// A statement is formatted without the log's lock: its items may take any
// other lock (a pool's, a context's) and the log's lock is taken only to
// hand the finished text on, with nothing else taken while it is held.
LogImplNmb::LogImplNmb() {}

LogImplNmb::~LogImplNmb() {
    // Memory running out while the line is handed on loses the line, never
    // the process (a destructor that throws would end it).
    try {
        if (m_lineOpen) m_text << '\n';
        if (log_nmb::writeToFile.load(std::memory_order_relaxed)) {
            bool rotateNow;
            {
                StateGuard g;
                writeText(g.s, m_text);
                rotateNow = rotationDue(g.s);
            }
            if (rotateNow) {
                try {
                    rotate(state());
                } catch (...) {
                    // Memory running out: the next statement tries again.
                    StateGuard g;
                    g.s.rotating = false;
                    throw;
                }
            }
        } else {
            std::string text = m_text.str();
            log_nmb::Writer w = log_nmb::externalWriter.load(std::memory_order_relaxed);
            // Without a writer the text is dropped.
            if (w && !text.empty()) {
                std::string out = escapeForWriter(text);
                StateGuard g;
                w(out.c_str(), static_cast<unsigned int>(out.size()));
            }
        }
    } catch (...) {
    }
}

LogImplNmb& LogImplNmb::start() {
    LogState& s = state();
    resetFormat(m_text);
    char buf[16];
    std::snprintf(buf, sizeof buf, " %08X ", threadField());
    m_text << timeStamp(s.clock.load()()) << buf;
    m_lineOpen = true;
    return *this;
}

LogImplNmb& LogImplNmb::startSimple() {
    LogState& s = state();
    resetFormat(m_text);
    m_text << timeStamp(s.clock.load()()) << ' ';
    m_lineOpen = true;
    return *this;
}

LogImplNmb& LogImplNmb::prefix(char const* tag, int line, char letter) {
    m_text << (tag ? tag : "");
    m_text.fill('0');
    m_text.width(4);
    m_text << std::dec << std::right << line << ' ' << letter << ' ';
    m_lineOpen = true;
    return *this;
}

void LogImplNmb::flush() {
    if (!log_nmb::writeToFile.load(std::memory_order_relaxed)) return;  // the writer gets the whole statement at its end
    StateGuard g;
    writeText(g.s, m_text);
}



void LogImplNmb::endLine() {
    m_text << '\n';
    m_lineOpen = false;
    flush();
}

LogImplNmb& LogImplNmb::operator<<(int v) { return put(v); }
LogImplNmb& LogImplNmb::operator<<(long v) { return put(v); }
LogImplNmb& LogImplNmb::operator<<(long long v) { return put(v); }
LogImplNmb& LogImplNmb::operator<<(short v) { return put(v); }
LogImplNmb& LogImplNmb::operator<<(unsigned short v) { return put(v); }
LogImplNmb& LogImplNmb::operator<<(unsigned int v) { return put(v); }
LogImplNmb& LogImplNmb::operator<<(unsigned long v) { return put(v); }
LogImplNmb& LogImplNmb::operator<<(unsigned long long v) { return put(v); }
LogImplNmb& LogImplNmb::operator<<(float v) { return put(v); }
LogImplNmb& LogImplNmb::operator<<(double v) { return put(v); }
LogImplNmb& LogImplNmb::operator<<(char c) { return put(c); }
LogImplNmb& LogImplNmb::operator<<(signed char c) { return put(c); }
LogImplNmb& LogImplNmb::operator<<(unsigned char c) { return put(c); }
LogImplNmb& LogImplNmb::operator<<(const void* p) { return put(p); }

LogImplNmb& LogImplNmb::operator<<(const char* s) {
    if (!s) return *this;  // a null string writes nothing and leaves the stream sound
    return put(s);
}

LogImplNmb& LogImplNmb::operator<<(const std::string& s) { return put(s); }

LogImplNmb& operator<<(LogImplNmb& l, log_width_nmb w) {
    l.stream().width(w.width);
    return l;
}

LogImplNmb& operator<<(LogImplNmb& l, log_fill_nmb f) {
    l.stream().fill(f.fill);
    return l;
}

LogImplNmb& log_endl(LogImplNmb& l) {
    l.endLine();
    return l;
}

LogImplNmb& log_flush(LogImplNmb& l) {
    l.flush();
    return l;
}

LogImplNmb& log_hex(LogImplNmb& l) {
    l.stream() << std::hex;
    return l;
}

LogImplNmb& log_dec(LogImplNmb& l) {
    l.stream() << std::dec;
    return l;
}

LogImplNmb& log_left(LogImplNmb& l) {
    l.stream() << std::left;
    return l;
}

LogImplNmb& log_right(LogImplNmb& l) {
    l.stream() << std::right;
    return l;
}

LogImplNmb& log_center(LogImplNmb& l) {
    l.stream() << std::internal;
    return l;
}

// ---------------------------------------------------------------------------
// Semaphore-guarded builder
// ---------------------------------------------------------------------------

namespace nmb {
namespace log {

std::string _log::buffer;

namespace {

// One builder at a time: a binary semaphore made once, on first use.
sem_t* builderSemaphore() {
    static sem_t* sem = [] {
        sem_t* s = new sem_t;
        sem_init(s, 0, 0);
        sem_post(s);
        return s;
    }();
    return sem;
}

}  // namespace

_log::_log(char level, char const* tag, int line) : m_level(level), m_tag(tag), m_line(line) {
    sem_t* s = builderSemaphore();
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
    buffer.clear();
}

_log::~_log() {
    if (log_nmb::active.load(std::memory_order_relaxed)) {
        LogImplNmb l;
        l.start().prefix(m_tag, m_line, m_level) << buffer;
    }
    sem_post(builderSemaphore());
}

_log& _log::operator<<(int v) {
    buffer += std::to_string(v);
    return *this;
}

_log& _log::operator<<(unsigned int v) {
    buffer += std::to_string(v);
    return *this;
}

}  // namespace log
}  // namespace nmb
