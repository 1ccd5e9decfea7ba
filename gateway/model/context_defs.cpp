/*
 * Turns the context vocabulary into log text: state and answer names, timer letters, the context
 * number, the line prefix and the endpoint suffix. contextLogPrefix combines the timer letter, the
 * state and the number, and appends counterBlock's counters when it is given them.
 */
#include "gateway/model/context_defs.h"

#include <cstdio>

namespace gateway {

namespace {

// Indexed by state number, so the entries must stay in the enum's order, one for each of the 40
// states.
const char* const kStateNames[CONTEXT_STATE_COUNT] = {
    "ST_DEAD",
    "ST_PROCESSING_ACCEPT",
    "ST_WAITING_AVAILABLE_SERVER",
    "ST_WAITING_CONNECT",
    "ST_NORMAL",
    "ST_WAITING_CLIENT_CLOSE",
    "ST_WAITING_SERVER_CLOSE",
    "ST_CONNECTED_WITH_SERVER",
    "ST_PROCESSING_HANDSHAKE",
    "ST_READING_HANDSHAKE",
    "ST_RECOVERING",
    "ST_SENDING_INITIAL_HANDSHAKE_REPLY",
    "ST_SENDING_PING_REPLY",
    "ST_SENDING_RECOVER_HANDSHAKE",
    "ST_SENDING_RECOVER_HANDSHAKE_REPLY",
    "ST_WAITING_RECOVER_SEND_FAILURE",
    "ST_WAITING_RECOVER_RECV_FAILURE",
    "ST_STANDBY_TIMEOUT",
    "ST_PROCESSING_INITIAL_HANDSHAKE_REPLY",
    "ST_READING_INITIAL_HANDSHAKE_REPLY",
    "ST_READING_RECOVER_HANDSHAKE_REPLY",
    "ST_PROCESSING_RECOVER_HANDSHAKE_REPLY",
    "ST_SENDING_INITIAL_HANDSHAKE",
    "ST_SENDING_PING",
    "ST_WAITING_RETRY_TIMEOUT",
    "ST_WAITING_INITIAL_CONNECT_FAILURE",
    "ST_WAITING_INITIAL_CONNECT",
    "ST_WAITING_RECOVER_CONNECT_FAILURE",
    "ST_WAITING_RECOVER_CONNECT",
    "ST_CONNECTED_WITH_CLIENT",
    "ST_CONNECTED_WITH_CLIENT_AND_SERVER",
    "ST_READING_HTTP_HEADERS_FROM_CLIENT",
    "ST_READING_HTTP_HEADERS_FROM_SERVER",
    "ST_READING_HTTP_BODY_FROM_CLIENT",
    "ST_READING_HTTP_BODY_FROM_SERVER",
    "ST_SENDING_HTTP_HEADERS_TO_CLIENT",
    "ST_SENDING_HTTP_HEADERS_TO_SERVER",
    "ST_SENDING_HTTP_BODY_TO_CLIENT",
    "ST_SENDING_HTTP_BODY_TO_SERVER",
    "ST_IDLE",
};

}  // namespace

const char* contextStateName(int state) {
    // ST_CONSTRUCTED (99) and negative numbers land here instead of indexing past the table.
    if (state < 0 || state >= CONTEXT_STATE_COUNT) return "STATE_UNKNOWN";
    return kStateNames[state];
}

char notificationLetter(int type) {
    switch (type) {
        case NT_CLOSE_TIMEOUT: return 'C';
        case NT_ACK_TIMEOUT: return 'A';
        case NT_INITIAL_HANDSHAKE_TIMEOUT: return 'N';
        case NT_RECOVER_HANDSHAKE_TIMEOUT: return 'V';
        case NT_IDLE_TIMEOUT: return 'I';
        case NT_PROBE_TIMEOUT: return 'P';
        case NT_RETRY_TIMEOUT: return 'R';
        default: return TIMER_NONE;
    }
}

const char* evaluateName(int answer) {
    switch (answer) {
        case 3: return "CONTEXT_CONTINUE";
        case 1: return "CONTEXT_QUIT_OK";
        case 2: return "CONTEXT_QUIT_WITH_ERROR";
        default: return "CONTEXT_RETURN_UNKMNOWN";
    }
}

long long contextNumber(uint32_t contextId) {
    // The id is made signed before it is negated, and long long holds even the negation of
    // 0x80000000. Example: 0xFFFFFFF4 is -12 as int32_t and shows as 12.
    return -static_cast<long long>(static_cast<int32_t>(contextId));
}

std::string counterBlock(const PendingCounters& c) {
    char buf[96];
    std::snprintf(buf, sizeof buf, " o%dr%dR%ds%dS%d", c.operations, c.clientReads, c.serverReads,
                  c.clientSends, c.serverSends);
    return buf;
}

std::string contextLogPrefix(char timerLetter, int state, uint32_t contextId,
                             const PendingCounters* counters) {
    char buf[64];
    // Example: letter 'x', state 17 and id 0xFFFFFFF4 give "x 17 ctx:012". The widths only pad, so
    // longer numbers are printed whole.
    std::snprintf(buf, sizeof buf, "%c %02d ctx:%03lld", timerLetter, state, contextNumber(contextId));
    std::string out(buf);
    // With null counters, the prefix is just the state part and the trailing blank.
    if (counters) out += counterBlock(*counters);
    out += ' ';
    return out;
}

std::string endpointSuffix(const std::string& client, const std::string& proxy,
                           const std::string& server) {
    std::string out;
    // The 8 extra bytes are the three labels "c:", " p:" and " s:" (2 + 3 + 3), so the appends
    // need no further growth.
    out.reserve(client.size() + proxy.size() + server.size() + 8);
    out += "c:";
    out += client;
    out += " p:";
    out += proxy;
    out += " s:";
    out += server;
    return out;
}

}  // namespace gateway
