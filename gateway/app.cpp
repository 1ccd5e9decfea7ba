// Defines the gateway application's shared statics and the application object's lifecycle. The
// constructor builds the message and handle pools and fills the broker configuration's start-up
// status texts; the destructor frees the pools. In the standalone form, run creates the run
// semaphore and calls startRunning to start the context manager. It then either runs the console
// loop or blocks on the semaphore until sg_quit releases it. contextManager is only set to null
// here, so it must be assigned before startRunning, which otherwise returns 2.
#define NMB_LOG_TAG "APP"

#include "gateway/app.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "broker/config/broker_config.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"
#include "nmb/base/util.h"

Message_Pool_t* prx_app::messagePool = nullptr;
Handle_Pool_t* prx_app::handlePool = nullptr;
Context_Manager_t* prx_app::contextManager = nullptr;
bool prx_app::runningAsDLL = false;
bool prx_app::runningAsService = false;
bool prx_app::runningInDesktop = false;
char prx_app::cfgFile[80] = "dalvo_broker_cg.ini";
char prx_app::description[256] = "Dalvo Broker Client Gateway";

// Created by run on its first call only; sg_quit releases it only when it exists, so a quit before
// run does nothing.
void* hSemaf = nullptr;

namespace {

const int EVENT_FATAL = 130;
const char FLAG_FILE[] = "./__$$flag_ql_app";

}  // namespace

prx_app::prx_app() {
    messagePool = new Message_Pool_t();
    try {
        // If the handle pool cannot be built, the message pool already built is freed and reset to
        // null before rethrowing, because the destructor never runs for a constructor that throws.
        handlePool = new Handle_Pool_t();
    } catch (...) {
        delete messagePool;
        messagePool = nullptr;
        throw;
    }

    nmb_util::formatTime(time(nullptr), broker_config::proxy_private::startTime);
    nmb_util::formatDate(time(nullptr), broker_config::proxy_private::startDate);
    // The size-bounded copies always fit and terminate their 20-byte fields; both last-connection
    // fields get the same placeholder until a connection is recorded.
    std::snprintf(broker_config::proxy_private::timeLastConnection,
                  sizeof broker_config::proxy_private::timeLastConnection, "%s", "??:??:??");
    std::snprintf(broker_config::proxy_private::dateLastConnection,
                  sizeof broker_config::proxy_private::dateLastConnection, "%s", "??:??:??");

    char uuid[nmb_util::UUID_SIZE];
    // A fresh UUID on every construction gives the status record its execution instance id, cut to
    // the 50-byte field if longer.
    nmb_util::uuidCreate(uuid);
    std::string text = nmb_util::uuidFormatted(uuid);
    std::snprintf(broker_config::proxy_private::instanceId, sizeof broker_config::proxy_private::instanceId, "%s",
                  text.c_str());
    NMB_LOG(LOG_N) << "execution instance: " << broker_config::proxy_private::instanceId;
}

prx_app::~prx_app() {
    delete messagePool;
    messagePool = nullptr;
    delete handlePool;
    handlePool = nullptr;
}

int prx_app::stop() {
    NMB_LOG(LOG_W) << "stopping context manager...";
    if (contextManager)
        contextManager->stop();
    return 0;
}

// Each failure is reported three ways: on the framework log, on the console in desktop mode, and
// on the system log under the service name with the fatal event number.
int prx_app::startRunning(unsigned short port) {
    NMB_LOG(LOG_D) << "starting application";
    if (runningInDesktop) {
        std::cout << "* Broker Port: " << port << "\n*" << std::endl;
    }
    if (!contextManager) {
        NMB_LOG(LOG_E) << "fatal error" << " " << "NULL context manager";
        if (runningInDesktop)
            std::cout << "* " << NMB_LOG_TAG << ":" << __LINE__ << " fatal error NULL context manager" << std::endl;
        nmb_util::systemLog(EVENT_FATAL, broker_config::config::serviceName, "%s:%d fatal error %s", NMB_LOG_TAG,
                            __LINE__, "NULL context manager");
        return 2;
    }
    int r = contextManager->start(port, 0, nullptr, nullptr, false);
    if (r != 0) {
        char text[256];
        // The start error code is turned into system error text, which all three failure reports
        // include.
        nmb_util::formatSystemError(r, text, sizeof text);
        NMB_LOG(LOG_E) << "fatal error " << r << " (" << text << ") " << "when initiating context manager";
        if (runningInDesktop)
            std::cout << "* " << NMB_LOG_TAG << ":" << __LINE__ << " fatal error " << r << " (" << text << ") "
                      << "when initiating context manager" << std::endl;
        nmb_util::systemLog(EVENT_FATAL, broker_config::config::serviceName, "%s:%d %s%d (%s) %s", NMB_LOG_TAG,
                            __LINE__, "fatal error ", r, text, "when initiating context manager");
        return 1;
    }
    NMB_LOG(LOG_D) << "initialized connection manager";
    return 0;
}

int prx_app::run(unsigned short port) {
    // If semaphore creation fails, run still starts the manager but then returns -1 instead of
    // waiting.
    if (!hSemaf)
        hSemaf = nmb_util::createSemaf();
    int r = startRunning(port);
    if (r != 0)
        return r;
    // The console runs only in desktop mode and only when the flag file exists; otherwise the
    // thread blocks in requestSemaf until sg_quit releases it.
    if (runningInDesktop && nmb_util::access(FLAG_FILE, 0) == 0) {
        runShell();
        return 0;
    }
    return hSemaf ? nmb_util::requestSemaf(hSemaf) : -1;
}

void prx_app::runShell(std::istream& in, std::ostream& out) {
    std::string line;
    for (;;) {
        out << "* " << std::flush;
        if (!std::getline(in, line))
            return;
        // Commands match as substrings and "info" is tested first, so a line containing both words
        // only reports. After "stop" the loop keeps prompting and returns only when getline fails
        // at end of input.
        if (line.find("info") != std::string::npos) {
            std::string report;
            if (contextManager)
                contextManager->info(report);
            out << report << "\n* ------\n";
            // The report string is cleared between sections so each info call starts from an empty
            // string.
            report.clear();
            if (messagePool)
                messagePool->info(report);
            out << report << "\n* ------\n";
            report.clear();
            if (handlePool)
                handlePool->info(report);
            out << report << "\n*" << std::endl;
        } else if (line.find("stop") != std::string::npos) {
            out << "* " << "stopping application" << "\n* -----------------" << std::endl;
            // The manager is stopped before the handle pool and then the message pool.
            if (contextManager)
                contextManager->stop();
            if (handlePool)
                handlePool->stop();
            if (messagePool)
                messagePool->stop();
            out << "* -----------------\n* " << "stopped application" << std::endl;
        }
    }
}

// Same effect as the signal handler body.
void prx_app::quit() { sg_quit(0); }

void sg_quit(int) {
    NMB_LOG(LOG_E) << "leaving application...";
    if (hSemaf)
        nmb_util::releaseSemaf(hSemaf);
}
