// Portable utility functions: strings, numbers, byte dumps, dates, socket
// endpoints, name resolution and paths. Nothing here writes to the log.
#include "nmb/base/util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <thread>

namespace nmb_util {

namespace {

// Digits indexed by a nibble value, 0 to 15.
const char kUpperHex[] = "0123456789ABCDEF";
const char kLowerHex[] = "0123456789abcdef";

// Exactly the six ASCII blanks, tested by value, so no byte above 127 counts as space whatever the
// locale.
bool isTrimSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decimal digits of a magnitude, most significant first.
std::string decimalDigits(unsigned magnitude) {
    char tmp[16];
    int n = 0;
    // A do-while so that zero still yields "0"; 407 stores 7, 0, 4, which the loop below reverses.
    do {
        tmp[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::string out;
    // One extra byte for the '-' that signedText may insert.
    out.reserve(n + 1);
    while (n > 0) out.push_back(tmp[--n]);
    return out;
}

std::string signedText(int value, unsigned width, char fill) {
    // The magnitude is taken through unsigned arithmetic so that the most
    // negative int gives its full text.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    // E.g. -2147483648 gives the magnitude 2147483648u, whose digits then get the '-' in front.
    std::string out = decimalDigits(magnitude);
    if (value < 0) out.insert(out.begin(), '-');
    // The width counts the sign and the fill goes left of it: toString(-5, 4, '0') gives "00-5".
    if (width != 0) expandLeft(out, width, fill);
    return out;
}

std::string hexText(unsigned value, bool lower, int width, char fill) {
    const char* digits = lower ? kLowerHex : kUpperHex;
    char tmp[16];
    int n = 0;
    do {
        tmp[n++] = digits[value & 0xFu];
        value >>= 4;
    } while (value != 0);
    std::string out;
    while (n > 0) out.push_back(tmp[--n]);
    // A width of 0 or below pads nothing; 0x2F with width 4 and the default '0' fill gives "002F".
    if (width > 0) expandLeft(out, static_cast<unsigned>(width), fill);
    return out;
}

void appendHexByte(std::string& out, unsigned char b) {
    out.push_back(kUpperHex[b >> 4]);
    out.push_back(kUpperHex[b & 0xF]);
}

std::string uuidText(const unsigned char* bytes) {
    std::string out;
    // '[' plus 32 digits, 3 dashes and ']' make 37 characters.
    out.reserve(37);
    out.push_back('[');
    for (int i = 0; i < UUID_SIZE; ++i) {
        // A dash before bytes 4, 8 and 12 gives four groups of 8 digits.
        if (i != 0 && i % 4 == 0) out.push_back('-');
        appendHexByte(out, bytes[i]);
    }
    out.push_back(']');
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Padding and trimming
// ---------------------------------------------------------------------------

std::string& expandLeft(std::string& s, unsigned width, char fill) {
    // Pads only: "12345" with width 3 stays "12345".
    if (s.size() < width) s.insert(s.begin(), width - s.size(), fill);
    return s;
}

std::string& expandRight(std::string& s, unsigned width, char fill) {
    if (s.size() < width) s.append(width - s.size(), fill);
    return s;
}

std::string& ltrim(std::string& s) {
    size_t i = 0;
    while (i < s.size() && isTrimSpace(s[i])) ++i;
    s.erase(0, i);
    return s;
}

std::string& rtrim(std::string& s) {
    size_t n = s.size();
    while (n > 0 && isTrimSpace(s[n - 1])) --n;
    s.erase(n);
    return s;
}

std::string& trim(std::string& s) {
    rtrim(s);
    return ltrim(s);
}

std::string& compress_spaces(std::string& s) {
    // One pass that keeps the first blank of every run of blanks.
    size_t w = 0;
    // Only the space character counts; tabs are copied as they are. The write position never
    // passes the read position, so "a   b  " becomes "a b " in place, its trailing run kept as one
    // blank.
    for (size_t r = 0; r < s.size(); ++r) {
        if (s[r] == ' ' && w > 0 && s[w - 1] == ' ') continue;
        s[w++] = s[r];
    }
    s.resize(w);
    return s;
}

// ---------------------------------------------------------------------------
// Number texts
// ---------------------------------------------------------------------------

std::string toString(int value, unsigned width, char fill) {
    return signedText(value, width, fill);
}

std::string& toString(int value, std::string& out, unsigned width, char fill) {
    out = signedText(value, width, fill);
    return out;
}

std::string toString(unsigned value, unsigned width, char fill) {
    std::string out = decimalDigits(value);
    if (width != 0) expandLeft(out, width, fill);
    return out;
}

std::string toHexString(unsigned value, bool lower, int width, char fill) {
    return hexText(value, lower, width, fill);
}

std::string& toHexString(unsigned value, std::string& out, bool lower, int width, char fill) {
    out = hexText(value, lower, width, fill);
    return out;
}

// ---------------------------------------------------------------------------
// Byte dumps
// ---------------------------------------------------------------------------

std::string formatBinToHexString(const char* data, int n) {
    std::string out;
    // A null pointer or a count of zero or below gives an empty string.
    if (data == nullptr || n <= 0) return out;
    out.reserve(static_cast<size_t>(n) * 2);
    for (int i = 0; i < n; ++i) appendHexByte(out, static_cast<unsigned char>(data[i]));
    return out;
}

std::string& c4_to_hex(std::string& out, const char* data) {
    // Appends to what out holds and always reads exactly 4 bytes; a null data leaves out
    // unchanged.
    if (data == nullptr) return out;
    for (int i = 0; i < 4; ++i) appendHexByte(out, static_cast<unsigned char>(data[i]));
    return out;
}

std::string uuidFormatted(const char* uuid) {
    // Starts zeroed, so a null pointer formats as 16 zero bytes.
    unsigned char bytes[UUID_SIZE] = {};
    if (uuid != nullptr) std::memcpy(bytes, uuid, UUID_SIZE);
    return uuidText(bytes);
}

std::string uuidFormatted(const std::string& uuid, bool /*flag*/) {
    // A shorter string is read as if padded with zero bytes.
    unsigned char bytes[UUID_SIZE] = {};
    // Bytes past the 16th are ignored; the copy uses size(), so zero bytes inside the string count
    // like any other.
    std::memcpy(bytes, uuid.data(), uuid.size() < UUID_SIZE ? uuid.size() : UUID_SIZE);
    return uuidText(bytes);
}

std::string printMessageToRead(const char* data, unsigned n) {
    std::string out;
    if (data == nullptr) return out;
    out.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        // Doubling the backslash keeps a literal backslash followed by digits from reading as an
        // escaped byte.
        if (c == '\\') {
            out += "\\\\";
        } else if ((c >= 32 && c <= 126) || c == '\r' || c == '\t' || c == '\n') {
            out.push_back(static_cast<char>(c));
        } else {
            // A backslash, three digits and the zero need 5 bytes; byte 7 becomes "\007".
            char tmp[8];
            std::snprintf(tmp, sizeof tmp, "\\%03d", static_cast<int>(c));
            out += tmp;
        }
    }
    return out;
}

std::string printableByte(char c) {
    unsigned char b = static_cast<unsigned char>(c);
    // 0x20 to 0x7E only; DEL and bytes above 127 are escaped too, e.g. a line feed becomes "\x0A".
    if (b >= 0x20 && b < 0x7F) return std::string(1, c);
    std::string out = "\\x";
    appendHexByte(out, b);
    return out;
}

// ---------------------------------------------------------------------------
// Date and time
// ---------------------------------------------------------------------------

char* formatDate(time_t t, char* buf) {
    if (buf == nullptr) return buf;
    struct tm tmv;
    // When the conversion fails the zeroed fields print as day 0, month 0 + 1 and year 0 + 1900:
    // "00/01/1900".
    if (nmb_util::localtime(&t, &tmv) == nullptr) std::memset(&tmv, 0, sizeof tmv);
    // Each field is cut modulo its width so 10 characters and the zero fit in 11 bytes; the double
    // modulo maps a negative year into range, e.g. -5 gives -5 + 10000 = 9995, and 12345 gives
    // 2345.
    std::snprintf(buf, 11, "%02u/%02u/%04u", static_cast<unsigned>(tmv.tm_mday) % 100u,
                  static_cast<unsigned>(tmv.tm_mon + 1) % 100u, static_cast<unsigned>(((tmv.tm_year + 1900LL) % 10000 + 10000) % 10000));
    return buf;
}

char* formatTime(time_t t, char* buf) {
    if (buf == nullptr) return buf;
    struct tm tmv;
    // A failed conversion prints as "00:00:00".
    if (nmb_util::localtime(&t, &tmv) == nullptr) std::memset(&tmv, 0, sizeof tmv);
    std::snprintf(buf, 9, "%02u:%02u:%02u", static_cast<unsigned>(tmv.tm_hour) % 100u,
                  static_cast<unsigned>(tmv.tm_min) % 100u, static_cast<unsigned>(tmv.tm_sec) % 100u);
    return buf;
}

// ---------------------------------------------------------------------------
// Sockets and endpoints
// ---------------------------------------------------------------------------

int getLocalEndpoint(void* socket, sockaddr_in* addr) {
    if (addr == nullptr) return -1;
    std::memset(addr, 0, sizeof *addr);
    if (socket == nullptr) {
        errno = EBADF;
        return -1;
    }
    socklen_t len = sizeof *addr;
    int r = ::getsockname(*static_cast<int*>(socket), reinterpret_cast<sockaddr*>(addr), &len);
    // Cleared again after a failed call, whatever the call left in it.
    if (r != 0) std::memset(addr, 0, sizeof *addr);
    return r;
}

int getRemoteEndpoint(void* socket, sockaddr_in* addr) {
    if (addr == nullptr) return -1;
    std::memset(addr, 0, sizeof *addr);
    if (socket == nullptr) {
        errno = EBADF;
        return -1;
    }
    socklen_t len = sizeof *addr;
    int r = ::getpeername(*static_cast<int*>(socket), reinterpret_cast<sockaddr*>(addr), &len);
    if (r != 0) std::memset(addr, 0, sizeof *addr);
    return r;
}

char* formatTCPEndpoint(char* buf, const void* addr) {
    if (buf == nullptr) return buf;
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    if (addr != nullptr) std::memcpy(&a, addr, sizeof a);
    char ip[INET_ADDRSTRLEN] = "0.0.0.0";
    if (::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip) == nullptr) std::strcpy(ip, "0.0.0.0");
    std::snprintf(buf, 22, "%s:%u", ip, static_cast<unsigned>(ntohs(a.sin_port)));
    return buf;
}

std::string formatTCPEndpoint(const void* addr) {
    char buf[32];
    return formatTCPEndpoint(buf, addr);
}

std::string& formatLocalEndpoint(std::string& out, void* socket) {
    sockaddr_in a;
    getLocalEndpoint(socket, &a);
    out = formatTCPEndpoint(&a);
    return out;
}

std::string& formatRemoteEndpoint(std::string& out, void* socket) {
    sockaddr_in a;
    getRemoteEndpoint(socket, &a);
    out = formatTCPEndpoint(&a);
    return out;
}

bool createSocketAddress(const std::string& host, unsigned short port, void* addr, bool tcp) {
    if (addr == nullptr) return false;
    // Cleared first so that every false return leaves addr all zero.
    std::memset(addr, 0, sizeof(sockaddr_in));
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    // The port goes to the resolver as a decimal service name, so it comes back in network byte
    // order in the answer.
    std::string service = toString(static_cast<unsigned>(port));
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
        // Freed on this path too whenever the resolver set res.
        if (res != nullptr) ::freeaddrinfo(res);
        return false;
    }
    bool ok = false;
    // Only the first answer is used, and only when it is IPv4 and long enough to read as
    // sockaddr_in.
    if (res->ai_addr != nullptr && res->ai_addr->sa_family == AF_INET &&
        res->ai_addrlen >= sizeof(sockaddr_in)) {
        const sockaddr_in* src = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
        sockaddr_in* dst = static_cast<sockaddr_in*>(addr);
        // Fields are copied one by one, so the padding stays zero from the clearing above.
        dst->sin_family = src->sin_family;
        dst->sin_port = src->sin_port;
        dst->sin_addr = src->sin_addr;
        ok = true;
    }
    ::freeaddrinfo(res);
    return ok;
}

int setSocketForAbortiveClose(void* socket) {
    if (socket == nullptr) {
        errno = EBADF;
        return -1;
    }
    linger lg;
    // Lingering on with a zero timeout makes the later close drop unsent data and reset the
    // connection instead of the normal FIN exchange.
    lg.l_onoff = 1;
    lg.l_linger = 0;
    return ::setsockopt(*static_cast<int*>(socket), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

int shutdownSocketForSend(void* socket) {
    if (socket == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Ends the sending direction only: the peer sees end of stream while this side can still read.
    return ::shutdown(*static_cast<int*>(socket), SHUT_WR);
}

void guiMilliSleep(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---------------------------------------------------------------------------
// Host name
// ---------------------------------------------------------------------------

int getHostName(std::string& name, std::string& error) {
    // The lookups are calls of the socket API (Windows: Winsock's), which
    // the host program may not have started.
    startSocketAPI();
    // One byte more than gethostname may fill, so the zeroed last byte terminates even a truncated
    // name.
    char host[101];
    std::memset(host, 0, sizeof host);
    int r = ::gethostname(host, 100);
    if (r != 0) {
        error = "gethostname error: " + toString(r);
        return r;
    }
    name = host;
    // The re-entrant form of the host lookup: same answers and error
    // numbers, safe on any thread.
    hostent he;
    hostent* result = nullptr;
    int herr = 0;
    // Starts at 1024 bytes and doubles on each ERANGE until it reaches 1 MiB (1 << 20), the last
    // size tried.
    std::vector<char> work(1024);
    int rc;
    while ((rc = ::gethostbyname_r(host, &he, work.data(), work.size(), &result, &herr)) == ERANGE &&
           work.size() < (1u << 20)) {
        work.resize(work.size() * 2);
    }
    // Only the first address of the answer is appended.
    if (rc == 0 && result != nullptr && result->h_addrtype == AF_INET && result->h_addr_list != nullptr &&
        result->h_addr_list[0] != nullptr) {
        char ip[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, result->h_addr_list[0], ip, sizeof ip) != nullptr) {
            name += "(";
            name += ip;
            name += ")";
        }
    } else {
        // The name stays the bare host name and the result is still 0; herr gives the resolver's
        // error code.
        error = "gethostbyname error: " + toString(herr);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

int strCmpNoCase(const std::string& a, const char* b) {
    return strCmpNoCase(a.c_str(), b);
}

int strCmpNoCase(const char* a, const std::string& b) {
    return strCmpNoCase(a, b.c_str());
}

int strCmpNoCase(const std::string& a, const std::string& b) {
    return strCmpNoCase(a.c_str(), b.c_str());
}

std::vector<std::string>& split(const std::string& s, char separator, std::vector<std::string>& out,
                                bool skipEmpty) {
    out.clear();
    size_t start = 0;
    // Stops when start reaches the end, so a trailing separator adds no empty piece: "a,,b," gives
    // "a", "", "b", or "a", "b" when empty pieces are skipped.
    while (start < s.size()) {
        size_t pos = s.find(separator, start);
        if (pos == std::string::npos) {
            out.push_back(s.substr(start));
            break;
        }
        if (!(skipEmpty && pos == start)) out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
    return out;
}

std::vector<std::string> split(const std::string& s, char separator, bool skipEmpty) {
    std::vector<std::string> out;
    split(s, separator, out, skipEmpty);
    return out;
}

char* strtok(char* text, const char* separators) {
    // The save position lives only for this call, so each call yields only the first token;
    // strtok_r also writes a zero into text after it.
    char* save = nullptr;
    return ::strtok_r(text, separators, &save);
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

char* makepath(const char* path, const char* extension) {
    if (path == nullptr || *path == '\0') return nullptr;
    // A path ending in a separator names a directory: its file name is
    // empty (split drops one trailing empty piece, so test it here).
    if (path[std::strlen(path) - 1] == '/') return nullptr;
    std::vector<std::string> pieces;
    // Empty pieces are kept, so "/a/b.txt" splits into "", "a", "b.txt" and the rejoin below
    // restores the leading '/'.
    split(path, '/', pieces, false);
    if (pieces.empty() || pieces.back().empty()) return nullptr;

    std::string& fileName = pieces.back();
    std::vector<std::string> parts;
    // Empty pieces are skipped: "arch.tar.gz" with extension "bak" gives "arch.tar.bak"; a null
    // extension keeps the last piece.
    split(fileName, '.', parts, true);
    if (parts.size() == 1) {
        if (extension != nullptr) fileName = parts[0] + "." + extension;
    } else if (parts.size() > 1) {
        std::string name;
        for (size_t i = 0; i + 1 < parts.size(); ++i) name += parts[i] + ".";
        name += extension != nullptr ? std::string(extension) : parts.back();
        fileName = name;
    } else if (extension != nullptr) {
        // A name made of dots only keeps them and gets the extension.
        fileName += ".";
        fileName += extension;
    }

    std::string result;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) result.push_back('/');
        result += pieces[i];
    }
    if (result.empty()) return nullptr;
    // The copy includes the terminating zero.
    char* out = new char[result.size() + 1];
    std::memcpy(out, result.c_str(), result.size() + 1);
    return out;
}

}  // namespace nmb_util
