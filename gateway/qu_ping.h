// Connectivity test: does the broker server of the configuration answer the
// gateway's protocol?
//
// On the calling thread and with a TCP connection of its own (outside the
// engine), testConnectivity connects to REMOTE_SERVER_NAME and
// REMOTE_SERVER_PORT, sends one 185-byte PingRequest (marker 'l') and waits
// for the 185-byte PingReply (marker 'k'). Connect, send and receive have a
// budget of 20 seconds each. Nothing in the library calls it.
#pragma once

#include <cstdint>

// 0 when the broker answered, otherwise one of the codes below.
int testConnectivity();

// Receives exactly size bytes into buffer within the budget of 20 seconds:
// 0, or PING_RECEIVE_TIMEOUT, PING_WAIT_FAILED, PING_RECEIVE_FAILED,
// PING_CLOSED_BY_SERVER or PING_RECEIVE_TOO_SLOW. On every failure it closes
// the socket itself.
int recvBuffer(int socket, char* buffer, int size);

enum PingResult_e {
    PING_OK = 0,
    PING_NO_SOCKET = 1000,          // the socket was not created
    PING_NOT_RESOLVED = 1001,       // the server's name did not resolve
    PING_CONNECT_FAILED = 1002,     // the connect failed at once
    PING_NOT_CONNECTED = 1003,      // the connect did not succeed within the budget
    PING_RECEIVE_TIMEOUT = 1004,    // no reply data within the time left
    PING_CLOSED_BY_SERVER = 1005,   // the server closed the connection during the reply
    PING_RECEIVE_FAILED = 1006,     // a receive failed
    PING_RECEIVE_TOO_SLOW = 1007,   // the budget passed while receiving
    PING_WAIT_FAILED = 1008,        // not writable in time, or a readiness wait failed
    PING_SEND_FAILED = 1009,        // a send failed
    PING_SEND_TOO_SLOW = 1010,      // the budget passed while sending
    PING_NOT_NON_BLOCKING = 1011,   // the socket could not be made non-blocking
    PING_BAD_REPLY = 1012,          // the reply is no PingReply
};

// Test seams. The budget of each phase is 20 "seconds" of msPerSecond
// milliseconds (0 restores 1000); nowMs gives the time in milliseconds
// (null restores the monotonic clock).
void setPingTimingForTest(int msPerSecond, int64_t (*nowMs)());
