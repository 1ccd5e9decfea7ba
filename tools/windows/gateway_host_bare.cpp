// gateway_host_bare: a host of dalvobrokercg.dll that does only what a
// desktop client must do: LoadLibrary, the three exports by name, a start,
// a stop. It never starts Winsock itself (it does not even link it): the
// library must start what it needs and give it back at its stop.
//
//   gateway_host_bare DLL BROKER-HOST BROKER-PORT
//
// Prints "port N" once the gateway listens; the clients are other processes
// (a native socat in the Windows suite). The host stops the gateway when its
// standard input ends, then checks that the library left Winsock as it found
// it (a WSACleanup of its own must answer WSANOTINITIALISED) and prints
// "PASS" (exit 0) or "FAIL ..." (exit 1).
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "gateway/kpx1.h"

namespace {

const int kWsaNotInitialised = 10093;

int fail(const char* what, long long n) {
    std::printf("FAIL %s %lld\n", what, n);
    std::fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: gateway_host_bare DLL BROKER-HOST BROKER-PORT\n");
        return 2;
    }
    // Winsock's module, loaded (not started) so that its count can be read
    // after the stop whatever the library's module does.
    HMODULE ws2 = LoadLibraryA("ws2_32.dll");
    using Cleanup = int(WINAPI*)();
    using LastError = int(WINAPI*)();
    Cleanup cleanup = ws2 ? reinterpret_cast<Cleanup>(reinterpret_cast<void*>(GetProcAddress(ws2, "WSACleanup"))) : nullptr;
    LastError lastError =
        ws2 ? reinterpret_cast<LastError>(reinterpret_cast<void*>(GetProcAddress(ws2, "WSAGetLastError"))) : nullptr;
    if (!cleanup || !lastError) return fail("ws2_32.dll not loaded, error", static_cast<long long>(GetLastError()));

    HMODULE dll = LoadLibraryA(argv[1]);
    if (!dll) return fail("LoadLibrary error", static_cast<long long>(GetLastError()));
    auto start = reinterpret_cast<kpx1_startClientProxy_t>(reinterpret_cast<void*>(GetProcAddress(dll, "kpx1_startClientProxy")));
    auto stop = reinterpret_cast<kpx1_stopClientProxy_t>(reinterpret_cast<void*>(GetProcAddress(dll, "kpx1_stopClientProxy")));
    auto setLog = reinterpret_cast<kpx1_setLogFunc_t>(reinterpret_cast<void*>(GetProcAddress(dll, "kpx1_setLogFunc")));
    if (!start || !stop || !setLog) return fail("an export is missing", 0);

    setLog(nullptr);
    unsigned short port = 0;
    int rc = start(argv[2], static_cast<unsigned short>(std::atoi(argv[3])), &port);
    if (rc != 0 || port == 0) return fail("start answered", rc);
    std::printf("port %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);

    // Until the suite closes our input (or dies, which closes it too).
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
    }

    if (stop() != 0) return fail("stop answered non-zero", 0);
    if (cleanup() == 0) return fail("Winsock still started after the stop", 0);
    if (lastError() != kWsaNotInitialised) return fail("WSACleanup after the stop: error", lastError());
    FreeLibrary(dll);
    std::printf("PASS\n");
    std::fflush(stdout);
    return 0;
}
