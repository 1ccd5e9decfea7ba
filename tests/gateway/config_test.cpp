/*
 * Exercises the gateway's Config reader: the defaults used when no file exists, the line parser's
 * rules for keys, separators, comments and numbers, the accepted range of each numeric key, the
 * sizes derived after reading, the checks that end a reading, and the dump of settings. The
 * table-driven tests go through parse, which puts a fresh Config in library mode and records its
 * return value and every line it prints to standard output. SyslogSink and LogCapture collect what
 * reaches the system log and the program log, so messages can be compared exactly. The dump tests
 * set prx_app::runningAsDLL, runningAsService and an environment variable before each dump,
 * because all three change what is dumped.
 */
#include "gateway/config.h"

#include "broker/config/broker_config.h"
#include "gateway/app.h"
#include "nmb/base/util.h"
#include "support/app_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

using test_support::LogCapture;
using test_support::SyslogSink;

namespace {

// Splits captured output at '\n' only, so a '\r' stays in its line. Interior empty lines are kept,
// but a final newline adds no empty entry: "a\n\nb" gives {"a", "", "b"}, while "a\n" gives {"a"}.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        // When no newline was left, end equals the size, so start passes the size and the loop
        // stops.
        start = end + 1;
    }
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Builds the exact text the system log is expected to receive, with the event number zero-padded
// to three digits: event 10 and "x" give evento=010 mensagem="x". The fixed part plus three digits
// fits easily in the 32-byte head.
std::string syslogMessage(int event, const std::string& text) {
    char head[32];
    std::snprintf(head, sizeof head, "evento=%03d mensagem=\"", event);
    return head + text + "\"";
}

// Creates a uniquely named file with mkstemp, which overwrites the XXXXXX of tmpl in place, so
// path is read only after the call. If mkstemp fails, nothing is written and path keeps the
// template text.
struct TempFile {
    explicit TempFile(const std::string& content) {
        char tmpl[] = "/tmp/cfc_test_XXXXXX";
        int fd = ::mkstemp(tmpl);
        path = tmpl;
        if (fd >= 0) {
            // A short or failed write is not retried; the tests that use this file write only a
            // few lines.
            ssize_t w = ::write(fd, content.data(), content.size());
            (void)w;
            ::close(fd);
        }
    }
    // Removes the file when the object goes out of scope, so it is gone even after a failed
    // assertion.
    ~TempFile() { ::unlink(path.c_str()); }
    std::string path;
};

// Runs the parser over lines in library mode, catching standard output.
struct Parsed {
    Config c;
    // Stays -1 until parse stores the value returned by initFromLines.
    int result = -1;
    std::vector<std::string> out;
};

// The library-mode flag is set before reading because, outside that mode, a reading with no
// LOCAL_SERVER_PORT ends in a "local port not configured" error (see CheckConfiguration), and
// every case would then return 0. Standard output is captured only around the parse itself, so the
// lines in out are exactly the echo and error lines of the reading.
void parse(Parsed& p, const std::vector<std::string>& lines) {
    p.c.setDLLFlag();
    testing::internal::CaptureStdout();
    p.result = p.c.initFromLines(lines);
    p.out = splitLines(testing::internal::GetCapturedStdout());
}

}  // namespace

// A missing file is not an error: the reading returns 1 and leaves every default in place. A host
// and port set before init are not overwritten by defaults.
TEST(Config, NoFileGivesEveryDefaultAndTheDerivedSizes) {
    Config c;
    c.setRemoteHost("broker.example");
    c.setRemotePort(8443);
    c.setDLLFlag();
    EXPECT_EQ(c.initFromFile("/nonexistent/dir/dalvo_broker_cg.ini"), 1);

    EXPECT_TRUE(c.QUENTA);
    EXPECT_STREQ(c.LOCAL_SERVER_NAME, "0.0.0.0");
    EXPECT_STREQ(c.REMOTE_SERVER_NAME, "broker.example");  // the caller's host stays
    EXPECT_EQ(c.REMOTE_SERVER_PORT, 8443);
    // 0xFFFF is 65535. In CheckConfiguration, outside library mode, leaving this default counts as
    // no local port.
    EXPECT_EQ(c.LOCAL_SERVER_PORT, 0xFFFF);
    EXPECT_EQ(c.RETRY_INTERVAL, 5);
    EXPECT_EQ(c.MAX_RETRY_TIME, 180);
    EXPECT_EQ(c.CONTEXT_POOL_SIZE, 25);
    EXPECT_EQ(c.BUFFER_FACTOR, 10);
    EXPECT_EQ(c.CLIENT_BUFFER_SIZE, 512);
    EXPECT_EQ(c.SERVER_BUFFER_SIZE, 2048);
    EXPECT_EQ(c.CLIENT_RETENTION_FACTOR, 35);
    EXPECT_TRUE(c.USE_PREDEFINED_PORT);
    EXPECT_FALSE(c.SHOW_DISC_MSG);
    EXPECT_TRUE(c.SHOW_TRAY_ICON);
    EXPECT_TRUE(c.USER_LOG);
    EXPECT_EQ(c.LOG_LEVEL, 7);
    EXPECT_EQ(c.MAX_LOG_FILES, 10);
    EXPECT_EQ(c.MAX_LOG_SIZE, 1000000);
    EXPECT_STREQ(c.LOG_NAME, "");
    EXPECT_EQ(c.INITIAL_HANDSHAKE_TIMEOUT, 45);
    EXPECT_EQ(c.RECOVER_HANDSHAKE_TIMEOUT, 25);
    EXPECT_EQ(c.IDLE_TIMEOUT, 65);
    EXPECT_EQ(c.PROBE_TIMEOUT, 15);
    EXPECT_EQ(c.ACK_TIMEOUT, 15);
    EXPECT_EQ(c.CLOSE_TIMEOUT, 15);
    EXPECT_FALSE(c.RETRY_WHEN_CONNECTION_REFUSED);
    EXPECT_EQ(c.PORT_BASE, 51966);
    EXPECT_EQ(c.PORT_RANGE, 5);
    // Derived after reading: 25 contexts times a buffer factor of 10 gives 250 buffers, and
    // 512-byte client buffers times a retention factor of 35 give 17920 bytes.
    EXPECT_EQ(c.BUFFER_POOL_SIZE, 250);
    EXPECT_EQ(c.CLIENT_RETENTION_SIZE, 17920);
    EXPECT_EQ(broker_config::config::serviceName, "DALVO_BROKER_CG");
    // The broker's own defaults are applied as part of this init, so service name and balance
    // method are already set.
    EXPECT_EQ(broker_config::config::balanceMethod(), "STATIC");  // broker defaults ran first
}

// Reads the global cfg, which no test in this file initialises. Being a static object, it is
// zero-filled before any init runs.
TEST(Config, GlobalInstanceIsZeroUntilInit) {
    EXPECT_FALSE(cfg.QUENTA);
    EXPECT_EQ(cfg.CLIENT_BUFFER_SIZE, 0);
    EXPECT_EQ(cfg.REMOTE_SERVER_NAME[0], '\0');
    EXPECT_FALSE(cfg.dllFlag);
}

TEST(Config, ParserTableOfLines) {
    using Check = std::function<void(const Config&)>;
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        int result;
        Check check;
    };
    // Boundary strings: 80 characters is the longest host name taken and 256 the longest log name;
    // one more character is refused.
    const std::string host80(80, 'h');
    const std::string host81(81, 'h');
    const std::string name256(256, 'n');
    const std::string name257(257, 'n');
    // Expected result 1 means a clean reading and 0 means at least one value was refused. Reading
    // goes on after a refused value, and the default (or an earlier good value) stays. A key may
    // be followed by '=' or by blanks. ';' or '#' makes a comment only in the first column. Key
    // names are case-sensitive and unknown keys are skipped. A later duplicate overrides an
    // earlier one. Numbers must be plain decimal with an optional sign and fit the key's range.
    // The case "32-bit wrap" uses 4294967808 = 2^32 + 512, whose wrap would give 512, so the test
    // also requires the value to be reported as refused.
    const Case cases[] = {
        {"equals without blanks", {"LOG_LEVEL=31"}, 1, [](const Config& c) { EXPECT_EQ(c.LOG_LEVEL, 31); }},
        {"equals with blanks", {"LOG_LEVEL = 31"}, 1, [](const Config& c) { EXPECT_EQ(c.LOG_LEVEL, 31); }},
        {"blank only", {"LOG_LEVEL 31"}, 1, [](const Config& c) { EXPECT_EQ(c.LOG_LEVEL, 31); }},
        {"tabs and carriage return", {"\tLOG_LEVEL\t31\r"}, 1, [](const Config& c) { EXPECT_EQ(c.LOG_LEVEL, 31); }},
        {"words after the value ignored", {"LOG_LEVEL 31 and more"}, 1,
         [](const Config& c) { EXPECT_EQ(c.LOG_LEVEL, 31); }},
        {"semicolon comment", {";LOG_LEVEL 31", "# LOG_LEVEL 15"}, 1,
         [](const Config& c) { EXPECT_EQ(c.LOG_LEVEL, 7); }},
        {"indented semicolon is a key", {" ;LOG_LEVEL 31"}, 1, [](const Config& c) { EXPECT_EQ(c.LOG_LEVEL, 7); }},
        {"blank lines skipped", {"", "   ", "\t\r", "LOG_LEVEL 3"}, 1,
         [](const Config& c) { EXPECT_EQ(c.LOG_LEVEL, 3); }},
        {"unknown key ignored", {"NO_SUCH_KEY 99", "log_level 31"}, 1,
         [](const Config& c) { EXPECT_EQ(c.LOG_LEVEL, 7); }},
        {"later duplicate wins", {"LOG_LEVEL 1", "LOG_LEVEL 2"}, 1, [](const Config& c) { EXPECT_EQ(c.LOG_LEVEL, 2); }},
        {"QUENTA 0 still sets true", {"QUENTA 0"}, 1, [](const Config& c) { EXPECT_TRUE(c.QUENTA); }},
        {"retry when refused forced off", {"RETRY_WHEN_CONNECTION_REFUSED 1"}, 1,
         [](const Config& c) { EXPECT_FALSE(c.RETRY_WHEN_CONNECTION_REFUSED); }},
        {"equals inside a value cuts it", {"LOG_NAME /tmp/a=b"}, 1,
         [](const Config& c) { EXPECT_STREQ(c.LOG_NAME, "/tmp/a"); }},
        {"host of 80 characters", {"REMOTE_SERVER_NAME " + host80}, 1,
         [host80](const Config& c) { EXPECT_EQ(std::string(c.REMOTE_SERVER_NAME), host80); }},
        {"host of 81 characters kept out", {"REMOTE_SERVER_NAME " + host81}, 0,
         [](const Config& c) { EXPECT_STREQ(c.REMOTE_SERVER_NAME, ""); }},
        {"log name of 256 characters", {"LOG_NAME " + name256}, 1,
         [name256](const Config& c) { EXPECT_EQ(std::string(c.LOG_NAME), name256); }},
        {"log name of 257 characters kept out", {"LOG_NAME " + name257}, 0,
         [](const Config& c) { EXPECT_STREQ(c.LOG_NAME, ""); }},
        {"flag 0", {"USE_PREDEFINED_PORT 0", "SHOW_TRAY_ICON=0"}, 1,
         [](const Config& c) {
             EXPECT_FALSE(c.USE_PREDEFINED_PORT);
             EXPECT_FALSE(c.SHOW_TRAY_ICON);
         }},
        {"flag any other number", {"SHOW_DISC_MSG 2", "USER_LOG -1"}, 1,
         [](const Config& c) {
             // Any nonzero number, including a negative one, sets a flag; only 0 clears it.
             EXPECT_TRUE(c.SHOW_DISC_MSG);
             EXPECT_TRUE(c.USER_LOG);
         }},
        {"flag that is no number", {"USE_PREDEFINED_PORT no"}, 0,
         [](const Config& c) { EXPECT_TRUE(c.USE_PREDEFINED_PORT); }},
        {"plus sign", {"MAX_RETRY_TIME +60"}, 1, [](const Config& c) { EXPECT_EQ(c.MAX_RETRY_TIME, 60); }},
        {"trailing garbage", {"MAX_RETRY_TIME 60abc"}, 0, [](const Config& c) { EXPECT_EQ(c.MAX_RETRY_TIME, 180); }},
        {"letters only", {"MAX_RETRY_TIME abc"}, 0, [](const Config& c) { EXPECT_EQ(c.MAX_RETRY_TIME, 180); }},
        {"hexadecimal", {"MAX_RETRY_TIME 0x10"}, 0, [](const Config& c) { EXPECT_EQ(c.MAX_RETRY_TIME, 180); }},
        {"sign alone", {"MAX_RETRY_TIME -"}, 0, [](const Config& c) { EXPECT_EQ(c.MAX_RETRY_TIME, 180); }},
        {"overflow", {"MAX_RETRY_TIME 99999999999999999999999"}, 0,
         [](const Config& c) { EXPECT_EQ(c.MAX_RETRY_TIME, 180); }},
        {"32-bit wrap is no way in", {"CLIENT_BUFFER_SIZE 4294967808"}, 0,
         [](const Config& c) { EXPECT_EQ(c.CLIENT_BUFFER_SIZE, 512); }},
        {"port beyond 16 bits", {"PORT_BASE 70000"}, 0, [](const Config& c) { EXPECT_EQ(c.PORT_BASE, 51966); }},
        {"bad line keeps an earlier good value", {"LOG_LEVEL 31", "LOG_LEVEL 500"}, 0,
         [](const Config& c) { EXPECT_EQ(c.LOG_LEVEL, 31); }},
        {"a bad value does not stop the reading", {"LOG_LEVEL x", "MAX_LOG_FILES 3"}, 0,
         [](const Config& c) {
             // The refused LOG_LEVEL keeps its default of 7, yet the next line is still read.
             EXPECT_EQ(c.LOG_LEVEL, 7);
             EXPECT_EQ(c.MAX_LOG_FILES, 3);
         }},
        {"predefined ports past 65535", {"PORT_BASE 65535", "PORT_RANGE 2"}, 0,
         [](const Config& c) {
             // A base of 65535 with a range of 2 reaches past 65535, so both keys fall back to
             // their defaults together. With a range of 1 the ports end at 65535, and both values
             // are taken.
             EXPECT_EQ(c.PORT_BASE, 51966);
             EXPECT_EQ(c.PORT_RANGE, 5);
         }},
        {"predefined ports up to 65535", {"PORT_BASE 65535", "PORT_RANGE 1"}, 1,
         [](const Config& c) {
             EXPECT_EQ(c.PORT_BASE, 65535);
             EXPECT_EQ(c.PORT_RANGE, 1);
         }},
        {"derived sizes", {"CONTEXT_POOL_SIZE 3", "BUFFER_FACTOR 4", "CLIENT_BUFFER_SIZE 300",
                           "CLIENT_RETENTION_FACTOR 2"}, 1,
         [](const Config& c) {
             // 3 contexts × factor 4 = 12 buffers; 300 × 2 = 600 retention bytes.
             EXPECT_EQ(c.BUFFER_POOL_SIZE, 12);
             EXPECT_EQ(c.CLIENT_RETENTION_SIZE, 600);
         }},
        {"empty pools", {"CONTEXT_POOL_SIZE 0"}, 1, [](const Config& c) { EXPECT_EQ(c.BUFFER_POOL_SIZE, 0); }},
        {"buffers built in advance are capped",
         {"CONTEXT_POOL_SIZE 2000", "BUFFER_FACTOR 1000", "CLIENT_BUFFER_SIZE 1000113"}, 0,
         [](const Config& c) {
             // The two factors keep their values, but their product of 2,000,000 buffers is
             // capped. The pool size becomes the byte cap divided by one client buffer plus one
             // server buffer of the default 2048 bytes (1000113 + 2048 = 1002161 per pair). The
             // cap counts as a refusal, so the result is 0.
             EXPECT_EQ(c.CONTEXT_POOL_SIZE, 2000);
             EXPECT_EQ(c.BUFFER_FACTOR, 1000);
             EXPECT_EQ(c.BUFFER_POOL_SIZE, static_cast<int>(Config::MAX_PREBUILT_BUFFER_BYTES / (1000113 + 2048)));
             // 1000113 × 35 = 35003955 bytes, well below the 1 GiB retention limit, so retention
             // is unaffected.
             EXPECT_EQ(c.CLIENT_RETENTION_SIZE, 1000113 * 35);
         }},
        {"every settable key", {
             "REMOTE_SERVER_NAME b.example", "LOCAL_SERVER_PORT 1234", "REMOTE_SERVER_PORT 4321",
             "RETRY_INTERVAL 6", "MAX_RETRY_TIME 7", "PORT_BASE 40000", "PORT_RANGE 3", "CONTEXT_POOL_SIZE 8",
             "BUFFER_FACTOR 9", "CLIENT_BUFFER_SIZE 600", "SERVER_BUFFER_SIZE 700", "CLIENT_RETENTION_FACTOR 11",
             "USER_LOG 0", "MAX_LOG_FILES 12", "MAX_LOG_SIZE 0", "LOG_NAME /tmp/x.log",
             "INITIAL_HANDSHAKE_TIMEOUT 13", "RECOVER_HANDSHAKE_TIMEOUT 14", "IDLE_TIMEOUT 16",
             "PROBE_TIMEOUT 17", "ACK_TIMEOUT 18", "CLOSE_TIMEOUT 19"}, 1,
         [](const Config& c) {
             EXPECT_STREQ(c.REMOTE_SERVER_NAME, "b.example");
             EXPECT_EQ(c.LOCAL_SERVER_PORT, 1234);
             EXPECT_EQ(c.REMOTE_SERVER_PORT, 4321);
             EXPECT_EQ(c.RETRY_INTERVAL, 6);
             EXPECT_EQ(c.MAX_RETRY_TIME, 7);
             EXPECT_EQ(c.PORT_BASE, 40000);
             EXPECT_EQ(c.PORT_RANGE, 3);
             EXPECT_EQ(c.CONTEXT_POOL_SIZE, 8);
             EXPECT_EQ(c.BUFFER_FACTOR, 9);
             EXPECT_EQ(c.CLIENT_BUFFER_SIZE, 600);
             EXPECT_EQ(c.SERVER_BUFFER_SIZE, 700);
             EXPECT_EQ(c.CLIENT_RETENTION_FACTOR, 11);
             EXPECT_FALSE(c.USER_LOG);
             EXPECT_EQ(c.MAX_LOG_FILES, 12);
             EXPECT_EQ(c.MAX_LOG_SIZE, 0);
             EXPECT_STREQ(c.LOG_NAME, "/tmp/x.log");
             EXPECT_EQ(c.INITIAL_HANDSHAKE_TIMEOUT, 13);
             EXPECT_EQ(c.RECOVER_HANDSHAKE_TIMEOUT, 14);
             EXPECT_EQ(c.IDLE_TIMEOUT, 16);
             EXPECT_EQ(c.PROBE_TIMEOUT, 17);
             EXPECT_EQ(c.ACK_TIMEOUT, 18);
             EXPECT_EQ(c.CLOSE_TIMEOUT, 19);
             // 8 × 9 = 72 buffers and 600 × 11 = 6600 retention bytes.
             EXPECT_EQ(c.BUFFER_POOL_SIZE, 72);
             EXPECT_EQ(c.CLIENT_RETENTION_SIZE, 6600);
         }},
    };
    // Each case parses into a fresh Config, so no case sees values left by another. SCOPED_TRACE
    // names the case in any failure message.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Parsed p;
        parse(p, k.lines);
        EXPECT_EQ(p.result, k.result);
        // Ties the return value to the refusal counter: 0 exactly when rejectedValues is nonzero.
        EXPECT_EQ(p.c.rejectedValues() != 0, k.result == 0);
        k.check(p.c);
    }
}

// Each numeric key: the values just outside its range are turned away with
// an error line and the default stays; the limits themselves are taken.
TEST(Config, EveryBound) {
    struct Bound {
        const char* key;
        long long min, max;
        std::function<long long(const Config&)> get;
        const char* prelude;  // a line that keeps a joined check quiet
        // Set for a key that also takes 0 although its range otherwise starts higher, as
        // MAX_LOG_SIZE takes 0 or 1024 and up.
        bool zeroAlso;
    };
// Turns a field name into a getter that widens the field to long long, so one comparison covers
// ints, ports and sizes.
#define F(x) [](const Config& c) { return static_cast<long long>(c.x); }
    const Bound bounds[] = {
        {"LOCAL_SERVER_PORT", 0, 65535, F(LOCAL_SERVER_PORT), nullptr, false},
        {"REMOTE_SERVER_PORT", 0, 65535, F(REMOTE_SERVER_PORT), nullptr, false},
        {"RETRY_INTERVAL", 1, 86400, F(RETRY_INTERVAL), nullptr, false},
        {"MAX_RETRY_TIME", 1, 86400, F(MAX_RETRY_TIME), nullptr, false},
        {"PORT_BASE", 1, 65535, F(PORT_BASE), "PORT_RANGE 1", false},
        {"PORT_RANGE", 0, 65535, F(PORT_RANGE), "PORT_BASE 1", false},
        {"CONTEXT_POOL_SIZE", 0, 2000, F(CONTEXT_POOL_SIZE), nullptr, false},
        {"BUFFER_FACTOR", 0, 1000, F(BUFFER_FACTOR), nullptr, false},
        {"CLIENT_BUFFER_SIZE", 185, 1000113, F(CLIENT_BUFFER_SIZE), nullptr, false},
        {"SERVER_BUFFER_SIZE", 185, 1000113, F(SERVER_BUFFER_SIZE), nullptr, false},
        // 2^30 bytes of retention over the smallest buffer.
        {"CLIENT_RETENTION_FACTOR", 1, 5804009, F(CLIENT_RETENTION_FACTOR), "CLIENT_BUFFER_SIZE 185", false},
        {"LOG_LEVEL", 0, 127, F(LOG_LEVEL), nullptr, false},
        {"MAX_LOG_FILES", 0, 100000, F(MAX_LOG_FILES), nullptr, false},
        {"MAX_LOG_SIZE", 1024, INT_MAX, F(MAX_LOG_SIZE), nullptr, true},
        {"INITIAL_HANDSHAKE_TIMEOUT", 1, 86400, F(INITIAL_HANDSHAKE_TIMEOUT), nullptr, false},
        {"RECOVER_HANDSHAKE_TIMEOUT", 1, 86400, F(RECOVER_HANDSHAKE_TIMEOUT), nullptr, false},
        {"IDLE_TIMEOUT", 1, 86400, F(IDLE_TIMEOUT), nullptr, false},
        {"PROBE_TIMEOUT", 1, 86400, F(PROBE_TIMEOUT), nullptr, false},
        {"ACK_TIMEOUT", 1, 86400, F(ACK_TIMEOUT), nullptr, false},
        {"CLOSE_TIMEOUT", 1, 86400, F(CLOSE_TIMEOUT), nullptr, false},
    };
#undef F
    // The default is taken from an empty parse for each key, so the expected fallback is never
    // written by hand.
    for (const Bound& b : bounds) {
        SCOPED_TRACE(b.key);
        Parsed def;
        parse(def, {});
        const long long dflt = b.get(def.c);
        // Parses the optional prelude and then the key with value v. It expects either v or the
        // default, result 1 or 0, and an out-of-range line only when refused. The line number in
        // that message is lines.size(), which is 2 when a prelude came first.
        auto run = [&](long long v, bool accepted) {
            SCOPED_TRACE(v);
            std::vector<std::string> lines;
            if (b.prelude)
                lines.push_back(b.prelude);
            lines.push_back(std::string(b.key) + " " + std::to_string(v));
            Parsed p;
            parse(p, lines);
            EXPECT_EQ(b.get(p.c), accepted ? v : dflt);
            EXPECT_EQ(p.result, accepted ? 1 : 0);
            std::string prefix = "* error, invalid value in line " + std::to_string(lines.size()) + " for " + b.key +
                                 ": [" + std::to_string(v) + "] out of range";
            // rfind with position 0 matches only at the start, so this is a starts-with test
            // against each printed line.
            bool reported = std::any_of(p.out.begin(), p.out.end(),
                                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
            EXPECT_EQ(reported, !accepted);
        };
        // Just below the minimum is refused unless it is 0 on a key that also takes 0. For
        // MAX_LOG_SIZE, 1023 is refused.
        run(b.min - 1, b.zeroAlso && b.min - 1 == 0);
        run(b.min, true);
        run(b.max, true);
        // For MAX_LOG_SIZE this is INT_MAX + 1 = 2147483648, which fits in long long but must
        // still be refused.
        run(b.max + 1, false);
        // -1 is tried only where the minimum is above 0; for minimum-0 keys, min - 1 already is
        // -1.
        if (b.min > 0)
            run(-1, false);
        if (b.zeroAlso)
            run(0, true);
    }
}

// Values that used to pass the reading and then be replaced without a word,
// and retention sizes bounded by their bytes rather than by the factor.
TEST(Config, RetryTimeRetentionAndLogSizeLimits) {
    const long long gib = 1LL << 30;
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        int result;
        int maxRetryTime, factor, retentionSize, maxLogSize;
        const char* report;  // start of the error line, when refused
    };
    // Retention is limited by bytes, not by the factor alone: 8192 × 512 = 4194304 is taken, and
    // 1000113 × 1073 = 1073121249 ≤ 1073741824 is taken. 1000113 × 1074 = 1074121362 is over the
    // limit, so the factor is refused and the default 35 gives 35003955. In that case the factor
    // comes first in the file, so the product is checked only once both lines are read.
    const Case cases[] = {
        {"no retry time", {"MAX_RETRY_TIME 0"}, 0, 180, 35, 17920, 1000000,
         "* error, invalid value in line 1 for MAX_RETRY_TIME: [0] out of range (1 to 86400)"},
        {"no retention", {"CLIENT_RETENTION_FACTOR 0"}, 0, 180, 35, 17920, 1000000,
         "* error, invalid value in line 1 for CLIENT_RETENTION_FACTOR: [0] out of range"},
        {"4 MiB of retention", {"CLIENT_BUFFER_SIZE 8192", "CLIENT_RETENTION_FACTOR 512"}, 1, 180, 512,
         4 * 1024 * 1024, 1000000, nullptr},
        {"largest buffers just within 1 GiB", {"CLIENT_BUFFER_SIZE 1000113", "CLIENT_RETENTION_FACTOR 1073"}, 1,
         180, 1073, 1000113 * 1073, 1000000, nullptr},
        {"largest buffers beyond 1 GiB", {"CLIENT_RETENTION_FACTOR 1074", "CLIENT_BUFFER_SIZE 1000113"}, 0, 180, 35,
         1000113 * 35, 1000000,
         "* error, retention of CLIENT_BUFFER_SIZE=1000113 x CLIENT_RETENTION_FACTOR=1074 exceeds 1073741824 bytes"},
        {"a small log", {"MAX_LOG_SIZE 4000"}, 1, 180, 35, 17920, 4000, nullptr},
        {"a log smaller than its own rotation lines", {"MAX_LOG_SIZE 1023"}, 0, 180, 35, 17920, 1000000,
         "* error, invalid value in line 1 for MAX_LOG_SIZE: [1023] out of range (0, or 1024 to"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Parsed p;
        parse(p, k.lines);
        EXPECT_EQ(p.result, k.result);
        EXPECT_EQ(p.c.MAX_RETRY_TIME, k.maxRetryTime);
        EXPECT_EQ(p.c.CLIENT_RETENTION_FACTOR, k.factor);
        EXPECT_EQ(p.c.CLIENT_RETENTION_SIZE, k.retentionSize);
        // Whatever the case, the retention reached never exceeds 1 GiB.
        EXPECT_LE(p.c.CLIENT_RETENTION_SIZE, gib);
        EXPECT_EQ(p.c.MAX_LOG_SIZE, k.maxLogSize);
        // When no report is expected, the && skips the search and reported stays false.
        bool reported = k.report && std::any_of(p.out.begin(), p.out.end(), [&](const std::string& l) {
                            return l.rfind(k.report, 0) == 0;
                        });
        EXPECT_EQ(reported, k.report != nullptr);
    }
}

// A key with no value ends the reading at that line, and later lines are never read. Sizes are
// derived all the same, and the system log gets the start, the error and the end, each as event
// 10.
TEST(Config, MissingValueEndsTheReadingAtThatLine) {
    SyslogSink sink;
    Parsed p;
    parse(p, {"LOG_LEVEL 31", "; comment", "", "LOG_LEVEL", "PORT_BASE 40000"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.c.LOG_LEVEL, 31);
    EXPECT_EQ(p.c.PORT_BASE, 51966);         // after the error: not read
    EXPECT_EQ(p.c.BUFFER_POOL_SIZE, 250);    // derived all the same
    EXPECT_EQ(p.c.CLIENT_RETENTION_SIZE, 17920);
    EXPECT_EQ(p.out, (std::vector<std::string>{"* key = LOG_LEVEL", "* error reading value in line 4"}));
    EXPECT_EQ(sink.messages(), (std::vector<std::string>{syslogMessage(10, "starting configuration"),
                                                          syslogMessage(10, "error reading value in line 4"),
                                                          syslogMessage(10, "finalized configuration")}));
}

// A line of only form feed and vertical tab is not skipped as blank. It counts as a line without a
// key, ends the reading, and is echoed raw between brackets.
TEST(Config, LineWithoutKeyEndsTheReading) {
    SyslogSink sink;
    Parsed p;
    parse(p, {"LOG_LEVEL 31", "\f\v", "LOG_LEVEL 15"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.c.LOG_LEVEL, 31);
    EXPECT_EQ(p.out, (std::vector<std::string>{"* key = LOG_LEVEL", "* error reading key in line 2",
                                               "* line:[\f\v]"}));
    EXPECT_TRUE(contains(sink.messages(), syslogMessage(10, "error reading key in line 2")));
}

TEST(Config, FileEchoAndSystemLog) {
    TempFile f("# gateway settings\n"
               "REMOTE_SERVER_NAME=b.example\n"
               "\n"
               "NO_SUCH_KEY 1\n"
               "RETRY_WHEN_CONNECTION_REFUSED 1\n"
               "LOG_LEVEL=31\r\n"
               "CLIENT_BUFFER_SIZE 100");  // no line end at the end
    SyslogSink sink;
    Config c;
    c.setDLLFlag();
    testing::internal::CaptureStdout();
    int r = c.initFromFile(f.path);
    std::vector<std::string> out = splitLines(testing::internal::GetCapturedStdout());

    EXPECT_EQ(r, 0);  // one value turned away
    EXPECT_STREQ(c.REMOTE_SERVER_NAME, "b.example");
    EXPECT_EQ(c.LOG_LEVEL, 31);
    EXPECT_EQ(c.CLIENT_BUFFER_SIZE, 512);
    const std::string err =
        "error, invalid value in line 7 for CLIENT_BUFFER_SIZE: [100] out of range (185 to 1000113), keeping 512";
    // A file reading first prints a framed "config file" line. Every key is echoed, including the
    // unknown one and the one that is forced off. The refusal is the only error.
    EXPECT_EQ(out, (std::vector<std::string>{"*", "* config file: [" + f.path + "]", "*",
                                             "* key = REMOTE_SERVER_NAME", "* key = NO_SUCH_KEY",
                                             "* key = RETRY_WHEN_CONNECTION_REFUSED", "* key = LOG_LEVEL",
                                             "* key = CLIENT_BUFFER_SIZE", "* " + err}));
    EXPECT_EQ(sink.messages(),
              (std::vector<std::string>{syslogMessage(10, "starting configuration"), syslogMessage(10, err),
                                        syslogMessage(10, "finalized configuration")}));
    // Every message sent to the system log carries the service name as its ident.
    for (const std::string& id : sink.idents())
        EXPECT_EQ(id, "DALVO_BROKER_CG");
}

TEST(Config, CleanFileReadsWithResultOne) {
    TempFile f("LOG_LEVEL 15\n");
    SyslogSink sink;
    Config c;
    c.setDLLFlag();
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.initFromFile(f.path), 1);
    // Ends the capture; the output itself is not checked here.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.LOG_LEVEL, 15);
    EXPECT_EQ(sink.messages(), (std::vector<std::string>{syslogMessage(10, "starting configuration"),
                                                          syslogMessage(10, "finalized configuration")}));
}

// init() reads prx_app::cfgFile from the program directory. The file is removed right after init,
// before any assertion, so a failed check cannot leave it behind.
TEST(Config, ProgramDirectoryForm) {
    std::string path = nmb_util::getProgramDirectory() + "/" + prx_app::cfgFile;
    {
        std::ofstream o(path);
        o << "IDLE_TIMEOUT 33\n";
    }
    Config c;
    c.setDLLFlag();
    testing::internal::CaptureStdout();
    int r = c.init();
    std::string out = testing::internal::GetCapturedStdout();
    ::unlink(path.c_str());
    EXPECT_EQ(r, 1);
    EXPECT_EQ(c.IDLE_TIMEOUT, 33);
    EXPECT_NE(out.find("* config file: [" + path + "]\n"), std::string::npos);
}

// Checks run after the reading and turn a clean reading into 0. In library mode, a remote host
// equal to invalidServerName fails. Outside library mode, LOCAL_SERVER_PORT must be set, and the
// third block shows that setting it is enough. Each failure is also sent to the system log.
TEST(Config, CheckConfiguration) {
    SyslogSink sink;
    {
        // A caller's host of the marker text fails the check.
        Config c;
        c.setDLLFlag();
        c.setRemoteHost(invalidServerName);
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.initFromLines({"LOG_LEVEL 7"}), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "* key = LOG_LEVEL\n* error, remote server not configurred...\n");
    }
    {
        // Outside library mode a local port must be configured.
        Config c;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.initFromLines({"LOG_LEVEL 7"}), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "* key = LOG_LEVEL\n* error, local port not configured...\n");
    }
    {
        Config c;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.initFromLines({"LOCAL_SERVER_PORT 9000"}), 1);
        testing::internal::GetCapturedStdout();
    }
    std::vector<std::string> m = sink.messages();
    EXPECT_TRUE(contains(m, syslogMessage(10, "error, remote server not configurred...")));
    EXPECT_TRUE(contains(m, syslogMessage(10, "error, local port not configured...")));
}

// Copies at most 80 characters and returns false when it had to cut or was given null; null leaves
// the name empty.
TEST(Config, SetRemoteHostKeepsEightyCharacters) {
    Config c;
    std::string longHost(100, 'x');
    EXPECT_FALSE(c.setRemoteHost(longHost.c_str()));
    EXPECT_EQ(std::string(c.REMOTE_SERVER_NAME), longHost.substr(0, 80));
    EXPECT_TRUE(c.setRemoteHost("short"));
    EXPECT_STREQ(c.REMOTE_SERVER_NAME, "short");
    // The bytes after "short" were 'x' from the previous call, so this shows the whole array is
    // zero-filled, not just terminated.
    for (size_t i = 5; i < sizeof c.REMOTE_SERVER_NAME; ++i)
        EXPECT_EQ(c.REMOTE_SERVER_NAME[i], '\0');
    EXPECT_FALSE(c.setRemoteHost(nullptr));
    EXPECT_STREQ(c.REMOTE_SERVER_NAME, "");
}

// Texts read from the file that contain percent signs are stored and logged exactly as written,
// both in an error message and in the dump's event-20 lines.
TEST(Config, FileTextsReachTheSystemLogAsArguments) {
    SyslogSink sink;
    Parsed p;
    parse(p, {"REMOTE_SERVER_NAME %s%n%x", "MAX_RETRY_TIME %n%s"});
    EXPECT_STREQ(p.c.REMOTE_SERVER_NAME, "%s%n%x");
    EXPECT_TRUE(contains(sink.messages(),
                         syslogMessage(10, "error, invalid value in line 2 for MAX_RETRY_TIME: [%n%s] is not a "
                                           "number, keeping 180")));
    LogCapture log;
    p.c.dumpConfig();
    EXPECT_TRUE(contains(sink.messages(), syslogMessage(20, "REMOTE_SERVER_NAME=%s%n%x")));
}

namespace {

struct DumpRun {
    std::vector<std::string> log;       // CFC texts at level N
    std::vector<std::string> logE;      // CFC texts at level E
    std::vector<std::string> syslog;    // messages
};

// The sinks exist only for the duration of this dump, so each run collects only its own messages.
// Program-log texts of source CFC are split by level: 'N' for the settings and 'E' for errors.
DumpRun dump(Config& c) {
    SyslogSink sink;
    LogCapture log(7);
    c.dumpConfig();
    return {log.texts("CFC", 'N'), log.texts("CFC", 'E'), sink.messages()};
}

// The dump without the host-name line, which depends on the machine.
std::vector<std::string> withoutHost(const std::vector<std::string>& v) {
    // Drops any line holding HOST_NAME=, whose value depends on the machine running the test.
    std::vector<std::string> out;
    for (const std::string& s : v)
        if (s.find("HOST_NAME=") == std::string::npos)
            out.push_back(s);
    return out;
}

}  // namespace

// In library mode, with the internal-options variable unset, the dump lists only QUENTA through
// MAX_RETRY_TIME after three header lines.
TEST(Config, DumpInLibraryMode) {
    Config c;
    c.setRemoteHost("broker.example");
    c.setRemotePort(8443);
    c.setDLLFlag();
    c.initFromFile("/nonexistent/x.ini");
    // A global flag, read by the dump, that chooses the "running as" line.
    prx_app::runningAsDLL = true;
    ::unsetenv("DALVO_BROKER_CG_SHOW_INTERNAL_OPTIONS");
    DumpRun d = dump(c);

    const std::string banner = broker_config::versionBanner();
    // "Equilon 2.1.11b1 rev-2075 Mmm dd yyyy hh:mm:ss NNbits - kind"
    const std::string head = "Equilon 2.1.11b1 rev-2075 ";
    // The banner must hold the fixed head, a 21-character time stamp and a suffix.
    ASSERT_GT(banner.size(), head.size() + 21);
    EXPECT_EQ(banner.substr(0, head.size()), head);
    const std::string stamp = banner.substr(head.size(), 21);
    // Shape of the compiler's date and time: 'A' letter, 'd' digit, '_' blank or digit.
    const std::string shape = "Aaa _d dddd dd:dd:dd ";
    // Compares each stamp character against its class; for example "Jan  5 2024" has a blank in
    // the '_' position.
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = stamp[i], s = shape[i];
        bool ok = s == 'A'   ? (c >= 'A' && c <= 'Z')
                  : s == 'a' ? (c >= 'a' && c <= 'z')
                  : s == 'd' ? (c >= '0' && c <= '9')
                  : s == '_' ? (c == ' ' || (c >= '0' && c <= '9'))
                             : c == s;
        EXPECT_TRUE(ok) << "position " << i << " of [" << stamp << "]";
    }
    // The banner ends with a space, the word-size text, " - ", and the build kind.
    const std::string suffix =
        std::string(" ") + broker_config::wordSizeText() + " - " + broker_config::buildKindText();
    EXPECT_EQ(banner.substr(banner.size() - suffix.size()), suffix);
    EXPECT_EQ(withoutHost(d.log),
              (std::vector<std::string>{
                  "application version " + banner,
                  std::string("version information: ") + broker_config::wordSizeText() + " " +
                      broker_config::buildKindText() + "  vc=" + __VERSION__,
                  "running as 'dll'", "QUENTA=1", "LOCAL_SERVER_NAME=0.0.0.0", "REMOTE_SERVER_NAME=broker.example",
                  "REMOTE_SERVER_PORT=8443", "RETRY_INTERVAL=5", "MAX_RETRY_TIME=180"}));
    // The header lines reach only the program log; each setting also goes to the system log as
    // event 20.
    EXPECT_EQ(withoutHost(d.syslog),
              (std::vector<std::string>{syslogMessage(20, "QUENTA=1"), syslogMessage(20, "LOCAL_SERVER_NAME=0.0.0.0"),
                                        syslogMessage(20, "REMOTE_SERVER_NAME=broker.example"),
                                        syslogMessage(20, "REMOTE_SERVER_PORT=8443"),
                                        syslogMessage(20, "RETRY_INTERVAL=5"),
                                        syslogMessage(20, "MAX_RETRY_TIME=180")}));
    // The host name, when one was read, is the fourth line.
    std::string host, err;
    // When a host name was read, it is the fourth program-log line, just after the headers, and
    // the first system-log message.
    if (nmb_util::getHostName(host, err) == 0) {
        ASSERT_GE(d.log.size(), 4u);
        EXPECT_EQ(d.log[3], "HOST_NAME=" + host);
        EXPECT_EQ(d.syslog[0], syslogMessage(20, "HOST_NAME=" + host));
    }
    // If reading the host name reported an error, that error is the only 'E'-level CFC text.
    if (!err.empty()) {
        EXPECT_EQ(d.logE, std::vector<std::string>{err});
    }
}

// Outside library and service mode, the dump lists the full set of settings. ACK_TIMEOUT appears
// as SEND_ACK, and RETRY_WHEN_CONNECTION_REFUSED shows 0 although the file set it to 1. LOG_NAME
// and PORT_BASE are not in the list.
TEST(Config, DumpOutsideLibraryModeAndInternalOptions) {
    Config c;
    c.initFromLines({"LOCAL_SERVER_PORT 9000", "RETRY_WHEN_CONNECTION_REFUSED 1", "ACK_TIMEOUT 21", "LOG_NAME x",
                     "PORT_BASE 40000"});
    prx_app::runningAsDLL = false;
    prx_app::runningAsService = false;
    ::setenv("DALVO_BROKER_CG_SHOW_INTERNAL_OPTIONS", "", 1);
    // The internal-options variable is set here to an empty value, and the list then ends with
    // RETRY_WHEN_CONNECTION_REFUSED.
    DumpRun d = dump(c);
    EXPECT_EQ(withoutHost(d.log),
              (std::vector<std::string>{
                  "application version " + broker_config::versionBanner(),
                  std::string("version information: ") + broker_config::wordSizeText() + " " +
                      broker_config::buildKindText() + "  vc=" + __VERSION__,
                  "running as 'desktop'", "QUENTA=1", "SERVICE_NAME=DALVO_BROKER_CG", "LOCAL_SERVER_PORT=9000",
                  "LOCAL_SERVER_NAME=0.0.0.0", "REMOTE_SERVER_NAME=", "REMOTE_SERVER_PORT=0", "RETRY_INTERVAL=5",
                  "MAX_RETRY_TIME=180", "CONTEXT_POOL_SIZE=25", "BUFFER_FACTOR=10", "CLIENT_BUFFER_SIZE=512",
                  "SERVER_BUFFER_SIZE=2048", "CLIENT_RETENTION_FACTOR=35", "USER_LOG=1", "LOG_LEVEL=7",
                  "MAX_LOG_FILES=10", "MAX_LOG_SIZE=1000000", "INITIAL_HANDSHAKE_TIMEOUT=45",
                  "RECOVER_HANDSHAKE_TIMEOUT=25", "IDLE_TIMEOUT=65", "PROBE_TIMEOUT=15", "SEND_ACK=21",
                  "CLOSE_TIMEOUT=15", "CLIENT_RETENTION_SIZE=17920", "BUFFER_POOL_SIZE=250",
                  "RETRY_WHEN_CONNECTION_REFUSED=0"}));
    // Every dumped setting also went to the system log, event 20.
    EXPECT_EQ(withoutHost(d.syslog).size(), withoutHost(d.log).size() - 3);
    EXPECT_TRUE(contains(d.syslog, syslogMessage(20, "SERVICE_NAME=DALVO_BROKER_CG")));
    EXPECT_TRUE(contains(d.syslog, syslogMessage(20, "SEND_ACK=21")));

    // Only the mode line changes between these two dumps of the same Config.
    prx_app::runningAsService = true;
    DumpRun s = dump(c);
    EXPECT_TRUE(contains(s.log, "running as service"));
}
