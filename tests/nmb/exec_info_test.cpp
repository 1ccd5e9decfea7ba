/*
 * Tests of the execution record, which gathers messages and writes them as one log statement. Each
 * test sends the log to capture(), which keeps the text and counts the writes. The processor clock
 * is replaced by g_ticks, so elapsed times are exact. parse() splits the written statement into
 * its level letter and the lines after the prefix. The checks compare these with the expected
 * header, message lines and raw-data lines. The fixture fixes the time zone to UTC and resets the
 * log before and after each test.
 */
#include "nmb/base/exec_info.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nmb/base/log.h"

namespace {

// Everything the log wrote, in order, and how many writes there were.
std::string g_text;
int g_calls = 0;
void capture(char const* text, unsigned int length) {
    g_text.append(text, length);
    g_calls++;
}

// Fake processor clock, atomic because the threaded test may read it from several threads at once.
std::atomic<clock_t> g_ticks{1000000};
clock_t fakeTicks() { return g_ticks.load(); }

// Splits on '\n'. A final line end adds no empty element, so an empty element means two line ends
// in a row.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// Base name of the running executable, read from /proc/self/exe; empty when the link cannot be
// read. One byte is kept free because readlink adds no terminator.
std::string selfName() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = '\0';
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// True when s begins with the shape: '#' stands for a decimal digit, '%' for
// an upper-case hexadecimal digit, every other character for itself.
bool shapeIs(const std::string& s, const std::string& shape) {
    if (s.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = s[i];
        bool digit = c >= '0' && c <= '9';
        if (shape[i] == '#') {
            if (!digit) return false;
        } else if (shape[i] == '%') {
            if (!digit && !(c >= 'A' && c <= 'F')) return false;
        } else if (shape[i] != c) {
            return false;
        }
    }
    return true;
}

class ExecInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // UTC, so the date and time helpers give fixed text for fixed times.
        setenv("TZ", "UTC", 1);
        tzset();
        log_nmb::resetForTest();
        log_nmb::init(127, false, capture, 0, 0);
        g_text.clear();
        g_calls = 0;
        g_ticks = 1000000;
        // The record reads processor time through fakeTicks until TearDown passes nullptr.
        ExecutionInfo::setTicksForTest(fakeTicks);
    }
    void TearDown() override {
        ExecutionInfo::setTicksForTest(nullptr);
        log_nmb::resetForTest();
    }
};

// Letter and text of the one statement written.
struct Written {
    std::string letter;
    std::vector<std::string> body;  // the lines after the statement's prefix
};

Written parse(const std::string& text) {
    Written w;
    std::vector<std::string> ls = lines(text);
    // The prefix is 31 characters: digits, underscore, digits, 8 hex digits, then "LOG" and 4
    // digits, with a space after each group. The letter is at column 31, a space at 32, and the
    // body starts at 33. Anything else gives an empty Written, so the letter checks fail.
    if (ls.empty() || !shapeIs(ls[0], "######_###### %%%%%%%% LOG#### ") || ls[0].size() < 33 || ls[0][32] != ' ')
        return w;
    w.letter = ls[0].substr(31, 1);
    w.body.push_back(ls[0].substr(33));
    for (size_t i = 1; i < ls.size(); ++i) w.body.push_back(ls[i]);
    return w;
}

TEST_F(ExecInfoTest, RecordWithoutMessagesWritesNothing) {
    { ExecutionInfo rec; }
    ExecutionInfo rec;
    rec.writeLog();
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(rec.m_outLength, 0);
}

TEST_F(ExecInfoTest, OneErrorMessageGivesTheHeaderAndTheCodedLineAtLevelE) {
    log_nmb::level = log_nmb::LOG_E;
    {
        ExecutionInfo rec;
        // Non-zero codes make the statement an error, so it is written even at LOG_E. Nothing is
        // written until the record leaves scope.
        rec.logMessage(false, "/x/IpcSocket", 494, 3, 78942, nullptr, 0, "falha %s %d%%", "abc", 7);
        EXPECT_EQ(rec.m_conCode, 3);
        EXPECT_EQ(rec.m_retCode, 78942);
        EXPECT_EQ(g_calls, 0);
    }
    ASSERT_EQ(g_calls, 1);
    Written w = parse(g_text);
    EXPECT_EQ(w.letter, "E");
    ASSERT_EQ(w.body.size(), 3u) << g_text;
    const std::string& h = w.body[0];
    // Header: date and time, the day as three lower-case letters, then the program name followed
    // by (pid/thread id).
    ASSERT_TRUE(shapeIs(h, "####-##-## ##:##:##, ")) << h;
    EXPECT_NE(std::string("sun mon tue wed thu fri sat").find(h.substr(21, 3)), std::string::npos) << h;
    EXPECT_EQ(h.substr(24), ", " + selfName() + "(" + std::to_string(::getpid()) + "/" +
                                std::to_string(::syscall(SYS_gettid)) + "),");
    // 0ms because it is the first message. The file name keeps only the part after the last '/',
    // and "%%" prints as '%'.
    EXPECT_EQ(w.body[1], "       0ms [IpcSocket:494], conCode: 3, retCode: 78942, message: falha abc 7%");
    EXPECT_EQ(w.body[2], "");  // the statement's own line end
}

// The letter follows the last message's codes: a conCode of 2 earlier is overridden by a later
// message with zero codes, and a retCode alone with conCode 0 stays I.
TEST_F(ExecInfoTest, TheLastCodesChooseTheLevel) {
    struct Msg {
        int con;
        long ret;
    };
    struct Case {
        std::vector<Msg> msgs;
        const char* letter;
    } cases[] = {
        {{{0, 0}}, "I"},
        {{{2, 9}, {0, 0}}, "I"},
        {{{0, 0}, {2, 0}}, "E"},
        {{{0, 5}}, "I"},
    };
    for (const Case& c : cases) {
        g_text.clear();
        {
            ExecutionInfo rec;
            for (const Msg& m : c.msgs) rec.logMessage(false, "f.cpp", 1, m.con, m.ret, nullptr, 0, "t");
        }
        EXPECT_EQ(parse(g_text).letter, c.letter) << g_text;
    }
    // A plain message has no codes in its text; one with a return code has.
    std::vector<std::string> body = parse(g_text).body;
    ASSERT_GE(body.size(), 2u);
    // From the last case, {0, 5}.
    EXPECT_EQ(body[1], "       0ms [f.cpp:1], conCode: 0, retCode: 5, message: t");

    // A disabled level writes nothing but the messages are consumed.
    log_nmb::level = log_nmb::LOG_E;
    g_text.clear();
    ExecutionInfo rec;
    rec.logMessage(false, "f.cpp", 2, 0, 0, nullptr, 0, "hidden");
    rec.writeLog();
    // writeLog empties m_messages even when nothing is written, so raising the level and writing
    // again prints nothing.
    EXPECT_TRUE(rec.m_messages.empty());
    EXPECT_EQ(g_text, "");
    log_nmb::level = 127;
    rec.writeLog();
    EXPECT_EQ(g_text, "");
}

TEST_F(ExecInfoTest, ProcessorTimeIsShownInMillisecondsSinceTheFirstMessage) {
    {
        ExecutionInfo rec;
        rec.logMessage(false, "a/b.cpp", 10, 0, 0, nullptr, 0, "one");
        // Times are measured from the first message, at 1000 ticks per millisecond. 5000 ticks
        // show as 5ms; 5000 + 123456000 ticks show as 123461ms, right-aligned in 8 columns.
        g_ticks += 5000;
        rec.logMessage(false, "a/b.cpp", 11, 0, 0, nullptr, 0, "two");
        g_ticks += 123456000;
        rec.logMessage(false, "a/b.cpp", 12, 0, 0, nullptr, 0, "three");
    }
    std::vector<std::string> body = parse(g_text).body;
    ASSERT_EQ(body.size(), 5u);
    EXPECT_EQ(body[1], "       0ms [b.cpp:10], one");
    EXPECT_EQ(body[2], "       5ms [b.cpp:11], two");
    EXPECT_EQ(body[3], "  123461ms [b.cpp:12], three");
}

TEST_F(ExecInfoTest, RawDataFollowsOnItsOwnLine) {
    const char big[] = "ab\0cd";
    std::string huge(100000, 'h');
    {
        ExecutionInfo rec;
        rec.logMessage(false, "r.cpp", 1, 0, 0, "abcd", 4, "four");
        // big holds a zero byte at index 2, so the data shows "ab" while the size still says 5.
        rec.logMessage(false, "r.cpp", 2, 0, 0, big, 5, "zero inside");
        rec.logMessage(false, "r.cpp", 3, 0, 0, "abcdef", 3, "cut to size");
        rec.logMessage(false, "r.cpp", 4, 0, 0, huge.data(), static_cast<unsigned>(huge.size()), "huge");
        // Null data with size 8 still prints the size, with empty data.
        rec.logMessage(false, "r.cpp", 5, 0, 0, nullptr, 8, "no data");
        rec.writeLog();
        EXPECT_EQ(rec.m_outLength, static_cast<int>(rec.m_outBuffer.size()));
        EXPECT_GT(rec.m_outBuffer.size(), huge.size());
    }
    std::vector<std::string> body = parse(g_text).body;
    // 12 lines: the header, a message line and a raw-data line for each of the five messages, and
    // the final empty line.
    ASSERT_EQ(body.size(), 12u);
    EXPECT_EQ(body[1], "       0ms [r.cpp:1], four");
    EXPECT_EQ(body[2], ", rawdata: size: 4, data: \"abcd\"");
    EXPECT_EQ(body[4], ", rawdata: size: 5, data: \"ab\"");
    EXPECT_EQ(body[6], ", rawdata: size: 3, data: \"abc\"");
    EXPECT_EQ(body[8], ", rawdata: size: 100000, data: \"" + huge + "\"");
    EXPECT_EQ(body[10], ", rawdata: size: 8, data: \"\"");
}

TEST_F(ExecInfoTest, LongTextsAreCutToTheMessageSize) {
    std::string text(20000, 'L');
    ExecutionInfo rec;
    rec.logMessage(false, "t.cpp", 1, 0, 0, nullptr, 0, "%s", text.c_str());
    rec.logMessage(false, "t.cpp", 2, 1, -1, nullptr, 0, "%s", text.c_str());
    ASSERT_EQ(rec.m_messages.size(), 2u);
    // 20000 characters are cut to 8195, whether or not the text carries codes.
    EXPECT_EQ(rec.m_messages[0]->text.size(), 8195u);
    EXPECT_EQ(rec.m_messages[1]->text.size(), 8195u);
    // A negative return code prints as the unsigned long of the build.
    EXPECT_EQ(rec.m_messages[1]->text.substr(0, 100).find(", conCode: 1, retCode: " + std::to_string(ULONG_MAX) + ", message: LLL"), 9u);
    rec.writeLog();
    EXPECT_EQ(rec.m_outLength, static_cast<int>(rec.m_outBuffer.size()));
    // The cut text still reaches the written statement.
    EXPECT_NE(g_text.find(std::string(8000, 'L')), std::string::npos);
}

TEST_F(ExecInfoTest, FlushWritesAtOnceAndTheDestructorOnlyWhatCameAfter) {
    {
        ExecutionInfo rec;
        // A true first argument writes at once and empties the pending messages, so the destructor
        // writes nothing more.
        rec.logMessage(true, "f.cpp", 1, 0, 0, nullptr, 0, "flushed");
        EXPECT_EQ(g_calls, 1);
        EXPECT_TRUE(rec.m_messages.empty());
    }
    EXPECT_EQ(g_calls, 1);
    {
        ExecutionInfo rec;
        rec.logMessage(true, "f.cpp", 1, 0, 0, nullptr, 0, "flushed");
        rec.logMessage(false, "f.cpp", 2, 0, 0, nullptr, 0, "later");
    }
    // The second block makes two writes, one for the flush and one in the destructor for "later",
    // which brings the total to 3.
    EXPECT_EQ(g_calls, 3);
    EXPECT_NE(g_text.find("       0ms [f.cpp:2], later"), std::string::npos);
}

TEST_F(ExecInfoTest, DateTimeAndFileNameHelpers) {
    char buf[128];
    EXPECT_STREQ(ExecutionInfo::formatDateAndTime(buf, sizeof buf, 1706745599), "2024-01-31 23:59:59, wed");
    EXPECT_STREQ(ExecutionInfo::formatDateAndTime(buf, sizeof buf, 1706400000), "2024-01-28 00:00:00, sun");
    char small[8];
    // An 8-byte buffer takes 7 characters and the terminator: the text is cut, not overrun.
    EXPECT_STREQ(ExecutionInfo::formatDateAndTime(small, sizeof small, 1706745599), "2024-01");
    if (sizeof(long) >= 8 && sizeof(time_t) >= 8) {
        // A year past the int range once 1900 is added, whole, and a short
        // buffer cut, never overrun.
        const long farAway = static_cast<long>(67767976295000000LL);
        EXPECT_STREQ(ExecutionInfo::formatDateAndTime(buf, sizeof buf, farAway), "2147483649-12-12 10:13:20, sun");
        char cut[12];
        std::memset(cut, 'x', sizeof cut);
        EXPECT_STREQ(ExecutionInfo::formatDateAndTime(cut, 11, farAway), "2147483649");
        // Only 11 bytes were offered, so the 12th keeps its 'x'.
        EXPECT_EQ(cut[11], 'x');
    }
    // Everything after the last '/'; empty when the path ends in '/'.
    EXPECT_STREQ(ExecutionInfo::extractFileName("/x/IpcSocket"), "IpcSocket");
    EXPECT_STREQ(ExecutionInfo::extractFileName("plain.cpp"), "plain.cpp");
    EXPECT_STREQ(ExecutionInfo::extractFileName("dir/"), "");
}

TEST_F(ExecInfoTest, SourceIsTheProgramNameFilledOnceByManyThreads) {
    // An unreadable link gives an empty name.
    EXPECT_EQ(ExecutionInfo::readSourceName("/nonexistent/link"), "");
    std::vector<std::thread> threads;
    // Eight threads log at the same time. Each record writes one statement, and the shared
    // m_source ends up as the executable's base name.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            ExecutionInfo rec;
            rec.logMessage(false, "s.cpp", 1, 0, 0, nullptr, 0, "first use");
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(ExecutionInfo::m_source, selfName());
    EXPECT_FALSE(ExecutionInfo::m_source.empty());
    EXPECT_EQ(g_calls, 8);
}

}  // namespace
