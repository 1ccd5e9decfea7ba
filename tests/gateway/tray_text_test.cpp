// The notification-area records and balloon texts, the session context's
// hook bodies (their log lines) and the handle-count suffix of the closing
// lines. The shell calls themselves are tested under Wine.
#include "gateway/model/tray_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gateway/qu_context.h"
#include "gateway/session_settings.h"
#include "nmb/base/util.h"
#include "nmb/base/win_text.h"
#include "support/log_capture.h"

namespace {

using namespace gateway::tray;

// Used as the balloon title and as the base of the running tool-tip.
const char kProduct[] = "Dalvo Broker Client Gateway";

TEST(TrayRecord, StateChoosesCallAndIconKindChoosesBalloonIcon) {
    struct Case {
        char state;
        ShellCall call;
        int icon;
    } cases[] = {
        {'R', ShellCall::Modify, 101}, {'S', ShellCall::Modify, 102}, {'U', ShellCall::Modify, 103},
        {'C', ShellCall::Modify, 104}, {'X', ShellCall::Delete, 102}, {'Q', ShellCall::Modify, 0},
        {'\0', ShellCall::Modify, 0},
    };
    for (const Case& c : cases) {
        // The arguments are the tool-tip, the balloon text, its kind, the icon state, the tip used
        // when none is given, the title and the time stamp.
        Record r = updateRecord("tip", nullptr, 'I', c.state, "default", kProduct, "12:34:56");
        // State 'X' deletes the icon, and 'R', 'S', 'U', 'C' choose icons 101 to 104; any other
        // state, including '\0', modifies with icon 0.
        EXPECT_EQ(r.call, c.call) << c.state;
        EXPECT_EQ(r.iconId, c.icon) << c.state;
        EXPECT_EQ(r.flags, 7u) << c.state;  // message, icon, tool-tip
        EXPECT_EQ(r.callbackMessage, 1025u);
        EXPECT_EQ(r.tip, "tip");
        // With no balloon text, the record carries no info text and no info flags.
        EXPECT_TRUE(r.info.empty());
        EXPECT_EQ(r.infoFlags, 0u);
    }
    // Kinds 'I', 'W' and 'E' give balloon icons 1, 2 and 3; any other kind is treated as 'E'.
    struct Kind {
        char kind;
        unsigned icon;
    } kinds[] = {{'I', 1}, {'W', 2}, {'E', 3}, {'x', 3}, {'\0', 3}};
    for (const Kind& k : kinds) {
        Record r = updateRecord(nullptr, "text", k.kind, 'R', "default", kProduct, "12:34:56");
        EXPECT_EQ(r.infoFlags, k.icon) << k.kind;
        EXPECT_EQ(r.flags, 19u);  // a balloon leaves the tool-tip alone
        // With a null tool-tip, the default tip is kept.
        EXPECT_EQ(r.tip, "default");
        EXPECT_EQ(r.infoTitle, kProduct);
        EXPECT_EQ(r.info, "text [12:34:56]");
    }
    // The running tool-tip is the product followed by " running", added with icon 101.
    Record add = addRecord(runningToolTip(kProduct));
    EXPECT_EQ(add.call, ShellCall::Add);
    EXPECT_EQ(add.iconId, 101);
    EXPECT_EQ(add.flags, 7u);
    EXPECT_EQ(add.tip, "Dalvo Broker Client Gateway running");
}

// The time suffix " [01:02:03]" is 11 characters, so a 244-character text fits exactly in 255. At
// 245 the suffix would overflow, so it is dropped. Text longer than 255 is cut to 255.
TEST(TrayRecord, TextsAreCutToTheirRoomAndShortBalloonsGetTheTime) {
    struct Case {
        std::size_t length;
        std::string expected;  // what follows the text, or "cut" for 255 characters
    } cases[] = {
        {0, " [01:02:03]"}, {20, " [01:02:03]"}, {244, " [01:02:03]"}, {245, ""}, {250, ""}, {255, ""},
        {300, "cut"},
    };
    for (const Case& c : cases) {
        std::string text(c.length, 'b');
        std::string shown = balloonText(text.c_str(), "01:02:03");
        if (c.expected == "cut")
            EXPECT_EQ(shown, std::string(255, 'b'));
        else
            EXPECT_EQ(shown, text + c.expected) << c.length;
        EXPECT_LE(shown.size(), 255u);
    }
    std::string longTip(200, 't'), longProduct(100, 'p');
    Record r = updateRecord(longTip.c_str(), nullptr, 'I', 'R', "default", kProduct, "");
    // Tool-tips are cut to 127 characters and titles to 63.
    EXPECT_EQ(r.tip, std::string(127, 't'));
    r = updateRecord(nullptr, "b", 'I', 'R', "default", longProduct.c_str(), "");
    EXPECT_EQ(r.infoTitle, std::string(63, 'p'));
    // The 100-character product alone exceeds 63, so the " running" part is lost entirely.
    EXPECT_EQ(runningToolTip(longProduct.c_str()), std::string(63, 'p'));
}

// The first character of each message is its kind letter, followed by the text.
TEST(TrayHooks, EachHookHasItsKindTextAndEndpoints) {
    struct Case {
        Hook hook;
        std::string message;
        bool endpoints;
    } cases[] = {
        {Hook::CantConnectWithServer, "Ecould not connect with server", true},
        {Hook::ConnectionRestored, "Iconnection with server has been restored", false},
        {Hook::GiveupRecover, "Ecould not reestablish connection with server", false},
        {Hook::InitialConnectionError, "Egiving up connection attempt, error when receiving from server", false},
        {Hook::InvalidHandshakeResponse, "Egiving up connection attempt, invalid response from server", false},
        {Hook::LostClientConnection, "Iquenta disconnected", true},
        {Hook::LostServerConnection, "Econnection with server has been lost, recovery is not possible", true},
        {Hook::RecoverAborted, "Egiving up recoonection attempt with server", false},
        {Hook::RetryConnection, "Wconnection with server has been lost, attempting reconnection", false},
        {Hook::ServerNotRunning, "Egiving up reconnection attempt, appliction not running in server", false},
        {Hook::WaitFirstRetryTimeout,
         "Wconnection with server has been lost, waiting for reconnection attempt, up to approx. 180 seconds", true},
        {Hook::WaitRetryTimeout,
         "Wplease wait, trying to reconnect with server, attempt #4, approx. 97 seconds remaining", false},
    };
    for (const Case& c : cases) {
        for (bool showDiscMsg : {true, false}) {
            // The numbers 180, 4 and 97 appear in the first-retry text (seconds) and the retry
            // text (attempt and remaining seconds).
            HookAction a = hookAction(c.hook, showDiscMsg, 180, 4, 97);
            // A lost client connection with the disconnect message off removes the icon instead of
            // showing anything.
            if (c.hook == Hook::LostClientConnection && !showDiscMsg) {
                // No balloon, no line: the icon goes away.
                EXPECT_TRUE(a.removeIcon);
                EXPECT_FALSE(a.logLine);
                continue;
            }
            EXPECT_FALSE(a.removeIcon);
            EXPECT_TRUE(a.logLine);
            EXPECT_EQ(a.message, c.message);
            // The endpoints flag decides whether the client, proxy and server endpoints follow the
            // text in the log line.
            EXPECT_EQ(a.endpoints, c.endpoints) << c.message;
        }
    }
    // Past the retry time the remainder reads 0, not a negative count.
    EXPECT_EQ(hookAction(Hook::WaitRetryTimeout, false, 180, 9, -35).message,
              "Wplease wait, trying to reconnect with server, attempt #9, approx. 0 seconds remaining");
}

// Each test runs against seam settings with a maximum retry time of 120, and the configuration
// source is restored afterwards.
class TrayHookLines : public ::testing::Test {
protected:
    void SetUp() override {
        gateway::SessionSettings s;
        s.maxRetryTime = 120;
        gateway::setSessionSettingsForTest(&s);
    }
    void TearDown() override { gateway::setSessionSettingsForTest(nullptr); }
};

TEST_F(TrayHookLines, LineAtLevelIWithEndpointsOnlyWhereTheHookNamesThem) {
    // The context lives only while a capture is on: its destructor logs.
    auto owned = std::make_unique<QUContext>();
    QUContext& ctx = *owned;
    ctx.clientEndpoint = "127.0.0.1:5000";
    ctx.proxyEndpoint = "127.0.0.1:6000";
    ctx.serverEndpoint = "10.1.2.3:7000";
    {
        nmb_test::LogCapture log;
        ctx.runTrayHook(Hook::CantConnectWithServer, 0);
        ctx.runTrayHook(Hook::RetryConnection, 0);
        ctx.runTrayHook(Hook::LostClientConnection, 0);  // SHOW_DISC_MSG clear: no line
        // Only two lines appear at level I, because the third hook is silent.
        EXPECT_EQ(log.count(" I "), 2) << log.text();
        // A hook that names endpoints appends them after the text as c:, p: and s: fields.
        EXPECT_EQ(log.count("taskbar: could not connect with server c:127.0.0.1:5000 p:127.0.0.1:6000 "
                            "s:10.1.2.3:7000"),
                  1)
            << log.text();
        // The trailing newline shows that no endpoints follow this hook's text.
        EXPECT_EQ(log.count("taskbar: connection with server has been lost, attempting reconnection\n"), 1)
            << log.text();
        EXPECT_EQ(log.count("CTC"), 2);
        // The silent hook's text never reaches the log.
        EXPECT_EQ(log.count("quenta"), 0);
    }
    {
        // Without level I the hook writes nothing.
        nmb_test::LogCapture log(127 & ~8u);
        ctx.runTrayHook(Hook::CantConnectWithServer, 0);
        EXPECT_EQ(log.count("taskbar:"), 0);
    }
    {
        // The Linux build has no icon: its hooks do nothing at all.
        nmb_test::LogCapture log;
        // These hook methods write no taskbar line in this build.
        ctx.trayBaloonRecoverAborted();
        ctx.trayBaloonWaitRetryTimeout(2);
        EXPECT_EQ(log.count("taskbar:"), 0);
        owned.reset();
    }
}

// handlesSuffix formats a count as " (handles:N)", while handleCountSuffix gives an empty string
// in this build.
TEST(HandleCountSuffix, WindowsFormAndNothingOnLinux) {
    EXPECT_EQ(nmb::win_text::handlesSuffix(0), " (handles:0)");
    EXPECT_EQ(nmb::win_text::handlesSuffix(1234), " (handles:1234)");
    EXPECT_EQ(nmb_util::handleCountSuffix(), "");
}

}  // namespace
