// Linux half of the utility functions: files, semaphores, identifiers,
// system information, processes, socket waits and the system log.
#include "nmb/base/util.h"
#include "nmb/base/send_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netdb.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>

#include "nmb/base/cs_lock.h"

namespace nmb_util {

// ---------------------------------------------------------------------------
// File access and paths
// ---------------------------------------------------------------------------

int access(const char* path, int mode) {
    return ::access(path, mode);
}

void findFiles(const std::string& pattern, std::vector<std::string>& list) {
    list.clear();
    std::string dir;
    std::string name;
    size_t slash = pattern.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        name = pattern;
    } else {
        dir = slash == 0 ? std::string("/") : pattern.substr(0, slash);
        name = pattern.substr(slash + 1);
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    // The 64-bit form: on a 32-bit build the plain one fails (EOVERFLOW) on
    // file systems with large inode numbers or directory offsets.
    while (dirent64* e = ::readdir64(d)) {
        const char* entry = e->d_name;
        size_t len = std::strlen(entry);
        if (len != name.size()) continue;
        bool match = true;
        for (size_t i = 0; i < len; ++i) {
            if (name[i] != '?' && name[i] != entry[i]) {
                match = false;
                break;
            }
        }
        if (match) list.push_back(entry);
    }
    ::closedir(d);
}

std::string get_selfpath() {
    // The buffer grows until the whole link fits: a long path is never cut.
    std::vector<char> buf(1024);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::string();
        // readlink adds no terminating zero and fills the whole buffer when the link is too long,
        // so only n smaller than the size proves the path complete. Otherwise the buffer doubles,
        // and past 1 MiB the result is empty.
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        if (buf.size() >= (1u << 20)) return std::string();
        buf.resize(buf.size() * 2);
    }
}

// Cuts the executable's path at its last '/': "/usr/bin/app" gives "/usr/bin". An unreadable path,
// which comes back empty, gives ".".
std::string getProgramDirectory() {
    std::string path = get_selfpath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash);
}

// Returns chdir's result: 0, or -1 with errno set.
int gotoProgramDirectory() {
    return ::chdir(getProgramDirectory().c_str());
}

int recursive_mkdir(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Works on a copy of any length; a path that the system cannot take
    // fails with its own error (ENAMETOOLONG).
    std::string p(path);
    if (!p.empty() && p.back() == '/') p.pop_back();
    // Each '/' after the first character is briefly made a terminator so that every ancestor is
    // created in turn: "a/b/c/" makes a, a/b, then a/b/c. Starting at index 1 keeps a leading '/'
    // from giving an empty path. Errors on ancestors, EEXIST among them, are ignored.
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] == '/') {
            p[i] = '\0';
            ::mkdir(p.c_str(), 0700);
            p[i] = '/';
        }
    }
    // Only this mkdir decides the result, so a path that already exists returns -1 with errno
    // EEXIST. The mode 0700 is further limited by the umask.
    return ::mkdir(p.c_str(), 0700);
}

// ---------------------------------------------------------------------------
// Semaphores
// ---------------------------------------------------------------------------

void* createSemaf() {
    // The handle is a heap-allocated unnamed semaphore private to this process (pshared 0) with a
    // count of zero, so the first requestSemaf blocks until a releaseSemaf.
    sem_t* s = new sem_t;
    if (::sem_init(s, 0, 0) != 0) {
        delete s;
        return nullptr;
    }
    return s;
}

void destroySemaf(void* h) {
    if (h == nullptr) return;
    sem_t* s = static_cast<sem_t*>(h);
    ::sem_destroy(s);
    delete s;
}

int requestSemaf(void* h) {
    if (h == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // sem_wait is not restarted: a signal can make it return -1 with errno EINTR without taking a
    // token.
    return ::sem_wait(static_cast<sem_t*>(h));
}

bool tryRequestSemaf(void* h) {
    if (h == nullptr) return false;
    // Takes a token only if one is available at once; false covers both an empty semaphore and a
    // null handle.
    return ::sem_trywait(static_cast<sem_t*>(h)) == 0;
}

int releaseSemaf(void* h) {
    if (h == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return ::sem_post(static_cast<sem_t*>(h));
}

// ---------------------------------------------------------------------------
// Identifiers
// ---------------------------------------------------------------------------

void uuidCreate(char* out) {
    // out must have room for UUID_SIZE bytes, which are written as raw binary, not text.
    if (out == nullptr) return;
    uuid_t u;
    ::uuid_generate(u);
    std::memcpy(out, u, UUID_SIZE);
}

std::string uuidCreateAscii() {
    char u[UUID_SIZE];
    uuidCreate(u);
    return formatBinToHexString(u, UUID_SIZE);
}

namespace {

// Gives each calling thread a small number: its index in ids, assigned in order of first call and
// guarded by lock.
struct ThreadTable {
    static const int kSize = 64;
    std::mutex lock;
    pthread_t ids[kSize];
    uint16_t nThreads = 0;
};

ThreadTable& threadTable() {
    static ThreadTable* t = new ThreadTable;  // never destroyed: threads may ask at exit
    return *t;
}

}  // namespace

int getThisThreadId() {
    ThreadTable& t = threadTable();
    pthread_t self = ::pthread_self();
    std::lock_guard<std::mutex> g(t.lock);
    for (int i = 0; i < t.nThreads; ++i) {
        if (::pthread_equal(t.ids[i], self)) return i;
    }
    // Once 64 threads are recorded, every later thread gets 99 and is not recorded, so all of them
    // share that number.
    if (t.nThreads < ThreadTable::kSize) {
        t.ids[t.nThreads] = self;
        return t.nThreads++;
    }
    return 99;
}

// ---------------------------------------------------------------------------
// System information
// ---------------------------------------------------------------------------

int getSystemError() {
    return errno;
}

char* formatSystemError(int err, char* buf, unsigned size) {
    // buf always ends terminated when it has room: err 0 gives an empty string, and longer text is
    // cut to size-1 characters.
    if (buf == nullptr || size == 0) return buf;
    buf[0] = '\0';
    if (err == 0) return buf;
    char tmp[256];
    // The GNU form of strerror_r returns a pointer to the text, in tmp or in static storage,
    // rather than an error code.
    const char* text = ::strerror_r(err, tmp, sizeof tmp);
    if (text == nullptr) return buf;
    size_t n = std::strlen(text);
    if (n > size - 1) n = size - 1;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return buf;
}

void getThisHostName(char* buf, int size) {
    if (buf == nullptr || size <= 0) return;
    // Zeroing the whole buffer and then copying at most size-1 bytes keeps it terminated.
    std::memset(buf, 0, static_cast<size_t>(size));
    hostent he;
    hostent* result = nullptr;
    int herr = 0;
    std::vector<char> work(1024);
    int rc;
    // Looks up "localhost" and keeps its canonical name. On ERANGE the work buffer doubles, up to
    // 1 MiB; any other failure gives "unknown".
    while ((rc = ::gethostbyname_r("localhost", &he, work.data(), work.size(), &result, &herr)) == ERANGE &&
           work.size() < (1u << 20)) {
        work.resize(work.size() * 2);
    }
    const char* name = (rc == 0 && result != nullptr && result->h_name != nullptr) ? result->h_name : "unknown";
    std::strncpy(buf, name, static_cast<size_t>(size) - 1);
}

unsigned long getProcMemSize() {
    FILE* f = std::fopen("/proc/self/statm", "re");
    if (f == nullptr) return 0;
    unsigned long long total = 0, resident = 0;
    int n = std::fscanf(f, "%llu %llu", &total, &resident);
    std::fclose(f);
    if (n != 2) return 0;
    long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return 0;
    // Resident pages times the page size, in decimal megabytes: 25000 pages of 4096 bytes are
    // 102400000 bytes, which gives 102. Unreadable input gives 0.
    return static_cast<unsigned long>(resident * static_cast<unsigned long long>(page) / 1000000ull);
}

int getHandleCount() {
    return 0;
}

std::string handleCountSuffix() { return std::string(); }

bool setUniqueInstance(const std::string& name, int* err, std::string* text) {
    // A name in the abstract namespace can be bound by only one process at a time. A second caller
    // fails, with the error reported through err and text.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int e = 0;
    if (fd >= 0) {
        sockaddr_un addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        // Abstract name: a zero byte, then the name; the whole at most 108 bytes.
        size_t n = name.size();
        if (n > sizeof(addr.sun_path) - 1) n = sizeof(addr.sun_path) - 1;
        std::memcpy(addr.sun_path + 1, name.data(), n);
        // The length counts the leading zero and the name bytes but no terminator, because an
        // abstract name is exactly those bytes.
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
            return true;  // the socket stays open for the life of the process
        }
        e = errno;
        ::close(fd);
    } else {
        e = errno;
    }
    if (err != nullptr) *err = e;
    if (text != nullptr) {
        char buf[128];
        *text = formatSystemError(e, buf, sizeof buf);
    }
    return false;
}

struct tm* localtime(const time_t* t, struct tm* out) {
    if (t == nullptr || out == nullptr) return nullptr;
    return ::localtime_r(t, out);
}

int strCmpNoCase(const char* a, const char* b) {
    // A null string compares as the empty string.
    return ::strcasecmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

int strnCmpNoCase(const char* a, const char* b, unsigned n) {
    return ::strncasecmp(a != nullptr ? a : "", b != nullptr ? b : "", n);
}

int snprintf(char* buf, int size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // A size of zero or less writes nothing and, as with vsnprintf, returns the length the output
    // would have needed.
    int r = ::vsnprintf(size > 0 ? buf : nullptr, size > 0 ? static_cast<size_t>(size) : 0, fmt, ap);
    va_end(ap);
    return r;
}

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

namespace {

// Words beyond the fiftieth are dropped, which leaves room for the terminating null in argv.
const int kMaxWords = 50;

// Decimal text of a non-negative number without the C library (usable in a
// child between fork and exec).
size_t formatUnsignedRaw(char* out, unsigned long v) {
    // 24 bytes hold the 20 digits of the largest 64-bit value. Digits come lowest first and are
    // then reversed: 407 leaves "704" in tmp and writes "407".
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

// Repeats partial writes and retries on EINTR until all bytes are out; any other error stops
// silently.
void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// With text, the message goes to the caller; without it, the message is printed to stderr.
void report(std::string* text, const std::string& line) {
    if (text != nullptr) {
        *text = line;
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
}

}  // namespace

bool logExecuteCommand(const char* command, bool /*noWait*/, const char* directory, unsigned long* result,
                       _PROCESS_INFORMATION* info) {
    // Without result nothing can be reported, so the call fails without touching info.
    if (result == nullptr) return false;
    if (info == nullptr || command == nullptr || directory == nullptr) {
        *result = static_cast<unsigned long>(-1);
        return false;
    }
    *result = 0;
    std::memset(info, 0, sizeof *info);

    // The command line is copied and split here, before the fork: the child
    // of a threaded process may only make async-signal-safe calls, and the
    // caller's text may live in read-only memory.
    std::vector<char> line(command, command + std::strlen(command) + 1);
    char* argv[kMaxWords + 1];
    int argc = 0;
    char* save = nullptr;
    // Splits on spaces only: quotes are not honoured, and runs of spaces give no empty words.
    for (char* w = ::strtok_r(line.data(), " ", &save); w != nullptr && argc < kMaxWords;
         w = ::strtok_r(nullptr, " ", &save)) {
        argv[argc++] = w;
    }
    argv[argc] = nullptr;
    char empty[] = "";
    // execv searches no PATH, so the first word must be a path to the program.
    const char* program = argc > 0 ? argv[0] : empty;

    pid_t pid = ::fork();
    if (pid < 0) {
        info->hProcess = -1;
        info->dwProcessId = 0;
        *result = static_cast<unsigned long>(errno);
        return false;
    }
    // In the child, writes to info and result change only the child's copy of memory. The parent
    // sees a failed execv only as the child's exit status, which is that errno, after the message
    // on stderr.
    if (pid == 0) {
        pid_t self = ::getpid();
        info->hProcess = static_cast<int32_t>(self);
        info->dwProcessId = static_cast<uint32_t>(self);
        ::execv(program, argv);
        int e = errno;
        *result = static_cast<unsigned long>(e);
        char msg[64];
        static const char kPrefix[] = "Processo filho erro: ";
        size_t n = sizeof kPrefix - 1;
        std::memcpy(msg, kPrefix, n);
        n += formatUnsignedRaw(msg + n, static_cast<unsigned long>(e));
        msg[n++] = '\n';
        writeAll(2, msg, n);
        ::_exit(e);
    }
    // The parent returns at once and never waits, whatever noWait says; a failed exec still
    // returns true here.
    info->hProcess = static_cast<int32_t>(pid);
    info->dwProcessId = static_cast<uint32_t>(pid);
    return true;
}

bool logKillCommand(_PROCESS_INFORMATION* info, std::string* text) {
    if (info == nullptr) {
        report(text, "Erro ao desativar PID NULO: ");
        return false;
    }
    unsigned long pidText = info->dwProcessId;
    // hProcess -1 or a zero id means the process already ended; this is reported and counts as
    // success.
    if (info->hProcess != -1 && info->dwProcessId != 0) {
        if (text == nullptr) {
            std::fprintf(stderr, "Finalizando: \"PID %lu\"\n", pidText);
            std::fflush(stderr);
        }
        pid_t pid = static_cast<pid_t>(info->dwProcessId);
        bool ok = ::kill(pid, SIGKILL) == 0;
        int e = errno;
        // The handle is marked ended even when kill fails.
        info->hProcess = -1;
        if (!ok) {
            std::fprintf(stderr, "erro kill PID %lu errno>: %d\n", pidText, e);
            std::fflush(stderr);
            report(text, "Erro ao desativar PID: " + std::to_string(pidText) + " errno: " + std::to_string(e));
            return false;
        }
        // Collect the child so that it does not stay behind as a zombie. A
        // process that is not our child (or was collected elsewhere) gives
        // ECHILD at once.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return true;
    }
    report(text, "Ja finalizado PID: " + std::to_string(pidText));
    return true;
}

// ---------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------

void initSocketAPI() {
    // Ignoring SIGPIPE makes a write to a closed socket fail with EPIPE instead of ending the
    // process.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

int startSocketAPI() { return 0; }

void endSocketAPI() {}

bool makeSocketNonBlocking(void* socket) {
    if (socket == nullptr) return false;
    // socket points at an int file descriptor, as in every socket function in this file.
    int fd = *static_cast<int*>(socket);
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags == -1) return false;
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

// The copy is the lowest free descriptor and is closed across exec.
int duplicateFileDescriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int millisleep(int ms) {
    timespec ts;
    // 1500 ms becomes 1 s plus 500000000 ns. nanosleep's result is returned as is, so an
    // interruption gives -1 with EINTR and the rest of the time is not slept.
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return ::nanosleep(&ts, nullptr);
}

namespace {

// The calling thread's epoll instance. Each waiting thread has its own, so a
// wait only ever sees its own socket's events.
struct ThreadEpoll {
    // Created lazily by EpollM::get; the destructor closes it when the thread ends.
    int fd = -1;
    ~ThreadEpoll() {
        if (fd >= 0) ::close(fd);
    }
};

thread_local ThreadEpoll tlsEpoll;

// Registers the socket for `interest`, waits for at most one event and
// removes the registration again. Returns 1 with the event's flags in
// `events`, 0 when the time ran out, or a negative code.
int waitOnce(void* socket, uint32_t interest, int ms, uint32_t& events) {
    events = 0;
    int ep = epollm.get();
    // Setup failures give -1000 minus errno (EBADF, 9, gives -1009), and a failed epoll_wait gives
    // -2000 minus errno.
    if (ep < 0) return -1000 - errno;
    if (socket == nullptr) return -1000 - EBADF;
    int fd = *static_cast<int*>(socket);
    epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = interest;
    ev.data.fd = fd;
    // Registering fails with EEXIST if the descriptor is already in this thread's instance. The
    // removal after each wait keeps that from happening between calls.
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return -1000 - errno;
    epoll_event got;
    std::memset(&got, 0, sizeof got);
    // A negative ms waits without limit.
    int n = ::epoll_wait(ep, &got, 1, ms < 0 ? -1 : ms);
    // errno is saved before the removal, which could overwrite it.
    int e = errno;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, &ev);
    if (n < 0) return -2000 - e;
    if (n == 0) return 0;
    events = got.events;
    return 1;
}

}  // namespace

EpollM epollm;

EpollM::EpollM() {}

EpollM::~EpollM() {}

int EpollM::get() {
    // A failed epoll_create1 leaves fd at -1, so the next call tries again.
    if (tlsEpoll.fd < 0) tlsEpoll.fd = ::epoll_create1(EPOLL_CLOEXEC);
    return tlsEpoll.fd;
}

long long unacknowledgedSendBytes(void* socket) {
    if (socket == nullptr) return -2;
    int fd = *static_cast<int*>(socket);
    tcp_info info;
    std::memset(&info, 0, sizeof info);
    socklen_t len = sizeof info;
    // -2 means the TCP state could not be read, and -1 means the connection is in no state where
    // the count holds or the ioctl failed.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -2;
    // After a reset the queue is emptied: it no longer tells.
    if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT) return -1;
    int queued = 0;
    // SIOCOUTQ gives the bytes still held in the socket's send queue.
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return -1;
    return queued;
}

void boundSendBuffer(void*, int) {}

int waitSocketReadyForReading(void* socket, int ms) {
    uint32_t ev;
    int r = waitOnce(socket, EPOLLIN, ms, ev);
    if (r <= 0) return r;
    // An event without EPOLLIN, such as an error or hang-up alone, is reported as -3001.
    return (ev & EPOLLIN) ? 1 : -3001;
}

int waitSocketReadyForWriting(void* socket, int ms) {
    uint32_t ev;
    int r = waitOnce(socket, EPOLLOUT, ms, ev);
    if (r <= 0) return r;
    return (ev & EPOLLOUT) ? 1 : -4001;
}

int waitSocketReadyForRW(void* socket, int ms) {
    uint32_t ev;
    int r = waitOnce(socket, EPOLLIN | EPOLLOUT, ms, ev);
    if (r <= 0) return r;
    // 1 means readable, 2 writable and 3 both.
    int bits = ((ev & EPOLLIN) ? 1 : 0) | ((ev & EPOLLOUT) ? 2 : 0);
    return bits != 0 ? bits : -5001;
}

int waitSocketConnectToServer(void* socket, int ms) {
    uint32_t ev;
    int r = waitOnce(socket, EPOLLIN | EPOLLOUT, ms, ev);
    if (r <= 0) return r;
    // The outcome of the connect is the socket's pending error; no byte of
    // the peer's data is touched.
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears the pending error; ECONNREFUSED (111) gives -6111. The error is
    // checked before the flags, so a failed connect never returns 1.
    if (::getsockopt(*static_cast<int*>(socket), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return -6000 - err;
    if ((ev & (EPOLLIN | EPOLLOUT)) == 0) return -5001;
    return 1;
}

// ---------------------------------------------------------------------------
// System log
// ---------------------------------------------------------------------------

namespace {

const char kDefaultLogPath[] = "/dev/log";

std::mutex& logPathLock() {
    // Allocated once and never destroyed, so logging still finds the lock and path during process
    // exit.
    static std::mutex* m = new std::mutex;
    return *m;
}

std::string& logPath() {
    static std::string* p = new std::string(kDefaultLogPath);
    return *p;
}

// Sends one line to the system log socket; every failure is silent. A log
// daemon whose queue is full holds the caller for at most kLogSendWaitMs;
// after such a wait ran out, lines are dropped at once for kLogStalledMs, so
// that a daemon that has stopped reading slows nobody down for long.
const int kLogSendWaitMs = 2000;
const int64_t kLogStalledMs = 30000;
std::atomic<int64_t> g_logStalledUntil{0};

int64_t monotonicMs() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Room in the log socket's queue: waits in steps while the budget lasts.
bool waitForLogRoom(int fd, int& waited) {
    // The budget is counted in 100 ms steps, whatever poll actually waited, so 20 steps use up
    // kLogSendWaitMs. Once it is spent, or while a stall window runs, the line is dropped and the
    // window is reset to now plus kLogStalledMs, so each dropped line pushes its end further out.
    if (waited >= kLogSendWaitMs || monotonicMs() < g_logStalledUntil.load(std::memory_order_relaxed)) {
        g_logStalledUntil.store(monotonicMs() + kLogStalledMs, std::memory_order_relaxed);
        return false;
    }
    pollfd p = {fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
    waited += 100;
    return true;
}

void sendLogLine(const std::string& path, const std::string& line) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path needs room for a terminating zero in sun_path, and len counts that zero. An empty
    // or too long path sends nothing.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.data(), path.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Connected, so that waiting for room in the daemon's queue is possible.
    ssize_t r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    if (r == 0) {
        int waited = 0;
        for (;;) {
            // MSG_NOSIGNAL keeps a closed log socket from raising SIGPIPE, and MSG_DONTWAIT lets
            // waitForLogRoom bound the wait.
            r = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r >= 0) break;
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitForLogRoom(fd, waited)) break;
        }
    }
    int e = errno;
    ::close(fd);
    // EPROTOTYPE from connect or send means the log socket is not a datagram one. Only then is the
    // stream form tried; every other outcome ends here.
    if (r >= 0 || e != EPROTOTYPE) return;

    // A log socket of the stream kind takes lines ended by a zero byte.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
        std::string framed = line;
        framed.push_back('\0');
        const char* p = framed.data();
        size_t n = framed.size();
        int waited = 0;
        // Partial sends continue from where they stopped until the framed line, zero byte
        // included, is out.
        while (n > 0) {
            ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0) {
                if (errno == EINTR) continue;
                if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitForLogRoom(fd, waited)) break;
                continue;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    ::close(fd);
}

void vSystemLog(int event, const char* ident, const char* fmt, va_list ap) {
    char text[256];
    text[0] = '\0';
    // The message is cut to 255 characters; a null format sends an empty message.
    if (fmt != nullptr) ::vsnprintf(text, sizeof text, fmt, ap);

    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = ::time(nullptr);
    struct tm tmv;
    // A failed conversion leaves a zeroed time, which the modulo guards below still format.
    if (::localtime_r(&now, &tmv) == nullptr) std::memset(&tmv, 0, sizeof tmv);
    // A null or empty ident falls back to the program's short name (GNU
    // program_invocation_short_name).
    if (ident == nullptr || *ident == '\0') ident = program_invocation_short_name;

    // RFC 3164 line: facility user (1), level information (6): priority 14.
    char head[64];
    // The modulos keep the month index within 0..11 and each field to two digits, so head fits.
    // %2d pads the day with a space, as in "<14>Mar  5 09:07:03 ".
    std::snprintf(head, sizeof head, "<14>%s %2d %02d:%02d:%02d ", kMonths[(tmv.tm_mon % 12 + 12) % 12],
                  tmv.tm_mday % 100, tmv.tm_hour % 100, tmv.tm_min % 100, tmv.tm_sec % 100);
    char tail[64];
    std::snprintf(tail, sizeof tail, "[%ld]: evento=%03d mensagem=\"", static_cast<long>(::getpid()), event);
    std::string line = head;
    line += ident;
    line += tail;
    line += text;
    line += "\"";

    std::string path;
    {
        std::lock_guard<std::mutex> g(logPathLock());
        // The path is copied under the lock, so setSystemLogPath can run while a line is being
        // sent.
        path = logPath();
    }
    int saved = errno;
    sendLogLine(path, line);
    // errno is restored, so a log call leaves the caller's error code unchanged.
    errno = saved;
}

}  // namespace

void systemLog(int event, const char* ident, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vSystemLog(event, ident, fmt, ap);
    va_end(ap);
}

void systemLog(int event, const std::string& ident, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vSystemLog(event, ident.c_str(), fmt, ap);
    va_end(ap);
}

void setSystemLogPath(const std::string& path) {
    std::lock_guard<std::mutex> g(logPathLock());
    // An empty path restores the default "/dev/log".
    logPath() = path.empty() ? std::string(kDefaultLogPath) : path;
}

}  // namespace nmb_util
