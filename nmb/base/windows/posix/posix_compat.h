// The few POSIX names the shared code uses, for the Windows build.
//
// The shared sources include the usual POSIX headers; in the Windows build
// this directory stands in front of the system's, and each of its headers
// lands here. Only what the shared code calls is provided, each with the
// contract the shared code relies on; nothing here is a general emulation.
#pragma once

#include "nmb/base/platform.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifndef SHUT_WR
#define SHUT_WR SD_SEND
#endif
#ifndef SHUT_RD
#define SHUT_RD SD_RECEIVE
#endif
#ifndef SHUT_RDWR
#define SHUT_RDWR SD_BOTH
#endif
// Sockets are never inherited by children here (no fork), and WinSock has
// no SIGPIPE to suppress.
#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0
#endif
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
#ifndef ESHUTDOWN
#define ESHUTDOWN WSAESHUTDOWN
#endif
#ifndef SYS_gettid
#define SYS_gettid 186
#endif

// setsockopt and getsockopt with the POSIX pointer type.
inline int setsockopt(SOCKET s, int level, int name, const void* value, int length) {
    return ::setsockopt(s, level, name, static_cast<const char*>(value), length);
}
inline int getsockopt(SOCKET s, int level, int name, void* value, int* length) {
    return ::getsockopt(s, level, name, static_cast<char*>(value), length);
}

// The C runtime's environment (the one getenv reads), set and cleared.
inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name) != nullptr) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// There is no /proc: a link never resolves.
inline long readlink(const char*, char*, size_t) {
    errno = ENOENT;
    return -1;
}

// The only system call the shared code makes: the calling thread's id.
inline long syscall(long) { return static_cast<long>(GetCurrentThreadId()); }

inline struct tm* compat_localtime_r(const time_t* t, struct tm* out) {
    return localtime_s(out, t) == 0 ? out : nullptr;
}
#ifndef localtime_r
#define localtime_r compat_localtime_r
#endif

inline struct tm* compat_gmtime_r(const time_t* t, struct tm* out) {
    return gmtime_s(out, t) == 0 ? out : nullptr;
}
#ifndef gmtime_r
#define gmtime_r compat_gmtime_r
#endif

inline char* compat_ctime_r(const time_t* t, char* buf) {
    return ctime_s(buf, 26, t) == 0 ? buf : nullptr;
}
#ifndef ctime_r
#define ctime_r compat_ctime_r
#endif

// The XSI form: 0 with the text in buf. The codes here are the system's
// (GetLastError, WSAGetLastError): their text comes from the system, without
// its line end.
inline int strerror_r(int err, char* buf, size_t size) {
    if (size == 0) return ERANGE;
    buf[0] = '\0';
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(err), 0, buf, static_cast<DWORD>(size), nullptr);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ')) buf[--n] = '\0';
    if (n == 0) std::snprintf(buf, size, "error %d", err);
    return 0;
}

// The glibc re-entrant host lookup over WinSock's, whose answer is kept per
// thread: the answer is copied into the caller's work area.
inline int gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t size,
                           struct hostent** result, int* herr) {
    *result = nullptr;
    hostent* h = ::gethostbyname(name);
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list == nullptr || h->h_addr_list[0] == nullptr) {
        *herr = WSAGetLastError();
        return *herr != 0 ? *herr : -1;
    }
    // One address and no aliases: what the callers read.
    size_t need = 2 * sizeof(char*) + sizeof(char*) + static_cast<size_t>(h->h_length);
    if (size < need) return ERANGE;
    char** list = reinterpret_cast<char**>(buf);
    char** aliases = list + 2;
    char* addr = buf + 3 * sizeof(char*);
    std::memcpy(addr, h->h_addr_list[0], static_cast<size_t>(h->h_length));
    list[0] = addr;
    list[1] = nullptr;
    aliases[0] = nullptr;
    ret->h_name = const_cast<char*>(name);
    ret->h_aliases = aliases;
    ret->h_addrtype = h->h_addrtype;
    ret->h_length = h->h_length;
    ret->h_addr_list = list;
    *result = ret;
    *herr = 0;
    return 0;
}
