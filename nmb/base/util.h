// Utility functions of the framework (namespace nmb_util).
//
// The portable half (strings, numbers, hexadecimal dumps, dates, socket
// endpoints, name resolution, paths) lives in nmb/base/util.cpp; the platform half
// (files, semaphores, identifiers, processes, socket waits, system log) in
// nmb/base/linux/lin_util.cpp. No function here writes to the framework log.
#pragma once

#include <netinet/in.h>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "nmb/base/platform.h"

namespace nmb_util {

// Bytes of a UUID in its 16-byte form.
constexpr int UUID_SIZE = 16;
// The platform's error number for a refused connection.
constexpr int E_CONN_REFUSED = nmb::kConnRefusedError;

// ---------------------------------------------------------------------------
// Padding and trimming (in place; each returns the same string)
// ---------------------------------------------------------------------------
std::string& expandLeft(std::string& s, unsigned width, char fill = ' ');
std::string& expandRight(std::string& s, unsigned width, char fill = ' ');
std::string& ltrim(std::string& s);
std::string& rtrim(std::string& s);
std::string& trim(std::string& s);
std::string& compress_spaces(std::string& s);

// ---------------------------------------------------------------------------
// Number texts (width 0: no padding; a text is never cut to the width)
// ---------------------------------------------------------------------------
std::string toString(int value, unsigned width = 0, char fill = ' ');
std::string& toString(int value, std::string& out, unsigned width = 0, char fill = ' ');
std::string toString(unsigned value, unsigned width = 0, char fill = ' ');
std::string toHexString(unsigned value, bool lower = false, int width = 0, char fill = '0');
std::string& toHexString(unsigned value, std::string& out, bool lower = false, int width = 0,
                         char fill = '0');

// ---------------------------------------------------------------------------
// Byte dumps
// ---------------------------------------------------------------------------
// Two upper-case hexadecimal digits per byte; empty for n <= 0.
std::string formatBinToHexString(const char* data, int n);
// Appends the 8 upper-case hexadecimal digits of the first 4 bytes of data.
std::string& c4_to_hex(std::string& out, const char* data);
// "[XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX]" of 16 bytes (37 characters).
std::string uuidFormatted(const char* uuid);
// The same for the string's first 16 bytes (missing bytes count as zero);
// the flag has no effect.
std::string uuidFormatted(const std::string& uuid, bool flag = false);
// Readable copy of raw bytes: printable bytes, CR, TAB and LF are kept, a
// backslash is doubled, every other byte becomes "\" and three decimal digits.
std::string printMessageToRead(const char* data, unsigned n);
// One byte of outside input for a log line: printable ASCII as itself,
// every other byte (line ends included) as "\x" and two upper-case
// hexadecimal digits, so that a quoted byte never breaks or hides a line.
std::string printableByte(char c);

// ---------------------------------------------------------------------------
// Date and time (local time)
// ---------------------------------------------------------------------------
// dd/mm/yyyy and a terminating zero (buf holds at least 11 bytes); a year
// beyond four digits (or before year 0) gives its value modulo 10000.
char* formatDate(time_t t, char* buf);
// hh:mm:ss and a terminating zero (buf holds at least 9 bytes).
char* formatTime(time_t t, char* buf);

// ---------------------------------------------------------------------------
// Sockets and endpoints (a socket is passed as a pointer to its descriptor;
// an address is the 16-byte IPv4 socket address)
// ---------------------------------------------------------------------------
int getLocalEndpoint(void* socket, sockaddr_in* addr);
int getRemoteEndpoint(void* socket, sockaddr_in* addr);
// "a.b.c.d:port" into buf (at least 22 bytes); returns buf.
char* formatTCPEndpoint(char* buf, const void* addr);
std::string formatTCPEndpoint(const void* addr);
// "a.b.c.d:port" of the local / peer end; "0.0.0.0:0" when the query fails.
std::string& formatLocalEndpoint(std::string& out, void* socket);
std::string& formatRemoteEndpoint(std::string& out, void* socket);
// Resolves host (IPv4 only) and port into addr; false leaves addr all zero.
bool createSocketAddress(const std::string& host, unsigned short port, void* addr, bool tcp = true);
int setSocketForAbortiveClose(void* socket);
int shutdownSocketForSend(void* socket);
void guiMilliSleep(int ms);

// ---------------------------------------------------------------------------
// Host name
// ---------------------------------------------------------------------------
// name becomes "host(a.b.c.d)", or the bare host name with an error text when
// it does not resolve (result 0); a failing gethostname gives its result.
int getHostName(std::string& name, std::string& error);

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------
int strCmpNoCase(const std::string& a, const char* b);
int strCmpNoCase(const char* a, const std::string& b);
int strCmpNoCase(const std::string& a, const std::string& b);
std::vector<std::string>& split(const std::string& s, char separator, std::vector<std::string>& out,
                                bool skipEmpty = false);
std::vector<std::string> split(const std::string& s, char separator, bool skipEmpty = false);
// First token of text (re-entrant tokeniser; no position kept between calls).
char* strtok(char* text, const char* separators);

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------
// Replaces or adds the extension of the path's file name. The result is a new
// string freed with delete[], or null for an empty result, an empty path or
// an empty file name.
char* makepath(const char* path, const char* extension);

// ===========================================================================
// Platform half
// ===========================================================================

// File access and paths -----------------------------------------------------
int access(const char* path, int mode);
// Names (without directory) of the entries of the pattern's directory whose
// names match its last component: same length, "?" matches any one
// character, every other character matches itself. The list is emptied
// first; a directory that cannot be opened leaves it empty.
void findFiles(const std::string& pattern, std::vector<std::string>& list);
// Path of the running executable, or "" when it cannot be read.
std::string get_selfpath();
// Directory of the running executable ("." when unknown).
std::string getProgramDirectory();
int gotoProgramDirectory();
// Creates every directory of the path (mode 0700); the result is that of the
// creation of the whole path (0, or -1 with errno set).
int recursive_mkdir(const char* path);

// Unnamed process-private semaphores (count 0 at creation) ------------------
void* createSemaf();
void destroySemaf(void* h);
int requestSemaf(void* h);
bool tryRequestSemaf(void* h);
int releaseSemaf(void* h);

// Identifiers ---------------------------------------------------------------
void uuidCreate(char* out);  // UUID_SIZE bytes
std::string uuidCreateAscii();  // 32 upper-case hexadecimal digits
// Small number of the calling thread: its position in a table of 64 (from 0),
// or 99 when the table is full.
int getThisThreadId();

// System information --------------------------------------------------------
int getSystemError();
// The system's text for err into buf (cut to size - 1); empty for err 0.
char* formatSystemError(int err, char* buf, unsigned size);
void getThisHostName(char* buf, int size);
unsigned long getProcMemSize();
int getHandleCount();
// What a session context's closing line ends with: " (handles:N)" with the
// open-handle count on Windows, nothing on Linux.
std::string handleCountSuffix();
// Claims a process-wide name (a Unix stream socket bound in the abstract
// namespace, kept open for the life of the process).
bool setUniqueInstance(const std::string& name, int* err = nullptr, std::string* text = nullptr);
struct tm* localtime(const time_t* t, struct tm* out);
int strCmpNoCase(const char* a, const char* b);
int strnCmpNoCase(const char* a, const char* b, unsigned n);
int snprintf(char* buf, int size, const char* fmt, ...) NMB_PRINTF_FORMAT(3, 4);

// Processes -----------------------------------------------------------------
bool logExecuteCommand(const char* command, bool noWait, const char* directory, unsigned long* result,
                       _PROCESS_INFORMATION* info);
bool logKillCommand(_PROCESS_INFORMATION* info, std::string* text = nullptr);

// Sockets -------------------------------------------------------------------
// What a process's socket calls need: SIGPIPE ignored (Linux); the socket
// API started (Windows, as startSocketAPI).
void initSocketAPI();
// The socket API started for this library, once, by the first call (0 or the
// system's error; Windows: WSAStartup, Linux: nothing to do), and given back
// by endSocketAPI, after which the next call starts it again. A host that
// did not start it itself needs nothing more.
int startSocketAPI();
void endSocketAPI();
bool makeSocketNonBlocking(void* socket);
// A second descriptor of the same open file, not inherited by children; -1
// with errno set when none can be had.
int duplicateFileDescriptor(int fd);
int millisleep(int ms);
// One-shot readiness waits (ms < 0: no limit, 0: poll). Results: 1 (or the
// readable/writable bits for RW) when ready, 0 when the time ran out,
// -1000 - errno when the socket cannot be registered, -2000 - errno when the
// wait fails, -3001 / -4001 / -5001 when the event lacks the interest, and
// for the connect wait -6000 - the connection's error.
int waitSocketReadyForReading(void* socket, int ms);
int waitSocketReadyForWriting(void* socket, int ms);
int waitSocketReadyForRW(void* socket, int ms);
int waitSocketConnectToServer(void* socket, int ms);

// The epoll instances of the socket waits: one per waiting thread, created on
// its first wait and closed when the thread ends.
class EpollM {
public:
    EpollM();
    ~EpollM();
    EpollM(const EpollM&) = delete;
    EpollM& operator=(const EpollM&) = delete;
    // The calling thread's epoll descriptor; -1 with errno set when it
    // cannot be created.
    int get();
};
extern EpollM epollm;

// System log ----------------------------------------------------------------
// One line "evento=NNN mensagem=\"text\"" at the information level of the
// user facility, the text formatted from fmt (at most 255 characters). Pass
// outside text as an argument ("%s"), never as the format.
void systemLog(int event, const char* ident, const char* fmt, ...) NMB_PRINTF_FORMAT(3, 4);
void systemLog(int event, const std::string& ident, const char* fmt, ...)
    NMB_PRINTF_FORMAT(3, 4);
// Test seam: the Unix datagram socket the lines go to ("/dev/log" unless
// changed; an empty path restores the default). On Windows, a file the lines
// are appended to instead of the event log, each as "IDENT: evento=...".
void setSystemLogPath(const std::string& path);

}  // namespace nmb_util
