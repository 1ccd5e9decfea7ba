// The broker's JSON readers over arbitrary bodies, each checked against
// what its header promises: the rule server's commands (the record's texts
// stay inside their fields, an accepted add or remove has real ports, the
// add and remove functions run only for accepted commands), the "service"
// command (a port in 1..65535 or -1, nothing written past the buffer), the
// balance answers (at most one dispatch, only of a non-empty list, only
// when accepted) and the monitor reports (a match only after the command
// and the machine).
//
// Every reader gets an exact-size heap copy of the body.
//
// Input: one flag byte (bit 0 elastic spofless operation, bit 1 HTTP
// servers, bits 2-7 the size of the machine-id buffer), then the body.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "broker/common/balance_answer.h"
#include "broker/common/broker_globals.h"
#include "broker/common/monitor_report.h"
#include "broker/common/service_commands.h"
#include "fuzz_check.h"
#include "fuzz_feed.h"
#include "fuzz_seeds.h"

namespace {

int g_calls = 0;
int countCall(stNewDelService*) { return ++g_calls; }

int g_dispatches = 0;
size_t g_listSize = 0;
int countDispatch(const char*, const std::vector<std::string>& list) {
    ++g_dispatches;
    g_listSize = list.size();
    for (const std::string& s : list) EXPECT(s.find(':') != std::string::npos);
    return 0;
}

void checkCommand(const std::string& body) {
    // Exactly the body's bytes on the heap, nothing after them.
    fuzz_feed::Bytes copy(body);
    stNewDelService rec;
    std::memset(&rec, 0x5A, sizeof rec);
    int r = readNewDelService(copy.data(), copy.size(), &rec);
    EXPECT(r == 0 || r == -1);
    EXPECT(strnlen(rec.machineId, sizeof rec.machineId) < sizeof rec.machineId);
    EXPECT(strnlen(rec.serviceName, sizeof rec.serviceName) < sizeof rec.serviceName);
    if (r == 0 && rec.echoCommand) EXPECT(!rec.newService && !rec.delService);
    if (r == 0 && !rec.echoCommand) {
        EXPECT(rec.newService != rec.delService);
        EXPECT(rec.machinePort != 0 && rec.servicePort != 0);
        if (_isElasticSpofless) EXPECT(rec.brokerPort != 0);
    }
    siFuncAddNewServer = countCall;
    siFuncDelServer = countCall;
    g_calls = 0;
    bool echo = false;
    std::string answer = carryOutCommand(r, &rec, true, &echo);
    EXPECT(g_calls == ((r == 0 && (rec.newService || rec.delService)) ? 1 : 0));
    EXPECT(answer.compare(0, 17, "HTTP/1.1 200 OK\r\n") == 0);
}

void checkService(const std::string& body, size_t size) {
    // Exactly the body's bytes on the heap, nothing after them.
    fuzz_feed::Bytes copy(body);
    char buf[72];
    std::memset(buf, '#', sizeof buf);
    int port = readServiceCommand(copy.data(), copy.size(), buf, size);
    EXPECT(port == -1 || (port >= 1 && port <= 65535));
    for (size_t i = size; i < sizeof buf; ++i) EXPECT(buf[i] == '#');
    if (port > 0) EXPECT(strnlen(buf, size) < size);
}

void checkBalance(const std::string& body) {
    // Exactly the body's bytes on the heap, nothing after them.
    fuzz_feed::Bytes copy(body);
    g_dispatches = 0;
    g_listSize = 0;
    int r = readBalanceAnswer(copy.data(), copy.size(), countDispatch);
    EXPECT(r == 0 || r == -1);
    EXPECT(g_dispatches <= 1);
    if (g_dispatches == 1) EXPECT(r == 0 && g_listSize > 0);
    EXPECT(readBalanceAnswer(copy.data(), copy.size(), nullptr) == (g_dispatches == 1 ? -1 : r));
}

void checkMonitor(const std::string& body) {
    // Exactly the body's bytes on the heap, nothing after them.
    fuzz_feed::Bytes copy(body);
    stUsage u;
    MonitorReportMarks m;
    int r = readMonitorReport(copy.data(), copy.size(), "srv1", 7000, &u, &m);
    EXPECT(r == 1 || r == 0 || r == -1);
    if (r == 1) EXPECT(m.command && m.machine && !m.service);
    if (r == -1) EXPECT(!m.command && !m.machine && !m.service);
    if (m.service) EXPECT(!m.command && m.machine);
    if (!m.machine) EXPECT(u.cpuUse == 0 && u.sampleTime == 0 && u.memWork == 0);
}

void writeSeeds(fuzz_seeds::Writer& w) {
    auto body = [](const std::string& framed) { return framed.substr(framed.find("\r\n\r\n") + 4); };
    w.add("stopped_monitor", std::string(1, '\0') + body(stoppedMonitorMessage("srv1", 7100, 7000, 100, 1)));
    w.add("echo", std::string(1, '\0') + body(echoMessage(false)));
    w.add("echo_answer", std::string(1, '\0') + body(echoAnswer(42)));
    w.add("new_service_answer", std::string(1, '\0') + body(serviceAnswer("new_service", 1)));
    w.add("new_service", std::string(1, '\x40') +
                             R"({"command":"new_service","machine":[{"id":"m1","port":7000,"broker_port":9000}],)"
                             R"("services":[{"name":"s1","port":7001,"n_max_connections":5}]})");
    w.add("del_service_http", std::string(1, '\x43') +
                                  R"({"command":"del_service","machine":[{"id":"m1","port":7000,"broker_port":9000}],)"
                                  R"("services":[{"name":"s1","port":7001,"n_max_sessions":5,"n_sessions":1}]})");
    w.add("service", std::string(1, '\x40') + R"({"command":"service","machine_id":"m1","service_port":"7001"})");
    w.add("session_expire", std::string(1, '\0') +
                                R"({"command":"session_expire","sessions":[{"ip":"10.0.0.1","port":1,"key":"k"}]})");
    w.add("session_enable", std::string(1, '\0') + R"({"command":"session_enable","servers":[{"ip":"a","port":1}]})");
    w.add("monitor", std::string(1, '\0') +
                         R"({"command":"monitor","machine":[{"id":"srv1","cpu":1,"la_5min":2}],)"
                         R"("services":[{"port":6000},{"port":7000,"mem_work":2048,"connections":3,"busy_thrs":1}]})");
}

}  // namespace

NMB_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_check::quietOutput();
    if (size < 1 || size > 16 * 1024) return 0;
    server_info::setElasticSpofless((data[0] & 1) != 0);
    server_info::setElasticApplicationType((data[0] >> 1) & 1);
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    checkCommand(body);
    checkService(body, 1 + (data[0] >> 2));
    checkBalance(body);
    checkMonitor(body);
    return 0;
}
