#include "gateway/session_settings.h"

#include <mutex>

#include "gateway/app.h"
#include "gateway/config.h"

namespace gateway {

namespace {

std::mutex g_lock;
bool g_overridden = false;
SessionSettings g_override;

int atLeastOneSecond(int seconds) { return seconds < 1 ? 1 : seconds; }

// A value the configuration does not hold (before it was read) keeps the
// default.
void take(int& field, int value) {
    if (value > 0) field = value;
}

// The configuration is written only while the gateway starts and read
// without a lock afterwards.
SessionSettings fromConfiguration() {
    SessionSettings s;
    s.remoteServerName = cfg.REMOTE_SERVER_NAME;
    s.remoteServerPort = cfg.REMOTE_SERVER_PORT;
    take(s.closeTimeout, cfg.CLOSE_TIMEOUT);
    take(s.ackTimeout, cfg.ACK_TIMEOUT);
    take(s.initialHandshakeTimeout, cfg.INITIAL_HANDSHAKE_TIMEOUT);
    take(s.recoverHandshakeTimeout, cfg.RECOVER_HANDSHAKE_TIMEOUT);
    take(s.idleTimeout, cfg.IDLE_TIMEOUT);
    take(s.probeTimeout, cfg.PROBE_TIMEOUT);
    take(s.retryInterval, cfg.RETRY_INTERVAL);
    take(s.maxRetryTime, cfg.MAX_RETRY_TIME);
    take(s.clientBufferSize, cfg.CLIENT_BUFFER_SIZE);
    take(s.serverBufferSize, cfg.SERVER_BUFFER_SIZE);
    if (cfg.CLIENT_RETENTION_SIZE > 0) s.clientRetentionSize = static_cast<uint32_t>(cfg.CLIENT_RETENTION_SIZE);
    s.runningAsDll = prx_app::runningAsDLL;
    s.showDiscMsg = cfg.SHOW_DISC_MSG;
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
