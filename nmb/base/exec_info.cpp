/*
 * Each logMessage call formats one message (capped at kTextMax characters), stamps it with
 * processor ticks and queues it, and adds its length to a running estimate. writeLog turns the
 * queue into one text block: a header with the local date, the executable's base name, the process
 * id and the thread id, then one line per message with its millisecond offset from the first
 * message. It then empties the queue, keeps the text in m_outBuffer and sends it to the log.
 */
#include "nmb/base/platform.h"
#include "nmb/base/exec_info.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <mutex>

#include "nmb/base/log.h"
#include "nmb/base/util.h"

std::string ExecutionInfo::m_source;

namespace {

const unsigned kTextMax = 8195;  // characters of a message text

std::atomic<clock_t (*)()> g_ticks{nullptr};
std::once_flag g_sourceOnce;

clock_t nowTicks() {
    // A null test hook falls back to std::clock(), so ticks stay real unless a test installs its
    // own source.
    clock_t (*f)() = g_ticks.load(std::memory_order_relaxed);
    return f ? f() : std::clock();
}

std::string vformat(const char* fmt, va_list ap, size_t max) {
    std::vector<char> buf(max + 1);
    // vsnprintf returns the length it would have written, so the result is clamped to max: with
    // max 5 and "abcdefgh", n is 8 and the result is "abcde". A negative n (an encoding error)
    // gives an empty string.
    int n = std::vsnprintf(buf.data(), buf.size(), fmt ? fmt : "", ap);
    if (n < 0) return std::string();
    return std::string(buf.data(), std::min(static_cast<size_t>(n), max));
}

std::string format(size_t max, const char* fmt, ...) NMB_PRINTF_FORMAT(2, 3);
std::string format(size_t max, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap, max);
    va_end(ap);
    return s;
}

}  // namespace

ExecutionInfo::ExecutionInfo() {}

ExecutionInfo::~ExecutionInfo() { writeLog(); }

void ExecutionInfo::setTicksForTest(clock_t (*ticks)()) { g_ticks.store(ticks, std::memory_order_relaxed); }

std::string ExecutionInfo::readSourceName(const char* link) {
    char path[4096];
    // readlink does not write a terminating zero, so one byte is kept free for it. A failure or an
    // empty target both yield "".
    ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) return std::string();
    path[n] = '\0';
    return extractFileName(path);
}

void ExecutionInfo::getSource() {
    // call_once makes concurrent first callers read the link only once. If the read fails,
    // m_source stays empty for the rest of the process.
    std::call_once(g_sourceOnce, [] { m_source = readSourceName("/proc/self/exe"); });
}

const char* ExecutionInfo::extractFileName(const char* path) {
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

char* ExecutionInfo::formatDateAndTime(char* buf, unsigned size, long time) {
    static const char* const days[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    if (!buf || size == 0) return buf;
    time_t t = time != 0 ? static_cast<time_t>(time) : ::time(nullptr);
    struct tm tmv;
    std::memset(&tmv, 0, sizeof tmv);
    nmb_util::localtime(&t, &tmv);
    std::snprintf(buf, size, "%04lld-%02d-%02d %02d:%02d:%02d, %s", tmv.tm_year + 1900LL, tmv.tm_mon + 1, tmv.tm_mday,
                  tmv.tm_hour, tmv.tm_min, tmv.tm_sec, days[(tmv.tm_wday % 7 + 7) % 7]);
    return buf;
}

void ExecutionInfo::logMessage(bool flush, const char* file, int line, int conCode, long retCode, const void* raw,
                               unsigned rawSize, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string body = vformat(fmt, ap, kTextMax);
    va_end(ap);

    m_conCode = conCode;
    m_retCode = retCode;
    getSource();

    std::unique_ptr<MESSAGE> m(new MESSAGE);
    m->ticks = nowTicks();
    const char* base = extractFileName(file);
    // retCode is printed as unsigned long, so a return code of -1 appears as a large positive
    // number.
    if (conCode != 0 || retCode != 0) {
        m->text = format(kTextMax, "[%s:%d], conCode: %d, retCode: %lu, message: %s", base, line, conCode,
                         static_cast<unsigned long>(retCode), body.c_str());
    } else {
        m->text = format(kTextMax, "[%s:%d], %s", base, line, body.c_str());
    }
    m_expectedLength += m->text.size() + 7;

    if (rawSize != 0) {
        // The data as text: up to its first zero byte, at most rawSize bytes.
        size_t len = 0;
        if (raw) {
            // The reported size is always rawSize, even when a zero byte cuts the text shorter. A
            // null raw with a non-zero size prints an empty data string.
            const void* zero = std::memchr(raw, 0, rawSize);
            len = zero ? static_cast<size_t>(static_cast<const char*>(zero) - static_cast<const char*>(raw)) : rawSize;
        }
        m->rawText = ", rawdata: size: " + std::to_string(static_cast<unsigned long long>(rawSize)) + ", data: \"" +
                     std::string(static_cast<const char*>(raw ? raw : ""), len) + "\"";
        m->rawTextSize = m->rawText.size();
        m_expectedLength += m->rawText.size();
    }
    m_messages.push_back(std::move(m));
    if (flush) writeLog();
}

void ExecutionInfo::writeLog() {
    if (m_messages.empty()) return;
    getSource();

    std::string out;
    // Only a capacity hint built from m_expectedLength; longer text still grows the string.
    out.reserve(m_expectedLength + 100 * m_messages.size() + 256 + m_source.size());
    char date[128];
    formatDateAndTime(date, sizeof date, 0);
    out += format(sizeof date + m_source.size() + 64, "%s, %s(%li/%li),\n", date, m_source.c_str(),
                  static_cast<long>(::getpid()), static_cast<long>(::syscall(SYS_gettid)));
    m_expectedLength = 0;

    const clock_t first = m_messages.front()->ticks;
    for (const std::unique_ptr<MESSAGE>& m : m_messages) {
        char ms[32];
        // Offsets are measured from the first queued message, so the first line always shows 0ms.
        // Dividing by 1000 gives milliseconds when clock() counts microseconds.
        std::snprintf(ms, sizeof ms, "%8dms ", static_cast<int>((m->ticks - first) / 1000));
        out += ms;
        out += m->text;
        out += '\n';
        if (!m->rawText.empty()) {
            out += m->rawText;
            out += '\n';
        }
    }
    m_messages.clear();
    m_outBuffer.swap(out);
    m_outLength = static_cast<int>(m_outBuffer.size());

    // Only the connection code of the last message decides the level; return codes never raise it.
    const int lvl = m_conCode != 0 ? log_nmb::LOG_E : log_nmb::LOG_I;
    NMB_LOG_AT("LOG", lvl) << m_outBuffer;
}
