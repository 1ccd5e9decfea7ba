/*
 * Checks the broker configuration's shared globals: the defaults that broker::config::init sets,
 * the names derived from numeric settings, the parsing of the sort and balance methods, the
 * adjustment of the statistics periods, and the log lines built from statistics and status. Every
 * test reads and writes the same globals in config and proxy_private, so a test that expects
 * defaults calls init first, and a test that needs other values sets each field it reads. Log
 * lines are collected through LogCapture, syslog messages through SyslogSink, and standard output
 * through gtest's capture.
 */
#include "broker/config/broker_config.h"

#include "nmb/base/util.h"
#include "support/app_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using broker_config::config;
using broker_config::proxy_private;
using test_support::LogCapture;
using test_support::SyslogSink;

// init must come first: other tests in this binary change these globals, and the expected values
// here are those that init restores.
TEST(BrokerConfig, DefaultsAndTheirNames) {
    broker::config::init();
    EXPECT_EQ(config::localServerPort, -1);
    EXPECT_EQ(config::brokerType, 0);
    EXPECT_EQ(config::localMonitorTime, 60);
    EXPECT_EQ(config::remoteMonitorTime, 60);
    EXPECT_EQ(config::replyTimeout, 30);
    EXPECT_EQ(config::freezeTime, 120);
    EXPECT_EQ(config::timeForShortStats, 3600);
    EXPECT_EQ(config::intervalForShortStats, 300);
    EXPECT_EQ(config::timeForLongStats, 86400);
    EXPECT_EQ(config::intervalForLongStats, 3600);
    EXPECT_EQ(config::intervalForWritingStats, 3600);
    EXPECT_EQ(config::dalvoBrokerQueryURL, "/DALVO_BROKER_QUERY");
    EXPECT_EQ(broker::config::quenta::standbyTime, 180);
    EXPECT_EQ(config::balanceMethod(), "STATIC");
    EXPECT_EQ(config::spoflessType(), "STATIC");
    EXPECT_STREQ(broker::config::monitoringName(), "connect");
    EXPECT_STREQ(config::sortMethodName(), "connection_count");
    // The defaults change nothing in the statistics periods.
    EXPECT_TRUE(config::checkTimesForStats());
    EXPECT_EQ(config::timeForShortStats, 3600);
    EXPECT_EQ(config::timeForLongStats, 86400);
}

// Each row writes one value into monitoringType, eSortMethod and brokerType and checks the name
// every table gives for it. A value outside a table's range, -1 included, gives "unknown" or the
// UNKNOWN texts. 0 is a named monitoring ("disabled") and sort method, but an unknown broker type.
TEST(BrokerConfig, NameTables) {
    struct Row {
        int value;
        const char* monitoring;
        const char* sort;
        const char* type;
        const char* description;
    };
    const Row rows[] = {
        {-1, "unknown", "unknown", "UNKNOWN Type", "UNKNOWN Broker Type"},
        {0, "disabled", "connection_count", "UNKNOWN Type", "UNKNOWN Broker Type"},
        {1, "connect", "memory", "Quenta", "Broker for Quenta"},
        {2, "connect_validate_qu", "round_robin", "WebService", "Broker for WebService"},
        {3, "connect_validate_http", "unknown", "Telnet", "Broker for Telnet"},
        {4, "connect_ssl_validate_qu", "unknown", "HTTP", "Broker for HTTP"},
        {5, "connect_ssl_http", "unknown", "High-Availability", "Broker for High Availability"},
        {6, "unknown", "unknown", "UNKNOWN Type", "UNKNOWN Broker Type"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value);
        config::monitoringType = r.value;
        config::eSortMethod = r.value;
        config::brokerType = r.value;
        EXPECT_STREQ(broker::config::monitoringName(), r.monitoring);
        EXPECT_STREQ(config::sortMethodName(), r.sort);
        // The names follow the type on every call.
        EXPECT_EQ(config::getBrokerTypeName(), r.type);
        EXPECT_EQ(config::getBrokerTypeDescription(), r.description);
    }
}

// setSortMethod takes the leading number of the text, so "2x" gives 2 and "abc" gives 0; a number
// outside 0 to 2, such as "3" or "-1", also gives 0. eSortMethod is set to 7 before each call, so
// a call that left it untouched would fail the check.
TEST(BrokerConfig, SortMethodFromText) {
    const std::pair<const char*, int> rows[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"3", 0}, {"-1", 0}, {"abc", 0},
                                                {"2x", 2}};
    for (const auto& r : rows) {
        config::eSortMethod = 7;
        config::setSortMethod(r.first);
        EXPECT_EQ(config::eSortMethod, r.second) << r.first;
    }
}

TEST(BrokerConfig, BalanceMethods) {
    struct Row {
        const char* value;
        bool ok;
        const char* method;
        const char* spofless;
    };
    // The rows run in order on state left by the rows before. An accepted value sets the method,
    // and "ON" is taken as STATIC. A refused value ("on" in lower case, or empty) returns false
    // and keeps the method already set, which is STATIC from the row above. The spofless type
    // follows the method: EXTERNAL for EXTERNAL, STATIC for STATIC, UNKNOWN for DYNAMIC.
    const Row rows[] = {
        {"EXTERNAL", true, "EXTERNAL", "EXTERNAL"}, {"DYNAMIC", true, "DYNAMIC", "UNKNOWN"},
        {"ON", true, "STATIC", "STATIC"},            {"DYNAMIC", true, "DYNAMIC", "UNKNOWN"},
        {"STATIC", true, "STATIC", "STATIC"},        {"on", false, "STATIC", "STATIC"},
        {"", false, "STATIC", "STATIC"},
    };
    broker::config::init();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(config::checkBalanceMethod(r.value), r.ok);
        EXPECT_EQ(config::balanceMethod(), r.method);
        EXPECT_EQ(config::spoflessType(), r.spofless);
    }
}

// With a line number, a refused value prints two lines to standard output and sends the same texts
// to syslog, each tagged evento=120 and sent under the service name as ident. The value's %s and
// %n appear in the output exactly as given. The method stays STATIC. An accepted value prints
// nothing.
TEST(BrokerConfig, WrongBalanceValueIsReported) {
    SyslogSink sink;
    broker::config::init();
    config::serviceName = "DALVO_BROKER_CG";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(config::checkBalanceMethod("BALANCE", "X%s%n", 12));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "* erro na leitura na linha 12: BALANCE=X%s%n\n"
              "* opcoes aceitas: { ON | STATIC | EXTERNAL | DYNAMIC } (ON=STATIC)\n");
    EXPECT_EQ(sink.messages(),
              (std::vector<std::string>{
                  "evento=120 mensagem=\"erro na leitura na linha 12: BALANCE=X%s%n\"",
                  "evento=120 mensagem=\"opcoes aceitas: { ON | STATIC | EXTERNAL | DYNAMIC } (ON=STATIC)\""}));
    EXPECT_EQ(sink.idents(), (std::vector<std::string>{"DALVO_BROKER_CG", "DALVO_BROKER_CG"}));
    EXPECT_EQ(config::balanceMethod(), "STATIC");

    testing::internal::CaptureStdout();
    EXPECT_TRUE(config::checkBalanceMethod("BALANCE", "DYNAMIC", 13));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(BrokerConfig, StatisticsPeriods) {
    struct Row {
        int st, si, lt, li;  // given
        int est, esi, elt, eli;  // expected
    };
    // Each row returns true, so an adjustment is not a failure. The rows show limits on each
    // period. A short time becomes a whole multiple of its interval, rounded down: 100 with
    // interval 30 gives 90, and 60 with interval 300 gives 0. Values under the lower limits are
    // raised (short time 10 to 60, long time 100 to 300), and values over the upper limits are cut
    // (short time 100000 to 86400). A long time below the short time takes both the short time and
    // the short interval.
    const Row rows[] = {
        {100, 30, 200, 45, 90, 30, 300, 60},
        {60, 300, 86400, 3600, 0, 300, 86400, 3600},          // interval larger than the time
        {10, 5, 100, 10, 60, 10, 300, 60},                    // lower clamps
        {100000, 30000, 3000000, 100000, 86400, 21600, 2592000, 86400},  // upper clamps
        {3600, 300, 300, 60, 3600, 300, 3600, 300},           // long below short
    };
    for (const Row& r : rows) {
        config::timeForShortStats = r.st;
        config::intervalForShortStats = r.si;
        config::timeForLongStats = r.lt;
        config::intervalForLongStats = r.li;
        EXPECT_TRUE(config::checkTimesForStats());
        EXPECT_EQ(config::timeForShortStats, r.est);
        EXPECT_EQ(config::intervalForShortStats, r.esi);
        EXPECT_EQ(config::timeForLongStats, r.elt);
        EXPECT_EQ(config::intervalForLongStats, r.eli);
    }
}

// formatInfoLine appends one "time value / " entry for each pair of values and times, stopping at
// the shorter list. The time is formatted with nmb_util::formatTime and the value is padded on the
// left ("    5", " 12345"). With no times, nothing is appended, and any text already in line is
// kept.
TEST(BrokerConfig, InfoLineRowsStopAtTheShorterList) {
    const long t1 = 1700000000, t2 = 1700000300, t3 = 1700000600;
    char a[16], b[16];
    nmb_util::formatTime(t1, a);
    nmb_util::formatTime(t2, b);

    std::string line = "x ";
    broker_config::formatInfoLine({5, 12345, 7}, {t1, t2}, line);
    EXPECT_EQ(line, std::string("x ") + a + "    5 / " + b + " 12345 / ");

    line.clear();
    broker_config::formatInfoLine({5}, {t1, t2, t3}, line);
    EXPECT_EQ(line, std::string(a) + "    5 / ");

    line = "label";
    broker_config::formatInfoLine({1, 2}, {}, line);
    EXPECT_EQ(line, "label");
}

// After init with empty statistics lists, the short report is a header with its period and
// interval, then one line per series with no entries.
TEST(BrokerConfig, StatisticsLines) {
    broker::config::init();
    LogCapture log(7);
    proxy_private::logShortBrokerInfo();
    EXPECT_EQ(log.texts("BCF", 'N'),
              (std::vector<std::string>{"info: (short period 3600s interval 300s)", "info: short: contexts / ",
                                        "info: short: handles  / ", "info: short: messages / ",
                                        "info: short: connections / ", "info: short: sessions / ",
                                        "info: short: memory   / ", "info: short: syshnd   / "}));
    log.clear();

    const long t = 1700000000;
    char hhmmss[16];
    nmb_util::formatTime(t, hhmmss);
    // The items are pushed while the long-status lock is held. The one time is shared by every
    // series, so only contexts and syshnd, the two series given a value, gain an entry. The other
    // series have no values and stop at zero entries.
    proxy_private::lockLongStatus();
    proxy_private::timesForLongStats.push_back(t);
    proxy_private::nContextsForLongStats.push_back(25);
    proxy_private::nSystemHandlesForLongStats.push_back(3);
    proxy_private::unlockLongStatus();
    proxy_private::logLongBrokerInfo();
    EXPECT_EQ(log.texts("BCF", 'N'),
              (std::vector<std::string>{"info: (long period 86400s interval 3600s)",
                                        std::string("info: long: contexts / ") + hhmmss + "   25 / ",
                                        "info: long: handles  / ", "info: long: messages / ",
                                        "info: long: connections / ", "info: long: sessions / ",
                                        "info: long: memory   / ",
                                        std::string("info: long: syshnd   / ") + hhmmss + "    3 / "}));
}

namespace {
// Counts the calls of httpStatus. Only the last block of StatusLines passes it, so a count of 1
// means it ran exactly once.
int statusCalls = 0;
void httpStatus() { ++statusCalls; }
}  // namespace

TEST(BrokerConfig, StatusLines) {
    broker::config::init();
    std::strcpy(proxy_private::startTime, "10:11:12");
    std::strcpy(proxy_private::startDate, "31/01/2024");
    std::strcpy(proxy_private::timeLastConnection, "??:??:??");
    std::strcpy(proxy_private::dateLastConnection, "??:??:??");
    std::strcpy(proxy_private::instanceId, "[00010203-04050607-08090A0B-0C0D0E0F]");
    {
        LogCapture log(7);
        proxy_private::logBrokerStatus(nullptr);
        EXPECT_EQ(log.texts("BCF", 'N'),
                  (std::vector<std::string>{broker_config::versionBanner(),
                                            "status: broker started at 10:11:12 on 31/01/2024",
                                            "status: execution instance [00010203-04050607-08090A0B-0C0D0E0F]",
                                            "status: there were no connections until now",
                                            "status: number of active connections at this time is 0",
                                            "status: number of total connections until now is 0"}));
    }
    {
        config::brokerType = 1;
        std::strcpy(proxy_private::timeLastConnection, "13:14:15");
        std::strcpy(proxy_private::dateLastConnection, "01/02/2024");
        proxy_private::nReconnections = 4;
        proxy_private::nTotalConnections = 9;
        LogCapture log(7);
        proxy_private::logBrokerStatus(nullptr);
        std::vector<std::string> t = log.texts("BCF", 'N');
        // Seven lines this time: the "last connection" line takes the fourth slot, and a
        // reconnections line is added before the total.
        ASSERT_EQ(t.size(), 7u);
        EXPECT_EQ(t[3], "status: last connection at 13:14:15 on 01/02/2024");
        EXPECT_EQ(t[5], "status: number of reconnections until now is 4");
        EXPECT_EQ(t[6], "status: number of total connections until now is 9");
    }
    {
        // An HTTP broker's own status function; none gives an error line.
        config::brokerType = 4;
        LogCapture log(7);
        proxy_private::logBrokerStatus(nullptr);
        EXPECT_EQ(log.texts("BCF", 'E'), std::vector<std::string>{"invalid function HTTP status"});
        // With no status function, an HTTP broker logs one error line and still the six normal
        // status lines.
        EXPECT_EQ(log.texts("BCF", 'N').size(), 6u);
    }
    {
        // The status function runs even when level N is off.
        config::brokerType = 4;
        LogCapture log(1);
        proxy_private::logBrokerStatus(httpStatus);
        EXPECT_EQ(statusCalls, 1);
        EXPECT_TRUE(log.lines().empty());
    }
}
