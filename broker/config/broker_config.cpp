// Keeps the broker's configuration as static members of broker_config::config, checks and clamps
// the values read into them, and writes the version banner, status lines and statistics rows to
// the log. broker::config::init sets the working defaults, which differ from the static
// initialisers: for example, static balancing is switched on and the port becomes -1. The short
// and long statistics live in proxy_private as parallel lists, one list of times plus seven lists
// of counts per period. Each period is guarded by its own lock, which the log functions hold while
// printing.
#define NMB_LOG_TAG "BCF"

#include "broker/config/broker_config.h"

#include "nmb/base/log.h"
#include "nmb/base/util.h"

#include <cstdio>
#include <cstdlib>

namespace broker_config {

// The pointer size picks the text: 4 bytes gives "32bits", anything else gives "64bits".
const char* wordSizeText() { return sizeof(void*) == 4 ? "32bits" : "64bits"; }

// The choice is made at compile time by NDEBUG, not at run time.
const char* buildKindText() {
#ifdef NDEBUG
    return "release";
#else
    return "debug";
#endif
}

std::string versionBanner() {
    std::string s = "Equilon 2.1.11b1 rev-2075 ";
    // __DATE__ and __TIME__ are those of compiling this file, so the banner changes whenever the
    // file is rebuilt.
    s += __DATE__;
    s += " ";
    s += __TIME__;
    s += " ";
    s += wordSizeText();
    s += " - ";
    s += buildKindText();
    return s;
}

// ---------------------------------------------------------------------------
// config
// ---------------------------------------------------------------------------

short config::localServerPort = 0;
int config::brokerType = 0;
int config::localMonitorTime = 0;
int config::remoteMonitorTime = 0;
// These initialisers are zero or false, except the 30-second reply timeout; broker::config::init
// overwrites most of them.
int config::replyTimeout = 30;
int config::freezeTime = 0;
int config::monitoringType = 0;
bool config::elasticBalancing = false;
bool config::dynamicBalancing = false;
bool config::staticBalancing = false;
bool config::usingSpofless = false;
int config::eSortMethod = 0;
bool config::externalSessionExpiration = false;
int config::timeForShortStats = 0;
int config::intervalForShortStats = 0;
int config::timeForLongStats = 0;
int config::intervalForLongStats = 0;
int config::intervalForWritingStats = 0;
std::string config::serviceName;
std::string config::serviceDisplayName;
std::string config::dalvoBrokerQueryURL;

void config::setSortMethod(const std::string& text) {
    // strtol without an end pointer reads the leading digits only. "2" gives 2 (round_robin), "1x"
    // gives 1, and "abc" gives 0. Anything outside 0..2, such as "7" or "-1", falls back to 0.
    long v = std::strtol(text.c_str(), nullptr, 10);
    eSortMethod = (v >= 0 && v <= 2) ? static_cast<int>(v) : 0;
}

const char* config::sortMethodName() {
    switch (eSortMethod) {
    case 0: return "connection_count";
    case 1: return "memory";
    case 2: return "round_robin";
    // Reached only when eSortMethod is assigned directly, since setSortMethod keeps it within
    // 0..2.
    default: return "unknown";
    }
}

// Both names follow brokerType on every call.
std::string config::getBrokerTypeName() {
    switch (brokerType) {
    case 1: return "Quenta";
    case 2: return "WebService";
    case 3: return "Telnet";
    case 4: return "HTTP";
    case 5: return "High-Availability";
    default: return "UNKNOWN Type";
    }
}

std::string config::getBrokerTypeDescription() {
    switch (brokerType) {
    case 1: return "Broker for Quenta";
    case 2: return "Broker for WebService";
    case 3: return "Broker for Telnet";
    case 4: return "Broker for HTTP";
    case 5: return "Broker for High Availability";
    default: return "UNKNOWN Broker Type";
    }
}

bool config::checkBalanceMethod(const std::string& value) {
    // Only these exact upper-case words are accepted, so "on" is rejected. On success exactly one
    // of the three flags is set; on failure all three keep their previous values.
    if (value == "ON" || value == "STATIC") {
        staticBalancing = true;
        elasticBalancing = false;
        dynamicBalancing = false;
        return true;
    }
    if (value == "EXTERNAL") {
        elasticBalancing = true;
        dynamicBalancing = false;
        staticBalancing = false;
        return true;
    }
    if (value == "DYNAMIC") {
        dynamicBalancing = true;
        elasticBalancing = false;
        staticBalancing = false;
        return true;
    }
    return false;
}

bool config::checkBalanceMethod(const std::string& key, const std::string& value, int line) {
    if (checkBalanceMethod(value))
        return true;
    // The message carries the line number, key and value, so the operator can find the bad entry.
    // It goes both to the system log and to stdout.
    std::string first = "erro na leitura na linha " + std::to_string(line) + ": " + key + "=" + value;
    std::string second = "opcoes aceitas: { ON | STATIC | EXTERNAL | DYNAMIC } (ON=STATIC)";
    // The texts carry what the file held: always an argument, never a format.
    nmb_util::systemLog(120, serviceName, "%s", first.c_str());
    nmb_util::systemLog(120, serviceName, "%s", second.c_str());
    std::fputs(("* " + first + "\n").c_str(), stdout);
    std::fputs(("* " + second + "\n").c_str(), stdout);
    std::fflush(stdout);
    return false;
}

// Clamps each value to its range, then raises the long period to at least the short one, then
// rounds each time down to whole intervals. It always returns true.
bool config::checkTimesForStats() {
    if (timeForShortStats < 60) timeForShortStats = 60;
    if (intervalForShortStats < 10) intervalForShortStats = 10;
    if (timeForShortStats > 86400) timeForShortStats = 86400;
    if (intervalForShortStats > 21600) intervalForShortStats = 21600;

    if (timeForLongStats < 300) timeForLongStats = 300;
    if (intervalForLongStats < 60) intervalForLongStats = 60;
    if (timeForLongStats > 2592000) timeForLongStats = 2592000;
    if (intervalForLongStats > 86400) intervalForLongStats = 86400;

    // The long window and step are raised to the short ones when smaller. For example, a long time
    // of 300 against a short time of 3600 becomes 3600.
    if (timeForLongStats < timeForShortStats) timeForLongStats = timeForShortStats;
    if (intervalForLongStats < intervalForShortStats) intervalForLongStats = intervalForShortStats;

    // Rounds down to a whole number of intervals: a time of 1000 with interval 300 gives 300*3 =
    // 900. The clamps above keep the intervals at 10 and 60 or more, so these divisions never
    // divide by zero.
    timeForShortStats = intervalForShortStats * (timeForShortStats / intervalForShortStats);
    timeForLongStats = intervalForLongStats * (timeForLongStats / intervalForLongStats);
    return true;
}

std::string config::balanceMethod() {
    // The order decides the answer if more than one flag was set directly. checkBalanceMethod
    // itself always leaves exactly one set.
    if (staticBalancing) return "STATIC";
    if (elasticBalancing) return "EXTERNAL";
    if (dynamicBalancing) return "DYNAMIC";
    return "UNKNOWN";
}

// Dynamic balancing has no name here and yields "UNKNOWN".
std::string config::spoflessType() {
    if (staticBalancing) return "STATIC";
    if (elasticBalancing) return "EXTERNAL";
    return "UNKNOWN";
}

// ---------------------------------------------------------------------------
// proxy_private
// ---------------------------------------------------------------------------

char proxy_private::startTime[20];
char proxy_private::startDate[20];
// logBrokerStatus treats a '?' as the first character of timeLastConnection as meaning no
// connection yet.
char proxy_private::timeLastConnection[20];
char proxy_private::dateLastConnection[20];
char proxy_private::instanceId[50];

int proxy_private::nActiveConnections = 0;
int proxy_private::nTotalConnections = 0;
int proxy_private::nReconnections = 0;
int proxy_private::nTotalSessions = 0;

// Parallel lists: element i of each count list belongs to element i of the matching times list.
std::list<long> proxy_private::timesForShortStats;
std::list<unsigned int> proxy_private::nContextsForShortStats;
std::list<unsigned int> proxy_private::nHandlesForShortStats;
std::list<unsigned int> proxy_private::nMessagesForShortStats;
std::list<unsigned int> proxy_private::nConnectionsForShortStats;
std::list<unsigned int> proxy_private::nSessionsForShortStats;
std::list<unsigned int> proxy_private::nMemorySizesForShortStats;
std::list<unsigned int> proxy_private::nSystemHandlesForShortStats;

std::list<long> proxy_private::timesForLongStats;
std::list<unsigned int> proxy_private::nContextsForLongStats;
std::list<unsigned int> proxy_private::nHandlesForLongStats;
std::list<unsigned int> proxy_private::nMessagesForLongStats;
std::list<unsigned int> proxy_private::nConnectionsForLongStats;
std::list<unsigned int> proxy_private::nSessionsForLongStats;
std::list<unsigned int> proxy_private::nMemorySizesForLongStats;
std::list<unsigned int> proxy_private::nSystemHandlesForLongStats;

// One lock per period, so printing the short rows does not block work on the long ones.
nmb::plain_lock_t proxy_private::lockForShortStats;
nmb::plain_lock_t proxy_private::lockForLongStats;

void proxy_private::lockShortStatus() { lockForShortStats.lock(); }
void proxy_private::unlockShortStatus() { lockForShortStats.unlock(); }
void proxy_private::lockLongStatus() { lockForLongStats.lock(); }
void proxy_private::unlockLongStatus() { lockForLongStats.unlock(); }

void formatInfoLine(const std::list<unsigned int>& values, const std::list<long>& times,
                    std::string& line) {
    // A values list shorter than the times list ends the row: nothing is
    // read past its end.
    auto v = values.begin();
    // The loop stops at the shorter of the two lists. Each entry is the formatted time, then the
    // count right-aligned to width 4 (12 becomes "  12"), then " / ".
    for (auto t = times.begin(); t != times.end() && v != values.end(); ++t, ++v) {
        char buf[16];
        nmb_util::formatTime(static_cast<time_t>(*t), buf);
        line += buf;
        line += " ";
        line += nmb_util::toString(static_cast<int>(*v), 4, ' ');
        line += " / ";
    }
}

namespace {

struct StatsSet {
    const char* period;  // "short" / "long"
    int time;
    int interval;
    // The reference and pointers borrow the proxy_private lists. A StatsSet is only valid during
    // the call that builds it, while the period's lock is held.
    const std::list<long>& times;
    // The order of these seven lists must match the labels in logBrokerInfo, row by row.
    const std::list<unsigned int>* lists[7];
};

// Writes one heading with the period's time and interval, then one row for each of the seven count
// lists.
void logBrokerInfo(const StatsSet& s) {
    static const char* const labels[7] = {"contexts / ", "handles  / ", "messages / ", "connections / ",
                                          "sessions / ", "memory   / ", "syshnd   / "};
    NMB_LOG(LOG_N) << "info: (" << s.period << " period " << s.time << "s interval " << s.interval << "s)";
    for (int i = 0; i < 7; ++i) {
        std::string line = std::string("info: ") + s.period + ": " + labels[i];
        formatInfoLine(*s.lists[i], s.times, line);
        NMB_LOG(LOG_N) << line;
    }
}

}  // namespace

void proxy_private::logShortBrokerInfo() {
    // The lock is held across all seven rows, so every row reflects the same state of the lists.
    lockShortStatus();
    StatsSet s{"short",
               config::timeForShortStats,
               config::intervalForShortStats,
               timesForShortStats,
               {&nContextsForShortStats, &nHandlesForShortStats, &nMessagesForShortStats,
                &nConnectionsForShortStats, &nSessionsForShortStats, &nMemorySizesForShortStats,
                &nSystemHandlesForShortStats}};
    logBrokerInfo(s);
    unlockShortStatus();
}

void proxy_private::logLongBrokerInfo() {
    lockLongStatus();
    StatsSet s{"long",
               config::timeForLongStats,
               config::intervalForLongStats,
               timesForLongStats,
               {&nContextsForLongStats, &nHandlesForLongStats, &nMessagesForLongStats,
                &nConnectionsForLongStats, &nSessionsForLongStats, &nMemorySizesForLongStats,
                &nSystemHandlesForLongStats}};
    logBrokerInfo(s);
    unlockLongStatus();
}

void proxy_private::logBrokerStatus(void (*statusFunction)()) {
    NMB_LOG(LOG_N) << versionBanner();
    NMB_LOG(LOG_N) << "status: broker started at " << startTime << " on " << startDate;
    NMB_LOG(LOG_N) << "status: execution instance " << instanceId;
    // A '?' as the first character marks that no connection has been recorded.
    if (timeLastConnection[0] == '?')
        NMB_LOG(LOG_N) << "status: there were no connections until now";
    else
        NMB_LOG(LOG_N) << "status: last connection at " << timeLastConnection << " on " << dateLastConnection;
    NMB_LOG(LOG_N) << "status: number of active connections at this time is " << nActiveConnections;
    // Only type 1 prints the reconnection count and only type 4 calls statusFunction; a null
    // function logs an error instead. Every other type prints neither.
    if (config::brokerType == 1) {
        NMB_LOG(LOG_N) << "status: number of reconnections until now is " << nReconnections;
    } else if (config::brokerType == 4) {
        if (statusFunction)
            statusFunction();
        else
            NMB_LOG(LOG_E) << "invalid function HTTP status";
    }
    NMB_LOG(LOG_N) << "status: number of total connections until now is " << nTotalConnections;
}

}  // namespace broker_config

namespace broker {

int config::quenta::standbyTime = 0;

void config::init() {
    using C = broker_config::config;
    // These working defaults replace the static initialisers: the port becomes -1, static
    // balancing is switched on, and monitoring type 1 (connect) is selected.
    C::localServerPort = -1;
    C::brokerType = 0;
    C::localMonitorTime = 60;
    C::remoteMonitorTime = 60;
    C::replyTimeout = 30;
    C::freezeTime = 120;
    C::monitoringType = 1;
    C::elasticBalancing = false;
    C::dynamicBalancing = false;
    C::staticBalancing = true;
    C::usingSpofless = false;
    C::externalSessionExpiration = false;
    C::timeForShortStats = 3600;
    C::intervalForShortStats = 300;
    C::timeForLongStats = 86400;
    C::intervalForLongStats = 3600;
    C::intervalForWritingStats = 3600;
    C::dalvoBrokerQueryURL = "/DALVO_BROKER_QUERY";
    quenta::standbyTime = 180;
}

const char* config::monitoringName() {
    // The name follows monitoringType on each call; for example, 1 gives "connect" and any value
    // outside 0..5 gives "unknown".
    switch (broker_config::config::monitoringType) {
    case 0: return "disabled";
    case 1: return "connect";
    case 2: return "connect_validate_qu";
    case 3: return "connect_validate_http";
    case 4: return "connect_ssl_validate_qu";
    case 5: return "connect_ssl_http";
    default: return "unknown";
    }
}

}  // namespace broker
