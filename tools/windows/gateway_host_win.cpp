// gateway_host_win: the Windows host process of dalvobrokercg.dll, loading
// it the way the desktop client does (LoadLibrary, then the three exports by
// name with GetProcAddress), and driving clients through it.
//
//   gateway_host_win DLL BROKER-HOST BROKER-PORT SCENARIO [N]
//
// Scenarios (each prints "PASS ..." and exits 0, or "FAIL ..." and exits 1):
//   echo BYTES     one client sends BYTES in 16 KB pieces, each echoed back
//                  byte-exact before the next goes out
//   sessions N     N clients at once, 16 KB each, every byte echoed
//   restart        start, relay, stop, unload the DLL; a new start after the
//                  stop is refused and nothing runs after FreeLibrary
// The broker is the project's simulator in echo mode (a native process on
// 127.0.0.1: Wine's sockets are the host's). The DLL reads its
// "dalvo_broker_cg.ini" from this program's directory.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gateway/kpx1.h"

namespace {

kpx1_startClientProxy_t g_start;
kpx1_stopClientProxy_t g_stop;
kpx1_setLogFunc_t g_setLog;

void say(const char* fmt, const std::string& a = std::string(), long long n = 0) {
    std::printf(fmt, a.c_str(), n);
    std::printf("\n");
    std::fflush(stdout);
}

SOCKET connectLocal(unsigned short port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    DWORD ms = 20000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

bool sendAll(SOCKET s, const char* p, int n) {
    while (n > 0) {
        int k = send(s, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= k;
    }
    return true;
}

bool recvAll(SOCKET s, char* p, int n) {
    while (n > 0) {
        int k = recv(s, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= k;
    }
    return true;
}

// Sends total bytes of a pattern peculiar to the client in pieces, each
// echoed back and compared before the next; an empty answer on success,
// else what went wrong.
std::string echoSession(unsigned short port, long long total, unsigned seed) {
    SOCKET s = connectLocal(port);
    if (s == INVALID_SOCKET) return "connect failed " + std::to_string(WSAGetLastError());
    const int piece = 16384;
    std::vector<char> out(piece), in(piece);
    long long done = 0;
    std::string error;
    while (done < total && error.empty()) {
        int n = static_cast<int>(total - done < piece ? total - done : piece);
        for (int i = 0; i < n; ++i) out[i] = static_cast<char>((done + i) * 131 + seed * 7 + (done + i) / 251);
        if (!sendAll(s, out.data(), n)) {
            error = "send failed at " + std::to_string(done);
        } else if (!recvAll(s, in.data(), n)) {
            error = "echo missing at " + std::to_string(done) + " error " + std::to_string(WSAGetLastError());
        } else if (std::memcmp(out.data(), in.data(), n) != 0) {
            error = "echo differs at " + std::to_string(done);
        }
        done += n;
    }
    closesocket(s);
    return error;
}

int threadCount() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 t;
    t.dwSize = sizeof t;
    int n = 0;
    DWORD self = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &t); ok; ok = Thread32Next(snap, &t))
        if (t.th32OwnerProcessID == self) ++n;
    CloseHandle(snap);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: gateway_host_win DLL BROKER-HOST BROKER-PORT SCENARIO [N]\n");
        return 2;
    }
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const std::string scenario = argv[4];
    const long long arg = argc > 5 ? std::atoll(argv[5]) : 0;
    HMODULE dll = LoadLibraryA(argv[1]);
    if (!dll) {
        say("FAIL LoadLibrary %s error %lld", argv[1], static_cast<long long>(GetLastError()));
        return 1;
    }
    g_start = reinterpret_cast<kpx1_startClientProxy_t>(reinterpret_cast<void*>(GetProcAddress(dll, "kpx1_startClientProxy")));
    g_stop = reinterpret_cast<kpx1_stopClientProxy_t>(reinterpret_cast<void*>(GetProcAddress(dll, "kpx1_stopClientProxy")));
    g_setLog = reinterpret_cast<kpx1_setLogFunc_t>(reinterpret_cast<void*>(GetProcAddress(dll, "kpx1_setLogFunc")));
    if (!g_start || !g_stop || !g_setLog) {
        say("FAIL an export is missing%s");
        return 1;
    }
    g_setLog(nullptr);
    unsigned short port = 0;
    int rc = g_start(argv[2], static_cast<unsigned short>(std::atoi(argv[3])), &port);
    if (rc != 0 || port == 0) {
        say("FAIL start answered %s%lld", "", rc);
        return 1;
    }
    std::string error;
    if (scenario == "echo") {
        error = echoSession(port, arg > 0 ? arg : 1048576, 1);
    } else if (scenario == "sessions") {
        int n = arg > 0 ? static_cast<int>(arg) : 100;
        std::vector<std::string> errors(n);
        std::vector<std::thread> clients;
        for (int i = 0; i < n; ++i)
            clients.emplace_back([&, i] { errors[i] = echoSession(port, 16384, static_cast<unsigned>(i + 2)); });
        for (auto& t : clients) t.join();
        for (int i = 0; i < n && error.empty(); ++i)
            if (!errors[i].empty()) error = "client " + std::to_string(i) + ": " + errors[i];
    } else if (scenario == "restart") {
        error = echoSession(port, 100000, 3);
        if (error.empty()) {
            int before = threadCount();
            if (g_stop() != 0) error = "stop answered non-zero";
            unsigned short again = 0;
            int second = g_start(argv[2], static_cast<unsigned short>(std::atoi(argv[3])), &again);
            if (error.empty() && (second == 0 || again != 0))
                error = "a start after the stop answered " + std::to_string(second);
            // The listener is gone: nothing accepts on the old port.
            SOCKET s = error.empty() ? connectLocal(port) : INVALID_SOCKET;
            if (s != INVALID_SOCKET) {
                closesocket(s);
                error = "the port still accepts after the stop";
            }
            if (error.empty() && !FreeLibrary(dll)) error = "FreeLibrary failed";
            dll = nullptr;
            Sleep(300);
            std::printf("threads before stop %d, after unload %d\n", before, threadCount());
        }
        if (error.empty()) {
            say("PASS %s", scenario);
            std::fflush(stdout);
            // Nothing of the library may run any more: a callback into the
            // unloaded code would crash the process before it exits.
            Sleep(1500);
            return 0;
        }
    } else {
        error = "unknown scenario " + scenario;
    }
    if (!error.empty()) {
        say("FAIL %s", scenario + ": " + error);
        return 1;
    }
    g_stop();
    say("PASS %s", scenario);
    return 0;
}
