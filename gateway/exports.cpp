// The library's exported entry points: C linkage, the C calling convention,
// and nothing else visible (gateway/exports.map). The work is in dll_main.
#include "gateway/dll_main.h"
#include "gateway/kpx1.h"
#include "nmb/engine/install.h"

#define KPX1_EXPORT extern "C" __attribute__((visibility("default")))

KPX1_EXPORT int kpx1_startClientProxy(const char* host, unsigned short port, unsigned short* localPort) {
    // The library's one part beyond the gateway: the platform's engine.
    nmb::engine::install();
    return dll_main::startClientProxy(host, port, localPort);
}

KPX1_EXPORT int kpx1_stopClientProxy(void) { return dll_main::stopClientProxy(); }

KPX1_EXPORT void kpx1_setLogFunc(kpx1_LogFunc fn) { dll_main::setLogFunc(fn); }
