// The application object of the gateway: what every connection shares.
//
// prx_app keeps the application-wide static members; SPApp and QUApp derive
// from it (QUApp adds the two buffer pools).
#pragma once

class prx_app {
public:
    virtual ~prx_app() = default;

    static bool runningAsDLL;      // set by the entry point
    static bool runningAsService;
    static bool runningInDesktop;
    static char cfgFile[80];       // "dalvo_broker_cg.ini"
    static char description[256];  // "Dalvo Broker Client Gateway"
};
