// Monitor reports and the stopped-monitor message (see monitor_report.h).
#define NMB_LOG_TAG "SIF"

#include "broker/common/monitor_report.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

#include "broker/common/broker_globals.h"
#include "broker/common/json_walk.h"
#include "nmb/base/log.h"

using namespace broker_json;

// Both outputs are reset first, so whatever any return leaves in usage and marks comes from this
// body alone.
int readMonitorReport(const char* body, size_t length, const char* host, unsigned short svcPort, stUsage* usage,
                      MonitorReportMarks* marks, const std::string& logPrefix) {
    std::memset(usage, 0, sizeof *usage);
    *marks = MonitorReportMarks();
    // The parse is bounded by length, so the body need not end in 0; the tree is freed on every
    // return below.
    Tree tree(body, length);
    if (tree.root == nullptr) {
        NMB_LOG(LOG_E) << logPrefix << "~~~~~~~ funcReadMonitor: error in JSON parser";
        return -1;
    }
    // Only top-level members are walked, in their order; a root with no children, such as a bare
    // number, ends the loop at once and yields 0.
    for (cJSON* m = tree.root->child; m != nullptr; m = m->next) {
        if (!marks->command && isStringMember(m, "command", "monitor")) {
            marks->command = true;
            NMB_LOG(LOG_D) << logPrefix << "~~~~~~~ funcReadMonitor: JSON: [" << std::string(body, length) << "]";
            continue;
        }
        if (!marks->machine && isType(m, cJSON_Array) && isNamed(m, "machine")) {
            // Room for the longest host a server can have, and one more
            // character so that a longer id is refused rather than cut.
            char id[257];
            // A missing or unreadable id ends the whole read with 0, since the rest of the report
            // cannot be tied to this server.
            if (findItemArray(m, "id", cJSON_String, id, sizeof id) != 1) return 0;
            if (nmb_util::strCmpNoCase(id, host) != 0) {
                NMB_LOG(LOG_D) << logPrefix << "~~~~~~~ funcReadMonitor: Server name: " << host << " != " << id;
                return 0;
            }
            int v = 0;
            // cpu and time go in network order and la_5min in host order, as stUsage lays them
            // out; without a time the current clock is used, so sampleTime is set whenever the
            // machine matched.
            if (findItemArray(m, "cpu", cJSON_Number, &v, sizeof v) == 1) usage->cpuUse = htonl(static_cast<uint32_t>(v));
            if (findItemArray(m, "time", cJSON_Number, &v, sizeof v) == 1)
                usage->sampleTime = htonl(static_cast<uint32_t>(v));
            else
                usage->sampleTime = htonl(static_cast<uint32_t>(std::time(nullptr)));
            if (findItemArray(m, "la_5min", cJSON_Number, &v, sizeof v) == 1) usage->la5min = static_cast<uint32_t>(v);
            NMB_LOG(LOG_D) << logPrefix << "~~~~~~~ funcReadMonitor: machine=[" << id << "] ";
            marks->machine = true;
            continue;
        }
        if (marks->machine && isType(m, cJSON_Array) && isNamed(m, "services")) {
            // The scan stops at the first element that is not an object.
            for (cJSON* e = m->child; e != nullptr && isType(e, cJSON_Object); e = e->next) {
                // Each element is searched on its own: findItemArray starts
                // at the first member of the item it is given.
                int port = 0;
                if (findItemArray(e, "port", cJSON_Number, &port, sizeof port) != 1) port = 0;
                // A missing port reads as 0, and 0 never matches even if svcPort is 0; with
                // svcPort 8080, an element with port 8081 is skipped and the next one tried.
                if (port != svcPort || port == 0) {
                    NMB_LOG(LOG_D) << logPrefix << "~~~~~~~ funcReadMonitor: port=[" << port << "] != [" << svcPort
                                   << "]";
                    continue;
                }
                int v = 0;
                if (findItemArray(e, "mem_work", cJSON_Number, &v, sizeof v) == 1) {
                    usage->memWork = htonl(static_cast<uint32_t>(v));
                    // sampleTime is already in network order, so memTime takes it unchanged.
                    usage->memTime = usage->sampleTime;
                }
                if (findItemArray(e, "connections", cJSON_Number, &v, sizeof v) == 1)
                    usage->serviceConnections = static_cast<uint32_t>(v);
                if (findItemArray(e, "busy_thrs", cJSON_Number, &v, sizeof v) == 1)
                    usage->busyThreads = static_cast<uint32_t>(v);
                NMB_LOG(LOG_D) << logPrefix << "~~~~~~~ funcReadMonitor: port=[" << port << "]";
                // 1 needs the command to come before this services member; a command placed later
                // is never reached, and marks->service records that only the service was found.
                if (marks->command) return 1;
                marks->service = true;
                return 0;
            }
            // No element matched, and members after services are not read.
            return 0;
        }
    }
    return 0;
}

std::string stoppedMonitorMessage(const char* host, unsigned short port, unsigned short svcPort, unsigned now,
                                  int count) {
    // Only host is text and it is escaped; the other fields are decimal numbers, so the body stays
    // valid JSON whatever host holds.
    std::string body = "{\"command\":\"monitor\",\"machine\":[{\"id\":\"" + escape(host) +
                       "\",\"port\":" + std::to_string(port) + ",\"time\":" + std::to_string(now) +
                       "}],\"services\":[{\"port\":" + std::to_string(svcPort) +
                       "}],\"count\":" + std::to_string(count) + "}";
    return frame("HTTP/1.1 200 OK", body);
}
