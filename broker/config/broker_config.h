// The broker's static configuration, its status record and the status and
// statistics lines written to the framework log.
//
// In the gateway only the defaults (broker::config::init), the service name
// and the start-up status texts are live; the rest serves the status and
// statistics reporting of a broker.
#pragma once

#include "nmb/base/cs_lock.h"

#include <list>
#include <string>

namespace broker_config {

// The version banner: "Equilon 2.1.11b1 rev-2075 ", the build date and time
// as the compiler gives them, then the word size and the build kind
// (for example "... Aug 29 2018 10:35:11 32bits - release").
std::string versionBanner();
// "32bits" or "64bits": the word size of this build.
const char* wordSizeText();
// "release", or "debug" for a build with assertions.
const char* buildKindText();

class config {
public:
    config() = delete;

    static short localServerPort;
    static int brokerType;  // 1 Quenta, 2 WebService, 3 Telnet, 4 HTTP, 5 High-Availability; 0 none
    static int localMonitorTime;
    static int remoteMonitorTime;
    // Seconds within which a reply must be complete on the request/reply
    // connections to remote parties (echo, balance, monitor, forwarding);
    // the connection is then closed and made again. 0: no deadline.
    // Default 30.
    static int replyTimeout;
    static int freezeTime;
    static int monitoringType;  // named by broker::config::monitoringName
    static bool elasticBalancing;
    static bool dynamicBalancing;
    static bool staticBalancing;
    static bool usingSpofless;
    static int eSortMethod;  // 0 connection_count, 1 memory, 2 round_robin
    static bool externalSessionExpiration;
    static int timeForShortStats;
    static int intervalForShortStats;
    static int timeForLongStats;
    static int intervalForLongStats;
    static int intervalForWritingStats;
    static std::string serviceName;
    static std::string serviceDisplayName;
    static std::string dalvoBrokerQueryURL;

    // eSortMethod from a decimal text; anything but 0, 1 or 2 selects 0.
    static void setSortMethod(const std::string& text);
    static const char* sortMethodName();
    static std::string getBrokerTypeName();
    static std::string getBrokerTypeDescription();
    // Balance flags from "ON"/"STATIC", "EXTERNAL" or "DYNAMIC" (case
    // sensitive); any other value leaves them and answers false.
    static bool checkBalanceMethod(const std::string& value);
    // The same; a wrong value is reported on the system log (event 120) and
    // on standard output.
    static bool checkBalanceMethod(const std::string& key, const std::string& value, int line);
    // Clamps the four statistics periods and cuts each time to a whole
    // number of its intervals. Always true.
    static bool checkTimesForStats();
    static std::string balanceMethod();
    static std::string spoflessType();
};

class proxy_private {
public:
    proxy_private() = delete;

    static char startTime[20];           // hh:mm:ss
    static char startDate[20];           // dd/mm/yyyy
    static char timeLastConnection[20];  // "??:??:??" until a connection is recorded
    static char dateLastConnection[20];
    static char instanceId[50];

    static int nActiveConnections;
    static int nTotalConnections;
    static int nReconnections;
    static int nTotalSessions;

    static std::list<long> timesForShortStats;
    static std::list<unsigned int> nContextsForShortStats;
    static std::list<unsigned int> nHandlesForShortStats;
    static std::list<unsigned int> nMessagesForShortStats;
    static std::list<unsigned int> nConnectionsForShortStats;
    static std::list<unsigned int> nSessionsForShortStats;
    static std::list<unsigned int> nMemorySizesForShortStats;
    static std::list<unsigned int> nSystemHandlesForShortStats;

    static std::list<long> timesForLongStats;
    static std::list<unsigned int> nContextsForLongStats;
    static std::list<unsigned int> nHandlesForLongStats;
    static std::list<unsigned int> nMessagesForLongStats;
    static std::list<unsigned int> nConnectionsForLongStats;
    static std::list<unsigned int> nSessionsForLongStats;
    static std::list<unsigned int> nMemorySizesForLongStats;
    static std::list<unsigned int> nSystemHandlesForLongStats;

    // Never taken twice by one thread: slim reader/writer locks on Windows.
    static nmb::plain_lock_t lockForShortStats;
    static nmb::plain_lock_t lockForLongStats;

    static void lockShortStatus();
    static void unlockShortStatus();
    static void lockLongStatus();
    static void unlockLongStatus();

    static void logShortBrokerInfo();
    static void logLongBrokerInfo();
    // statusFunction writes the status lines of an HTTP broker (type 4).
    static void logBrokerStatus(void (*statusFunction)());
};

// Appends one sample row ("hh:mm:ss" value " / " per sample) to line, pairing
// values with times in order as far as both lists go.
void formatInfoLine(const std::list<unsigned int>& values, const std::list<long>& times,
                    std::string& line);

}  // namespace broker_config

namespace broker {

class config {
public:
    config() = delete;

    // Every default of broker_config::config and of quenta.
    static void init();
    static const char* monitoringName();

    struct quenta {
        static int standbyTime;
    };
};

}  // namespace broker
