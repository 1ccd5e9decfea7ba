// Tests of the portable utility functions.
#include "nmb/base/util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

using namespace nmb_util;

namespace {

struct IntCase {
    int value;
    unsigned width;
    char fill;
    const char* text;
};

// Each row goes through both toString forms: the one returning a new string, and the one writing
// into a caller's string, which must return that same string and replace its "old contents" rather
// than append. INT_MIN is listed because its magnitude has no positive int.
TEST(UtilNumbers, DecimalTextOfIntBothForms) {
    const IntCase cases[] = {
        {0, 0, ' ', "0"},
        {-5, 0, ' ', "-5"},
        {7, 3, '0', "007"},
        {12345, 3, '0', "12345"},  // never cut to the width
        {42, 5, ' ', "   42"},
        {INT_MAX, 0, ' ', "2147483647"},
        {INT_MIN, 0, ' ', "-2147483648"},
        {INT_MIN + 1, 0, ' ', "-2147483647"},
        {-5, 4, '0', "00-5"},  // the finished text is padded, sign included
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(toString(c.value, c.width, c.fill), c.text);
        std::string out = "old contents";
        // Comparing addresses proves the returned reference is out itself, not a copy.
        EXPECT_EQ(&toString(c.value, out, c.width, c.fill), &out);
        EXPECT_EQ(out, c.text);
    }
}

// The unsigned overload: a width below the digit count, as with 2 for 123456, leaves the text
// whole.
TEST(UtilNumbers, DecimalTextOfUnsigned) {
    EXPECT_EQ(toString(0u), "0");
    EXPECT_EQ(toString(4294967295u), "4294967295");
    EXPECT_EQ(toString(9u, 4, '0'), "0009");
    EXPECT_EQ(toString(123456u, 2, '0'), "123456");
}

TEST(UtilNumbers, HexTextBothForms) {
    struct Case {
        unsigned value;
        bool lower;
        // The width is an int here, so a negative width (-4) is checked to mean no padding: 0x10
        // gives just "10".
        int width;
        char fill;
        const char* text;
    } const cases[] = {
        {255, false, 4, '0', "00FF"}, {255, true, 4, '0', "00ff"}, {0, false, 0, '0', "0"},
        {0xDEADBEEFu, false, 0, '0', "DEADBEEF"}, {0xDEADBEEFu, true, 2, '0', "deadbeef"},
        {0xA, false, 3, ' ', "  A"}, {0x10, false, -4, '0', "10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(toHexString(c.value, c.lower, c.width, c.fill), c.text);
        // out starts as "x" and must end exactly equal to the expected text, so this form replaces
        // its target too.
        std::string out = "x";
        toHexString(c.value, out, c.lower, c.width, c.fill);
        EXPECT_EQ(out, c.text);
    }
}

// expandLeft and expandRight pad in place and return the string; a width at or below the length
// ("abcdef" with 3 or 6) leaves it unchanged.
TEST(UtilStrings, PaddingTrimmingAndSpaces) {
    std::string s = "ab";
    EXPECT_EQ(expandLeft(s, 5, '*'), "***ab");
    s = "ab";
    EXPECT_EQ(expandRight(s, 4, '-'), "ab--");
    s = "abcdef";
    EXPECT_EQ(expandLeft(s, 3, '*'), "abcdef");
    EXPECT_EQ(expandRight(s, 6, '*'), "abcdef");

    struct Case {
        const char* in;
        const char* l;
        const char* r;
        const char* both;
    } const cases[] = {
        {"  a b \t", "a b \t", "  a b", "a b"},
        {"\r\n\v\fx\r\n\v\f", "x\r\n\v\f", "\r\n\v\fx", "x"},
        {" \t ", "", "", ""},
        {"", "", "", ""},
        {"x", "x", "x", "x"},
    };
    for (const Case& c : cases) {
        // Each trim gets its own copy because all three change their argument; the second row
        // shows \r, \n, \v and \f are trimmed like ' ' and \t.
        std::string a = c.in, b = c.in, t = c.in;
        EXPECT_EQ(ltrim(a), c.l);
        EXPECT_EQ(rtrim(b), c.r);
        EXPECT_EQ(trim(t), c.both);
    }

    // Only runs of spaces collapse to one: in "a \t  b" the tab stays and the two spaces after it
    // become one, and "a\t\tb" is left as it is.
    const std::pair<const char*, const char*> spaces[] = {
        {"a    b", "a b"}, {"  a  b  ", " a b "}, {"a \t  b", "a \t b"}, {"a\t\tb", "a\t\tb"}, {"", ""},
    };
    for (const auto& p : spaces) {
        std::string x = p.first;
        EXPECT_EQ(compress_spaces(x), p.second);
    }
}

TEST(UtilDumps, HexOfBytesAndUuidText) {
    const char bytes[] = {'\x00', '\xAB', '\xff', '\x10'};
    // Two uppercase digits per byte, so 4 bytes give 8 characters; a length of zero or below gives
    // empty text.
    EXPECT_EQ(formatBinToHexString(bytes, 4), "00ABFF10");
    EXPECT_EQ(formatBinToHexString(bytes, 0), "");
    EXPECT_EQ(formatBinToHexString(bytes, -3), "");

    std::string out = "id=";
    // c4_to_hex appends the four bytes' digits, keeping the "id=" already in out.
    c4_to_hex(out, bytes);
    EXPECT_EQ(out, "id=00ABFF10");

    char uuid[16];
    // Bytes 0 to 15 make the layout visible: 32 digits in four groups of eight, inside brackets,
    // 37 characters in all.
    for (int i = 0; i < 16; ++i) uuid[i] = static_cast<char>(i);
    const char* expected = "[00010203-04050607-08090A0B-0C0D0E0F]";
    EXPECT_EQ(uuidFormatted(uuid), expected);
    EXPECT_EQ(uuidFormatted(std::string(uuid, 16), true), expected);
    EXPECT_EQ(uuidFormatted(std::string(uuid, 16)).size(), 37u);
    // A short string is read as if padded with zero bytes, never past its end.
    EXPECT_EQ(uuidFormatted(std::string("\xFF\xEE", 2)), "[FFEE0000-00000000-00000000-00000000]");
}

TEST(UtilDumps, ReadableCopyOfRawBytes) {
    struct Case {
        std::string in;
        std::string out;
    } const cases[] = {
        {std::string("a\\\x01\n\xFF", 5), "a\\\\\\001\n\\255"},
        {std::string("\r\t x~", 5), "\r\t x~"},
        {std::string("\x7F\x00\x1F", 3), "\\127\\000\\031"},
        {std::string(), std::string()},
    };
    for (const Case& c : cases) {
        // Printable ASCII, \r, \t and \n pass through, a backslash is doubled and any other byte
        // becomes a backslash and three decimal digits: 0x01 gives \001, 0x7F \127, 0xFF \255.
        EXPECT_EQ(printMessageToRead(c.in.data(), static_cast<unsigned>(c.in.size())), c.out);
    }
}

// Unlike printMessageToRead, control, 0x7F and high bytes become \x with two uppercase hex digits,
// and a backslash is not doubled.
TEST(UtilDumps, PrintableByteEscapesEverythingButPrintableAscii) {
    EXPECT_EQ(printableByte('z'), "z");
    EXPECT_EQ(printableByte(' '), " ");
    EXPECT_EQ(printableByte('~'), "~");
    EXPECT_EQ(printableByte('\\'), "\\");
    EXPECT_EQ(printableByte('\n'), "\\x0A");
    EXPECT_EQ(printableByte('\r'), "\\x0D");
    EXPECT_EQ(printableByte('\0'), "\\x00");
    EXPECT_EQ(printableByte('\x7F'), "\\x7F");
    EXPECT_EQ(printableByte(static_cast<char>(0xFF)), "\\xFF");
}

TEST(UtilTime, DateAndTimeInLocalTime) {
    const time_t t = 1706745599;  // 2024-01-31 23:59:59 UTC
    char date[11];
    char tm[9];
    // formatDate and formatTime work in local time, so each block sets TZ and calls tzset before
    // formatting; the buffers hold dd/mm/yyyy and hh:mm:ss with their terminators.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_STREQ(formatDate(t, date), "31/01/2024");
    EXPECT_STREQ(formatTime(t, tm), "23:59:59");
    // Three hours west of UTC: the same instant is still the 31st, 20:59:59.
    setenv("TZ", "<-03>3", 1);
    tzset();
    EXPECT_STREQ(formatDate(t, date), "31/01/2024");
    EXPECT_STREQ(formatTime(t, tm), "20:59:59");
    // One hour east: the next day.
    setenv("TZ", "<+01>-1", 1);
    tzset();
    EXPECT_STREQ(formatDate(t, date), "01/02/2024");
    EXPECT_STREQ(formatTime(t, tm), "00:59:59");
}

// Past year 2^31 the year no longer fits an int once 1900 is added: the
// texts keep the year's low digits instead of overflowing.
TEST(UtilTime, DateOfAYearBeyondTheIntRange) {
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t t = static_cast<time_t>(67767976295000000LL);  // 2147483649-12-12 10:13:20
    char date[16];
    // Filling with 'x' shows what formatDate writes: date[11] still 'x' means it stopped at ten
    // characters and the terminator.
    std::memset(date, 'x', sizeof date);
    EXPECT_STREQ(formatDate(t, date), "12/12/3649");
    EXPECT_EQ(date[11], 'x');
    char tm[9];
    EXPECT_STREQ(formatTime(t, tm), "10:13:20");
}

TEST(UtilTime, DatesPastJanuary2038) {
    setenv("TZ", "UTC", 1);
    tzset();
    char date[11];
    char tm[9];
    // One second past the largest 32-bit signed value, so the formatting must go through a 64-bit
    // time_t.
    const time_t t = static_cast<time_t>(2147483648LL);  // 2038-01-19 03:14:08
    EXPECT_STREQ(formatDate(t, date), "19/01/2038");
    EXPECT_STREQ(formatTime(t, tm), "03:14:08");
    const time_t later = static_cast<time_t>(4102444800LL);  // 2100-01-01 00:00:00
    EXPECT_STREQ(formatDate(later, date), "01/01/2100");
}

// The whole struct is zeroed so sin_zero holds no garbage; the port is stored in network order and
// callers pass only dotted-quad literals.
sockaddr_in makeAddr(const char* ip, unsigned short port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

TEST(UtilEndpoints, FormatAddressText) {
    // formatTCPEndpoint has a form returning a string and one filling a caller's buffer and
    // returning that buffer.
    sockaddr_in a = makeAddr("127.0.0.1", 51966);
    EXPECT_EQ(formatTCPEndpoint(&a), "127.0.0.1:51966");
    char buf[22];
    EXPECT_STREQ(formatTCPEndpoint(buf, &a), "127.0.0.1:51966");
    a = makeAddr("255.255.255.255", 65535);
    EXPECT_STREQ(formatTCPEndpoint(buf, &a), "255.255.255.255:65535");  // the longest text fits 22 bytes
    a = makeAddr("0.0.0.0", 0);
    EXPECT_EQ(formatTCPEndpoint(&a), "0.0.0.0:0");
}

// A connected pair of loopback TCP sockets.
struct TcpPair {
    // Descriptors start at -1 so the destructor closes only sockets that were opened; a test that
    // closes one itself sets it back to -1.
    int listener = -1, client = -1, server = -1;
    TcpPair() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 lets the system pick a free port; getsockname then reads the chosen one back into
        // a so the client can connect to it.
        sockaddr_in a = makeAddr("127.0.0.1", 0);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listener, 4), 0);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        client = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // connect completes against the listen backlog, so a single thread can connect first and
        // accept afterwards.
        server = accept(listener, nullptr, nullptr);
        EXPECT_GE(server, 0);
    }
    ~TcpPair() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
        close(listener);
    }
};

TEST(UtilEndpoints, LocalAndRemoteOfRealSockets) {
    TcpPair p;
    sockaddr_in local, remote;
    ASSERT_EQ(getLocalEndpoint(&p.client, &local), 0);
    ASSERT_EQ(getRemoteEndpoint(&p.server, &remote), 0);
    // The client's local endpoint and the server's remote endpoint are the same end of one
    // connection, so their texts match.
    EXPECT_EQ(formatTCPEndpoint(&local), formatTCPEndpoint(&remote));

    std::string l, r;
    formatLocalEndpoint(l, &p.client);
    formatRemoteEndpoint(r, &p.client);
    sockaddr_in srv;
    getLocalEndpoint(&p.server, &srv);
    EXPECT_EQ(r, formatTCPEndpoint(&srv));
    // rfind with position 0 tests for a prefix; the client's port is one the system assigned, so
    // it is never 0.
    EXPECT_EQ(l.rfind("127.0.0.1:", 0), 0u) << l;
    EXPECT_NE(l, "127.0.0.1:0");

    // A failing query shows the zeroed address.
    int bad = -1;
    sockaddr_in z;
    // The 0x5A fill proves the zeros after the failing call were written by getLocalEndpoint.
    std::memset(&z, 0x5A, sizeof z);
    EXPECT_EQ(getLocalEndpoint(&bad, &z), -1);
    EXPECT_EQ(z.sin_port, 0);
    EXPECT_EQ(z.sin_addr.s_addr, 0u);
    formatLocalEndpoint(l, &bad);
    formatRemoteEndpoint(r, &p.listener);  // a listener has no peer
    EXPECT_EQ(l, "0.0.0.0:0");
    EXPECT_EQ(r, "0.0.0.0:0");
}

TEST(UtilEndpoints, CreateSocketAddress) {
    sockaddr_in a;
    // The 0xAA fill checks that createSocketAddress clears sin_zero itself.
    std::memset(&a, 0xAA, sizeof a);
    ASSERT_TRUE(createSocketAddress("127.0.0.1", 8080, &a, true));
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(a.sin_port, htons(8080));
    EXPECT_EQ(formatTCPEndpoint(&a), "127.0.0.1:8080");
    for (unsigned char c : a.sin_zero) EXPECT_EQ(c, 0);

    // A name, not a literal, goes through resolution; only family and port are checked since the
    // resolved address may vary.
    ASSERT_TRUE(createSocketAddress("localhost", 53, &a, false));
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohs(a.sin_port), 53);

    std::memset(&a, 0xAA, sizeof a);
    // The .invalid domain never resolves, and on failure every byte of the address is left zero.
    EXPECT_FALSE(createSocketAddress("no-such-host.invalid", 80, &a, true));
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&a);
    for (size_t i = 0; i < sizeof a; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(UtilEndpoints, AbortiveCloseAndHalfClose) {
    {
        TcpPair p;
        // A half-close: the server reads end of stream while the server-to-client direction keeps
        // working.
        ASSERT_EQ(shutdownSocketForSend(&p.client), 0);
        char c;
        EXPECT_EQ(recv(p.server, &c, 1, 0), 0);  // end of stream
        // The other direction still works.
        ASSERT_EQ(send(p.server, "z", 1, 0), 1);
        EXPECT_EQ(recv(p.client, &c, 1, 0), 1);
    }
    {
        TcpPair p;
        // SO_LINGER on with a zero timeout makes close reset the connection, so the server's recv
        // fails with ECONNRESET instead of reading end of stream.
        ASSERT_EQ(setSocketForAbortiveClose(&p.client), 0);
        linger lg;
        socklen_t len = sizeof lg;
        getsockopt(p.client, SOL_SOCKET, SO_LINGER, &lg, &len);
        EXPECT_EQ(lg.l_onoff, 1);
        EXPECT_EQ(lg.l_linger, 0);
        close(p.client);
        // Cleared so the TcpPair destructor does not close this descriptor a second time.
        p.client = -1;
        char c;
        EXPECT_EQ(recv(p.server, &c, 1, 0), -1);
        EXPECT_EQ(errno, ECONNRESET);
    }
    // Both wrappers pass the failure of an invalid descriptor back as -1.
    int bad = -1;
    EXPECT_EQ(setSocketForAbortiveClose(&bad), -1);
    EXPECT_EQ(shutdownSocketForSend(&bad), -1);
}

TEST(UtilHost, HostNameWithAddressOrResolverError) {
    std::string name = "unchanged", error;
    // getHostName returns 0 either way: with the address resolved, name is the host followed by
    // its IPv4 text in parentheses; otherwise name is the bare host and error carries the resolver
    // message.
    ASSERT_EQ(getHostName(name, error), 0);
    char host[256] = {};
    // The buffer starts zeroed and one byte is held back, so host stays terminated even if the
    // name is cut.
    gethostname(host, sizeof host - 1);
    ASSERT_EQ(name.compare(0, strlen(host), host), 0) << name;
    if (error.empty()) {
        // "host(a.b.c.d)"
        ASSERT_GT(name.size(), strlen(host) + 2);
        EXPECT_EQ(name[strlen(host)], '(');
        EXPECT_EQ(name.back(), ')');
        std::string ip = name.substr(strlen(host) + 1, name.size() - strlen(host) - 2);
        in_addr ia;
        EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &ia), 1) << ip;
    } else {
        EXPECT_EQ(name, host);
        EXPECT_EQ(error.rfind("gethostbyname error: ", 0), 0u) << error;
    }
}

// Empty fields are kept unless skip is set, but a trailing separator adds no field: "a,b,," gives
// a, b and one empty field, and "," gives a single empty field.
TEST(UtilStrings, SplitTable) {
    struct Case {
        const char* in;
        bool skip;
        std::vector<std::string> out;
    } const cases[] = {
        {"a,,b,", false, {"a", "", "b"}},
        {"a,,b,", true, {"a", "b"}},
        {"", false, {}},
        {",", false, {""}},
        {",", true, {}},
        {",a", false, {"", "a"}},
        {"abc", false, {"abc"}},
        {"a,b,,", false, {"a", "b", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // Starting with "stale" checks that split replaces the vector's contents.
        std::vector<std::string> out = {"stale"};
        split(c.in, ',', out, c.skip);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(split(c.in, ',', c.skip), c.out);
    }
}

TEST(UtilStrings, CaseInsensitiveAndTokeniser) {
    EXPECT_EQ(strCmpNoCase(std::string("HeLLo"), "hello"), 0);
    EXPECT_EQ(strCmpNoCase("HELLO", std::string("hello")), 0);
    EXPECT_EQ(strCmpNoCase(std::string("abc"), std::string("ABD")) < 0, true);
    EXPECT_GT(strCmpNoCase(std::string("b"), "A"), 0);

    char text[] = "  one two";
    // Qualified to reach nmb_util::strtok rather than the C library's; leading delimiters are
    // skipped and a text of delimiters only yields null.
    EXPECT_STREQ(nmb_util::strtok(text, " "), "one");
    char other[] = ";;x;y";
    EXPECT_STREQ(nmb_util::strtok(other, ";"), "x");  // starts afresh on every call
    char none[] = "   ";
    EXPECT_EQ(nmb_util::strtok(none, " "), nullptr);
}

// makepath replaces the extension after the file name's last dot or appends one, and keeps the
// path when ext is null; a path that is empty or ends in a separator has no file name and is
// rejected with null.
TEST(UtilPaths, MakePathTable) {
    struct Case {
        const char* path;
        const char* ext;
        const char* out;  // null: rejected
    } const cases[] = {
        {"/opt/app/log.txt", "bak", "/opt/app/log.bak"},
        {"/opt/app/log", "txt", "/opt/app/log.txt"},
        {"a/b.c.d", nullptr, "a/b.c.d"},
        {"/x/name.", nullptr, "/x/name."},
        {"a/b.c.d", "e", "a/b.c.e"},
        {"name", nullptr, "name"},
        {"/x/name.", "z", "/x/name.z"},
        {"", "txt", nullptr},
        {"a//", "txt", nullptr},
        {"/", nullptr, nullptr},
        {"//", "txt", nullptr},
        // A single trailing separator leaves the file name empty as well.
        {"a/", nullptr, nullptr},
        {"/tmp/dir/", "ini", nullptr},
        {"dir.d/", "ini", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " / " + (c.ext ? c.ext : "(none)"));
        // The test releases the returned buffer with delete[] through unique_ptr<char[]>.
        std::unique_ptr<char[]> r(makepath(c.path, c.ext));
        if (c.out == nullptr) {
            EXPECT_EQ(r.get(), nullptr);
        } else {
            ASSERT_NE(r.get(), nullptr);
            EXPECT_STREQ(r.get(), c.out);
        }
    }
    EXPECT_EQ(makepath(nullptr, "x"), nullptr);
}

TEST(UtilSleep, SleepsAtLeastTheGivenTime) {
    // steady_clock cannot jump with wall-clock changes, so the measured span is at least the real
    // sleep.
    auto t0 = std::chrono::steady_clock::now();
    guiMilliSleep(15);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(ms.count(), 15);
    guiMilliSleep(0);
    guiMilliSleep(-1);  // nothing to sleep
}

}  // namespace
