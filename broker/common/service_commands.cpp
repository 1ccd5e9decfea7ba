// The rule server's commands (see service_commands.h). The walk over a
// command's members follows their order: the command first, then the
// machine, then the services; a member read once is not read again.
#define NMB_LOG_TAG "SIF"

#include "broker/common/service_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "broker/common/broker_globals.h"
#include "broker/common/json_walk.h"
#include "nmb/base/log.h"
#include "nmb/protocols/http_message.h"

using namespace broker_json;

// These stay null until the program installs them; addNewServer and delServer answer -1 while they
// are null.
int (*siFuncAddNewServer)(stNewDelService*) = nullptr;
int (*siFuncDelServer)(stNewDelService*) = nullptr;

namespace {

// The notice line carries at most 255 bytes of the body; the debug line needs member to be the
// command's string member.
void logNewServiceCmd(const char* body, size_t length, const cJSON* member) {
    NMB_LOG(LOG_N) << "~~~~~~~ funcReadNewDelService: JSON [" << std::string(body, std::min<size_t>(length, 255))
                   << "]";
    NMB_LOG(LOG_D) << "~~~~~~~ funcReadNewDelService: cmd=[" << member->string << "] service=["
                   << member->valuestring << "]";
}

// A number member of the first element, through findItemArray.
bool findNumber(cJSON* array, const char* name, int* out) {
    // True only when findItemArray reports 1.
    return findItemArray(array, name, cJSON_Number, out, sizeof *out) == 1;
}

// A port member of the first element: present and 1..65535.
unsigned short findPort(cJSON* array, const char* name) {
    // Descends through first children while they are arrays or objects, then scans the siblings at
    // that level. For "machine":[{"id":"a","port":9000}] it reaches "id" and finds "port" beside
    // it, giving 9000. Only the first element is searched, and a port given as text gives 0.
    cJSON* at = array->child;
    while (at != nullptr && (isType(at, cJSON_Array) || isType(at, cJSON_Object))) at = at->child;
    for (; at != nullptr; at = at->next)
        if (isType(at, cJSON_Number) && isNamed(at, name)) return portOf(at);
    return 0;
}

// Keeps a count inside int16_t: 40000 becomes 32767 and -50000 becomes -32768, with no wrapping.
int16_t clamp16(int v) { return static_cast<int16_t>(std::max(-32768, std::min(32767, v))); }

}  // namespace

int readNewDelService(const char* body, size_t length, stNewDelService* rec) {
    // rec is zeroed first, so any field not found reads 0 on every return.
    std::memset(rec, 0, sizeof *rec);
    Tree tree(body, length);
    if (tree.root == nullptr) {
        NMB_LOG(LOG_E) << "~~~~~~~ " << "funcReadNewDelService" << ": parser error" << " JSON |"
                       << std::string(body, length) << "|";
        return -1;
    }
    // This is checked over the whole tree before any field is read, so a refused command leaves
    // rec all zero.
    if (const char* name = repeatedMember(tree.root)) {
        // Two commands, or two values for one field: which one was meant
        // cannot be told, so nothing of it is carried out.
        NMB_LOG(LOG_E) << "~~~~~~~ funcReadNewDelService: error, member '" << name << "' repeated in JSON |"
                       << std::string(body, length) << "|";
        return -1;
    }
    // The mode decides which fields are required: spofless adds broker_port and a limit, and
    // httpServers picks n_max_sessions over n_max_connections. bportGood and sessionsFound start
    // true because only some modes can clear them.
    const bool spofless = _isElasticSpofless;
    const bool httpServers = elastic_application_type != 0;
    bool cmdFound = false, newSeen = false, echo = false, machineRead = false, idFound = false;
    bool mportGood = false, bportGood = true, servicesRead = false, nameFound = false, sportGood = false;
    bool limitFound = false, sessionsFound = true;

    for (cJSON* m = tree.root->child; m != nullptr; m = m->next) {
        // The walk stops once command, machine and services are all read, so later members, an
        // echo or count among them, are not seen.
        if (cmdFound && machineRead && servicesRead) break;
        // After an echo, only the very next member can be its count: a number named count ends the
        // walk there; otherwise echoCount becomes -1 and that member is still examined below.
        if (echo) {
            if (isType(m, cJSON_Number) && isNamed(m, "count")) {
                rec->echoCount = m->valueint;
                break;
            }
            rec->echoCount = -1;
        }
        // An echo is taken wherever it comes and clears any add or remove already flagged;
        // cmdFound stays set, so a later new_service or del_service is not read.
        if (isStringMember(m, "command", "echo")) {
            echo = true;
            rec->echoCommand = 1;
            rec->newService = rec->delService = 0;
            rec->echoCount = -1;
            continue;
        }
        if (!cmdFound && (isStringMember(m, "command", "new_service") || isStringMember(m, "command", "del_service"))) {
            logNewServiceCmd(body, length, m);
            cmdFound = true;
            // The value already matched one of the two names without regard to case, so anything
            // other than new_service is del_service.
            if (nmb_util::strCmpNoCase(m->valuestring, "new_service") == 0) {
                newSeen = true;
                rec->newService = 1;
            } else {
                rec->delService = 1;
            }
            continue;
        }
        if (!machineRead && isType(m, cJSON_Array) && isNamed(m, "machine")) {
            // sizeof rec->machineId is passed as the limit; without an id, idFound stays false and
            // the command fails at the end.
            idFound = findItemArray(m, "id", cJSON_String, rec->machineId, sizeof rec->machineId) == 1;
            std::string bportText;
            unsigned short port = findPort(m, "port");
            if (port != 0) {
                rec->machinePort = port;
                mportGood = true;
                // broker_port is sought only with spofless and only once the machine port is good;
                // if it is missing, bportGood is cleared.
                if (spofless) {
                    unsigned short bport = findPort(m, "broker_port");
                    if (bport != 0) {
                        rec->brokerPort = bport;
                        bportText = " brokerPort=[" + std::to_string(bport) + "]";
                    } else {
                        bportGood = false;
                        NMB_LOG(LOG_E) << "~~~~~~~ funcNewReadService: machine=[" << rec->machineId
                                       << "] brokerPort=0";
                    }
                }
                if (bportGood)
                    NMB_LOG(LOG_D) << "~~~~~~~ funcNewReadService: machine=[" << rec->machineId << "] " << "port=["
                                   << port << "]" << bportText;
            } else {
                mportGood = false;
                NMB_LOG(LOG_E) << "~~~~~~~ funcNewReadService: machine=[" << rec->machineId << "] port=0";
            }
            // This is printed to standard output every time, showing port 0 when the machine port
            // was bad.
            std::printf("~~~~~~~ funcNewReadService: machine=[%s] port=[%u]%s\n", rec->machineId,
                        static_cast<unsigned>(rec->machinePort), bportText.c_str());
            machineRead = true;
            continue;
        }
        // Once services are read, only a later services member is skipped; a command, echo or
        // machine that follows is still taken above.
        if (servicesRead) continue;
        if (isType(m, cJSON_Array) && isNamed(m, "services")) {
            nameFound = findItemArray(m, "name", cJSON_String, rec->serviceName, sizeof rec->serviceName) == 1;
            unsigned short port = findPort(m, "port");
            if (port != 0) {
                rec->servicePort = port;
                sportGood = true;
                int v = 0;
                // HTTP servers give n_max_sessions (required) and n_sessions (made optional
                // below); other spofless servers give n_max_connections (required); each count is
                // clamped to int16_t.
                if (spofless && httpServers) {
                    NMB_LOG(LOG_D) << "elasticApplicationType=BROKER_HTTP";
                    if ((limitFound = findNumber(m, "n_max_sessions", &v))) rec->nMaxSessions = clamp16(v);
                    if ((sessionsFound = findNumber(m, "n_sessions", &v))) rec->nSessions = clamp16(v);
                    rec->nMaxConnections = 0;
                    NMB_LOG(LOG_D) << "~~~~~~~ funcNewReadService: name=[" << rec->serviceName << "] " << "port=["
                                   << port << "]" << " nMaxAssocs=[" << rec->nMaxSessions << "]" << " nAssocs=["
                                   << rec->nSessions << "]";
                } else if (spofless) {
                    NMB_LOG(LOG_D) << "elasticApplicationType=BROKER_QUENTA";
                    if ((limitFound = findNumber(m, "n_max_connections", &v))) rec->nMaxConnections = clamp16(v);
                    rec->nMaxSessions = rec->nSessions = 0;
                    NMB_LOG(LOG_D) << "~~~~~~~ funcNewReadService: name=[" << rec->serviceName << "] " << "port=["
                                   << port << "]" << " nMaxConn=[" << rec->nMaxConnections << "]";
                } else {
                    NMB_LOG(LOG_D) << "~~~~~~~ funcNewReadService: name=[" << rec->serviceName << "] " << "port=["
                                   << port << "]";
                }
            } else {
                sportGood = false;
                NMB_LOG(LOG_E) << "~~~~~~~ funcNewReadService: name=[" << rec->serviceName << "] port=0";
                std::printf("~~~~~~~ funcNewReadService: name=[%s] port=[%u]\n", rec->serviceName,
                            static_cast<unsigned>(rec->servicePort));
            }
            servicesRead = true;
        }
    }

    // Fields the mode does not use are marked present so they cannot fail the check below; for
    // HTTP servers n_sessions becomes optional.
    if (!spofless) {
        limitFound = sessionsFound = true;
        bportGood = true;
    } else if (httpServers) {
        NMB_LOG(LOG_D) << "elasticApplicationType=BROKER_HTTP";
        sessionsFound = true;
    } else {
        NMB_LOG(LOG_D) << "elasticApplicationType=BROKER_QUENTA";
    }
    // Every flag must hold for 0; whether the command is an add, a remove or an echo is left in
    // rec's flags for carryOutCommand.
    if (machineRead && servicesRead && cmdFound && idFound && nameFound && mportGood && sportGood && bportGood &&
        limitFound && sessionsFound) {
        if (!echo)
            NMB_LOG(LOG_D) << "~~~~~~~ funcNewReadService: ok" << " new=" << int(rec->newService)
                           << " del=" << int(rec->delService) << " id=[" << rec->machineId << "]"
                           << " mon_port=" << rec->machinePort << " svc_port=" << rec->servicePort;
        return 0;
    }
    if (echo) {
        // An echo is answered as such; an add or remove that came with it
        // was not read whole and is not carried out.
        rec->newService = rec->delService = 0;
        return 0;
    }
    // echo is printed as 0 because an echo would have returned above.
    NMB_LOG(LOG_E) << "~~~~~~~ funcNewReadService: error," << " cmd=" << cmdFound << " new=" << newSeen
                   << " mach=" << machineRead << " id=" << idFound << " mport=" << mportGood << " svc=" << servicesRead
                   << " name=" << nameFound << " sport=" << sportGood << " echo=" << 0 << " bport=" << bportGood
                   << " nmaxconn=" << limitFound << " nSessions=" << sessionsFound;
    return -1;
}

// The first two arguments are not used. A null rec is refused without being touched; a missing,
// incomplete or empty message zeroes rec before returning -1.
int funcReadNewDelService(const char*, unsigned, Http_Message_t* msg, void* arg) {
    stNewDelService* rec = static_cast<stNewDelService*>(arg);
    if (rec == nullptr) return -1;
    if (msg == nullptr || !msg->MessageComplete() || msg->Body().empty()) {
        std::memset(rec, 0, sizeof *rec);
        NMB_LOG(LOG_E) << "~~~~~~~ " << "funcReadNewDelService"
                       << ": no connection, or incomplete message, or empty HTML body";
        return -1;
    }
    return readNewDelService(msg->Body().data(), msg->Body().size(), rec);
}

namespace {

std::string serviceLogText(const stNewDelService* rec) {
    std::string t;
    // Appends the extra text and, with spofless on, the broker port to the add and remove log
    // lines.
    if (rec->extraText != nullptr) t += std::string(" ") + rec->extraText;
    if (_isElasticSpofless) t += " brokerPort=" + std::to_string(rec->brokerPort);
    return t;
}

}  // namespace

int addNewServer(stNewDelService* rec) {
    if (siFuncAddNewServer == nullptr) {
        NMB_LOG(LOG_E) << "error, function addNewServer was not configured!";
        return -1;
    }
    NMB_LOG(LOG_N) << "adding service: " << rec->machineId << ":" << rec->machinePort << " " << rec->serviceName
                   << serviceLogText(rec);
    NMB_LOG(LOG_D) << "calling function to include a new elastic server";
    // Returns whatever the installed function returns; carryOutCommand counts 0 or more as
    // success.
    return siFuncAddNewServer(rec);
}

int delServer(stNewDelService* rec) {
    if (siFuncDelServer == nullptr) {
        NMB_LOG(LOG_E) << "error, function delServer was not configured!";
        return -1;
    }
    NMB_LOG(LOG_N) << "removing servico: " << rec->machineId << ":" << rec->machinePort << " " << rec->serviceName
                   << ":" << rec->servicePort << serviceLogText(rec);
    return siFuncDelServer(rec);
}

std::string serviceAnswer(const char* command, int status) {
    // status is 1 for success and 0 for failure as carryOutCommand passes it; command is inserted
    // without escaping, and the callers here pass fixed names.
    return frame("HTTP/1.1 200 OK",
                 std::string("{\"command\":\"") + command + "\",\"status\":" + std::to_string(status) + "}");
}

std::string echoAnswer(int count) {
    // The count is sent as the reader left it: -1 when the echo carried no count, 0 when rec was
    // zeroed.
    return frame("HTTP/1.1 200 OK", "{\"command\":\"echo\",\"count\":" + std::to_string(count) + "}");
}

std::string carryOutCommand(int readerResult, stNewDelService* rec, bool connected, bool* wasEcho) {
    *wasEcho = false;
    // new_service wins when both flags are set. A reader result other than 0 answers status 0
    // without calling the installed function.
    if (rec->newService) {
        NMB_LOG(LOG_D) << "including new elastic server";
        int r = readerResult == 0 ? addNewServer(rec) : -1;
        return serviceAnswer("new_service", r >= 0 ? 1 : 0);
    }
    if (rec->delService) {
        NMB_LOG(LOG_D) << "excluding elastic server";
        int r = readerResult == 0 ? delServer(rec) : -1;
        return serviceAnswer("del_service", r >= 0 ? 1 : 0);
    }
    *wasEcho = true;
    return connected ? echoAnswer(rec->echoCount) : std::string();
}

// Returns the service port (1..65535) when command "service", machine_id and service_port are all
// present, and -1 otherwise; machineId receives the id with its terminating 0.
int readServiceCommand(const char* body, size_t length, char* machineId, size_t size) {
    NMB_LOG(LOG_D) << "~~~~~~~ funcReadService: JSON [" << std::string(body, length) << "]";
    Tree tree(body, length);
    if (tree.root == nullptr) {
        // errorText shows up to 64 bytes from the point where the parse stopped.
        NMB_LOG(LOG_E) << "~~~~~~~ funcReadService: error [" << tree.errorText() << "] in JSON parser";
        NMB_LOG(LOG_D) << "<~~~~~~ funcReadService ret = -1";
        return -1;
    }
    if (const char* name = repeatedMember(tree.root)) {
        NMB_LOG(LOG_E) << "~~~~~~~ funcReadService: error, member '" << name << "' repeated in JSON";
        NMB_LOG(LOG_D) << "<~~~~~~ funcReadService ret = -1";
        return -1;
    }
    NMB_LOG(LOG_D) << "~~~~~~~ funcReadService: parser JSON ok";
    bool cmdOk = false, machineOk = false, portOk = false;
    int port = -1;
    // Members are read in order and each field is taken once; members with these names but other
    // types are passed over.
    for (cJSON* m = tree.root->child; m != nullptr && !(cmdOk && machineOk && portOk); m = m->next) {
        if (!cmdOk && isStringMember(m, "command", "service")) {
            cmdOk = true;
        } else if (!machineOk && isType(m, cJSON_String) && isNamed(m, "machine_id")) {
            // Taken once: a machine id that does not fit leaves the command
            // invalid rather than cut.
            machineOk = copyText(machineId, size, m->valuestring);
            if (!machineOk) {
                NMB_LOG(LOG_E) << "~~~~~~~ funcReadService: machine_id of " << std::strlen(m->valuestring)
                               << " characters does not fit in " << size << " bytes";
                break;
            }
        } else if (!portOk && isNamed(m, "service_port") && (isType(m, cJSON_Number) || isType(m, cJSON_String))) {
            // A number must be a whole value in 1..65535, and text must be decimal digits only:
            // "8080" gives 8080, "080" gives 80, and "8o" or "70000" gives 0.
            unsigned short p = isType(m, cJSON_Number) ? portOf(m) : portOfText(m->valuestring);
            // A bad port ends the walk, so no later port is looked for and the result is -1.
            if (p == 0) break;
            port = p;
            portOk = true;
        }
    }
    int result = -1;
    if (cmdOk && machineOk && portOk)
        result = port;
    else
        NMB_LOG(LOG_E) << "~~~~~~~ erro, cmdOk=" << cmdOk << " machineOk=" << machineOk << " portOk=" << portOk;
    NMB_LOG(LOG_D) << "<~~~~~~ funcReadService ret=" << result;
    return result;
}

int funcReadService(const char*, unsigned, Http_Message_t* msg, void* arg) {
    NMB_LOG(LOG_D) << "~~~~~~> funcReadService";
    stServiceMachineId* out = static_cast<stServiceMachineId*>(arg);
    // out->text receives the id and out->size bounds it; none of these checks write to out.
    if (msg == nullptr || !msg->MessageComplete() || msg->Body().empty() || out == nullptr || out->text == nullptr) {
        NMB_LOG(LOG_E) << "~~~~~~~ " << "invalid or incomplete JSON message";
        NMB_LOG(LOG_E) << "<~~~~~~ funcReadService ret = -1";
        return -1;
    }
    return readServiceCommand(msg->Body().data(), msg->Body().size(), out->text, out->size);
}
