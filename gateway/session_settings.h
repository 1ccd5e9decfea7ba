// The configuration values a session context uses, read from the gateway's
// configuration at each use (so a timer takes the value current when it is
// started), with a test seam that replaces them.
#pragma once

#include <cstdint>
#include <string>

namespace gateway {

struct SessionSettings {
    std::string remoteServerName;
    uint16_t remoteServerPort = 0;
    int closeTimeout = 15;
    int ackTimeout = 15;
    int initialHandshakeTimeout = 45;
    int recoverHandshakeTimeout = 25;
    int idleTimeout = 65;
    int probeTimeout = 15;
    int retryInterval = 5;
    int maxRetryTime = 180;
    int clientBufferSize = 512;
    int serverBufferSize = 2048;
    uint32_t clientRetentionSize = 17920;
    bool runningAsDll = true;  // mode byte 'D' of the handshakes
    bool showDiscMsg = false;  // a balloon when a desktop client disconnects
};

// The values in use. A timer setting below one second is taken as one
// second: a notification armed for 0 seconds would never time out, and the
// states that only a timer ends would then never end.
SessionSettings sessionSettings();

// One timer value of sessionSettings() (closeTimeout, ackTimeout,
// initialHandshakeTimeout, recoverHandshakeTimeout, idleTimeout,
// probeTimeout or retryInterval), read without copying the rest and, unless
// the test seam is in use, without a lock: the relay rearms a timer with
// every message.
int sessionTimerSeconds(int SessionSettings::*field);

// Test seam: values to use instead of the configuration (null: the
// configuration again).
void setSessionSettingsForTest(const SessionSettings* settings);

}  // namespace gateway
