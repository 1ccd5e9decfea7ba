// Framework log: line builder, file series with rotation, external writer.
#include "nmb/base/log.h"

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "nmb/base/cs_lock.h"
#include "nmb/base/util.h"

std::atomic<int> log_nmb::level{15};
std::atomic<bool> log_nmb::active{true};
std::atomic<bool> log_nmb::writeToFile{true};
std::atomic<log_nmb::Writer> log_nmb::externalWriter{nullptr};

namespace {

time_t defaultClock() { return ::time(nullptr); }
void defaultSleep(int ms) { nmb_util::guiMilliSleep(ms); }

// The pause before a series' next file is opened, so that its time stamp
// (and name) differs from the old one's.
constexpr int kRotationPauseMs = 2000;
// Statements written during that pause are held for the next file up to
// the file size, at most this many bytes; the ones beyond are counted.
constexpr size_t kHeldBytesMax = 1u << 20;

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
    // A series' rotation: the old file is ended and closed by the statement
    // that filled it; the pause and the next file are the rotation thread's.
    // Meanwhile statements are held in `held` (at most heldLimit() bytes
    // plus one statement) and the lines of those beyond are counted.
    bool rotating = false;
    std::deque<std::string> held;
    size_t heldBytes = 0;
    unsigned long long dropped = 0;
    // Rotation threads not yet ended (taken under `mutex` when a rotation
    // begins, given back under workerMutex when its thread ends).
    std::mutex workerMutex;
    std::condition_variable workerDone;
    int workers = 0;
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

size_t heldLimit(const LogState& s) { return std::min<size_t>(s.maxSize, kHeldBytesMax); }

// What the file needs after text went into it (log lock held).
enum class FileCheck { Keep, Rotate, Stopped };

// The file rotates once its write position reaches maxSize, or once a write
// failed; a fresh file that fails as well (a full disk) stops the log, since
// rotating again would only start the same failure over.
FileCheck checkFile(LogState& s) {
    if (!s.file || s.maxSize == 0) return FileCheck::Keep;
    bool failed = std::ferror(s.file) != 0;
    if (!failed && s.written < s.maxSize) {
        s.errorRotation = false;
        return FileCheck::Keep;
    }
    if (failed && s.errorRotation) {
        std::fclose(s.file);
        s.file = nullptr;
        stopLogging(s, "erro de escrita no arquivo de log " + s.fileName);
        return FileCheck::Stopped;
    }
    s.errorRotation = failed;
    return FileCheck::Rotate;
}

// A statement written while the series' next file is not open yet: held
// for it, or counted when the held statements already reach their limit.
void hold(LogState& s, std::string&& text) {
    if (s.heldBytes < heldLimit(s)) {
        try {
            s.heldBytes += text.size();
            s.held.push_back(std::move(text));
            return;
        } catch (const std::bad_alloc&) {
            s.heldBytes -= text.size();
        }
    }
    unsigned long long lines = static_cast<unsigned long long>(std::count(text.begin(), text.end(), '\n'));
    s.dropped += lines != 0 ? lines : 1;
}

void dropHeld(LogState& s) {
    s.held.clear();
    s.heldBytes = 0;
    s.dropped = 0;
}

// The single fixed file: ended, moved to ".bak" and opened anew at once (no
// pause: its name does not change).
void rotateSingle(LogState& s) {
    writeRaw(s, "{END LOG}\n");
    std::fclose(s.file);
    s.file = nullptr;
    moveAside(s.fileName);
    FILE* f = openTruncated(s.fileName);
    if (!f) {
        stopLogging(s, openError(s.fileName, errno));
        return;
    }
    s.file = f;
    s.written = 0;
    writeRaw(s, "*** continuando log do arquivo " + s.fileName + "\n");
    flushFile(s);
}

// Ends the full file (log lock held). True when a rotation thread is to
// open the series' next file after the pause; the statements of the
// meantime are held.
bool endFile(LogState& s) {
    if (!s.usingMultipleLogFiles) {
        rotateSingle(s);
        return false;
    }
    writeRaw(s, "{END LOG}\n");
    std::fclose(s.file);
    s.file = nullptr;
    s.rotating = true;
    std::lock_guard<std::mutex> w(s.workerMutex);
    ++s.workers;
    return true;
}

// Opens the series' next file after the pause, writes the continuation
// line, the files removed and the count of lines lost in the meantime, then
// the held statements as statements (the one that fills the file is its
// last, and the rest waits for the file after it). Runs on the rotation
// thread while statements go on being held.
void rotationWork(LogState& s) {
    for (;;) {
        std::string oldName;
        {
            StateGuard g;
            if (!s.rotating) return;
            oldName = s.fileName;
        }
        std::string name;
        for (;;) {
            s.sleep.load()(kRotationPauseMs);
            StateGuard g;
            if (!s.rotating) return;  // reset meanwhile
            name = nextFileName(s);
            // A clock set back: the next name must still differ.
            if (name != oldName) break;
        }
        bool single;
        {
            StateGuard g;
            single = !s.usingMultipleLogFiles;
        }
        if (single && fileExists(name)) moveAside(name);
        FILE* f = openTruncated(name);
        int err = errno;
        std::vector<std::string> removed;
        bool again = false;
        {
            StateGuard g;
            if (!s.rotating) {
                if (f) std::fclose(f);
                return;
            }
            if (!f) {
                s.rotating = false;
                dropHeld(s);
                stopLogging(s, openError(name, err));
                return;
            }
            s.file = f;
            s.written = 0;
            s.fileName = name;
            if (!single) s.logFiles.push_front(name);
            writeRaw(s, "*** continuando log do arquivo " + oldName + "\n");
            if (!single && s.maxFiles != 0) {
                while (s.logFiles.size() > s.maxFiles) {
                    removed.push_back(s.logFiles.back());
                    s.logFiles.pop_back();
                    writeRaw(s, "*** removeu " + removed.back() + "\n");
                }
            }
            if (s.dropped != 0) {
                writeRaw(s, "*** descartou " + std::to_string(s.dropped) + " linhas durante a troca de arquivo\n");
                s.dropped = 0;
            }
            // At least one statement goes into each file, however long its
            // marker lines are.
            bool wroteHeld = false;
            while (!s.held.empty() && (s.written < s.maxSize || !wroteHeld)) {
                writeRaw(s, s.held.front());
                s.heldBytes -= s.held.front().size();
                s.held.pop_front();
                wroteHeld = true;
            }
            flushFile(s);
            FileCheck c = wroteHeld || std::ferror(s.file) ? checkFile(s) : FileCheck::Keep;
            if (c == FileCheck::Rotate && s.usingMultipleLogFiles) {
                writeRaw(s, "{END LOG}\n");
                std::fclose(s.file);
                s.file = nullptr;
                again = true;
            } else {
                if (c == FileCheck::Rotate) rotateSingle(s);
                if (c == FileCheck::Stopped) dropHeld(s);
                s.rotating = false;
            }
        }
        for (const std::string& r : removed) std::remove(r.c_str());
        if (!again) return;
    }
}

void rotationEnded(LogState& s) {
    {
        std::lock_guard<std::mutex> w(s.workerMutex);
        --s.workers;
    }
    s.workerDone.notify_all();
}

// Starts the thread of a rotation that endFile began. Without a thread to
// be had, the statement that filled the file rotates it itself.
void startRotation(LogState& s) {
    try {
        std::thread([&s] {
            rotationWork(s);
            rotationEnded(s);
        }).detach();
        return;
    } catch (const std::system_error&) {
    }
    rotationWork(s);
    rotationEnded(s);
}

// Hands a statement's text built so far on (log lock held): into the file,
// or, while a series' next file is not open yet, to the held statements.
// At the end of a statement, true when it filled the file and a rotation
// thread is to be started (after the lock is given back).
bool writeText(LogState& s, std::ostringstream& text, bool statementEnd) {
    std::string t = text.str();
    if (!t.empty()) text.str(std::string());
    if (s.rotating) {
        if (!t.empty()) hold(s, std::move(t));
        return false;
    }
    if (!t.empty()) {
        if (!ensureOpen(s)) return false;
        writeRaw(s, t);
        flushFile(s);
    }
    if (!statementEnd || checkFile(s) != FileCheck::Rotate) return false;
    return endFile(s);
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
    return g.s.file != nullptr || g.s.rotating;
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

void log_nmb::waitForRotationForTest() {
    LogState& s = state();
    std::unique_lock<std::mutex> w(s.workerMutex);
    s.workerDone.wait(w, [&s] { return s.workers == 0; });
}

void log_nmb::resetForTest() {
    {
        StateGuard g;
        g.s.rotating = false;  // a rotation thread still running ends at once
    }
    waitForRotationForTest();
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
    dropHeld(s);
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
            bool rotate;
            {
                StateGuard g;
                rotate = writeText(g.s, m_text, true);
            }
            if (rotate) startRotation(state());
        } else {
            std::string text = m_text.str();
            // Without a writer the text is dropped, neither escaped nor locked.
            if (!text.empty() && log_nmb::externalWriter.load(std::memory_order_relaxed)) {
                std::string out = escapeForWriter(text);
                StateGuard g;
                // The writer called is read again under the lock it is set
                // under: once init or the reset has replaced a writer, no
                // line reaches it.
                log_nmb::Writer w = log_nmb::externalWriter.load(std::memory_order_relaxed);
                if (w) w(out.c_str(), static_cast<unsigned int>(out.size()));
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
    writeText(g.s, m_text, false);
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
