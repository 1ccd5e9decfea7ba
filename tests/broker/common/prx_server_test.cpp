// The server object without a monitor: its id, its endpoint text and the
// usage table on standard error.
#include "broker/common/prx_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// cpuUse, memWork and the times are in network order, as readMonitorReport stores them. The other
// fields are in host order.
stUsage example() {
    stUsage u{};
    u.cpuUse = htonl(1234);
    u.memWork = htonl(2048);
    u.sampleTime = htonl(100);
    u.memTime = u.sampleTime;
    u.serviceConnections = 3;
    u.busyThreads = 1;
    u.la5min = 15000;
    return u;
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    // The search restarts one past each hit, so overlapping occurrences are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// One test case: the header is written once per process.
TEST(PrxServer, HeaderOnceBeforeAnyRowAndRowsShowTheReportedValues) {
    PRX_Server a("web1", "127.0.0.1", 7000, 50, nullptr, 7100, 9000, 4u << 20, 5);
    PRX_Server b("b", "no-such-host.invalid", 7001, 10, nullptr, 7100, 0, 0, 0);
    EXPECT_EQ(a.endpoint(), "127.0.0.1:7000");
    // A host name that cannot be resolved gives the endpoint "?".
    EXPECT_EQ(b.endpoint(), "?");
    EXPECT_NE(a.uniqueId(), b.uniqueId());
    testing::internal::CaptureStderr();
    // A null usage prints nothing and leaves the stored cpu at 0.
    a.setUsage(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(a.cpu(), 0u);

    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    // Four threads run, two per server, with 50 calls each. That makes 200 rows, and with the
    // header line, which ends the same way, the count is 201.
    for (PRX_Server* s : {&a, &b, &a, &b})
        threads.emplace_back([s] {
            stUsage u = example();
            for (int i = 0; i < 50; ++i) s->setUsage(&u);
        });
    for (std::thread& t : threads) t.join();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(err, "| (U)\n"), 201);
    EXPECT_EQ(countOf(err, "IP/HostName"), 1);
    // Even with threads racing, the first line written is the header.
    ASSERT_EQ(err.substr(0, err.find('\n') + 1), PRX_Server::usageHeader());
    EXPECT_EQ(a.cpu(), 1234u);
    EXPECT_EQ(a.memWork(), 2048u);
    EXPECT_EQ(a.loadAverage(), 15000u);

    std::string row = a.usageRow(example(), 12345);
    EXPECT_EQ(row, "*000|045| web1      | 127.0.0.1       | 7000  |    0/50   |    3 |    1 |  1.50 |        2 "
                   "K/    4096 K |  12.34/90.00  | (U)\n");
    // The first 9 characters, "*000|045|", are skipped. Only the rest of the row is looked for
    // among the threaded output.
    EXPECT_NE(err.find(row.substr(9)), std::string::npos);
}
