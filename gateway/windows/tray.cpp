// The notification-area icon of the Windows build and its balloons.
//
// A tray thread of its own owns a message-only window and runs its message
// loop; it adds the icon at its start and removes it when the loop ends. The
// loop ends when the gateway stops (endSystemTray closes the window and waits
// for the thread), so no icon outlives the gateway and no code of an
// unloaded library runs: the thread holds a reference on its own module for
// as long as it lives and gives it back as its last act.
//
// Updates (balloons, icon changes) run on whichever thread asks and call the
// shell directly with a record built on their own stack (gateway/tray_text);
// the window, the icons and the tool-tip are published by the tray thread
// through atomics and a lock. An update before the icon was added, or after
// it was removed, finds no icon and shows nothing; the shell's refusal is
// not an error of the caller.
//
// Without a desktop (a service session, Wine without a display) the shell
// refuses the icon: the tray thread says so in the log and ends.
#define NMB_LOG_TAG "WTR"

#include "nmb/base/platform.h"

#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "broker/config/broker_config.h"
#include "gateway/app.h"
#include "gateway/config.h"
#include "gateway/desktop.h"
#include "gateway/model/tray_text.h"
#include "nmb/base/log.h"
#include "nmb/base/util.h"

namespace gateway {
namespace desktop {

const bool kHasTray = true;

namespace {

const char kClassName[] = "DALVO_BROKER_CG_TRAY_WINDOW_CLASS";
const char kWindowName[] = "DALVO_BROKER_CG_TRAY_WINDOW_NAME";
constexpr UINT kIconUid = 1;
constexpr int kEventTray = 160;
constexpr DWORD kEndWaitMs = 5000;

std::atomic<HWND> g_window{nullptr};
std::atomic<HICON> g_icons[4];  // 101..104
std::atomic<HICON> g_current{nullptr};
std::mutex g_tipLock;
std::string g_toolTip = "???";

// The thread's handle and the event it sets once its window and icon are
// made (or it gave up); only the start and the stop touch them.
std::mutex g_threadLock;
HANDLE g_thread = nullptr;
HANDLE g_ready = nullptr;

HICON iconOf(int id) {
    if (id >= tray::ICON_PRODUCT && id <= tray::ICON_EXCLAMATION) return g_icons[id - tray::ICON_PRODUCT].load();
    return g_current.load();
}

std::string toolTip() {
    std::lock_guard<std::mutex> g(g_tipLock);
    return g_toolTip;
}

void copyText(char* to, std::size_t room, const std::string& text) {
    std::size_t n = text.size() < room - 1 ? text.size() : room - 1;
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

// The shell's record of a Record; its size is the compiler's, not a literal
// (it differs between the word sizes).
NOTIFYICONDATAA shellRecord(const tray::Record& r) {
    NOTIFYICONDATAA d;
    std::memset(&d, 0, sizeof d);
    d.cbSize = sizeof d;
    d.hWnd = g_window.load();
    d.uID = kIconUid;
    d.uFlags = r.flags;
    d.uCallbackMessage = r.callbackMessage;
    d.hIcon = iconOf(r.iconId);
    copyText(d.szTip, sizeof d.szTip, r.tip);
    copyText(d.szInfo, sizeof d.szInfo, r.info);
    copyText(d.szInfoTitle, sizeof d.szInfoTitle, r.infoTitle);
    d.dwInfoFlags = r.infoFlags;
    return d;
}

DWORD shellCallOf(tray::ShellCall c) {
    switch (c) {
        case tray::ShellCall::Add: return NIM_ADD;
        case tray::ShellCall::Delete: return NIM_DELETE;
        default: return NIM_MODIFY;
    }
}

LRESULT CALLBACK trayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

ATOM registerTrayWindowClass(HMODULE module) {
    WNDCLASSA c;
    std::memset(&c, 0, sizeof c);
    c.style = CS_HREDRAW | CS_VREDRAW;
    c.lpfnWndProc = trayWindowProc;
    c.hInstance = module;
    c.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    c.lpszClassName = kClassName;
    return RegisterClassA(&c);
}

bool addTrayIcon(HMODULE module) {
    for (int i = 0; i < 4; ++i) g_icons[i] = LoadIconA(module, MAKEINTRESOURCEA(tray::ICON_PRODUCT + i));
    const std::string tip = tray::runningToolTip(prx_app::description);
    {
        std::lock_guard<std::mutex> g(g_tipLock);
        g_toolTip = tip;
    }
    NOTIFYICONDATAA d = shellRecord(tray::addRecord(tip));
    BOOL added = Shell_NotifyIconA(NIM_ADD, &d);
    g_current = g_icons[0].load();
    return added != FALSE;
}

void removeTrayIcon() {
    NOTIFYICONDATAA d;
    std::memset(&d, 0, sizeof d);
    d.cbSize = sizeof d;
    d.hWnd = g_window.load();
    d.uID = kIconUid;
    Shell_NotifyIconA(NIM_DELETE, &d);
}

DWORD WINAPI trayThread(LPVOID ready) {
    // A reference on this module for the thread's life.
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&trayWindowProc),
                            &module)) {
        NMB_LOG(LOG_E) << "notification-area icon: this module is not found, error " << GetLastError();
        SetEvent(ready);
        return 0;
    }
    bool registered = registerTrayWindowClass(module) != 0;
    if (!registered) {
        NMB_LOG(LOG_E) << "notification-area icon: window class not registered, error " << GetLastError();
    } else {
        HWND w = CreateWindowExA(0, kClassName, kWindowName, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                 CW_USEDEFAULT, HWND_MESSAGE, nullptr, module, nullptr);
        if (!w) {
            NMB_LOG(LOG_E) << "notification-area icon: window not created, error " << GetLastError();
        } else {
            g_window = w;
            if (!addTrayIcon(module)) {
                NMB_LOG(LOG_W) << "notification-area icon not shown: the shell refused it (no desktop?), error "
                               << GetLastError();
                DestroyWindow(w);
            } else {
                NMB_LOG(LOG_I) << "notification-area icon added";
                SetEvent(ready);
                MSG msg;
                for (;;) {
                    BOOL got = GetMessageA(&msg, nullptr, 0, 0);
                    if (got == 0 || got == -1) break;
                    TranslateMessage(&msg);
                    DispatchMessageA(&msg);
                }
                removeTrayIcon();
                NMB_LOG(LOG_I) << "notification-area icon removed";
            }
            g_window = nullptr;
        }
        UnregisterClassA(kClassName, module);
    }
    g_current = nullptr;
    SetEvent(ready);
    FreeLibraryAndExitThread(module, 0);
    return 0;
}

}  // namespace

void startSystemTray() {
    if (!cfg.SHOW_TRAY_ICON) return;
    std::lock_guard<std::mutex> g(g_threadLock);
    if (g_thread) return;
    g_ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (g_ready) g_thread = CreateThread(nullptr, 0, trayThread, g_ready, 0, nullptr);
    if (!g_thread) {
        nmb_util::systemLog(kEventTray, broker_config::config::serviceName, "%s", "error creating thread for system tray");
        NMB_LOG(LOG_E) << "error creating thread for system tray, error " << GetLastError();
        if (g_ready) CloseHandle(g_ready);
        g_ready = nullptr;
    }
}

void endSystemTray() {
    std::lock_guard<std::mutex> g(g_threadLock);
    if (!g_thread) return;
    // The window exists once the thread said it is ready (or has ended).
    HANDLE both[2] = {g_ready, g_thread};
    WaitForMultipleObjects(2, both, FALSE, kEndWaitMs);
    HWND w = g_window.load();
    if (w) PostMessageA(w, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(g_thread, kEndWaitMs) != WAIT_OBJECT_0) {
        // Its handles stay open: the thread may still use them.
        NMB_LOG(LOG_E) << "notification-area thread did not end within " << kEndWaitMs << " ms";
    } else {
        CloseHandle(g_thread);
        CloseHandle(g_ready);
    }
    g_thread = nullptr;
    g_ready = nullptr;
}

bool updateTrayIcon(const char* toolTipText, const char* balloon, char kind, char state) {
    const std::string& service = broker_config::config::serviceName;
    nmb_util::systemLog(kEventTray, service, "%s:%d updating tray icon tt=[%s]", NMB_LOG_TAG, __LINE__,
                        toolTipText ? toolTipText : "");
    char now[16];
    nmb_util::formatTime(std::time(nullptr), now);
    const tray::Record r =
        tray::updateRecord(toolTipText, balloon, kind, state, toolTip(), prx_app::description, now);
    nmb_util::systemLog(kEventTray, service, "%s:%d tooltip [%s]", NMB_LOG_TAG, __LINE__, r.tip.c_str());
    if (balloon) nmb_util::systemLog(kEventTray, service, "%s:%d balloon [%s]", NMB_LOG_TAG, __LINE__, r.info.c_str());
    NOTIFYICONDATAA d = shellRecord(r);
    return Shell_NotifyIconA(shellCallOf(r.call), &d) != FALSE;
}

void trayBalloon(const char* message) {
    if (!cfg.SHOW_TRAY_ICON || !message || message[0] == '\0') return;
    updateTrayIcon(nullptr, message + 1, message[0], tray::TRAY_STATE_R);
}

}  // namespace desktop
}  // namespace gateway
