// The platform half of nmb_util for the Windows build (the twin of
// nmb/base/linux/lin_util.cpp). A socket is passed as a pointer to its
// descriptor; callers hold it in an int or in a SOCKET, so only its low 32
// bits are read (Windows socket handles always fit in them) and widened
// with their sign, which keeps INVALID_SOCKET what it is.
//
// The connect wait keeps the Linux contract (1 connected, -6000 - error
// when the connect failed): a refused non-blocking connect shows in the
// exception set only, which is therefore passed too.
#define NMB_LOG_TAG "SIF"

#include "nmb/base/util.h"
#include "nmb/base/send_queue.h"

#include <direct.h>
#include <io.h>
#include <objbase.h>
#include <psapi.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "nmb/base/win_text.h"
#include "nmb/base/windows/winsock_start.h"

namespace {

SOCKET socketOf(void* p) { return static_cast<SOCKET>(static_cast<intptr_t>(*static_cast<int*>(p))); }

std::mutex& threadTableLock() {
    // Allocated once and never freed, so the lock still works for code running during process
    // exit.
    static std::mutex* m = new std::mutex;
    return *m;
}

std::mutex& logPathLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::string& logPath() {
    static std::string* p = new std::string;
    return *p;
}

}  // namespace

namespace nmb {
namespace win {

namespace {

// The process's one WinSock start taken by this library.
SRWLOCK g_wsaLock = SRWLOCK_INIT;
std::atomic<bool> g_wsaStarted{false};

}  // namespace

int startWinsock() {
    // This is the fast path once started; the acquire pairs with the release store below, so a
    // caller that sees true also sees WinSock started.
    if (g_wsaStarted.load(std::memory_order_acquire)) return 0;
    AcquireSRWLockExclusive(&g_wsaLock);
    int error = 0;
    if (!g_wsaStarted.load(std::memory_order_relaxed)) {
        WSADATA data;
        error = WSAStartup(MAKEWORD(2, 2), &data);
        // A failed start leaves the flag false, so the next call tries again.
        if (error == 0) g_wsaStarted.store(true, std::memory_order_release);
    }
    ReleaseSRWLockExclusive(&g_wsaLock);
    return error;
}

void stopWinsock() {
    AcquireSRWLockExclusive(&g_wsaLock);
    // Only a started WinSock is cleaned up, so extra stops do nothing.
    if (g_wsaStarted.load(std::memory_order_relaxed)) {
        g_wsaStarted.store(false, std::memory_order_release);
        WSACleanup();
    }
    ReleaseSRWLockExclusive(&g_wsaLock);
}

}  // namespace win
}  // namespace nmb

namespace nmb_util {

// The _access modes are 0 for existence, 2 for write, 4 for read and 6 for both; the answer is 0
// when allowed, -1 otherwise.
int access(const char* path, int mode) { return ::_access(path, mode); }

void findFiles(const std::string& pattern, std::vector<std::string>& list) {
    list.clear();
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        // Bare names without the pattern's directory, including . and .. when the pattern matches
        // them.
        list.push_back(data.cFileName);
    } while (FindNextFileA(h, &data));
    FindClose(h);
}

std::string get_selfpath() {
    char buf[MAX_PATH + 1];
    // n counts characters without the terminator; with 261 bytes, a return of 260 or more is
    // refused.
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    // A full buffer may be a cut path: no path rather than a wrong one.
    if (n == 0 || n >= sizeof buf - 1) return std::string();
    return std::string(buf, n);
}

std::string getProgramDirectory() {
    std::string dir = nmb::win_text::selfDirectory(get_selfpath());
    return dir.empty() ? std::string(".") : dir;
}

// 0 on success, -1 when the directory cannot be entered.
int gotoProgramDirectory() { return ::_chdir(getProgramDirectory().c_str()); }

int recursive_mkdir(const char* path) {
    if (!path || !*path) return -1;
    std::string p(path);
    // The loop starts at 1 and skips a separator after ':', so 'C:\a\b' creates 'C:\a' here and
    // 'C:\a\b' below; a drive root is never created.
    for (size_t i = 1; i < p.size(); ++i) {
        if ((p[i] == '\\' || p[i] == '/') && p[i - 1] != ':') {
            std::string part = p.substr(0, i);
            // Failures of the parents are ignored: only the last directory decides the answer.
            CreateDirectoryA(part.c_str(), nullptr);
        }
    }
    // An existing directory counts as success, so a trailing separator ('a\b\') still answers 0.
    if (CreateDirectoryA(p.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return 0;
    return -1;
}

// The count starts at 0, so the first request blocks until a release; releases beyond the maximum
// fail.
void* createSemaf() { return CreateSemaphoreA(nullptr, 0, 2147483647, nullptr); }
void destroySemaf(void* h) {
    if (h) CloseHandle(h);
}
// 0 once a count is taken, -1 when the wait fails.
int requestSemaf(void* h) { return WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 ? 0 : -1; }
bool tryRequestSemaf(void* h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }
int releaseSemaf(void* h) { return ReleaseSemaphore(h, 1, nullptr) ? 0 : -1; }

void uuidCreate(char* out) {
    GUID g;
    CoCreateGuid(&g);
    // The GUID's bytes in memory order; out must hold UUID_SIZE bytes.
    std::memcpy(out, &g, UUID_SIZE);
}

std::string uuidCreateAscii() {
    char raw[UUID_SIZE];
    uuidCreate(raw);
    return formatBinToHexString(raw, UUID_SIZE);
}

int getThisThreadId() {
    // Gives each thread a small index in order of its first call: the first 64 threads get 0 to
    // 63, and every later one gets 99.
    static DWORD table[64];
    static int count = 0;
    DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> g(threadTableLock());
    for (int i = 0; i < count; ++i)
        if (table[i] == self) return i;
    if (count >= 64) return 99;
    table[count] = self;
    return count++;
}

int getSystemError() {
    // WinSock's error comes first, since socket calls report there; the system's otherwise.
    int e = WSAGetLastError();
    return e != 0 ? e : static_cast<int>(GetLastError());
}

char* formatSystemError(int err, char* buf, unsigned size) {
    if (!buf || size == 0) return buf;
    buf[0] = '\0';
    if (err == 0) return buf;
    // Texts of the library's table win over the system's; the copy is cut to size-1 characters.
    if (const char* known = nmb::win_text::knownErrorText(err)) {
        std::strncpy(buf, known, size - 1);
        buf[size - 1] = '\0';
        return buf;
    }
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(err), 0, buf, size, nullptr);
    // System messages end in CR LF; dropping the last two characters leaves one line.
    if (n >= 2) buf[n - 2] = '\0';
    return buf;
}

void getThisHostName(char* buf, int size) {
    if (!buf || size <= 0) return;
    // Zeroed first, so the copy of size-1 characters always ends in a terminator.
    std::memset(buf, 0, static_cast<size_t>(size));
    WSADATA data;
    // Paired with the WSACleanup below, so WinSock's count of starts is the same afterwards.
    WSAStartup(MAKEWORD(2, 2), &data);
    hostent* h = gethostbyname("localhost");
    std::strncpy(buf, h && h->h_name ? h->h_name : "unknown", static_cast<size_t>(size - 1));
    WSACleanup();
}

unsigned long getProcMemSize() {
    PROCESS_MEMORY_COUNTERS c;
    std::memset(&c, 0, sizeof c);
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)) return 0;
    // The working set in millions of bytes: 52,428,800 bytes reads 52.
    return static_cast<unsigned long>(c.WorkingSetSize / 1000000);
}

int getHandleCount() {
    DWORD n = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &n) ? static_cast<int>(n) : 0;
}

std::string handleCountSuffix() { return nmb::win_text::handlesSuffix(getHandleCount()); }

bool setUniqueInstance(const std::string& name, int* err, std::string* text) {
    // A named mutex held for the life of the process.
    HANDLE h = CreateMutexA(nullptr, TRUE, ("Local\\" + name).c_str());
    // Read at once: it tells whether the name already existed, even when a handle came back.
    DWORD e = GetLastError();
    if (h && e != ERROR_ALREADY_EXISTS) return true;
    // The handle to another instance's mutex is closed so that it is not held here.
    if (h) CloseHandle(h);
    if (err) *err = static_cast<int>(e);
    if (text) *text = "another instance holds " + name;
    return false;
}

struct tm* localtime(const time_t* t, struct tm* out) {
    __time64_t v = static_cast<__time64_t>(*t);
    // The 64-bit form takes any time_t; null when the time cannot be converted.
    return _localtime64_s(out, &v) == 0 ? out : nullptr;
}

int strCmpNoCase(const char* a, const char* b) { return ::_stricmp(a, b); }
int strnCmpNoCase(const char* a, const char* b, unsigned n) { return ::_strnicmp(a, b, n); }

int snprintf(char* buf, int size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // A negative size is treated as 0: nothing is written, and the needed length is still
    // returned.
    int n = std::vsnprintf(buf, static_cast<size_t>(size > 0 ? size : 0), fmt, ap);
    va_end(ap);
    return n;
}

bool logExecuteCommand(const char* command, bool noWait, const char* directory, unsigned long* result,
                       _PROCESS_INFORMATION* info) {
    if (!result) return false;
    if (!info || !command || !directory) {
        *result = 4294967295UL;
        return false;
    }
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    // Hidden window, zero size and position, and no busy cursor while the command starts.
    si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESIZE | STARTF_USEPOSITION | STARTF_FORCEOFFFEEDBACK;
    si.wShowWindow = SW_HIDE;
    std::string line(command);  // CreateProcessA may write into it
    // Handles are not inherited: the command needs none of ours.
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, directory, &si, info)) {
        *result = GetLastError();
        info->hProcess = INVALID_HANDLE_VALUE;
        info->hThread = nullptr;
        return false;
    }
    // Waits in 5-second slices, with a short sleep between them, until the process ends.
    if (!noWait) {
        while (WaitForSingleObject(info->hProcess, 5000) == WAIT_TIMEOUT) Sleep(30);
    }
    DWORD code = 0;
    GetExitCodeProcess(info->hProcess, &code);
    // A command left running counts as success with code 0.
    if (noWait && code == STILL_ACTIVE) code = 0;
    *result = code;
    CloseHandle(info->hThread);
    info->hThread = nullptr;
    // The process handle is kept only on code 0, for logKillCommand; otherwise it is closed and
    // marked with INVALID_HANDLE_VALUE.
    if (code != 0) {
        CloseHandle(info->hProcess);
        info->hProcess = INVALID_HANDLE_VALUE;
    }
    return code == 0;
}

bool logKillCommand(_PROCESS_INFORMATION* info, std::string* text) {
    char line[128];
    bool ok;
    if (!info) {
        std::snprintf(line, sizeof line, "Erro ao desativar PID NULO: sem registro do processo\n");
        ok = false;
    } else if (info->hProcess == INVALID_HANDLE_VALUE || info->hProcess == nullptr || info->dwProcessId == 0) {
        // A record with no handle or no PID is taken as already ended and counts as success.
        std::snprintf(line, sizeof line, "Ja finalizado PID: %lu\n", info->dwProcessId);
        ok = true;
    } else {
        std::snprintf(line, sizeof line, "Finalizando: \"PID %lu\"\n", info->dwProcessId);
        // The exit code is 0; success needs both the termination and the close, and the handle is
        // marked so that a second call reports the process as already ended.
        bool ended = TerminateProcess(info->hProcess, 0) != 0;
        bool closed = CloseHandle(info->hProcess) != 0;
        info->hProcess = INVALID_HANDLE_VALUE;
        ok = ended && closed;
    }
    if (text)
        *text = line;
    else
        std::fputs(line, stderr);
    return ok;
}


// The start's error is dropped here; startSocketAPI returns it.
void initSocketAPI() { nmb::win::startWinsock(); }

int startSocketAPI() { return nmb::win::startWinsock(); }

void endSocketAPI() { nmb::win::stopWinsock(); }

bool makeSocketNonBlocking(void* socket) {
    // The caller keeps the socket on failure (and closes it).
    u_long on = 1;
    // FIONBIO with 1 turns non-blocking mode on; false on a null pointer or a failed call.
    return socket && ioctlsocket(socketOf(socket), FIONBIO, &on) == 0;
}

int duplicateFileDescriptor(int fd) { return _dup(fd); }

int millisleep(int ms) {
    // A negative time sleeps 0 ms, which only gives up the time slice; the answer is always 0.
    Sleep(static_cast<DWORD>(ms > 0 ? ms : 0));
    return 0;
}

namespace {

// select over the socket for the sets asked; the count or -2000 - error.
int selectOne(SOCKET s, bool read, bool write, bool except, int ms, bool& r, bool& w, bool& x) {
    fd_set rs, ws, xs;
    FD_ZERO(&rs);
    FD_ZERO(&ws);
    FD_ZERO(&xs);
    if (read) FD_SET(s, &rs);
    if (write) FD_SET(s, &ws);
    if (except) FD_SET(s, &xs);
    timeval tv;
    // 2500 ms gives 2 s and 500,000 µs; a negative time waits without limit.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    // Windows ignores the first select argument.
    int n = select(0, read ? &rs : nullptr, write ? &ws : nullptr, except ? &xs : nullptr, ms < 0 ? nullptr : &tv);
    // WSAENOTSOCK (10038) becomes -12038; 0 means the time ran out.
    if (n == SOCKET_ERROR) return -2000 - WSAGetLastError();
    r = read && FD_ISSET(s, &rs);
    w = write && FD_ISSET(s, &ws);
    x = except && FD_ISSET(s, &xs);
    return n;
}

}  // namespace

long long unacknowledgedSendBytes(void* socket) {
    if (socket == nullptr) return -2;
    int size = 0;
    int len = sizeof size;
    if (::getsockopt(socketOf(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), &len) != 0 ||
        size < 0)
        return -2;
    // The answer is the send-buffer size set on the socket, or -2 on a null pointer or a failure.
    return size;
}

void boundSendBuffer(void* socket, int bytes) {
    // Non-positive sizes are ignored; the setsockopt result is not reported.
    if (socket == nullptr || bytes <= 0) return;
    ::setsockopt(socketOf(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

int waitSocketReadyForReading(void* socket, int ms) {
    // A null pointer answers -1000 - WSAENOTSOCK, apart from selectOne's -2000 range.
    if (!socket) return -1000 - WSAENOTSOCK;
    bool r, w, x;
    int n = selectOne(socketOf(socket), true, false, false, ms, r, w, x);
    // 0 on timeout, 1 when ready, negative on error.
    return n <= 0 ? n : 1;
}

int waitSocketReadyForWriting(void* socket, int ms) {
    if (!socket) return -1000 - WSAENOTSOCK;
    bool r, w, x;
    int n = selectOne(socketOf(socket), false, true, false, ms, r, w, x);
    return n <= 0 ? n : 1;
}

int waitSocketReadyForRW(void* socket, int ms) {
    if (!socket) return -1000 - WSAENOTSOCK;
    bool r, w, x;
    int n = selectOne(socketOf(socket), true, true, false, ms, r, w, x);
    if (n <= 0) return n;
    // Bit 1 means readable and bit 2 writable: 3 when both.
    return (r ? 1 : 0) | (w ? 2 : 0);
}

int waitSocketConnectToServer(void* socket, int ms) {
    if (!socket) return -1000 - WSAENOTSOCK;
    SOCKET s = socketOf(socket);
    bool r, w, x;
    // Writable means the connect ended; an exception means it failed.
    int n = selectOne(s, false, true, true, ms, r, w, x);
    if (n <= 0) return n;
    int err = 0;
    int len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
    // An exception with no error kept counts as refused: -6000 - 10061 gives -16061.
    if (x && err == 0) err = WSAECONNREFUSED;
    if (err != 0) return -6000 - err;
    return 1;
}

// ---------------------------------------------------------------------------
// System log: the event log, or a file named by the test seam.
// ---------------------------------------------------------------------------

namespace {

void vSystemLog(int event, const char* ident, const char* fmt, va_list ap) {
    char text[256];
    // The text is cut to 255 characters.
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::string sink;
    {
        std::lock_guard<std::mutex> g(logPathLock());
        // The path is copied under the lock, and the lock is taken again to write, so writers of
        // the file do not interleave.
        sink = logPath();
    }
    if (!sink.empty()) {
        std::lock_guard<std::mutex> g(logPathLock());
        // The event number is padded to three digits: 7 is written as 007, 42 as 042.
        std::ofstream out(sink, std::ios::app | std::ios::binary);
        // The event source first, as the event log keeps it beside the text.
        out << (ident ? ident : "") << ": evento=" << (event < 100 ? (event < 10 ? "00" : "0") : "") << event << " mensagem=\"" << text
            << "\"\n";
        return;
    }
    // A source is registered and released for each message.
    HANDLE source = RegisterEventSourceA(nullptr, ident ? ident : "");
    if (!source) return;
    // Events up to 1000 are information, higher ones errors.
    WORD type = event <= 1000 ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_ERROR_TYPE;
    // The text goes in as the event's binary data with its terminator, with no message strings.
    ReportEventA(source, type, 0, static_cast<DWORD>(event), nullptr, 0, static_cast<DWORD>(std::strlen(text) + 1),
                 nullptr, text);
    DeregisterEventSource(source);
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
    // An empty path sends later messages back to the event log.
    logPath() = path;
}

}  // namespace nmb_util
