// Vocabulary shared by the gateway's connection contexts: the context states,
// the notification types with their timer letters, the names of a context's
// answers, and the prefix that every context log line carries.
#pragma once

#include <cstdint>
#include <string>

namespace gateway {

// The 40 context states. A constructed context holds 99, which has no name.
enum ContextState {
    ST_DEAD = 0,
    ST_PROCESSING_ACCEPT = 1,
    ST_WAITING_AVAILABLE_SERVER = 2,
    ST_WAITING_CONNECT = 3,
    ST_NORMAL = 4,
    ST_WAITING_CLIENT_CLOSE = 5,
    ST_WAITING_SERVER_CLOSE = 6,
    ST_CONNECTED_WITH_SERVER = 7,
    ST_PROCESSING_HANDSHAKE = 8,
    ST_READING_HANDSHAKE = 9,
    ST_RECOVERING = 10,
    ST_SENDING_INITIAL_HANDSHAKE_REPLY = 11,
    ST_SENDING_PING_REPLY = 12,
    ST_SENDING_RECOVER_HANDSHAKE = 13,
    ST_SENDING_RECOVER_HANDSHAKE_REPLY = 14,
    ST_WAITING_RECOVER_SEND_FAILURE = 15,
    ST_WAITING_RECOVER_RECV_FAILURE = 16,
    ST_STANDBY_TIMEOUT = 17,
    ST_PROCESSING_INITIAL_HANDSHAKE_REPLY = 18,
    ST_READING_INITIAL_HANDSHAKE_REPLY = 19,
    ST_READING_RECOVER_HANDSHAKE_REPLY = 20,
    ST_PROCESSING_RECOVER_HANDSHAKE_REPLY = 21,
    ST_SENDING_INITIAL_HANDSHAKE = 22,
    ST_SENDING_PING = 23,
    ST_WAITING_RETRY_TIMEOUT = 24,
    ST_WAITING_INITIAL_CONNECT_FAILURE = 25,
    ST_WAITING_INITIAL_CONNECT = 26,
    ST_WAITING_RECOVER_CONNECT_FAILURE = 27,
    ST_WAITING_RECOVER_CONNECT = 28,
    ST_CONNECTED_WITH_CLIENT = 29,
    ST_CONNECTED_WITH_CLIENT_AND_SERVER = 30,
    ST_READING_HTTP_HEADERS_FROM_CLIENT = 31,
    ST_READING_HTTP_HEADERS_FROM_SERVER = 32,
    ST_READING_HTTP_BODY_FROM_CLIENT = 33,
    ST_READING_HTTP_BODY_FROM_SERVER = 34,
    ST_SENDING_HTTP_HEADERS_TO_CLIENT = 35,
    ST_SENDING_HTTP_HEADERS_TO_SERVER = 36,
    ST_SENDING_HTTP_BODY_TO_CLIENT = 37,
    ST_SENDING_HTTP_BODY_TO_SERVER = 38,
    ST_IDLE = 39,
};

constexpr int CONTEXT_STATE_COUNT = 40;
constexpr int ST_CONSTRUCTED = 99;

// Name of a state, "STATE_UNKNOWN" for any number outside 0..39.
const char* contextStateName(int state);

// Types of the context notifications (2, 3 and 4 are not used).
enum NotificationType {
    NT_CLOSE_TIMEOUT = 1,
    NT_ACK_TIMEOUT = 5,
    NT_INITIAL_HANDSHAKE_TIMEOUT = 6,
    NT_RECOVER_HANDSHAKE_TIMEOUT = 7,
    NT_IDLE_TIMEOUT = 8,
    NT_PROBE_TIMEOUT = 9,
    NT_RETRY_TIMEOUT = 10,
};

// Letter shown in log lines while a timer of that type is armed; 'x' (no
// timer) for a type that names none.
constexpr char TIMER_NONE = 'x';
char notificationLetter(int type);

// Name of a context's answer: "CONTEXT_CONTINUE" (3), "CONTEXT_QUIT_OK" (1),
// "CONTEXT_QUIT_WITH_ERROR" (2), "CONTEXT_RETURN_UNKMNOWN" otherwise.
const char* evaluateName(int answer);

// Operations posted on a context's sockets and not yet completed.
struct PendingCounters {
    int operations = 0;    // "o": all of them
    int clientReads = 0;   // "r"
    int serverReads = 0;   // "R"
    int clientSends = 0;   // "s"
    int serverSends = 0;   // "S"
};

// Number under which log lines show a context: its id negated as a signed
// 32-bit value, so that the first id 0xFFFFFFFF shows as 1.
long long contextNumber(uint32_t contextId);

// The prefix that follows the level letter in a context log line:
// timer letter, blank, state in two digits, " ctx:", the context number in
// at least three digits; with counters (debug lines) " o..r..R..s..S..";
// then the blank before the text. Example: "A 04 ctx:001 o2r1R1s0S0 ".
std::string contextLogPrefix(char timerLetter, int state, uint32_t contextId,
                             const PendingCounters* counters);

// The counter block alone: " o2r1R1s0S0".
std::string counterBlock(const PendingCounters& c);

// "c:<client> p:<proxy> s:<server>".
std::string endpointSuffix(const std::string& client, const std::string& proxy,
                           const std::string& server);

}  // namespace gateway
