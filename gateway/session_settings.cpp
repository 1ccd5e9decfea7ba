#include "gateway/session_settings.h"

#include <mutex>

namespace gateway {

namespace {

std::mutex g_lock;
bool g_overridden = false;
SessionSettings g_override;

int atLeastOneSecond(int seconds) { return seconds < 1 ? 1 : seconds; }

SessionSettings fromConfiguration() {
    SessionSettings s;
    return s;
}

}  // namespace

SessionSettings sessionSettings() {
    SessionSettings s;
    {
        std::lock_guard<std::mutex> g(g_lock);
        s = g_overridden ? g_override : fromConfiguration();
    }
    s.closeTimeout = atLeastOneSecond(s.closeTimeout);
    s.ackTimeout = atLeastOneSecond(s.ackTimeout);
    s.initialHandshakeTimeout = atLeastOneSecond(s.initialHandshakeTimeout);
    s.recoverHandshakeTimeout = atLeastOneSecond(s.recoverHandshakeTimeout);
    s.idleTimeout = atLeastOneSecond(s.idleTimeout);
    s.probeTimeout = atLeastOneSecond(s.probeTimeout);
    s.retryInterval = atLeastOneSecond(s.retryInterval);
    return s;
}

void setSessionSettingsForTest(const SessionSettings* settings) {
    std::lock_guard<std::mutex> g(g_lock);
    g_overridden = settings != nullptr;
    if (settings) g_override = *settings;
}

}  // namespace gateway
