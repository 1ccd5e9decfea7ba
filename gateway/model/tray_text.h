// What the notification-area icon shows: the records of the shell calls and
// the balloon texts of the session contexts' hooks. Pure (no shell call, no
// clock, no log), so that both builds compile it and the native suite checks
// it; the Windows desktop piece (gateway/windows/tray.cpp) copies a Record
// into the shell's own record and makes the call.
//
// Every text is cut to the room the shell's record has for it (tool-tip 127,
// balloon 255, title 63 characters); a balloon shorter than 245 characters
// gets the local time " [hh:mm:ss]" appended, which still fits.
#pragma once

#include <cstddef>
#include <string>

namespace gateway {
namespace tray {

// What an update does to the icon (the state character of updateTrayIcon).
constexpr char TRAY_STATE_R = 'R';  // running: the product icon
constexpr char TRAY_STATE_S = 'S';  // stopped: crossed out
constexpr char TRAY_STATE_U = 'U';  // unknown: question mark
constexpr char TRAY_STATE_C = 'C';  // check: exclamation mark
constexpr char TRAY_STATE_X = 'X';  // the icon is removed

// Icon resources of the library.
constexpr int ICON_PRODUCT = 101;
constexpr int ICON_CROSSED = 102;
constexpr int ICON_QUESTION = 103;
constexpr int ICON_EXCLAMATION = 104;

// The shell's record flags and balloon icons, and the window message the
// icon reports to (WM_USER + 1).
constexpr unsigned FLAG_MESSAGE = 0x1;
constexpr unsigned FLAG_ICON = 0x2;
constexpr unsigned FLAG_TIP = 0x4;
constexpr unsigned FLAG_INFO = 0x10;
constexpr unsigned BALLOON_INFO = 1;
constexpr unsigned BALLOON_WARNING = 2;
constexpr unsigned BALLOON_ERROR = 3;
constexpr unsigned CALLBACK_MESSAGE = 0x0400 + 1;

constexpr std::size_t TIP_MAX = 127;
constexpr std::size_t DEFAULT_TIP_MAX = 63;
constexpr std::size_t BALLOON_MAX = 255;
constexpr std::size_t TITLE_MAX = 63;
constexpr std::size_t TIME_BELOW = 245;  // shorter texts get the time

enum class ShellCall { Add, Modify, Delete };

// One shell call. iconId 0 means the icon shown now.
struct Record {
    ShellCall call = ShellCall::Modify;
    unsigned flags = FLAG_MESSAGE | FLAG_ICON | FLAG_TIP;
    unsigned callbackMessage = CALLBACK_MESSAGE;
    int iconId = 0;
    std::string tip;
    std::string info;
    std::string infoTitle;
    unsigned infoFlags = 0;
};

// The balloon icon of a message kind: 'I' information, 'W' warning, anything
// else an error.
unsigned balloonIconOf(char kind);

// The tool-tip while the gateway runs: "<product> running", at most 63.
std::string runningToolTip(const char* product);

// The balloon text: at most 255 characters, " [hh:mm:ss]" appended when the
// text is shorter than 245.
std::string balloonText(const char* text, const char* hhmmss);

// The record that adds the icon.
Record addRecord(const std::string& toolTip);

// The record of an update. toolTip null: defaultTip. balloon null: no
// balloon (the record changes the icon and its tool-tip); else the record
// shows the balloon titled with the product text and leaves the tool-tip.
Record updateRecord(const char* toolTip, const char* balloon, char kind, char state, const std::string& defaultTip,
                    const char* product, const char* hhmmss);

// The session contexts' hooks.
enum class Hook {
    CantConnectWithServer,
    ConnectionRestored,
    GiveupRecover,
    InitialConnectionError,
    InvalidHandshakeResponse,
    LostClientConnection,
    LostServerConnection,
    RecoverAborted,
    RetryConnection,
    ServerNotRunning,
    WaitFirstRetryTimeout,
    WaitRetryTimeout,
};

// What a hook does.
struct HookAction {
    bool removeIcon = false;  // no balloon: the icon is removed
    std::string message;      // the kind character followed by the text
    bool endpoints = false;   // the log line names the three endpoints
    bool logLine = false;     // "taskbar: " + text at level I
};

// maxRetryTime and secondsRemaining fill the retry texts; a remainder below
// 0 (the retry time has passed) is shown as 0.
HookAction hookAction(Hook hook, bool showDiscMsg, int maxRetryTime, unsigned attempt, long long secondsRemaining);

}  // namespace tray
}  // namespace gateway
