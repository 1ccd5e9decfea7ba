// The gateway's desktop pieces as the shared code sees them: the
// notification-area icon and its balloons. The Windows build has them
// (gateway/windows/tray.cpp); on Linux they do nothing
// (gateway/linux/desktop_none.cpp), and kHasTray tells the session contexts
// that their balloon hooks have nothing to do.
//
// startSystemTray and endSystemTray are called by the start and the stop of
// the gateway, on the host's thread; the updates may come from any thread.
#pragma once

namespace gateway {
namespace desktop {

// Whether the platform's build has the icon (defined beside the pieces).
extern const bool kHasTray;

// Starts the tray thread when the configuration asks for the icon.
void startSystemTray();
// Ends the tray thread (the icon goes away); waits a bounded time for it.
void endSystemTray();

// A balloon: message[0] is its kind ('I', 'W', 'E'), the rest its text.
void trayBalloon(const char* message);
// Changes the icon (state: gateway/model/tray_text.h), its tool-tip and balloon;
// the shell's answer.
bool updateTrayIcon(const char* toolTip, const char* balloon, char kind, char state);

}  // namespace desktop
}  // namespace gateway
