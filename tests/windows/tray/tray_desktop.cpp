// The notification-area icon with the real shell. A program of its own
// (test_tray.exe), run twice by tools/windows/wine_tests.sh: the Desktop
// cases on a private X display (Xvfb), where the shell takes the icon, and
// the Headless and Config cases without one, where it refuses it.
//
// With TRAY_SHOT_DIR set, the Desktop case stops while its balloon is up:
// it writes "ready" into that directory and waits (bounded) for "taken",
// so that the script can photograph the screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "gateway/app.h"
#include "gateway/config.h"
#include "gateway/desktop.h"
#include "gateway/qu_context.h"
#include "gateway/model/tray_text.h"
#include "nmb/base/platform.h"
#include "nmb/base/util.h"
#include "support/log_capture.h"
#include "windows/event_log_file.h"

namespace {

using gateway::desktop::endSystemTray;
using gateway::desktop::startSystemTray;
using gateway::desktop::trayBalloon;
using gateway::desktop::updateTrayIcon;

bool waitFor(const std::function<bool()>& done, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (done()) return true;
        Sleep(10);
    }
    return done();
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The event-log traces go to a file while the fixture lives.
class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        cfg.SHOW_TRAY_ICON = true;
        cfg.SHOW_DISC_MSG = false;
    }
    void TearDown() override { endSystemTray(); }
    std::string events() { return m_events.text(); }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    win_test::EventLogFile m_events{"tray_events"};
};

using TrayDesktop = Tray;
using TrayHeadless = Tray;

void holdForScreenshot() {
    const char* dir = std::getenv("TRAY_SHOT_DIR");
    if (!dir || !*dir) return;
    std::string d(dir);
    std::ofstream(d + "/ready") << "ready\n";
    waitFor([&] { return exists(d + "/taken"); }, 30000);
}

TEST_F(TrayDesktop, AddBalloonsModifyRemoveAndEnd) {
    nmb_test::LogCapture log;
    startSystemTray();
    ASSERT_TRUE(waitFor([&] { return log.count("notification-area icon") > 0; })) << log.text();
    ASSERT_EQ(log.count("notification-area icon added"), 1) << log.text();

    // Each kind of balloon, through the hook path and directly.
    QUContext ctx;
    ctx.trayBaloonRetryConnection();
    EXPECT_EQ(log.count("taskbar: connection with server has been lost, attempting reconnection"), 1) << log.text();
    trayBalloon("Econnection with server has been lost, recovery is not possible");
    EXPECT_TRUE(updateTrayIcon(nullptr, "connection with server has been restored", 'I', gateway::tray::TRAY_STATE_R));
    EXPECT_TRUE(updateTrayIcon("checking", nullptr, 'I', gateway::tray::TRAY_STATE_C));
    EXPECT_TRUE(updateTrayIcon(nullptr, "please wait, trying to reconnect with server", 'W', gateway::tray::TRAY_STATE_U));
    holdForScreenshot();

    // Three traces per balloon, two per plain update; the missing tool-tip of
    // a balloon reads as empty.
    std::string ev = events();
    EXPECT_EQ(count(ev, "evento=160"), 3 * 4 + 2) << ev;
    EXPECT_EQ(count(ev, "updating tray icon tt=[]"), 4) << ev;
    EXPECT_EQ(count(ev, "tooltip [Dalvo Broker Client Gateway running]"), 4) << ev;
    EXPECT_EQ(count(ev, "balloon [connection with server has been lost, attempting reconnection ["), 1) << ev;
    EXPECT_EQ(count(ev, "WTR:"), 14) << ev;

    // A client leaves without SHOW_DISC_MSG: the icon goes, and later
    // balloons find none.
    ctx.trayBaloonLostClientConnection();
    EXPECT_FALSE(updateTrayIcon(nullptr, "too late", 'E', gateway::tray::TRAY_STATE_R));
    EXPECT_EQ(count(events(), "updating tray icon tt=[LEAVING]"), 1);

    endSystemTray();
    EXPECT_EQ(log.count("notification-area icon removed"), 1) << log.text();
}

TEST_F(TrayDesktop, StartsAgainAfterAnEnd) {
    for (int round = 0; round < 3; ++round) {
        nmb_test::LogCapture log;
        startSystemTray();
        startSystemTray();  // one thread only
        ASSERT_TRUE(waitFor([&] { return log.count("notification-area icon added") == 1; })) << round << log.text();
        EXPECT_TRUE(updateTrayIcon(nullptr, "round", 'I', gateway::tray::TRAY_STATE_R));
        endSystemTray();
        EXPECT_EQ(log.count("notification-area icon removed"), 1) << log.text();
        EXPECT_FALSE(updateTrayIcon(nullptr, "after the end", 'I', gateway::tray::TRAY_STATE_R));
    }
}

TEST_F(TrayHeadless, WithoutADesktopTheShellRefusesAndTheLogSaysSo) {
    nmb_test::LogCapture log;
    startSystemTray();
    ASSERT_TRUE(waitFor([&] { return log.count("notification-area icon") > 0; })) << log.text();
    EXPECT_EQ(log.count("notification-area icon not shown: the shell refused it"), 1) << log.text();
    EXPECT_FALSE(updateTrayIcon(nullptr, "nobody sees this", 'E', gateway::tray::TRAY_STATE_R));
    endSystemTray();  // the thread has ended already: returns at once
    startSystemTray();
    ASSERT_TRUE(waitFor([&] { return log.count("notification-area icon not shown") == 2; })) << log.text();
}

TEST_F(TrayHeadless, WithTheIconSwitchedOffOnlyTheRemovalLeavesTraces) {
    cfg.SHOW_TRAY_ICON = false;
    nmb_test::LogCapture log;
    startSystemTray();
    QUContext ctx;
    ctx.trayBaloonRecoverAborted();  // no balloon, no trace; the log line stays
    EXPECT_EQ(log.count("taskbar: giving up recoonection attempt with server"), 1) << log.text();
    EXPECT_EQ(count(events(), "evento=160"), 0);
    ctx.trayBaloonLostClientConnection();  // the removal still writes its traces
    std::string ev = events();
    EXPECT_EQ(count(ev, "evento=160"), 2) << ev;
    EXPECT_EQ(count(ev, "updating tray icon tt=[LEAVING]"), 1) << ev;
    EXPECT_EQ(count(ev, "tooltip [LEAVING]"), 1) << ev;
    EXPECT_EQ(log.count("notification-area icon"), 0) << log.text();  // no thread
}

}  // namespace
