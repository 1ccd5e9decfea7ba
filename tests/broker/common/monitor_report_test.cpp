// Monitor reports read into a server's usage, in their member order, and
// the stopped-monitor message.
#include "broker/common/monitor_report.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "nmb/protocols/http_message.h"

namespace {

const char* kReport =
    R"({"command":"monitor","machine":[{"id":"srv1","cpu":1234,"time":100,"la_5min":15000},{"id":"srv2","cpu":9}],)"
    R"("services":[{"port":6000,"mem_work":1,"connections":9,"busy_thrs":9},)"
    R"({"port":7000,"mem_work":2048,"connections":3,"busy_thrs":1}]})";

// Fixes the service port at 7000, so each test matches only the service entry with that port. The
// result passes through from readMonitorReport: 1 when the host and service are both found, 0 when
// either is missing, and -1 when the body does not parse.
int read(const std::string& body, const char* host, stUsage* u, MonitorReportMarks* m) {
    return readMonitorReport(body.data(), body.size(), host, 7000, u, m);
}

}  // namespace

TEST(MonitorReport, TheServersServiceFillsTheUsage) {
    stUsage u;
    MonitorReportMarks m;
    // kReport also lists port 6000 with mem_work 1 and 9 connections, so the values 2048, 3 and 1
    // prove the port-7000 entry was the one read.
    ASSERT_EQ(read(kReport, "srv1", &u, &m), 1);
    // cpuUse, sampleTime, memTime and memWork are stored in network order, so they go through
    // ntohl. la5min, serviceConnections and busyThreads are compared as stored.
    EXPECT_EQ(ntohl(u.cpuUse), 1234u);
    EXPECT_EQ(ntohl(u.sampleTime), 100u);
    // The report has no separate memory time, so memTime takes the machine's "time" value of 100.
    EXPECT_EQ(ntohl(u.memTime), 100u);
    EXPECT_EQ(ntohl(u.memWork), 2048u);
    EXPECT_EQ(u.la5min, 15000u);
    EXPECT_EQ(u.serviceConnections, 3u);
    EXPECT_EQ(u.busyThreads, 1u);
    // The machine id is matched against the host regardless of case.
    EXPECT_EQ(read(kReport, "SRV1", &u, &m), 1);
}

// The marks record how far the walk through the members got: command accepted, machine matched,
// service matched. The cpu column shows what had already been stored when the walk stopped.
TEST(MonitorReport, MismatchesStopAtTheMarkReached) {
    const std::string longestHost(255, 'a');
    struct Case {
        std::string json;
        const char* host;
        int result;
        MonitorReportMarks marks;
        uint32_t cpu;  // what was read before the walk stopped
    };
    // Each case is traced: srv2, listed second in kReport, does not mark the machine. Services
    // listed before the machine are not matched. Port 7001 misses 7000. A missing command still
    // lets machine and service match but gives 0. "monitoring" is not "monitor". An entry without
    // an id matches nothing. The last case is truncated JSON, so the result is -1 with no marks.
    const Case cases[] = {
        {kReport, "srv2", 0, {true, false, false}, 0},
        {R"({"command":"monitor","services":[{"port":7000,"mem_work":2048}],"machine":[{"id":"srv1","cpu":5}]})", "srv1",
         0, {true, true, false}, 5},
        {R"({"command":"monitor","machine":[{"id":"srv1","cpu":5}],"services":[{"port":7001}]})", "srv1", 0,
         {true, true, false}, 5},
        {R"({"machine":[{"id":"srv1","cpu":5}],"services":[{"port":7000,"mem_work":2048}]})", "srv1", 0,
         {false, true, true}, 5},
        {R"({"command":"monitoring","machine":[{"id":"srv1"}],"services":[{"port":7000}]})", "srv1", 0,
         {false, true, true}, 0},
        {R"({"command":"monitor","machine":[{"cpu":5}],"services":[{"port":7000}]})", "srv1", 0,
         {true, false, false}, 0},
        // An id longer than any host is refused whole, never cut to match.
        {R"({"command":"monitor","machine":[{"id":")" + std::string(300, 'a') + R"("}],"services":[{"port":7000}]})",
         longestHost.c_str(), 0, {true, false, false}, 0},
        {"{\"command\":\"monitor\"", "srv1", -1, {false, false, false}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 80));
        // u is not initialised here. The expected cpu of 0 in refused cases therefore means the
        // reader clears the usage before walking.
        stUsage u;
        MonitorReportMarks m;
        EXPECT_EQ(read(c.json, c.host, &u, &m), c.result);
        EXPECT_EQ(m.command, c.marks.command);
        EXPECT_EQ(m.machine, c.marks.machine);
        EXPECT_EQ(m.service, c.marks.service);
        EXPECT_EQ(ntohl(u.cpuUse), c.cpu);
    }
}

TEST(MonitorReport, AMissingTimeIsTheCurrentTime) {
    stUsage u;
    MonitorReportMarks m;
    // The time is taken before and after the call, so a stamp from the current clock must fall
    // between them.
    uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_EQ(read(R"({"command":"monitor","machine":[{"id":"srv1"}],"services":[{"port":7000,"mem_work":1}]})",
                   "srv1", &u, &m),
              1);
    uint32_t after = static_cast<uint32_t>(std::time(nullptr));
    EXPECT_GE(ntohl(u.sampleTime), before);
    EXPECT_LE(ntohl(u.sampleTime), after);
    // With no time in the report, memTime follows the same stamp.
    EXPECT_EQ(u.memTime, u.sampleTime);
}

TEST(MonitorReport, StoppedMonitorMessageIsValidWhateverTheHost) {
    // The 108 is the body's byte count. For example, `{"command":"monitor",` is 21 bytes and the
    // remaining members add 87.
    EXPECT_EQ(stoppedMonitorMessage("srv1", 7100, 7000, 1234, 5),
              "HTTP/1.1 200 OK\r\nContent-Length: 108\r\n\r\n"
              "{\"command\":\"monitor\",\"machine\":[{\"id\":\"srv1\",\"port\":7100,\"time\":1234}],"
              "\"services\":[{\"port\":7000}],\"count\":5}");

    // A host of 255 characters with quotes and backslashes: the body no
    // longer fits 256 bytes, and must still parse with the host intact.
    std::string host(250, 'h');
    // This gives 250 'h' characters, then quote, backslash, quote, backslash, 'x', for 255
    // characters in all. Each quote and backslash needs an escape in the JSON.
    host += "\"\\\"\\x";
    // The values are extremes. 4000000000 is above the signed 32-bit range and the count is the
    // smallest int, so neither may be printed wrapped.
    std::string msg = stoppedMonitorMessage(host.c_str(), 65535, 65535, 4000000000u, -2147483647 - 1);
    Http_Message_t parsed;
    parsed.parse_init();
    ASSERT_EQ(parsed.parse(msg.data(), static_cast<unsigned>(msg.size())), msg.size());
    ASSERT_TRUE(parsed.MessageComplete());
    // The header's length must match the escaped body actually sent, not the raw host length.
    EXPECT_EQ(parsed.ContentLength(), parsed.Body().size());
    cJSON* root = cJSON_ParseWithLength(parsed.Body().data(), parsed.Body().size());
    ASSERT_NE(root, nullptr);
    cJSON* machine = cJSON_GetArrayItem(cJSON_GetObjectItem(root, "machine"), 0);
    EXPECT_EQ(std::string(cJSON_GetObjectItem(machine, "id")->valuestring), host);
    // Comparing the time as a double shows it was written unsigned rather than as a negative
    // number.
    EXPECT_EQ(cJSON_GetObjectItem(machine, "time")->valuedouble, 4000000000.0);
    cJSON_Delete(root);
}
