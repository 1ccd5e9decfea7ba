// The Linux build has no desktop pieces: no icon, no balloons.
#include "gateway/desktop.h"

namespace gateway {
namespace desktop {

const bool kHasTray = false;

void startSystemTray() {}
void endSystemTray() {}
void trayBalloon(const char*) {}
bool updateTrayIcon(const char*, const char*, char, char) { return false; }

}  // namespace desktop
}  // namespace gateway
