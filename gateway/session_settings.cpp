/*
 * Builds a session's settings either from a test override or from the configuration, with the
 * timers floored at one second. sessionSettings copies the whole struct under the lock.
 * sessionTimerSeconds reads one timer and checks the atomic flag first, so without an override it
 * takes no lock. setSessionSettingsForTest installs or clears the override.
 */
#include "gateway/session_settings.h"

#include <atomic>
#include <mutex>

#include "gateway/app.h"
#include "gateway/config.h"

namespace gateway {

namespace {

std::mutex g_lock;
std::atomic<bool> g_overridden{false};
SessionSettings g_override;  // guarded by g_lock

// Example: 0 and -5 both give 1, and 30 stays 30.
int atLeastOneSecond(int seconds) { return seconds < 1 ? 1 : seconds; }

// A value the configuration does not hold (before it was read) keeps the
// default.
void take(int& field, int value) {
    // Zero or negative leaves the field's default in place.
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
    // The retention size is taken only when positive, then converted to unsigned.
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
        // A relaxed load is enough here because the flag is only stored under this same lock.
        s = g_overridden.load(std::memory_order_relaxed) ? g_override : fromConfiguration();
    }
    // Override values are floored too. maxRetryTime and the buffer sizes are not floored.
    s.closeTimeout = atLeastOneSecond(s.closeTimeout);
    s.ackTimeout = atLeastOneSecond(s.ackTimeout);
    s.initialHandshakeTimeout = atLeastOneSecond(s.initialHandshakeTimeout);
    s.recoverHandshakeTimeout = atLeastOneSecond(s.recoverHandshakeTimeout);
    s.idleTimeout = atLeastOneSecond(s.idleTimeout);
    s.probeTimeout = atLeastOneSecond(s.probeTimeout);
    s.retryInterval = atLeastOneSecond(s.retryInterval);
    return s;
}

int sessionTimerSeconds(int SessionSettings::*field) {
    static const SessionSettings defaults;
    int v = defaults.*field;
    // The acquire pairs with the release store in setSessionSettingsForTest. The flag is checked
    // again under the lock because the override may have been cleared in between.
    if (g_overridden.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_overridden.load(std::memory_order_relaxed)) return atLeastOneSecond(g_override.*field);
    }
    // A field not listed here, such as maxRetryTime, yields its default floored at one second,
    // never the configured value.
    const struct {
        int SessionSettings::*field;
        int value;
    } fromFile[] = {
        {&SessionSettings::closeTimeout, cfg.CLOSE_TIMEOUT},
        {&SessionSettings::ackTimeout, cfg.ACK_TIMEOUT},
        {&SessionSettings::initialHandshakeTimeout, cfg.INITIAL_HANDSHAKE_TIMEOUT},
        {&SessionSettings::recoverHandshakeTimeout, cfg.RECOVER_HANDSHAKE_TIMEOUT},
        {&SessionSettings::idleTimeout, cfg.IDLE_TIMEOUT},
        {&SessionSettings::probeTimeout, cfg.PROBE_TIMEOUT},
        {&SessionSettings::retryInterval, cfg.RETRY_INTERVAL},
    };
    for (const auto& f : fromFile) {
        if (f.field == field) {
            take(v, f.value);
            break;
        }
    }
    return atLeastOneSecond(v);
}

void setSessionSettingsForTest(const SessionSettings* settings) {
    std::lock_guard<std::mutex> g(g_lock);
    if (settings) g_override = *settings;
    // A null pointer clears the flag only. g_override keeps its old contents, but they are no
    // longer read.
    g_overridden.store(settings != nullptr, std::memory_order_release);
}

}  // namespace gateway
