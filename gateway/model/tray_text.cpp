/*
 * Builds the data behind the notification-area icon: shell-call records that add and update it,
 * balloon texts with a time suffix, and the message and log choices for each session hook. Every
 * text passes through cut, which treats a null pointer as empty and truncates to the room it is
 * given.
 */
#include "gateway/model/tray_text.h"

#include <cstdio>

namespace gateway {
namespace tray {

namespace {

std::string cut(const char* text, std::size_t max) {
    std::string s(text ? text : "");
    if (s.size() > max) s.resize(max);
    return s;
}

}  // namespace

unsigned balloonIconOf(char kind) {
    if (kind == 'I') return BALLOON_INFO;
    if (kind == 'W') return BALLOON_WARNING;
    // Any kind other than 'I' or 'W', 0 included, gets the error icon.
    return BALLOON_ERROR;
}

std::string runningToolTip(const char* product) {
    // A null product yields " running". The joined text is cut at 63, so a product name that is
    // too long loses the suffix first.
    return cut((std::string(product ? product : "") + " running").c_str(), DEFAULT_TIP_MAX);
}

std::string balloonText(const char* text, const char* hhmmss) {
    std::string s = cut(text, BALLOON_MAX);
    // With an 8-character time the suffix adds 11 characters, so a 244-character text grows to
    // 255, while a 245-character text gets no time.
    if (s.size() < TIME_BELOW) s += std::string(" [") + (hhmmss ? hhmmss : "") + "]";
    return s;
}

Record addRecord(const std::string& toolTip) {
    Record r;
    r.call = ShellCall::Add;
    r.iconId = ICON_PRODUCT;
    r.tip = cut(toolTip.c_str(), TIP_MAX);
    return r;
}

Record updateRecord(const char* toolTip, const char* balloon, char kind, char state, const std::string& defaultTip,
                    const char* product, const char* hhmmss) {
    Record r;
    // An unknown state leaves iconId 0, which keeps the icon shown now. 'X' turns the call into
    // Delete.
    switch (state) {
        case TRAY_STATE_R: r.iconId = ICON_PRODUCT; break;
        case TRAY_STATE_S: r.iconId = ICON_CROSSED; break;
        case TRAY_STATE_U: r.iconId = ICON_QUESTION; break;
        case TRAY_STATE_C: r.iconId = ICON_EXCLAMATION; break;
        case TRAY_STATE_X:
            r.call = ShellCall::Delete;
            r.iconId = ICON_CROSSED;
            break;
        default: r.iconId = 0; break;
    }
    // The tool-tip is filled even when a balloon is given, but the balloon's flags below drop
    // FLAG_TIP, so the record then leaves the tool-tip as it was.
    r.tip = cut(toolTip ? toolTip : defaultTip.c_str(), TIP_MAX);
    if (balloon) {
        r.info = balloonText(balloon, hhmmss);
        r.infoTitle = cut(product, TITLE_MAX);
        r.flags = FLAG_MESSAGE | FLAG_ICON | FLAG_INFO;
        r.infoFlags = balloonIconOf(kind);
    }
    return r;
}

// Every hook sets a message and a log line, with one exception. LostClientConnection with
// showDiscMsg false only removes the icon, with an empty message and no log line.
HookAction hookAction(Hook hook, bool showDiscMsg, int maxRetryTime, unsigned attempt, long long secondsRemaining) {
    HookAction a;
    a.logLine = true;
    // snprintf cuts a formatted retry text to fit these 256 bytes, terminator included.
    char text[256];
    switch (hook) {
        case Hook::CantConnectWithServer:
            a.message = "Ecould not connect with server";
            a.endpoints = true;
            break;
        case Hook::ConnectionRestored: a.message = "Iconnection with server has been restored"; break;
        case Hook::GiveupRecover: a.message = "Ecould not reestablish connection with server"; break;
        case Hook::InitialConnectionError:
            a.message = "Egiving up connection attempt, error when receiving from server";
            break;
        case Hook::InvalidHandshakeResponse:
            a.message = "Egiving up connection attempt, invalid response from server";
            break;
        case Hook::LostClientConnection:
            if (!showDiscMsg) {
                a.removeIcon = true;
                a.logLine = false;
                break;
            }
            a.message = "Iquenta disconnected";
            a.endpoints = true;
            break;
        case Hook::LostServerConnection:
            a.message = "Econnection with server has been lost, recovery is not possible";
            a.endpoints = true;
            break;
        case Hook::RecoverAborted: a.message = "Egiving up recoonection attempt with server"; break;
        case Hook::RetryConnection:
            a.message = "Wconnection with server has been lost, attempting reconnection";
            break;
        case Hook::ServerNotRunning:
            a.message = "Egiving up reconnection attempt, appliction not running in server";
            break;
        case Hook::WaitFirstRetryTimeout:
            std::snprintf(text, sizeof text,
                          "Wconnection with server has been lost, waiting for reconnection attempt, up to approx. "
                          "%d seconds",
                          maxRetryTime);
            a.message = text;
            a.endpoints = true;
            break;
        case Hook::WaitRetryTimeout:
            std::snprintf(text, sizeof text,
                          "Wplease wait, trying to reconnect with server, attempt #%u, approx. %lld seconds remaining",
                          attempt, secondsRemaining < 0 ? 0LL : secondsRemaining);
            a.message = text;
            break;
    }
    return a;
}

}  // namespace tray
}  // namespace gateway
