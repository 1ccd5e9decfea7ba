// The context log: one process-wide file named after the running executable
// and the time it was opened, written only while a context-log switch is on.
#include "nmb/base/platform.h"
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "nmb/core/context_manager.h"
#include "nmb/base/exec_info.h"
#include "nmb/core/handle.h"
#include "nmb/core/message.h"
#include "nmb/core/super_context.h"

// Both switches start off; m_file stays null until the first entry opens it.
bool Super_Context::s_logContextMessage = false;
bool Super_Context::s_logLpMessage = false;
FILE* Super_Context::m_file = nullptr;
CS__Lock_t Super_Context::m_lock(true);

namespace {

// An empty g_base means the executable's own path names the file.
std::string g_base;        // test override of the name's first part
std::string g_fileName;    // name of the open file

const char* const kWeekdays[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Each entry ends with a rule of 168 dashes.
std::string closingLine() { return std::string(168, '-') + "\n"; }

// readlink leaves its result unterminated, so one byte is kept free for the terminator; on failure
// a fixed name is used.
std::string executablePath() {
    if (!g_base.empty()) return g_base;
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "libdalvobrokercg";
    buf[n] = '\0';
    return buf;
}

time_t systemClock() { return time(nullptr); }
// Tests replace this through setClockForTest; a null clock restores the system clock.
time_t (*g_clock)() = systemClock;

// Keeps each field to two digits: 123 prints as 23.
unsigned twoDigits(int v) { return static_cast<unsigned>(v) % 100u; }

bool localNow(struct tm& out) {
    time_t now = g_clock();
    return localtime_r(&now, &out) != nullptr;
}

// Output is cut to limit characters: 3000 characters of text with limit 2047 keep the first 2047.
// A formatting error gives an empty string, and a null format counts as empty.
std::string vformat(size_t limit, const char* fmt, va_list ap) {
    std::string out(limit + 1, '\0');
    int n = std::vsnprintf(&out[0], out.size(), fmt ? fmt : "", ap);
    if (n < 0) n = 0;
    out.resize(static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit);
    return out;
}

std::string format(const char* fmt, ...) NMB_PRINTF_FORMAT(1, 2);
// Measures first, then formats a copy of the arguments, since the first pass consumes ap.
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&out[0], out.size(), fmt, ap2);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return out;
}

// The entry prefix "timestamp, [file:line], " names the source file without its directories.
std::string header(const char* file, int line) {
    char stamp[Super_Context::kTimeTextSize];
    Super_Context::getTimestamp(stamp);
    return format("%s, [%s:%d], ", stamp, Super_Context::extractFileName(file ? file : ""), line);
}

// The bytes go in raw between marker lines, NULs included.
void appendData(std::string& entry, const char* data, unsigned size) {
    entry += ">>>>>>>\n";
    entry.append(data, size);
    entry += "\n<<<<<<<\n";
}

// Writes one entry under the log's lock, opening the file when needed.
void writeEntry(const std::string& entry) {
    CS__Guard_t g(Super_Context::m_lock);
    if (!Super_Context::m_file) Super_Context::openLog();
    // When the file can't be opened the entry is dropped; the next entry tries to open it again.
    if (!Super_Context::m_file) return;
    std::fwrite(entry.data(), 1, entry.size(), Super_Context::m_file);
    std::fflush(Super_Context::m_file);
}

}  // namespace

// The base can't send files: it closes fd so the descriptor is not leaked, and returns -1.
int Super_Context::HandleExecuteWriteFile(Handle_t*, unsigned*, const char*, unsigned, int fd, uint64_t, uint32_t) {
    if (fd >= 0) ::close(fd);
    return -1;
}

void Super_Context::setLogBaseForTest(const char* base) { g_base = base ? base : ""; }

void Super_Context::setClockForTest(time_t (*clock)()) { g_clock = clock ? clock : systemClock; }

const char* Super_Context::logFileNameForTest() { return g_fileName.c_str(); }

// Uses dashes in the time so the text can be part of a file name. A failed clock read gives zeros,
// printed as "1900-01-00 00-00-00".
char* Super_Context::getTimestamp(char* buf) {
    struct tm t;
    if (!localNow(t)) std::memset(&t, 0, sizeof(t));
    std::snprintf(buf, kTimeTextSize, "%04lld-%02u-%02u %02u-%02u-%02u", t.tm_year + 1900LL,
                  twoDigits(t.tm_mon + 1), twoDigits(t.tm_mday), twoDigits(t.tm_hour), twoDigits(t.tm_min),
                  twoDigits(t.tm_sec));
    return buf;
}

// Uses colons and adds the weekday; the index is folded into 0 to 6 before the table is read.
char* Super_Context::getDateTime(char* buf) {
    struct tm t;
    if (!localNow(t)) std::memset(&t, 0, sizeof(t));
    std::snprintf(buf, kTimeTextSize, "%04lld-%02u-%02u %02u:%02u:%02u %s", t.tm_year + 1900LL,
                  twoDigits(t.tm_mon + 1), twoDigits(t.tm_mday), twoDigits(t.tm_hour), twoDigits(t.tm_min),
                  twoDigits(t.tm_sec), kWeekdays[(t.tm_wday % 7 + 7) % 7]);
    return buf;
}

// Returns the part after the last '/', the whole path when there is none, and "" for null.
const char* Super_Context::extractFileName(const char* path) {
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The name is the executable path, a space, the timestamp and ".log"; "wb" truncates an existing
// file. A failure goes to stderr with errno and leaves m_file null.
void Super_Context::openLog() {
    CS__Guard_t g(m_lock);
    if (m_file) return;
    char stamp[Super_Context::kTimeTextSize];
    getTimestamp(stamp);
    std::string name = executablePath() + " " + stamp + ".log";
    m_file = std::fopen(name.c_str(), "wb");
    if (!m_file) {
        int err = errno;
        std::fprintf(stderr, "%s, [%s:%d], error on open file %s, error: %d\n", stamp, __FILE__,
                     __LINE__, name.c_str(), err);
        std::fflush(stderr);
        g_fileName.clear();
        return;
    }
    g_fileName = name;
}

// The next entry opens a new file under a fresh timestamp.
void Super_Context::closeLog() {
    CS__Guard_t g(m_lock);
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
    g_fileName.clear();
}

// A null message is logged as MSG_NULL with no data; otherwise the handle is looked up through the
// message's own manager.
void Super_Context::logMessage(const char* file, int line, Message_t* message) {
    if (!message) {
        logMessage(file, line, MSG_NULL, 0, 0, nullptr, 0, nullptr);
        return;
    }
    Handle_t* handle = message->m_manager ? message->m_manager->findHandle(message->m_handleId) : nullptr;
    logMessage(file, line, message->m_type, message->m_result, message->m_size, message->m_data,
               message->m_id, handle);
}

// The formatted text, up to 2047 characters, is logged as the body in place of the message's data.
void Super_Context::logMessage(const char* file, int line, Message_t* message, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(2047, fmt, ap);
    va_end(ap);
    if (!message) {
        logMessage(file, line, MSG_NULL, 0, static_cast<unsigned>(text.size()), text.c_str(), 0,
                   nullptr);
        return;
    }
    Handle_t* handle = message->m_manager ? message->m_manager->findHandle(message->m_handleId) : nullptr;
    logMessage(file, line, message->m_type, message->m_result, static_cast<unsigned>(text.size()),
               text.c_str(), message->m_id, handle);
}

// With no handle only the size is logged. With MSG_NULL the handle id is logged and the data left
// out. Otherwise the type, the ids, the IPC endpoint names and the result are logged, plus the
// size except for accepts and connects. A type outside MSG_NULL..HTTP_PAGE_REQUEST logs an empty
// name.
void Super_Context::logMessage(const char* file, int line, Message_Type_e type, int ioResult,
                               unsigned size, const char* data, unsigned messageId, Handle_t* handle) {
    std::string entry = header(file, line);
    const void* self = this;
    unsigned long long id = m_id.load();
    bool withData = true;
    const char* typeName =
        (type >= MSG_NULL && type <= HTTP_PAGE_REQUEST) ? MessageType[type] : "";
    if (!handle) {
        entry += format("context(%p):id(%llu), size: %llu\n", self, id,
                        static_cast<unsigned long long>(size));
    } else if (type == MSG_NULL) {
        entry += format("context(%p):id(%llu), handle: %llu\n", self, id,
                        static_cast<unsigned long long>(handle->m_id.load()));
        withData = false;
    } else {
        unsigned long long hid = handle->m_id.load();
        bool ipc = handle->m_type == HANDLE_TYPE_IPC;
        bool noSize = type == MSG_ACCEPT || type == MSG_CONNECT;
        entry += format("context(%p):id(%llu),%s (%llu), Message ID(%llu)", self, id, typeName, hid,
                        static_cast<unsigned long long>(messageId));
        if (ipc)
            entry += format(",\nsocket(%p), local(%s), peer(%s)",
                            static_cast<const void*>(handle->ipcAsyncSocket()), handle->localName(),
                            handle->peerName());
        if (noSize)
            entry += format(", IoResult: %d\n", ioResult);
        else
            entry += format(", IoResult: %d, size: %llu\n", ioResult,
                            static_cast<unsigned long long>(size));
    }
    if (withData && size != 0 && data) appendData(entry, data, size);
    entry += closingLine();
    writeEntry(entry);
}

void Super_Context::logRequest(const char* file, int line, unsigned handleId, unsigned messageId,
                               int type, unsigned size, const char* data) {
    std::string entry = header(file, line);
    const char* typeName = (type >= MSG_NULL && type <= HTTP_PAGE_REQUEST) ? MessageType[type] : "";
    entry += format("context(%lu), Message ID(%lu), request %s %lu, size: %lu\n",
                    static_cast<unsigned long>(m_id.load()), static_cast<unsigned long>(messageId),
                    typeName, static_cast<unsigned long>(handleId), static_cast<unsigned long>(size));
    // Any non-null data is appended, so a zero size still writes the empty markers.
    if (data) appendData(entry, data, size);
    entry += closingLine();
    writeEntry(entry);
}

void Super_Context::log(const char* file, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(2047, fmt, ap);
    va_end(ap);
    std::string entry = header(file, line) + text + "\n" + closingLine();
    writeEntry(entry);
}

// The text is cut to 4095 characters and passed as a "%s" argument, so it is not read as a format
// a second time.
void Super_Context::printMessage(bool flush, const char* file, int line, int conCode, long retCode,
                                 const void* data, unsigned size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(4095, fmt, ap);
    va_end(ap);
    ExecutionInfo record;
    record.logMessage(flush, file, line, conCode, retCode, data, size, "%s", text.c_str());
}
