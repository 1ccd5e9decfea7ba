// Balance answers and echo messages (see balance_answer.h).
#define NMB_LOG_TAG "SIF"

#include "broker/common/balance_answer.h"

#include "broker/common/broker_globals.h"
#include "broker/common/json_walk.h"
#include "nmb/base/log.h"
#include "nmb/protocols/http_message.h"

using namespace broker_json;

namespace {

// Hands the whole list to the dispatcher in one call and returns 0 without looking at the
// dispatcher's own result. With no dispatcher the list is only logged and dropped with -1, so a
// balance thread started without one refuses every list it reads.
int dispatch(BalanceDispatcher_t dispatcher, const char* command, const std::vector<std::string>& list) {
    if (dispatcher == nullptr) {
        NMB_LOG(LOG_E) << "~~~~~~~ error, no dispatcher given for '" << command << "': " << list.size()
                       << " entries ignored";
        return -1;
    }
    dispatcher(command, list);
    return 0;
}

// One member of a list element: its name, its type, the error for each
// way it can be missing (absent, misnamed, of another type) and the log
// text that shows its value.
struct FieldSpec {
    const char* name;
    int type;
    // Indexed by the fault readElement finds: 0 when the element has fewer members than there are
    // fields, 1 when the member at this position carries another name, 2 when it has the right
    // name but another cJSON type.
    const char* missing[3];
    // Prefix logged at debug level right before the member's value.
    const char* found;
};

const FieldSpec kSessionFields[] = {
    {"ip",
     cJSON_String,
     {"~~~~~~~ error, missing 'ip' in 'expire' command (1)", "~~~~~~~ error, missing 'ip' in 'expire' command(2)",
      "~~~~~~~ error, missing 'ip' in 'expire' command(3)"},
     "~~~~~~~ achou ip="},
    {"port",
     cJSON_Number,
     {"~~~~~~~ error, missing 'port' in 'expire' command (1)", "~~~~~~~ error, missing 'port' in 'expire' command(2)",
      "~~~~~~~ erro, missing 'port' in 'expire' command(3)"},
     "~~~~~~~ port="},
    {"key",
     cJSON_String,
     {"~~~~~~~ error, missing 'key' in 'expire' command (1)", "~~~~~~~ error, missing 'key' in 'expire' command (2)",
      "~~~~~~~ error, missing 'key' in 'expire' command (3)"},
     "~~~~~~~ key="},
};

const FieldSpec kServerFields[] = {
    {"ip",
     cJSON_String,
     {"~~~~~~~ error, missing 'ip' in 'recover' command (1)", "~~~~~~~ error, missing 'ip' in 'recover' command (2)",
      "~~~~~~~ error, missing 'ip' in 'recover' command (3)"},
     "~~~~~~~ ip="},
    {"port",
     cJSON_Number,
     {"~~~~~~~ error, missing 'port' in 'recover' command (1)",
      "~~~~~~~ error, missing 'port' in 'recover' command (2)",
      "~~~~~~~ error, missing 'port' in 'recover' command (3)"},
     "~~~~~~~ port="},
};

// The element's first members in the order of the fields, joined by ":"
// into text; false (with its error logged) when one is missing.
template <size_t N>
bool readElement(const cJSON* element, const FieldSpec (&fields)[N], std::string* text) {
    // Callers reuse one string for every element, so it is emptied before this element's values
    // are appended.
    text->clear();
    // Members are matched by position, not looked up by name. The i-th child must be the i-th
    // field, and any members after the last field are ignored.
    const cJSON* m = element->child;
    // m->next is read only after member m was accepted; a null m ends the loop through fault 0
    // before it is ever dereferenced.
    for (size_t i = 0; i < N; ++i, m = m->next) {
        const FieldSpec& f = fields[i];
        // Example: in {"port":80,"ip":"a"} the first member is named "port" where "ip" is
        // expected, so fault is 1 and the second message of the field is logged.
        int fault = m == nullptr ? 0 : !isNamed(m, f.name) ? 1 : !isType(m, f.type) ? 2 : -1;
        if (fault >= 0) {
            NMB_LOG(LOG_E) << f.missing[fault];
            return false;
        }
        std::string value;
        if (f.type == cJSON_Number) {
            // Every number of an element is a port: the same rule as the
            // service commands', never a clipped or rounded value.
            unsigned short port = portOf(m);
            // A result of 0 is taken as a refusal, and it fails the whole element.
            if (port == 0) {
                NMB_LOG(LOG_E) << "~~~~~~~ error, '" << f.name << "' is not a port (a whole number 1-65535)";
                return false;
            }
            // The text holds the port in decimal as portOf returned it, not the raw JSON text of
            // the number.
            value = std::to_string(port);
        } else {
            value = m->valuestring;
        }
        NMB_LOG(LOG_D) << f.found << value;
        // The separator goes before every value but the first: three fields give "ip:port:key"
        // with no colon at either end.
        if (i > 0) *text += ":";
        *text += value;
    }
    return true;
}

// Every element must pass readElement. The first bad one ends the command with -1 before dispatch,
// so the dispatcher never receives part of a list.
int expireSessions(cJSON* member, BalanceDispatcher_t dispatcher) {
    if (!isType(member, cJSON_Array) || !isNamed(member, "sessions")) {
        NMB_LOG(LOG_E) << "~~~~~~~ error, missing \"sessions\" in 'expire' command";
        return -1;
    }
    // An empty array is refused before the loop. enableServers makes the same refusal after its
    // loop.
    if (member->child == nullptr) {
        NMB_LOG(LOG_E) << "~~~~~~~ error, empty 'expire' command";
        return -1;
    }
    std::vector<std::string> list;
    std::string text;
    for (cJSON* e = member->child; e != nullptr; e = e->next) {
        if (!readElement(e, kSessionFields, &text)) return -1;
        list.push_back(text);
        NMB_LOG(LOG_D) << "~~~~~~~ will expire session " << text;
    }
    // The dispatcher receives the command name in lower case, whatever case the JSON used.
    return dispatch(dispatcher, "session_expire", list);
}

// Works like expireSessions over the "servers" array; each element yields "ip:port" and is logged
// at warning level.
int enableServers(cJSON* member, BalanceDispatcher_t dispatcher) {
    if (!isType(member, cJSON_Array) || !isNamed(member, "servers")) {
        NMB_LOG(LOG_E) << "~~~~~~~ error, missing 'servers' in 'recover' command";
        return -1;
    }
    std::vector<std::string> list;
    std::string text;
    for (cJSON* e = member->child; e != nullptr; e = e->next) {
        if (!readElement(e, kServerFields, &text)) return -1;
        list.push_back(text);
        NMB_LOG(LOG_W) << "~~~~~~~ ending quarantine of server " << text;
    }
    // An empty "servers" array leaves the list empty and ends here. The log names the command, not
    // the array.
    if (list.empty()) {
        NMB_LOG(LOG_E) << "~~~~~~~ error, empty 'session_enable' command";
        return -1;
    }
    NMB_LOG(LOG_D) << "~~~~~~~ will call dispatcher(session_enable)";
    return dispatch(dispatcher, "session_enable", list);
}

}  // namespace

// Entry for callers that have already stepped to the member after "command". A null arg means no
// dispatcher, so a valid list is still parsed and logged but then refused with -1.
int processSessionExpireJsonCmd(cJSON* member, void* arg) {
    stBalanceService* s = static_cast<stBalanceService*>(arg);
    return expireSessions(member, s != nullptr ? s->dispatcher : nullptr);
}

// Order of checks: parse, refuse a tree in which repeatedMember reports a repeated name, require a
// string "command" as the first member, then choose by its value without regard to case. Example:
// {"command":"ECHO"} returns 0 and dispatches nothing.
int readBalanceAnswer(const char* body, size_t length, BalanceDispatcher_t dispatcher) {
    // The body is taken with its length and may not end in a 0, so a sized copy is made for the
    // log lines.
    std::string text(body, length);
    Tree tree(body, length);
    if (tree.root == nullptr) {
        NMB_LOG(LOG_E) << "~~~~~~~ preprocessEchoCmd: error in JSON parser |" << text << "|";
        NMB_LOG(LOG_D) << "<~~~~~~ preprocessEchoCmd: ret = -1";
        return -1;
    }
    if (const char* name = repeatedMember(tree.root)) {
        NMB_LOG(LOG_E) << "~~~~~~~ error, member '" << name << "' repeated in json string";
        return -1;
    }
    // "command" must be the first member: {"x":1,"command":"echo"} is refused even though it
    // carries the command.
    cJSON* cmd = tree.root->child;
    if (cmd == nullptr) {
        NMB_LOG(LOG_E) << "~~~~~~~ error, missing json command";
        return -1;
    }
    if (!isType(cmd, cJSON_String) || !isNamed(cmd, "command")) {
        NMB_LOG(LOG_E) << "~~~~~~~ error, missing \"command\" in json string";
        return -1;
    }
    const char* value = cmd->valuestring;
    // An echo returns before the JSON is logged; only list commands reach the debug dump.
    if (nmb_util::strCmpNoCase(value, "echo") == 0) return 0;
    NMB_LOG(LOG_D) << "~~~~~~~ funcEchoCmdService: JSON [" << text << "]";
    // The list must be the sibling right after "command"; whatever follows it is never read.
    if (nmb_util::strCmpNoCase(value, "session_expire") == 0) return expireSessions(cmd->next, dispatcher);
    // Any value other than echo, session_expire and session_enable ends here with -1.
    if (nmb_util::strCmpNoCase(value, "session_enable") != 0) {
        NMB_LOG(LOG_E) << "~~~~~~~ error, invalid command '" << value << "'";
        return -1;
    }
    return enableServers(cmd->next, dispatcher);
}

// Its buffer and length arguments are not used; the body comes from the message the connection
// already parsed. A missing, incomplete or empty message is refused before any JSON parse.
int funcEchoCmdService(const char*, unsigned, Http_Message_t* msg, void* arg) {
    if (msg == nullptr || !msg->MessageComplete() || msg->Body().empty()) {
        NMB_LOG(LOG_E) << "~~~~~~~ preprocessEchoCmd: invalid or incomplete json message";
        NMB_LOG(LOG_E) << "<~~~~~~ preprocessEchoCmd: ret = -1";
        return -1;
    }
    stBalanceService* s = static_cast<stBalanceService*>(arg);
    // The body is handed over with its size, because it need not end in a 0.
    return readBalanceAnswer(msg->Body().data(), msg->Body().size(), s != nullptr ? s->dispatcher : nullptr);
}

// Each call takes the next shared echo count. Example: when this is the third echo of the process,
// the body is {"command":"echo","count":3}, framed with the request line for the balance thread or
// with the status line for the echo thread.
std::string echoMessage(bool balance) {
    int count = BrokerMessageCounter::printable(nEchoCount.increment());
    std::string body = "{\"command\":\"echo\",\"count\":" + std::to_string(count) + "}";
    return frame(balance ? "GET / HTTP/1.1" : "HTTP/1.1 200 OK", body);
}
