// Exercises the log through a fixture that installs a fake clock and a fake sleep, so file names,
// stamps and rotation pauses are predictable. Each test checks what reaches the log's files or a
// capturing writer. SetUp resets the log, forces UTC, installs the fakes and makes a fresh
// temporary directory. Each test then calls init, directly or through initSeries, before logging,
// and TearDown resets the log and deletes the directory. Helpers read files, split lines, list
// directories and match line shapes, so assertions can check the stamp, thread field, tag-and-line
// field and level letter by position.
#define NMB_LOG_TAG "TST"
#include "nmb/base/log.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// 2024-01-31 23:59:59 UTC
const time_t kStart = 1706745599;
// Current time seen by the log through fakeClock. Tests set it directly and fakeSleep advances it,
// so the file opened after a 2000 ms pause is named for kStart + 2.
std::atomic<time_t> g_now{kStart};
// Pauses taken so far. Each series rotation takes one, so tests count rotations with it and loop
// until the first one.
std::atomic<int> g_sleeps{0};
// Length requested by the most recent pause; rotation tests expect 2000.
std::atomic<int> g_lastSleepMs{0};

// Installed with setClockForTest, so stamps and file names come from g_now rather than the real
// time.
time_t fakeClock() { return g_now.load(); }
// The rotation pause: counted, and the clock moves on by it.
void fakeSleep(int ms) {
    g_sleeps++;
    g_lastSleepMs = ms;
    // Integer division: 2000 ms moves the clock 2 s, and anything under 1000 ms does not move it.
    g_now += ms / 1000;
}

// Everything captureWriter has received, appended in call order; SetUp clears it.
std::string g_writerText;
// One per writer call, so tests can tell that each statement reached the writer exactly once.
int g_writerCalls = 0;
void captureWriter(char const* text, unsigned int length) {
    // Appends by length, so the text need not end in a NUL.
    g_writerText.append(text, length);
    g_writerCalls++;
}

// Reads the whole file in binary; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates or truncates the file; used to plant older files before init.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Entry names without "." and "..", sorted. Series names are the prefix plus a fixed-width stamp,
// so sorting puts them in time order. A directory that cannot be opened gives an empty list.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Splits on newlines. A final newline yields no trailing empty element, so a file ending in '\n'
// gives exactly its lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// Eight zero-padded upper-case hex digits: 255 gives 000000FF.
std::string hex8(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// True when s begins with the shape: '#' stands for a decimal digit, '%' for
// an upper-case hexadecimal digit, every other character for itself.
bool shapeIs(const std::string& s, const std::string& shape) {
    // A string shorter than the shape never matches; a longer one is matched on its first
    // shape.size() characters only.
    if (s.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = s[i];
        bool digit = c >= '0' && c <= '9';
        if (shape[i] == '#') {
            if (!digit) return false;
        } else if (shape[i] == '%') {
            // '%' accepts 0-9 and A-F, but not a-f.
            if (!digit && !(c >= 'A' && c <= 'F')) return false;
        } else if (shape[i] != c) {
            return false;
        }
    }
    return true;
}

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The thread field every line is expected to carry: the low 32 bits of pthread_self as eight
// upper-case hex digits.
std::string myThreadField() { return hex8(static_cast<uint32_t>((uintptr_t)pthread_self())); }

// Fixture giving each test a freshly reset log and its own temporary directory.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stamps and names are then computed in UTC, which matches the gmtime_r used by
        // seriesName.
        setenv("TZ", "UTC", 1);
        tzset();
        // The fake clock and sleep are installed after this reset. Tests that reset again mid-way
        // install them again.
        log_nmb::resetForTest();
        g_now = kStart;
        g_sleeps = 0;
        g_writerText.clear();
        g_writerCalls = 0;
        log_nmb::setClockForTest(fakeClock);
        log_nmb::setSleepForTest(fakeSleep);
        // mkdtemp replaces the six X's in place; the ASSERT stops the test before dir is used.
        char tmpl[] = "/tmp/nmb_log_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        log_nmb::resetForTest();
        // Restores owner permissions first, so rm -rf can descend into every subdirectory.
        std::string cmd = "chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup of " << dir;
    }
    // Series mode in the test directory with the prefix "l_".
    void initSeries(unsigned maxFiles, unsigned maxSize, unsigned mask = 127) {
        // setName comes before init. The prefix ends in "l_", so series files are
        // dir/l_<stamp>.txt.
        log_nmb::setName((dir + "/l_").c_str());
        // true selects file output and nullptr means no writer. Mask 127 enables all seven levels.
        // As tested below, maxFiles 0 keeps every file and maxSize 0 never rotates.
        log_nmb::init(mask, true, nullptr, maxFiles, maxSize);
    }
    // Predicts a series file name: two-digit year (tm_year % 100), month, day, hour, minute and
    // second. kStart is the last second of a day, so kStart + 2 rolls over to second 01 of the
    // next day.
    std::string seriesName(time_t t) const {
        struct tm tmv;
        gmtime_r(&t, &tmv);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02d%02d%02d_%02d%02d%02d", tmv.tm_year % 100, tmv.tm_mon + 1, tmv.tm_mday,
                      tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        return dir + "/l_" + buf + ".txt";
    }
    // Fresh temporary directory of the current test.
    std::string dir;
};

// ---------------------------------------------------------------------------
// Line shape and gating
// ---------------------------------------------------------------------------

TEST_F(LogTest, LineHasTimeThreadTagLineAndLetter) {
    // No file exists until the first statement opens it.
    initSeries(0, 0);
    // __LINE__ + 1 is the line of the NMB_LOG statement, which the log line must carry as four
    // digits after the tag.
    const int line = __LINE__ + 1;
    NMB_LOG(LOG_W) << "text of the statement " << 42;
    const std::string name = dir + "/l_240131_235959.txt";
    EXPECT_EQ(log_nmb::getName(), name);
    EXPECT_TRUE(log_nmb::is_open());
    char tagLine[16];
    std::snprintf(tagLine, sizeof tagLine, "TST%04d", line);
    // Expected layout: stamp, thread field, tag with line number, level letter and text, separated
    // by single spaces and ended by one newline. Numbers are streamed in decimal.
    EXPECT_EQ(readFile(name), "240131_235959 " + myThreadField() + " " + tagLine + " W text of the statement 42\n");
}

// The first second past 2^31 - 1 (2038-01-19 03:14:08 UTC): names and
// stamps go on in both word sizes.
TEST_F(LogTest, NamesAndStampsGoOnPastJanuary2038) {
    // 2^31 seconds, one past the largest 32-bit signed time.
    g_now = static_cast<time_t>(2147483648LL);
    initSeries(0, 0);
    NMB_LOG(LOG_W) << "after 2038";
    const std::string name = dir + "/l_380119_031408.txt";
    EXPECT_EQ(log_nmb::getName(), name);
    EXPECT_EQ(readFile(name).substr(0, 14), "380119_031408 ");
}

TEST_F(LogTest, StampOfAYearBeyondTheIntRangeKeepsTwoDigits) {
    g_now = static_cast<time_t>(67767976295000000LL);  // 2147483649-12-12 10:13:20
    initSeries(0, 0);
    NMB_LOG(LOG_W) << "far";
    const std::string name = dir + "/l_491212_101320.txt";
    EXPECT_EQ(log_nmb::getName(), name);
    EXPECT_EQ(readFile(name).substr(0, 14), "491212_101320 ");
}

// Two orders of the same two locks: a statement whose item takes another
// lock (a handle lookup under the pool's lock), and a thread that logs while
// holding that lock. With the log's lock held across the items' evaluation
// the two wait for each other; the items are evaluated without it.
TEST_F(LogTest, AStatementsItemsTakeOtherLocksWithoutWaitingForTheLog) {
    initSeries(0, 0);
    std::mutex pool;
    std::atomic<bool> inItem{false}, poolHeld{false}, timedOut{false};
    // Item evaluated inside the looker's statement. It announces itself, waits until the holder
    // owns pool, then polls pool for up to 5 s instead of blocking, so a lock-order wait shows up
    // as timedOut rather than a hang.
    auto lookUp = [&]() -> int {
        inItem = true;
        while (!poolHeld.load()) std::this_thread::yield();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pool.try_lock()) {
            if (std::chrono::steady_clock::now() > until) {
                timedOut = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pool.unlock();
        return 7;
    };
    // lookUp() runs while this statement is being built.
    std::thread looker([&] { NMB_LOG(LOG_E) << "lookup " << lookUp(); });
    std::thread holder([&] {
        while (!inItem.load()) std::this_thread::yield();
        std::lock_guard<std::mutex> g(pool);
        poolHeld = true;
        // Gives the looker time to reach the pool's lock first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Logs while holding pool. If the looker's statement held the log's lock during lookUp,
        // this would wait for that lock while the looker waits for pool.
        NMB_LOG(LOG_W) << "closing under the pool";
    });
    looker.join();
    holder.join();
    EXPECT_FALSE(timedOut.load()) << "the statement held the log while it waited for the pool";
    std::string text = readFile(log_nmb::getName());
    EXPECT_NE(text.find("E lookup 7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("W closing under the pool\n"), std::string::npos) << text;
}

// A writer that stalls holds up only the statements that reach the write:
// formatting a statement (its items included) goes on meanwhile.
TEST_F(LogTest, AStalledWriterDoesNotHoldUpTheFormattingOfOtherStatements) {
    // Static so that the capture-less lambda used as the writer can reach them; reset here because
    // statics outlive a single test.
    static std::atomic<bool> release{false}, inWriter{false};
    release = false;
    inWriter = false;
    // Writer mode with mask 15. The writer blocks for up to 5 s, or until release is set.
    log_nmb::init(15, false,
                  [](char const*, unsigned) {
                      inWriter = true;
                      for (int i = 0; i < 5000 && !release.load(); ++i)
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  },
                  0, 0);
    std::thread staller([] { NMB_LOG(LOG_W) << "stalls"; });
    while (!inWriter.load()) std::this_thread::yield();
    std::atomic<bool> evaluated{false};
    // The comma expression sets evaluated when this item is evaluated, before the statement
    // reaches the writer.
    std::thread other([&] { NMB_LOG(LOG_W) << "other " << (evaluated = true, 1); });
    // Allows up to 2 s. If formatting waited behind the stalled writer, evaluated would still be
    // false.
    for (int i = 0; i < 2000 && !evaluated.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(evaluated.load()) << "the statement's items waited for the stalled writer";
    // Unblocks the staller; other then reaches the writer after it.
    release = true;
    staller.join();
    other.join();
}

// A writer that has been replaced gets no line after its replacement: a
// statement that was ending while the writer changed goes to the new one.
// The first writer, called under the log's lock, lets the other statement
// begin only then, and replaces itself once that statement waits for the
// lock (however slowly it gets there, it reaches the writer after the
// replacement).
TEST_F(LogTest, AReplacedWriterGetsNoLineAfterItsReplacement) {
    static std::atomic<bool> firstWriting{false}, lateStarted{false};
    static std::atomic<int> toFirst{0}, toSecond{0};
    firstWriting = false;
    lateStarted = false;
    toFirst = 0;
    toSecond = 0;
    // Replacement writer; it counts only the late line, which must arrive exactly once.
    static const log_nmb::Writer second = [](char const* text, unsigned length) {
        if (std::string(text, length).find("late") != std::string::npos) ++toSecond;
    };
    // The first writer must never see the late line, so any count in toFirst is a failure. On the
    // first line it waits for the late thread to start before replacing itself.
    log_nmb::init(15, false,
                  [](char const* text, unsigned length) {
                      if (std::string(text, length).find("late") != std::string::npos) {
                          ++toFirst;
                          return;
                      }
                      firstWriting = true;
                      while (!lateStarted.load()) std::this_thread::yield();
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // it waits for the lock
                      // Calls init from inside the writer, that is, while the log's lock is held.
                      // The late statement, waiting on that lock, must then see second.
                      log_nmb::init(15, false, second, 0, 0);
                  },
                  0, 0);
    std::thread first([] { NMB_LOG(LOG_W) << "first"; });
    std::thread late([] {
        while (!firstWriting.load()) std::this_thread::yield();
        lateStarted = true;
        NMB_LOG(LOG_W) << "late";
    });
    first.join();
    late.join();
    EXPECT_EQ(toFirst.load(), 0);
    EXPECT_EQ(toSecond.load(), 1);
}

// Drives LogImplNmb directly to choose line numbers. The field is zero-padded to four digits, and
// wider numbers are kept whole.
TEST_F(LogTest, LineNumberHasAtLeastFourDigits) {
    initSeries(0, 0);
    struct Case {
        int line;
        const char* shown;
    } cases[] = {{7, "TST0007 N "}, {815, "TST0815 N "}, {12345, "TST12345 N "}};
    for (const Case& c : cases) {
        // The line is written when l is destroyed at the end of each loop pass.
        LogImplNmb l;
        l.start().prefix("TST", c.line, 'N') << "x";
    }
    std::vector<std::string> got = lines(readFile(log_nmb::getName()));
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // substr(23) skips the 13-character stamp, a space, eight thread digits and a space: 13 +
        // 1 + 8 + 1 = 23.
        EXPECT_EQ(got[i].substr(23), std::string(cases[i].shown) + "x") << got[i];
    }
}

TEST_F(LogTest, EveryLevelHasItsLetterAndTheMaskGatesIt) {
    // Mask 7 covers the bits of E, W and N only.
    initSeries(0, 0, 7);  // E, W, N
    NMB_LOG(LOG_E) << "e";
    NMB_LOG(LOG_W) << "w";
    NMB_LOG(LOG_N) << "n";
    NMB_LOG(LOG_I) << "i";
    NMB_LOG(LOG_D) << "d";
    NMB_LOG(LOG_H) << "h";
    NMB_LOG(LOG_P) << "p";
    // Raising level after init affects the following statements without another init.
    log_nmb::level = 127;
    NMB_LOG(LOG_I) << "i";
    NMB_LOG(LOG_D) << "d";
    NMB_LOG(LOG_H) << "h";
    NMB_LOG(LOG_P) << "p";
    std::vector<std::string> got = lines(readFile(log_nmb::getName()));
    const char* want[] = {" E e", " W w", " N n", " I i", " D d", " H h", " P p"};
    ASSERT_EQ(got.size(), 7u);
    for (size_t i = 0; i < got.size(); ++i) {
        // The 13-character stamp, space, 8 thread digits, space, TST plus four digits and space
        // take 31 characters. The letter, a space and the one-character text bring the line to 34.
        EXPECT_TRUE(shapeIs(got[i], "######_###### %%%%%%%% TST#### ")) << got[i];
        EXPECT_EQ(got[i].size(), 34u) << got[i];
        EXPECT_EQ(got[i].substr(got[i].size() - 4), want[i]);
    }
}

TEST_F(LogTest, DisabledStatementEvaluatesNothingAndTakesNoLock) {
    initSeries(0, 0, 7);
    int evaluated = 0;
    auto sideEffect = [&evaluated] { return ++evaluated; };
    // The item is not evaluated for a masked level, so the mask is checked before any operator<<
    // runs.
    NMB_LOG(LOG_D) << sideEffect();
    EXPECT_EQ(evaluated, 0);

    // Another thread holds the log lock for a whole statement meanwhile.
    std::atomic<bool> holding{false}, done{false}, releasedByDone{false};
    // A live LogImplNmb holds the log's lock for its whole lifetime. This one releases it when
    // done is set or after about 2 s.
    std::thread holder([&] {
        LogImplNmb l;
        holding = true;
        for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        releasedByDone = done.load();
    });
    while (!holding) std::this_thread::yield();
    // Masked statement. If it took the lock, it would block until the holder gave up, and done
    // would be set too late.
    NMB_LOG(LOG_I) << "not written";
    done = true;  // reached while the lock is still held
    holder.join();
    // True only if the masked statement returned while the holder still had the lock.
    EXPECT_TRUE(releasedByDone);
    // With active false, even E, which the mask allows, evaluates nothing.
    log_nmb::active = false;
    NMB_LOG(LOG_E) << sideEffect();
    EXPECT_EQ(evaluated, 0);
}

TEST_F(LogTest, StatementAcceptsEveryListedType) {
    log_nmb::init(127, false, captureWriter, 0, 0);
    std::string s = "str";
    const char* cs = "cs";
    char buf[] = "mutable";
    // Every listed type, appended in order: a pointer prints as 0x10, an unsigned char as its
    // character and bool as 1.
    NMB_LOG(LOG_I) << 1 << ' ' << -2L << ' ' << 3LL << ' ' << static_cast<short>(-4) << ' '
                   << static_cast<unsigned short>(5) << ' ' << 6u << ' ' << 7UL << ' ' << 8ULL << ' ' << 1.5f << ' '
                   << 2.25 << ' ' << 'c' << ' ' << reinterpret_cast<void*>(0x10) << ' ' << cs << ' ' << s << ' '
                   << buf << ' ' << static_cast<unsigned char>('u') << ' ' << true;
    EXPECT_NE(g_writerText.find(" I 1 -2 3 -4 5 6 7 8 1.5 2.25 c 0x10 cs str mutable u 1\n"), std::string::npos)
        << g_writerText;
}

// ---------------------------------------------------------------------------
// Format state
// ---------------------------------------------------------------------------

TEST_F(LogTest, FormatSetInAStatementDoesNotLeakIntoTheNextLine) {
    log_nmb::init(127, false, captureWriter, 0, 0);
    // This statement leaves hex, fill '*' and left alignment in place, then switches back with
    // log_dec before 10. Result: ff 10 7****|10.
    NMB_LOG(LOG_W) << log_hex << 255 << ' ' << 16 << ' ' << log_fill_nmb('*') << log_width_nmb(5) << log_left << 7
                   << '|' << log_dec << 10;
    const int line = __LINE__ + 1;
    // The next statement starts again from decimal with no width, and each width applies to the
    // next item only. Traced: 255, 5 at width 3 gives 005, -42 at width 6 gives -00042, 9 at width
    // 4 gives 0009 and 1 at width 3 gives 001.
    NMB_LOG(LOG_W) << 255 << ' ' << log_width_nmb(3) << 5 << ' ' << log_center << log_width_nmb(6) << -42 << ' '
                   << log_width_nmb(4) << 9 << log_right << ' ' << log_width_nmb(3) << 1;
    std::vector<std::string> got = lines(g_writerText);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].substr(got[0].find(" W ")), " W ff 10 7****|10");
    char want[64];
    std::snprintf(want, sizeof want, "TST%04d W 255 005 -00042 0009 001", line);
    EXPECT_EQ(got[1].substr(23), want);
}

TEST_F(LogTest, ExplicitLineEndIsNotDoubledAndFlushWritesEarly) {
    initSeries(0, 0);
    // An explicit log_endl is not followed by a second newline at the statement's end.
    NMB_LOG(LOG_W) << "one" << log_endl;
    NMB_LOG(LOG_W) << "two";
    {
        LogImplNmb l;
        // log_flush writes what has been collected so far while the builder is still alive.
        l.start().prefix("TST", 1, 'W') << "part" << log_flush;
        std::string mid = readFile(log_nmb::getName());
        // The file then ends in "part", with no newline yet.
        EXPECT_EQ(mid.substr(mid.size() - 4), "part");
        // Appended after the flush. Destruction writes it and the line end, so "partrest" ends up
        // on one line.
        l << "rest";
    }
    std::vector<std::string> got = lines(readFile(log_nmb::getName()));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].substr(got[0].size() - 6), " W one");
    EXPECT_EQ(got[1].substr(got[1].size() - 6), " W two");
    EXPECT_EQ(got[2].substr(got[2].size() - 8), "partrest");
    EXPECT_EQ(readFile(log_nmb::getName()).back(), '\n');
}

// Completes a whole statement while the caller's statement is still being built.
int logsWhileBuilding() {
    NMB_LOG(LOG_N) << "inner";
    return 7;
}

TEST_F(LogTest, StatementWrittenWhileAnotherIsBuiltBecomesAWholeLineOfItsOwn) {
    initSeries(0, 0);
    // The inner line completes first and is written first; the outer line follows whole.
    NMB_LOG(LOG_W) << "outer " << logsWhileBuilding() << " end";
    std::vector<std::string> got = lines(readFile(log_nmb::getName()));
    ASSERT_EQ(got.size(), 2u);
    // Offset 30 is the 23 characters of stamp and thread plus the seven of TST and four digits.
    EXPECT_EQ(got[0].substr(30), " N inner");
    EXPECT_EQ(got[1].substr(30), " W outer 7 end");
}

TEST_F(LogTest, NullCStringWritesNothingAndDoesNotRotate) {
    // The limit of 100000 is far away. A single file and no pause show that the null string
    // triggered no rotation.
    initSeries(0, 100000);
    const char* none = nullptr;
    NMB_LOG(LOG_W) << "a" << none << "b" << 1;
    NMB_LOG(LOG_W) << "next";
    EXPECT_EQ(g_sleeps, 0);
    EXPECT_EQ(listDir(dir).size(), 1u);
    std::vector<std::string> got = lines(readFile(log_nmb::getName()));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].substr(got[0].size() - 6), " W ab1");
    EXPECT_EQ(got[1].substr(got[1].size() - 7), " W next");
}

// ---------------------------------------------------------------------------
// Files and rotation
// ---------------------------------------------------------------------------

TEST_F(LogTest, RotatesAtTheSizeLimitWithEndAndContinuationLines) {
    // With a 300-byte limit each line here is 95 bytes: 30 of prefix, " W ", one digit, 60 x's and
    // a newline. Three lines give 285, and the fourth reaches 380 and rotates.
    initSeries(0, 300);
    const std::string first = seriesName(kStart);
    const std::string text(60, 'x');
    int statements = 0;
    // Loops until the pause has happened. waitForRotationForTest lets the rotation finish before
    // g_sleeps is checked again.
    while (g_sleeps == 0 && statements < 100) {
        NMB_LOG(LOG_W) << statements << text;
        ++statements;
        log_nmb::waitForRotationForTest();
    }
    ASSERT_EQ(g_sleeps, 1);
    EXPECT_EQ(g_lastSleepMs, 2000);
    // fakeSleep moved the clock 2 s, so the new file's stamp is two seconds later.
    const std::string second = seriesName(kStart + 2);
    EXPECT_NE(first, second);
    EXPECT_EQ(log_nmb::getName(), second);

    const std::string old = readFile(first);
    std::vector<std::string> oldLines = lines(old);
    ASSERT_GE(oldLines.size(), 2u);
    EXPECT_EQ(oldLines.back(), "{END LOG}");
    // The statement that reached the limit is the last one in the old file.
    EXPECT_NE(oldLines[oldLines.size() - 2].find(" W " + std::to_string(statements - 1) + text), std::string::npos);
    // The file reaches the limit only with its last statement: at least 300 bytes with it, fewer
    // than 300 without that line and its newline.
    EXPECT_GE(old.size() - std::string("{END LOG}\n").size(), 300u);
    EXPECT_LT(old.size() - std::string("{END LOG}\n").size() - oldLines[oldLines.size() - 2].size() - 1, 300u);

    NMB_LOG(LOG_W) << "after";
    std::vector<std::string> newLines = lines(readFile(second));
    ASSERT_EQ(newLines.size(), 2u);
    // A new file opens with a line naming the file it continues.
    EXPECT_EQ(newLines[0], "*** continuando log do arquivo " + first);
    EXPECT_EQ(newLines[1].substr(newLines[1].size() - 8), " W after");
}

// The rotation's pause is taken by a thread of the log's own: neither the
// statement that fills the file nor those written during the pause wait
// for it. The old file ends with the statement that filled it; the ones of
// the pause follow the continuation line in the new file, in their order.
std::atomic<bool> g_inPause{false}, g_endPause{false};
// Pause that blocks until g_endPause is set, or for about 10 s. It records the request and sets
// g_inPause first, and raises g_sleeps only at its end, so 0 means the pause is still going on.
void blockingSleep(int ms) {
    g_lastSleepMs = ms;
    g_inPause = true;
    for (int i = 0; i < 10000 && !g_endPause.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_now += ms / 1000;
    g_sleeps++;
}

TEST_F(LogTest, NoStatementWaitsForTheRotationsPause) {
    g_inPause = false;
    g_endPause = false;
    log_nmb::setSleepForTest(blockingSleep);
    // 2000-byte files. Each filler line is roughly 100 bytes, so about twenty lines fill the first
    // file.
    initSeries(0, 2000);
    const std::string first = seriesName(kStart);
    std::atomic<int> filled{-1};
    // Writes fillers until the old file shows its end marker. filled records the statement that
    // completed the file, and it can be set only because that statement returned while the pause
    // still blocks.
    std::thread rotator([&] {
        for (int i = 0; i < 200 && !g_inPause.load(); ++i) {
            NMB_LOG(LOG_W) << "filler " << i << ' ' << std::string(60, 'r');
            if (readFile(first).find("{END LOG}") != std::string::npos) {
                filled = i;
                break;
            }
        }
    });
    // The statement that filled the file has returned while the pause goes on.
    bool returned = false;
    for (int i = 0; i < 5000 && !returned; ++i) {
        returned = filled.load() >= 0;
        if (!returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(returned) << "the statement that filled the file waited for the pause";
    std::atomic<int> written{0};
    // Twenty statements during the pause; all of them must return while it still blocks.
    std::thread other([&] {
        for (int i = 0; i < 20; ++i) {
            NMB_LOG(LOG_W) << "during the pause " << i;
            ++written;
        }
    });
    for (int i = 0; i < 5000 && written.load() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(written.load(), 20) << "statements waited for the rotation's pause";
    EXPECT_EQ(g_sleeps.load(), 0);  // still in the pause
    EXPECT_TRUE(log_nmb::is_open());
    // Ends the pause. The rotation then opens the new file and writes the held statements after
    // its continuation line.
    g_endPause = true;
    rotator.join();
    other.join();
    log_nmb::waitForRotationForTest();
    ASSERT_EQ(g_sleeps.load(), 1);
    EXPECT_EQ(g_lastSleepMs, 2000);
    const std::string second = seriesName(kStart + 2);
    EXPECT_EQ(log_nmb::getName(), second);
    std::vector<std::string> oldLines = lines(readFile(first));
    ASSERT_GE(oldLines.size(), 2u);
    EXPECT_EQ(oldLines.back(), "{END LOG}");
    EXPECT_NE(oldLines[oldLines.size() - 2].find(" W filler " + std::to_string(filled.load()) + " "), std::string::npos)
        << oldLines[oldLines.size() - 2];
    NMB_LOG(LOG_W) << "after";
    std::vector<std::string> newLines = lines(readFile(second));
    // Continuation line, the twenty pause statements in order, then "after": 22 lines.
    ASSERT_EQ(newLines.size(), 22u);
    EXPECT_EQ(newLines[0], "*** continuando log do arquivo " + first);
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(endsWith(newLines[1 + i], " W during the pause " + std::to_string(i))) << newLines[1 + i];
    EXPECT_TRUE(endsWith(newLines[21], " W after"));
}

// During the pause statements are held up to the file size; the lines
// beyond are counted, and the count opens the next file after its
// continuation line. The held ones fill that file as statements do: the
// one that reaches the size is its last, the rest go into the file after.
TEST_F(LogTest, StatementsBeyondTheHeldLimitAreCountedInTheNextFile) {
    g_inPause = false;
    g_endPause = false;
    log_nmb::setSleepForTest(blockingSleep);
    initSeries(0, 1000);
    const std::string first = seriesName(kStart);
    // One line over 1000 bytes reaches the limit at once and starts the first pause.
    NMB_LOG(LOG_W) << std::string(1000, 'f');  // fills the first file at once
    std::vector<std::string> firstLines = lines(readFile(first));
    ASSERT_EQ(firstLines.size(), 2u);
    EXPECT_EQ(firstLines[1], "{END LOG}");
    // 30 lines of exactly 100 bytes: 10 are held (1000 bytes), 20 are not.
    for (int i = 0; i < 30; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%02d", i);
        NMB_LOG(LOG_W) << "held " << number << ' ' << std::string(58, 'h');
    }
    g_endPause = true;
    log_nmb::waitForRotationForTest();
    // Two pauses: one to leave the first file, and one because the held lines fill the second.
    EXPECT_EQ(g_sleeps.load(), 2);
    const std::string second = seriesName(kStart + 2), third = seriesName(kStart + 4);
    EXPECT_EQ(log_nmb::getName(), third);
    std::string secondText = readFile(second);
    std::vector<std::string> got = lines(secondText);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], "*** continuando log do arquivo " + first);
    // The twenty lines beyond the 1000 held bytes were dropped and only counted.
    EXPECT_EQ(got[1], "*** descartou 20 linhas durante a troca de arquivo");
    // Bytes taken by the two marker lines and their newlines.
    const size_t markers = got[0].size() + got[1].size() + 2;
    // Held lines that go into the second file, rounded up because the line that reaches the size
    // still goes in. For example, markers of 150 bytes leave 850, and (850 + 99) / 100 = 9 lines.
    const size_t inSecond = (1000 - markers + 99) / 100;
    ASSERT_EQ(got.size(), 2 + inSecond + 1);
    EXPECT_EQ(got.back(), "{END LOG}");
    for (size_t i = 0; i < inSecond; ++i) {
        EXPECT_EQ(got[2 + i].size(), 99u) << got[2 + i];
        EXPECT_NE(got[2 + i].find(" W held " + std::string(i < 10 ? "0" : "") + std::to_string(i) + " "),
                  std::string::npos)
            << got[2 + i];
    }
    // Without the 10-byte {END LOG} line and the last 100-byte line, the file is below the limit.
    EXPECT_LT(secondText.size() - 10 - 100, 1000u);
    got = lines(readFile(third));
    // The held lines that did not fit follow the third file's continuation line.
    ASSERT_EQ(got.size(), 1 + (10 - inSecond));
    EXPECT_EQ(got[0], "*** continuando log do arquivo " + second);
    for (size_t i = inSecond; i < 10; ++i)
        EXPECT_NE(got[1 + i - inSecond].find(" W held 0" + std::to_string(i) + " "), std::string::npos);
}

// A burst of statements from several threads across many rotations, each
// pause lasting while the burst writes 100 statements: no file holds more
// than its size plus one statement, every file continues the one before
// it, the series keeps its file count, the lines of each thread keep their
// order, and every statement is in a file or counted in one.
std::atomic<int> g_burstStatements{0};
std::atomic<bool> g_burstOver{false};
// Pause that lasts until 100 more statements have been counted since it began, or until the burst
// is over, or for about 10 s. It then advances the clock by 2 s.
void burstSleep(int ms) {
    const int start = g_burstStatements.load();
    for (int i = 0; i < 10000 && !g_burstOver.load() && g_burstStatements.load() < start + 100; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_lastSleepMs = ms;
    g_now += ms / 1000;
    g_sleeps++;
}

TEST_F(LogTest, ABurstFromManyThreadsKeepsEveryFileWithinItsSize) {
    const unsigned kSize = 2000;
    // Each thread writes at least 500 statements and keeps going until eight rotations have
    // happened.
    const int kThreads = 6, kLeast = 500, kRotations = 8;
    // One pass keeps every file; the other keeps at most three.
    for (unsigned maxFiles : {0u, 3u}) {
        SCOPED_TRACE("maxFiles " + std::to_string(maxFiles));
        log_nmb::resetForTest();
        g_now = kStart;
        g_sleeps = 0;
        g_burstStatements = 0;
        g_burstOver = false;
        log_nmb::setClockForTest(fakeClock);
        log_nmb::setSleepForTest(burstSleep);
        // A subdirectory per pass, so the two series are listed apart.
        const std::string sub = dir + "/f" + std::to_string(maxFiles);
        ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
        log_nmb::setName((sub + "/l_").c_str());
        log_nmb::init(127, true, nullptr, maxFiles, kSize);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLeast || g_sleeps.load() < kRotations; ++i) {
                    // Lengths from 20 to 59, varying with i and t, make files fill at varying
                    // points. The thread digit and sequence number let the checks below recover
                    // each thread's order.
                    NMB_LOG(LOG_W) << "b t" << t << " n" << i << ' ' << std::string(20 + (i * 7 + t) % 40, 'x');
                    ++g_burstStatements;
                }
            });
        }
        for (std::thread& th : threads) th.join();
        // Releases a pause still waiting for statements that will not come.
        g_burstOver = true;
        log_nmb::waitForRotationForTest();
        EXPECT_GE(g_sleeps.load(), kRotations);

        std::vector<std::string> names = listDir(sub);  // in the order of their stamps
        if (maxFiles != 0) {
            EXPECT_EQ(names.size(), maxFiles);
        }
        std::vector<int> lastOf(kThreads, -1);
        long statements = 0, dropped = 0;
        bool ordered = true;
        for (size_t f = 0; f < names.size(); ++f) {
            SCOPED_TRACE(names[f]);
            // "l_" plus the 13-character stamp plus ".txt" is 19 characters.
            EXPECT_TRUE(shapeIs(names[f], "l_######_######.txt") && names[f].size() == 19);
            const std::string path = sub + "/" + names[f];
            const std::string text = readFile(path);
            std::vector<std::string> got = lines(text);
            ASSERT_FALSE(got.empty());
            const bool ended = got.back() == "{END LOG}";
            // Only the current, last file lacks the end marker.
            EXPECT_EQ(ended, f + 1 < names.size());
            // Everything before the file's last statement stays below the size.
            size_t tail = (ended ? 10 : 0) + got[got.size() - 1 - (ended ? 1 : 0)].size() + 1;
            EXPECT_LT(text.size() - tail, kSize) << text.size();
            if (f > 0) {
                // Each file names the file before it in its continuation line.
                EXPECT_EQ(got[0], "*** continuando log do arquivo " + sub + "/" + names[f - 1]);
            } else if (maxFiles != 0) {
                // With a file count, the first kept file continues one that was removed. That name
                // is the line's last 19 characters and sorts before names[0].
                ASSERT_EQ(got[0].rfind("*** continuando log do arquivo " + sub + "/l_", 0), 0u) << got[0];
                EXPECT_LT(got[0].substr(got[0].size() - 19), names[0]);
            }
            for (const std::string& l : got) {
                if (l.rfind("*** ", 0) == 0 || l == "{END LOG}") {
                    if (l.rfind("*** removeu ", 0) == 0) {
                        // A reported removal must really be gone, and removals occur only with a
                        // file count.
                        EXPECT_FALSE(exists(l.substr(12))) << l;
                        EXPECT_NE(maxFiles, 0u) << l;
                    } else if (l.rfind("*** descartou ", 0) == 0) {
                        EXPECT_TRUE(endsWith(l, " linhas durante a troca de arquivo")) << l;
                        // The count starts right after the 14-character marker prefix.
                        dropped += std::atol(l.c_str() + 14);
                    }
                    continue;
                }
                // With the 30-character prefix and " W b t", the thread digit is at 36 and the
                // sequence number starts at 39.
                ASSERT_TRUE(shapeIs(l, "######_###### %%%%%%%% TST#### W b t# n")) << l;
                int t = l[36] - '0';
                int n = std::atoi(l.c_str() + 39);
                // A number not above the same thread's previous one means reordering or a
                // duplicate.
                if (n <= lastOf[t]) ordered = false;
                lastOf[t] = n;
                ++statements;
            }
        }
        EXPECT_TRUE(ordered) << "a thread's lines out of order";
        // The pauses last long enough that some lines are only counted.
        EXPECT_GT(dropped, 0);
        if (maxFiles == 0) {
            // Without removals, every statement is either in a file or in a drop count.
            EXPECT_EQ(statements + dropped, g_burstStatements.load());
        }
    }
}

TEST_F(LogTest, SizeZeroNeverRotates) {
    // Limit 0 disables rotation even with a file count: 200 lines of over 1000 bytes stay in one
    // file.
    initSeries(3, 0);
    const std::string text(1000, 'y');
    for (int i = 0; i < 200; ++i) NMB_LOG(LOG_W) << text;
    EXPECT_EQ(g_sleeps, 0);
    EXPECT_EQ(listDir(dir).size(), 1u);
    struct stat st;
    ASSERT_EQ(::stat(log_nmb::getName().c_str(), &st), 0);
    EXPECT_GT(st.st_size, 200000);
}

TEST_F(LogTest, StartUpAndRotationKeepOnlyMaxFiles) {
    // Five older files of the series, plus files that only look alike.
    std::vector<std::string> olds;
    for (int i = 0; i < 5; ++i) {
        olds.push_back(seriesName(kStart - 86400 * (5 - i)));
        writeFile(olds.back(), "old\n");
    }
    // Names one digit short or with an extra suffix are not series files and must survive.
    writeFile(dir + "/l_240131_23595.txt", "short\n");
    writeFile(dir + "/l_240131_235959.txt.bak", "longer\n");
    // With a count of 3, init removes the three oldest of the five series files. The two kept plus
    // the file about to open make three.
    initSeries(3, 200);
    // The three oldest are gone; the newest two stay.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(exists(olds[i])) << olds[i];
    EXPECT_TRUE(exists(olds[3]));
    EXPECT_TRUE(exists(olds[4]));
    EXPECT_TRUE(exists(dir + "/l_240131_23595.txt"));
    EXPECT_TRUE(exists(dir + "/l_240131_235959.txt.bak"));

    NMB_LOG(LOG_W) << "first";
    const std::string first = seriesName(kStart);
    EXPECT_TRUE(exists(first));
    while (g_sleeps == 0) {
        NMB_LOG(LOG_W) << std::string(50, 'z');
        log_nmb::waitForRotationForTest();
    }
    const std::string second = log_nmb::getName();
    // The oldest of the three is deleted and reported in the new file.
    EXPECT_FALSE(exists(olds[3]));
    EXPECT_TRUE(exists(olds[4]));
    EXPECT_TRUE(exists(first));
    std::vector<std::string> got = lines(readFile(second));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "*** continuando log do arquivo " + first);
    // The removal is reported right after the continuation line.
    EXPECT_EQ(got[1], "*** removeu " + olds[3]);
}

TEST_F(LogTest, FileCountZeroKeepsEveryFile) {
    std::vector<std::string> olds;
    for (int i = 0; i < 5; ++i) {
        olds.push_back(seriesName(kStart - 86400 * (5 - i)));
        writeFile(olds.back(), "old\n");
    }
    // Each 80-character line plus prefix is 114 bytes, over the 100-byte limit, so every statement
    // rotates.
    initSeries(0, 100);
    for (const std::string& o : olds) EXPECT_TRUE(exists(o));
    for (int i = 0; i < 30; ++i) {
        NMB_LOG(LOG_W) << std::string(80, 'k');
        log_nmb::waitForRotationForTest();
    }
    EXPECT_GE(g_sleeps, 10);
    // Five old files, one left behind per rotation, plus the current one.
    EXPECT_EQ(listDir(dir).size(), 5u + g_sleeps + 1);
    EXPECT_TRUE(exists(log_nmb::getName()));
    EXPECT_EQ(readFile(log_nmb::getName()).find("*** removeu"), std::string::npos);
    NMB_LOG(LOG_W) << "still here";  // the last line of the file it fills
    log_nmb::waitForRotationForTest();
    std::vector<std::string> all = listDir(dir);
    ASSERT_GE(all.size(), 2u);
    // The second-newest name is the file just closed.
    EXPECT_NE(readFile(dir + "/" + all[all.size() - 2]).find("still here\n{END LOG}\n"), std::string::npos);
}

TEST_F(LogTest, SingleFileMovesThePreviousCopyToBak) {
    const std::string name = dir + "/app.log";
    writeFile(name, "previous run\n");
    writeFile(name + ".bak", "older run\n");
    // A leading '*' selects single-file mode. The existing file moves to .bak, replacing the older
    // copy, and rotation moves the full file there rather than starting a stamped name.
    log_nmb::setName(("*" + name).c_str());
    log_nmb::init(127, true, nullptr, 3, 200);
    NMB_LOG(LOG_W) << "new run";
    EXPECT_EQ(log_nmb::getName(), name);
    EXPECT_EQ(readFile(name + ".bak"), "previous run\n");
    EXPECT_NE(readFile(name).find(" W new run\n"), std::string::npos);

    while (readFile(name + ".bak").find("{END LOG}") == std::string::npos) NMB_LOG(LOG_W) << std::string(50, 's');
    EXPECT_EQ(g_sleeps, 0);  // no pause for the single file
    const std::string bak = readFile(name + ".bak");
    EXPECT_NE(bak.find(" W new run\n"), std::string::npos);
    EXPECT_EQ(bak.substr(bak.size() - 10), "{END LOG}\n");
    // The fresh file continues under its own name.
    EXPECT_EQ(readFile(name), "*** continuando log do arquivo " + name + "\n");
    // Only two names ever exist in this mode.
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"app.log", "app.log.bak"}));
}

TEST_F(LogTest, PrefixOfAnyLengthIsHandled) {
    std::string deep = dir;
    for (int i = 0; i < 3; ++i) {
        deep += "/" + std::string(120, static_cast<char>('a' + i));
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    const std::string prefix = deep + "/" + std::string(200, 'p') + "_";
    // Three 120-character directories and a 200-character file prefix give a name of more than 456
    // characters.
    ASSERT_GT(prefix.size(), 256u + 200u);
    writeFile(prefix + "230101_000000.txt", "old\n");
    log_nmb::setName(prefix.c_str());
    // File count 1: init removes the old series file, and each rotation removes the file it
    // leaves.
    log_nmb::init(127, true, nullptr, 1, 100);
    EXPECT_FALSE(exists(prefix + "230101_000000.txt"));
    // One line over 100 bytes fills the file, and after the pause the clock is 2 s later.
    NMB_LOG(LOG_W) << std::string(120, 'q');
    log_nmb::waitForRotationForTest();
    EXPECT_EQ(g_sleeps, 1);
    EXPECT_EQ(log_nmb::getName(), prefix + "240201_000001.txt");
    EXPECT_EQ(lines(readFile(log_nmb::getName()))[0], "*** continuando log do arquivo " + prefix + "240131_235959.txt");
    EXPECT_FALSE(exists(prefix + "240131_235959.txt"));

    // The single-file form with the same long name and its ".bak".
    log_nmb::resetForTest();
    // The fakes are installed again after this reset.
    log_nmb::setClockForTest(fakeClock);
    log_nmb::setSleepForTest(fakeSleep);
    const std::string single = deep + "/" + std::string(240, 'f');
    writeFile(single, "before\n");
    log_nmb::setName(("*" + single).c_str());
    // Size 0 means no rotation, so only the move to .bak at open is checked.
    log_nmb::init(127, true, nullptr, 0, 0);
    NMB_LOG(LOG_W) << "single";
    EXPECT_EQ(readFile(single + ".bak"), "before\n");
    EXPECT_NE(readFile(single).find(" W single"), std::string::npos);
}

TEST_F(LogTest, UnwritableDirectoryMakesTheLogInactive) {
    writeFile(dir + "/plain", "not a directory\n");
    // The prefix runs through a regular file, so the log file cannot be opened.
    log_nmb::setName((dir + "/plain/l_").c_str());
    log_nmb::init(127, true, nullptr, 3, 1000);
    testing::internal::CaptureStderr();
    NMB_LOG(LOG_E) << "lost";
    // The open failure switched the log off, so the second statement is dropped as well.
    EXPECT_FALSE(log_nmb::active);
    EXPECT_FALSE(log_nmb::is_open());
    EXPECT_FALSE(log_private_status::is_open());
    NMB_LOG(LOG_E) << "lost too";
    // Neither statement printed anything on stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // No file was created.
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"plain"});
}

TEST_F(LogTest, FailedRotationStopsTheLogOnceWithoutPausingLaterStatements) {
    for (bool single : {false, true}) {
        SCOPED_TRACE(single ? "single file" : "series");
        log_nmb::resetForTest();
        log_nmb::setClockForTest(fakeClock);
        log_nmb::setSleepForTest(fakeSleep);
        g_sleeps = 0;
        const std::string sub = dir + (single ? "/s" : "/m");
        ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
        log_nmb::setName(single ? ("*" + sub + "/app.log").c_str() : (sub + "/l_").c_str());
        log_nmb::init(127, true, nullptr, 3, 200);
        NMB_LOG(LOG_W) << "opened";
        // The directory goes away under the open file.
        ASSERT_EQ(::rename(sub.c_str(), (sub + "_gone").c_str()), 0);
        testing::internal::CaptureStderr();
        // Rotation fails because the directory path no longer exists. The log stops and reports
        // once on stderr.
        for (int i = 0; i < 20; ++i) NMB_LOG(LOG_W) << std::string(50, 'r');
        log_nmb::waitForRotationForTest();
        log_nmb::active = true;  // even a log switched on again does not retry with pauses
        for (int i = 0; i < 20; ++i) NMB_LOG(LOG_W) << std::string(50, 'r');
        log_nmb::waitForRotationForTest();
        std::string err = testing::internal::GetCapturedStderr();
        // Series mode pauses once before the failed rotation; single-file mode never pauses.
        EXPECT_EQ(g_sleeps, single ? 0 : 1);
        // One stderr line across both batches.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("*** log desativado: erro "), std::string::npos) << err;
        EXPECT_FALSE(log_nmb::is_open());
        std::vector<std::string> left = listDir(sub + "_gone");
        ASSERT_EQ(left.size(), 1u);
        std::string moved = readFile(sub + "_gone/" + left[0]);
        // The old file was still closed with its end marker inside the moved directory.
        EXPECT_EQ(moved.substr(moved.size() - 10), "{END LOG}\n");
    }
}

TEST_F(LogTest, WriteErrorsRotateOnceThenStopTheLog) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Files may not grow past 40 bytes. With SIGXFSZ ignored, writing these longer lines fails
    // instead of ending the process.
    struct rlimit lim = {40, 40};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    initSeries(0, 100000);
    // Standard error goes to a pipe: the size limit applies to files only.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int saved = ::dup(2);
    ::dup2(fds[1], 2);
    for (int i = 0; i < 20; ++i) NMB_LOG(LOG_W) << std::string(60, 'f');
    log_nmb::waitForRotationForTest();
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fds[1]);
    std::string err;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // One rotation is attempted after the write error; when writing fails again, the log stops.
    EXPECT_EQ(g_sleeps, 1);
    EXPECT_FALSE(log_nmb::active);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("*** log desativado: erro de escrita"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------
// External writer
// ---------------------------------------------------------------------------

TEST_F(LogTest, WriterGetsEscapedTextWithItsLineEnd) {
    // Writer mode ignores the file count and size, and nothing is created in dir.
    log_nmb::init(127, false, captureWriter, 3, 10);
    // Control and non-ASCII bytes become \x escapes in upper-case hex, while the tab passes
    // through.
    NMB_LOG(LOG_W) << "a\x01" << "b\tc\xff";
    EXPECT_EQ(g_writerCalls, 1);
    EXPECT_EQ(g_writerText.substr(g_writerText.find(" W ")), " W a\\x01b\tc\\xFF\n");
    // An explicit line end still gives one call and one newline.
    NMB_LOG(LOG_W) << "explicit" << log_endl;
    EXPECT_EQ(g_writerCalls, 2);
    EXPECT_EQ(g_writerText.substr(g_writerText.size() - 10), " explicit\n");
    EXPECT_TRUE(log_nmb::is_open());
    EXPECT_EQ(listDir(dir).size(), 0u);
}

TEST_F(LogTest, WithoutWriterTheCollectedTextIsDiscarded) {
    // Without a writer the statement is collected and thrown away. The next init installs a writer
    // for later statements only.
    log_nmb::init(127, false, nullptr, 0, 0);
    NMB_LOG(LOG_W) << "dropped";
    log_nmb::init(127, false, captureWriter, 0, 0);
    NMB_LOG(LOG_W) << "kept";
    EXPECT_EQ(g_writerCalls, 1);
    EXPECT_EQ(g_writerText.find("dropped"), std::string::npos);
    EXPECT_EQ(g_writerText.substr(g_writerText.size() - 8), " W kept\n");
    EXPECT_EQ(lines(g_writerText).size(), 1u);
}

TEST_F(LogTest, FormattedWriteUsesTheLogTagAndGatesUnknownLevelsByI) {
    log_nmb::init(127, false, captureWriter, 0, 0);
    // Formatted writes carry the tag LOG, not this file's TST.
    log_nmb::write(log_nmb::LOG_E, "code %d", 5);
    // Without a level argument the write is at I.
    log_nmb::write("plain %s", "text");
    // Value 3 is not one of the named levels and is written at I.
    log_nmb::write(static_cast<log_nmb::LogLevel>(3), "odd");
    // A 600-character argument comes out cut to 510 characters.
    log_nmb::write(log_nmb::LOG_N, "%s", std::string(600, 'w').c_str());
    std::vector<std::string> got = lines(g_writerText);
    ASSERT_EQ(got.size(), 4u);
    for (const std::string& l : got) EXPECT_TRUE(shapeIs(l, "######_###### %%%%%%%% LOG#### ")) << l;
    EXPECT_EQ(got[0].substr(30), " E code 5");
    EXPECT_EQ(got[1].substr(30), " I plain text");
    EXPECT_EQ(got[2].substr(30), " I odd");
    EXPECT_EQ(got[3].substr(got[3].find(" N ") + 3), std::string(510, 'w'));

    g_writerText.clear();
    log_nmb::level = log_nmb::LOG_E;
    log_nmb::write(static_cast<log_nmb::LogLevel>(3), "odd");
    log_nmb::write("plain");
    EXPECT_EQ(g_writerText, "");
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

TEST_F(LogTest, LinesOfManyThreadsNeverMixAndCarryTheirThread) {
    initSeries(0, 0);
    const int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    std::vector<std::string> fields(kThreads);
    std::atomic<bool> stop{false};
    // Settings change while statements read them without the lock.
    std::thread toggler([&] {
        while (!stop) {
            log_nmb::level = 127;
            log_nmb::level = 127 & ~log_nmb::LOG_D;
        }
    });
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &fields] {
            fields[t] = myThreadField();
            for (int i = 0; i < kLines; ++i) {
                // Hex is switched on and back off inside each statement; lines from different
                // threads must not mix.
                NMB_LOG(LOG_W) << "t" << t << " i" << log_hex << i << log_dec << " end";
                // Written or not depending on the toggler; such lines are skipped below.
                NMB_LOG(LOG_D) << "maybe";
            }
        });
    }
    for (std::thread& th : threads) th.join();
    stop = true;
    toggler.join();
    std::vector<std::string> got = lines(readFile(log_nmb::getName()));
    std::vector<int> perThread(kThreads);
    int written = 0;
    for (const std::string& l : got) {
        if (l.find(" D maybe") != std::string::npos) continue;
        // Position 34 holds the thread digit, and i's hex digits start at 37.
        ASSERT_TRUE(shapeIs(l, "240131_235959 %%%%%%%% TST#### W t# i")) << l;
        ASSERT_EQ(l.substr(l.size() - 4), " end") << l;
        // Only lower-case hex digits between " i" and " end".
        EXPECT_EQ(l.find_first_not_of("0123456789abcdef", 37), l.size() - 4) << l;
        int t = l[34] - '0';
        // Characters 14 to 21 are the thread field, which must match the writing thread.
        EXPECT_EQ(l.substr(14, 8), fields[t]);
        perThread[t]++;
        written++;
    }
    EXPECT_EQ(written, kThreads * kLines);
    for (int n : perThread) EXPECT_EQ(n, kLines);
}

TEST_F(LogTest, SemaphoreBuilderSerialisesItsUsers) {
    log_nmb::init(1, false, captureWriter, 0, 0);  // the builder ignores the mask
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                // Each _log builder writes one line when destroyed. Holding it across the yield
                // must keep other threads' builders out, so each line repeats one number twice.
                nmb::log::_log l('N', "SEM", 12);
                l << t * 1000 + i;
                std::this_thread::yield();
                l << static_cast<unsigned int>(t * 1000 + i);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    std::vector<std::string> got = lines(g_writerText);
    ASSERT_EQ(got.size(), 400u);
    for (const std::string& l : got) {
        ASSERT_TRUE(shapeIs(l, "######_###### %%%%%%%% SEM0012 N #")) << l;
        std::string v = l.substr(33);
        ASSERT_EQ(v.find_first_not_of("0123456789"), std::string::npos) << l;
        ASSERT_EQ(v.size() % 2, 0u) << l;
        // The two halves must match: t = 1, i = 12 gives 1012 twice, 10121012.
        EXPECT_EQ(v.substr(0, v.size() / 2), v.substr(v.size() / 2)) << l;
    }
    // Inactive: the builder below writes nothing, so the count stays at 400.
    log_nmb::active = false;
    { nmb::log::_log l('E', "SEM", 1); }
    EXPECT_EQ(lines(g_writerText).size(), 400u);
}

}  // namespace
