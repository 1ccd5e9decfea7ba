/*
 * Checks what Super_Context and a context's logMessage write to the log file, and the time and
 * file-name helpers behind the entries. Each test points the log base at a fresh temporary
 * directory and logs through a context or the static calls. It then reads the single open file
 * back with entries(), which drops each entry's 19-character stamp and cuts the text at the
 * closing rule. The switches, the clock hook and the open file are static, so TearDown and the
 * tests set them back.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nmb/core/context.h"
#include "nmb/core/super_context.h"
#include "support/core_fixtures.h"
#include "support/fake_engine.h"
#include "support/log_capture.h"

using nmb_test::CoreSet;
using nmb_test::FakeEngine;
using nmb_test::LogCapture;
using nmb_test::TestContext;

namespace {

// Reads the whole file in binary mode, so entries compare byte for byte; a file that cannot be
// opened yields an empty string.
std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Leaves out every name starting with a dot, so '.' and '..' never count. A directory that cannot
// be opened gives an empty list, which the tests read as nothing written.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Checks only the shape: digits everywhere except dashes at 4, 7, 13 and 16 and a space at 10, so
// a month of 99 still passes.
bool isStamp(const std::string& s) {
    // "YYYY-MM-DD HH-MM-SS"
    if (s.size() != 19) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (i == 4 || i == 7 || i == 13 || i == 16) {
            if (c != '-') return false;
        } else if (i == 10) {
            if (c != ' ') return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Ends every entry; entries() splits the file on it, so every expected entry text ends with it
// too.
const std::string kClosing = std::string(168, '-') + "\n";

std::string pointer(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

struct ContextLog : ::testing::Test {
    std::string dir;
    FakeEngine engine;
    CoreSet s;

    // mkdtemp rewrites the XXXXXX in place, hence the writable array; the base dir + "/host" makes
    // every log file name start with "<dir>/host ".
    void SetUp() override {
        char tmpl[] = "/tmp/nmb_ctxlog_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        Super_Context::setLogBaseForTest((dir + "/host").c_str());
    }
    // The log is closed before its file is unlinked. Both switches are reset because they are
    // static and would carry into the next test. Only top-level names are unlinked, so a test that
    // makes a subdirectory empties and removes it itself.
    void TearDown() override {
        Super_Context::closeLog();
        Super_Context::s_logContextMessage = false;
        Super_Context::s_logLpMessage = false;
        for (const std::string& f : filesIn(dir)) unlink((dir + "/" + f).c_str());
        rmdir(dir.c_str());
    }
    // The entries of the open file, each without its time stamp.
    std::string entries() {
        std::string name = Super_Context::logFileNameForTest();
        std::string text = readFile(name);
        std::string out;
        size_t pos = 0;
        // Each turn expects a stamp at pos, copies from just after it through the closing rule,
        // and moves past the rule; text after the last rule is dropped. For example, "<stamp>,
        // [a.cpp:2], y\n" plus the rule becomes ", [a.cpp:2], y\n" plus the rule.
        while (pos < text.size()) {
            std::string stamp = text.substr(pos, 19);
            EXPECT_TRUE(isStamp(stamp)) << text.substr(pos, 40);
            size_t end = text.find(kClosing, pos);
            if (end == std::string::npos) break;
            out += text.substr(pos + 19, end + kClosing.size() - pos - 19);
            pos = end + kClosing.size();
        }
        return out;
    }
};

}  // namespace

// With both switches off, a whole connect, write and close cycle writes nothing: no file appears
// and no name is set, so only a first entry opens a file.
TEST_F(ContextLog, NothingIsWrittenWhileBothSwitchesAreOff) {
    TestContext* c = static_cast<TestContext*>(s.manager.newContext(nullptr, 0));
    unsigned h = c->SocketHandleCreate(nullptr, HANDLE_TYPE_SOCKET);
    ASSERT_EQ(c->SocketHandleConnect(h, "x", 1, false), 0);
    engine.complete(engine.find(h, MSG_CONNECT).messageId, 0);
    ASSERT_EQ(c->HandleWrite(h, "abc", 3), 0);
    engine.complete(engine.find(h, MSG_WRITE).messageId, 0);
    c->HandleClose(h, true);
    EXPECT_TRUE(filesIn(dir).empty());
    EXPECT_STREQ(Super_Context::logFileNameForTest(), "");
}

// logMessage called directly writes even with both switches off. A read with data shows it between
// the arrow lines, and a connect without data shows only IoResult. No message gives "size: 0", and
// MSG_NULL gives the handle. With a format string, the formatted text replaces the data: "valor
// %d%%" with 42 prints "valor 42%", size 9. Paths are cut to their last part, and 4294967295 is
// the first context id, 0xFFFFFFFF.
TEST_F(ContextLog, EntryFormsOfMessages) {
    Handle_t* h = s.manager.getHandleToUse(HANDLE_ACCEPT, HANDLE_TYPE_SOCKET);
    TestContext* c = static_cast<TestContext*>(s.manager.newContext(h, 0));
    Message_t* read = s.messages.getMessageLocked(100);
    read->m_type = MSG_READ;
    read->m_handleId = static_cast<uint32_t>(h->m_id);
    read->m_manager = &s.manager;
    read->m_size = 5;
    std::memcpy(read->m_data, "hello", 5);
    read->m_lock.unlock();

    c->logMessage("/src/nmb/context", 126, read);
    read->m_type = MSG_CONNECT;
    read->m_size = 0;
    read->m_result = 111;
    c->logMessage("conn.cpp", 7, read);
    c->logMessage("x/y/none.cpp", 1, nullptr);
    read->m_type = MSG_NULL;
    c->logMessage("null.cpp", 2, read);
    read->m_type = MSG_WRITE;
    c->logMessage("fmt.cpp", 3, read, "valor %d%%", 42);

    std::string ctx = pointer(c);
    std::string hid = std::to_string(h->m_id.load());
    std::string mid = std::to_string(read->m_id.load());
    EXPECT_EQ(entries(),
              ", [context:126], context(" + ctx + "):id(4294967295),Read from (" + hid +
                  "), Message ID(" + mid + "), IoResult: 0, size: 5\n>>>>>>>\nhello\n<<<<<<<\n" + kClosing +
              ", [conn.cpp:7], context(" + ctx + "):id(4294967295),Connect to (" + hid + "), Message ID(" +
                  mid + "), IoResult: 111\n" + kClosing +
              ", [none.cpp:1], context(" + ctx + "):id(4294967295), size: 0\n" + kClosing +
              ", [null.cpp:2], context(" + ctx + "):id(4294967295), handle: " + hid + "\n" + kClosing +
              ", [fmt.cpp:3], context(" + ctx + "):id(4294967295),Write to (" + hid + "), Message ID(" + mid +
                  "), IoResult: 111, size: 9\n>>>>>>>\nvalor 42%\n<<<<<<<\n" + kClosing);
    // The file name is the base, a space, a stamp and ".log"; dir.size() + 6 skips "/host " to
    // reach the stamp.
    std::string name = Super_Context::logFileNameForTest();
    ASSERT_EQ(name.rfind(dir + "/host ", 0), 0u) << name;
    EXPECT_TRUE(isStamp(name.substr(dir.size() + 6, 19))) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".log");
    read->freeForUse();
}

// With s_logContextMessage on, the context's own calls log the connect completion, the write
// request with its data, the write completion and the close.
TEST_F(ContextLog, RequestsClosesAndFreeTextWhenTheSwitchIsOn) {
    Super_Context::s_logContextMessage = true;
    TestContext* c = static_cast<TestContext*>(s.manager.newContext(nullptr, 0));
    unsigned h = c->SocketHandleCreate(nullptr, HANDLE_TYPE_SOCKET);
    ASSERT_EQ(c->SocketHandleConnect(h, "x", 1, false), 0);
    engine.complete(engine.find(h, MSG_CONNECT).messageId, 0);
    unsigned wid = 0;
    ASSERT_EQ(c->HandleExecuteWrite(s.manager.findHandleToUse(h), &wid, "abc", 3), 0);
    engine.complete(wid, 0);
    c->HandleClose(h, true);
    std::string text = entries();
    std::string cid = std::to_string(c->m_id.load());
    std::string hs = std::to_string(h);
    EXPECT_NE(text.find(",Connect to (" + hs + "), Message ID("), std::string::npos) << text;
    EXPECT_NE(text.find(", context(" + cid + "), Message ID(" + std::to_string(wid) + "), request Write to " + hs +
                        ", size: 3\n>>>>>>>\nabc\n<<<<<<<\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(",Write to (" + hs + "), Message ID(" + std::to_string(wid) + "), IoResult: 0, size: 3\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(", context(" + cid + "), Close (" + hs + ")\n" + kClosing), std::string::npos) << text;

    // After closeLog the next entry opens a new file.
    Super_Context::closeLog();
    // Closing clears the name; the next call opens a new file, so entries() sees only the one
    // free-text entry, with "/a/b.cpp" cut to "b.cpp".
    EXPECT_STREQ(Super_Context::logFileNameForTest(), "");
    Super_Context::log("/a/b.cpp", 9, "texto %s", "livre");
    EXPECT_EQ(entries(), ", [b.cpp:9], texto livre\n" + kClosing);
}

// A failed open is reported on stderr with the full file name and the error number. It is not
// remembered: once the directory exists, the next call opens the file and holds only its own
// entry.
TEST_F(ContextLog, UnopenableFileIsReportedAndRetried) {
    Super_Context::setLogBaseForTest((dir + "/missing/host").c_str());
    testing::internal::CaptureStderr();
    Super_Context::log("a.cpp", 1, "x");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(", error on open file " + dir + "/missing/host "), std::string::npos) << err;
    EXPECT_NE(err.find(".log, error: 2\n"), std::string::npos) << err;
    mkdir((dir + "/missing").c_str(), 0700);
    Super_Context::log("a.cpp", 2, "y");
    EXPECT_EQ(entries(), ", [a.cpp:2], y\n" + kClosing);
    // The subdirectory is outside TearDown's reach, so its file and the directory itself are
    // removed here, after the log is closed.
    Super_Context::closeLog();
    std::string f = dir + "/missing/" + filesIn(dir + "/missing")[0];
    unlink(f.c_str());
    rmdir((dir + "/missing").c_str());
}

// getDateTime gives 23 characters: the date, a time with colons (one at 13), a space and a
// lower-case three-letter day from index 20. extractFileName returns what follows the last slash,
// the whole text when there is none, and an empty string for a trailing slash.
TEST_F(ContextLog, TimeTextsAndFileNames) {
    char buf[64];
    EXPECT_TRUE(isStamp(Super_Context::getTimestamp(buf)));
    std::string dt = Super_Context::getDateTime(buf);
    ASSERT_EQ(dt.size(), 23u) << dt;
    EXPECT_EQ(dt[13], ':');
    static const char* const days[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    bool known = false;
    for (const char* d : days) known |= dt.substr(20) == d;
    EXPECT_TRUE(known) << dt;
    EXPECT_STREQ(Super_Context::extractFileName("/src/nmb/context"), "context");
    EXPECT_STREQ(Super_Context::extractFileName("plain.cpp"), "plain.cpp");
    EXPECT_STREQ(Super_Context::extractFileName("dir/"), "");
}

time_t farClock() { return static_cast<time_t>(67767976295000000LL); }  // 2147483649-12-12 10:13:20

// A year past the int range once 1900 is added: printed whole, within the
// buffer size the header promises.
TEST_F(ContextLog, TimeTextsOfAYearBeyondTheIntRange) {
    // Fixed to UTC so the expected texts do not depend on the machine's time zone.
    setenv("TZ", "UTC", 1);
    tzset();
    Super_Context::setClockForTest(farClock);
    char buf[Super_Context::kTimeTextSize + 8];
    // The buffer is filled with 'x' and is 8 bytes longer than kTimeTextSize, so the check below
    // catches any write past the promised size.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_STREQ(Super_Context::getTimestamp(buf), "2147483649-12-12 10-13-20");
    EXPECT_STREQ(Super_Context::getDateTime(buf), "2147483649-12-12 10:13:20 sun");
    EXPECT_EQ(buf[Super_Context::kTimeTextSize], 'x');
    // The clock hook is static: left set, it would give later tests the far time.
    Super_Context::setClockForTest(nullptr);
}

// printMessage sends exactly one error line (" E ") to the framework log that LogCapture records.
// The file name is cut to "ssl.cpp" and "%%" prints as "%". No log file is created.
TEST_F(ContextLog, PrintMessageWritesOneFrameworkLogLine) {
    LogCapture log;
    Super_Context::printMessage(false, "/p/ssl.cpp", 44, 3, 78942, nullptr, 0, "falhou %s 100%%", "tls");
    std::string text = log.text();
    EXPECT_EQ(log.count(" E "), 1) << text;
    EXPECT_NE(text.find("[ssl.cpp:44], conCode: 3, retCode: 78942, message: falhou tls 100%"), std::string::npos)
        << text;
    EXPECT_TRUE(filesIn(dir).empty());
}
