// The session context's notification-area hooks: the balloon (or, for a
// client that left without SHOW_DISC_MSG, the removal of the icon) goes to
// the desktop piece, and a line "taskbar: " with the balloon's text to the
// log at level I. The texts are gateway/tray_text's.
#define NMB_LOG_TAG "CTC"

#include "gateway/qu_context.h"

#include "nmb/base/log.h"

void QUContext::runTrayHook(gateway::tray::Hook hook, unsigned attempt) {
    const gateway::SessionSettings s = gateway::sessionSettings();
    const long long remaining =
        static_cast<long long>(s.maxRetryTime) + recoveryStartTime - clockNow();
    const gateway::tray::HookAction a = gateway::tray::hookAction(hook, s.showDiscMsg, s.maxRetryTime, attempt, remaining);
    if (a.removeIcon) {
        gateway::desktop::updateTrayIcon("LEAVING", nullptr, 'I', gateway::tray::TRAY_STATE_X);
        return;
    }
    gateway::desktop::trayBalloon(a.message.c_str());
    if (!a.logLine) return;
    if (a.endpoints)
        CTX_LOG(LOG_I) << "taskbar: " << (a.message.c_str() + 1) << " " << endpoints();
    else
        CTX_LOG(LOG_I) << "taskbar: " << (a.message.c_str() + 1);
}
