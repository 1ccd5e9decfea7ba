// Balance answers and echo messages (see balance_answer.h).
#define NMB_LOG_TAG "SIF"

#include "broker/common/balance_answer.h"

#include "broker/common/broker_globals.h"
#include "broker/common/json_walk.h"
#include "nmb/log.h"
#include "nmb/protocols/http_message.h"

using namespace broker_json;

namespace {

int dispatch(BalanceDispatcher_t dispatcher, const char* command, const std::vector<std::string>& list) {
    if (dispatcher == nullptr) {
        NMB_LOG(LOG_E) << "~~~~~~~ error, no dispatcher given for '" << command << "': " << list.size()
                       << " entries ignored";
        return -1;
    }
    dispatcher(command, list);
    return 0;
}

int expireSessions(cJSON* member, BalanceDispatcher_t dispatcher) {
    if (!isType(member, cJSON_Array) || !isNamed(member, "sessions")) {
        NMB_LOG(LOG_E) << "~~~~~~~ error, missing \"sessions\" in 'expire' command";
        return -1;
    }
    if (member->child == nullptr) {
        NMB_LOG(LOG_E) << "~~~~~~~ error, empty 'expire' command";
        return -1;
    }
    std::vector<std::string> list;
    for (cJSON* e = member->child; e != nullptr; e = e->next) {
        cJSON* ip = e->child;
        if (ip == nullptr) {
            NMB_LOG(LOG_E) << "~~~~~~~ error, missing 'ip' in 'expire' command (1)";
            return -1;
        }
        if (!isNamed(ip, "ip")) {
            NMB_LOG(LOG_E) << "~~~~~~~ error, missing 'ip' in 'expire' command(2)";
            return -1;
        }
        if (!isType(ip, cJSON_String)) {
            NMB_LOG(LOG_E) << "~~~~~~~ error, missing 'ip' in 'expire' command(3)";
            return -1;
        }
        NMB_LOG(LOG_D) << "~~~~~~~ achou ip=" << ip->valuestring;
        cJSON* port = ip->next;
        if (port == nullptr) {
            NMB_LOG(LOG_E) << "~~~~~~~ error, missing 'port' in 'expire' command (1)";
            return -1;
        }
        if (!isNamed(port, "port")) {
            NMB_LOG(LOG_E) << "~~~~~~~ error, missing 'port' in 'expire' command(2)";
            return -1;
        }
        if (!isType(port, cJSON_Number)) {
            NMB_LOG(LOG_E) << "~~~~~~~ erro, missing 'port' in 'expire' command(3)";
            return -1;
        }
        NMB_LOG(LOG_D) << "~~~~~~~ port=" << port->valueint;
        cJSON* key = port->next;
        if (key == nullptr) {
            NMB_LOG(LOG_E) << "~~~~~~~ error, missing 'key' in 'expire' command (1)";
            return -1;
        }
        if (!isNamed(key, "key")) {
            NMB_LOG(LOG_E) << "~~~~~~~ error, missing 'key' in 'expire' command (2)";
            return -1;
        }
        if (!isType(key, cJSON_String)) {
            NMB_LOG(LOG_E) << "~~~~~~~ error, missing 'key' in 'expire' command (3)";
            return -1;
        }
        NMB_LOG(LOG_D) << "~~~~~~~ key=" << key->valuestring;
        list.push_back(std::string(ip->valuestring) + ":" + std::to_string(port->valueint) + ":" + key->valuestring);
        NMB_LOG(LOG_D) << "~~~~~~~ will expire session " << list.back();
    }
    return dispatch(dispatcher, "session_expire", list);
}

int enableServers(cJSON* member, BalanceDispatcher_t dispatcher) {
    if (!isType(member, cJSON_Array) || !isNamed(member, "servers")) {
        NMB_LOG(LOG_E) << "~~~~~~~ error, missing 'servers' in 'recover' command";
        return -1;
    }
    std::vector<std::string> list;
    for (cJSON* e = member->child; e != nullptr; e = e->next) {
        cJSON* ip = e->child;
        if (ip == nullptr) {
            NMB_LOG(LOG_E) << "~~~~~~~ error, missing 'ip' in 'recover' command (1)";
            return -1;
        }
        if (!isNamed(ip, "ip")) {
            NMB_LOG(LOG_E) << "~~~~~~~ error, missing 'ip' in 'recover' command (2)";
            return -1;
        }
        if (!isType(ip, cJSON_String)) {
            NMB_LOG(LOG_E) << "~~~~~~~ error, missing 'ip' in 'recover' command (3)";
            return -1;
        }
        NMB_LOG(LOG_D) << "~~~~~~~ ip=" << ip->valuestring;
        cJSON* port = ip->next;
        if (port == nullptr) {
            NMB_LOG(LOG_E) << "~~~~~~~ error, missing 'port' in 'recover' command (1)";
            return -1;
        }
        if (!isNamed(port, "port")) {
            NMB_LOG(LOG_E) << "~~~~~~~ error, missing 'port' in 'recover' command (2)";
            return -1;
        }
        if (!isType(port, cJSON_Number)) {
            NMB_LOG(LOG_E) << "~~~~~~~ error, missing 'port' in 'recover' command (3)";
            return -1;
        }
        NMB_LOG(LOG_D) << "~~~~~~~ port=" << port->valueint;
        list.push_back(std::string(ip->valuestring) + ":" + std::to_string(port->valueint));
        NMB_LOG(LOG_W) << "~~~~~~~ ending quarantine of server " << list.back();
    }
    if (list.empty()) {
        NMB_LOG(LOG_E) << "~~~~~~~ error, empty 'session_enable' command";
        return -1;
    }
    NMB_LOG(LOG_D) << "~~~~~~~ will call dispatcher(session_enable)";
    return dispatch(dispatcher, "session_enable", list);
}

}  // namespace

int processSessionExpireJsonCmd(cJSON* member, void* arg) {
    stBalanceService* s = static_cast<stBalanceService*>(arg);
    return expireSessions(member, s != nullptr ? s->dispatcher : nullptr);
}

int readBalanceAnswer(const char* body, size_t length, BalanceDispatcher_t dispatcher) {
    std::string text(body, length);
    Tree tree(body, length);
    if (tree.root == nullptr) {
        NMB_LOG(LOG_E) << "~~~~~~~ preprocessEchoCmd: error in JSON parser |" << text << "|";
        NMB_LOG(LOG_D) << "<~~~~~~ preprocessEchoCmd: ret = -1";
        return -1;
    }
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
    if (nmb_util::strCmpNoCase(value, "echo") == 0) return 0;
    NMB_LOG(LOG_D) << "~~~~~~~ funcEchoCmdService: JSON [" << text << "]";
    if (nmb_util::strCmpNoCase(value, "session_expire") == 0) return expireSessions(cmd->next, dispatcher);
    if (nmb_util::strCmpNoCase(value, "session_enable") != 0) {
        NMB_LOG(LOG_E) << "~~~~~~~ error, invalid command '" << value << "'";
        return -1;
    }
    return enableServers(cmd->next, dispatcher);
}

int funcEchoCmdService(const char*, unsigned, Http_Message_t* msg, void* arg) {
    if (msg == nullptr || !msg->MessageComplete() || msg->Body().empty()) {
        NMB_LOG(LOG_E) << "~~~~~~~ preprocessEchoCmd: invalid or incomplete json message";
        NMB_LOG(LOG_E) << "<~~~~~~ preprocessEchoCmd: ret = -1";
        return -1;
    }
    stBalanceService* s = static_cast<stBalanceService*>(arg);
    return readBalanceAnswer(msg->Body().data(), msg->Body().size(), s != nullptr ? s->dispatcher : nullptr);
}

std::string echoMessage(bool balance) {
    int count = BrokerMessageCounter::printable(nEchoCount.increment());
    std::string body = "{\"command\":\"echo\",\"count\":" + std::to_string(count) + "}";
    return frame(balance ? "GET / HTTP/1.1" : "HTTP/1.1 200 OK", body);
}
