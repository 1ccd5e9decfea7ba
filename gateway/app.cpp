#define NMB_LOG_TAG "APP"

#include "gateway/app.h"

bool prx_app::runningAsDLL = false;
bool prx_app::runningAsService = false;
bool prx_app::runningInDesktop = false;
char prx_app::cfgFile[80] = "dalvo_broker_cg.ini";
char prx_app::description[256] = "Dalvo Broker Client Gateway";
