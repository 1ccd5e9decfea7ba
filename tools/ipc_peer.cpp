// The other process of the inter-process tests: one role per run, names and
// sizes from the command line, a line on standard output at each step
// ("READY" when its objects exist, then what it saw), exit status 0 when
// every check held. Roles:
//   recv <channel> <size> <count> <seed>    creates a channel and receives
//                                           count messages of the pattern
//   send <channel> <size> <count> <seed>    opens it and sends them
//   server <name> [connections]             listener + echo of every message
//   client <server> <size> <lengths...>     connects, sends, checks the echo
//   sempost <name> <n>                      posts a named semaphore n times
//   shmhold <name> <size> <byte>            creates a block, fills it, waits
//                                           for a line on standard input
//   raw <listener> <kind> [base]            sends one record to a listener:
//                                           nonul | size0 | huge | base | close
//   burst <server> <size> <count> <len>     connects, sends count messages of
//                                           len bytes and closes at once
//   grab <listener>                         takes the listener's send
//                                           permission, writes nothing and
//                                           waits for a line on standard input
//   half <server> <side>                    makes the objects of one side of
//                                           a connection to server (0: the
//                                           connecting side's, 1: the
//                                           accepting side's) and sends no
//                                           request; "READY <channel>", then
//                                           waits for a line on standard
//                                           input and removes them
//   ctrlhold <channel>                      creates a connection's close
//                                           signal; "signal" on standard
//                                           input gives it, end of input or
//                                           any other line closes it
// Message lengths of send/recv follow a seeded generator, so both sides
// know them; byte i of message k is pattern(seed, k, i).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "nmb/base/exec_info.h"
#include "nmb/ipc/ipc_control.h"
#include "nmb/ipc/ipc_platform.h"
#include "nmb/ipc/ipc_semaphore.h"
#include "nmb/ipc/ipc_shared_memory.h"
#include "nmb/ipc/ipc_simplex.h"
#include "nmb/ipc/ipc_socket.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"

namespace {

// A message outside any pool that gives its heap buffer back.
struct Msg : Message_t {
    ~Msg() { freeDataBuffer(); }
};

unsigned char pattern(unsigned seed, unsigned k, size_t i) {
    return static_cast<unsigned char>(seed * 31u + k * 7u + static_cast<unsigned>(i) * 13u + (i >> 8));
}

// Lengths 1..max, with the split edges of a channel of size s often.
std::vector<size_t> lengths(unsigned seed, unsigned count, size_t s) {
    std::mt19937 rng(seed);
    std::vector<size_t> v;
    const size_t edges[] = {1, s - 20, s - 19, s, s + 1, 3 * s + 7, 200000};
    for (unsigned k = 0; k < count; ++k) {
        if (k % 3 == 0)
            v.push_back(edges[(k / 3) % 7]);
        else
            v.push_back(1 + rng() % (4 * s));
    }
    return v;
}

void fill(Message_t& m, size_t n, unsigned seed, unsigned k) {
    if (!m.allocData(static_cast<uint32_t>(n))) throw std::bad_alloc();
    for (size_t i = 0; i < n; ++i) m.m_data[i] = static_cast<char>(pattern(seed, k, i));
}

bool check(const Message_t& m, size_t n, unsigned seed, unsigned k) {
    if (m.m_size != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(m.m_data[i]) != pattern(seed, k, i)) return false;
    return true;
}

void say(const std::string& line) {
    std::cout << line << std::endl;
}

// The arguments of recv and send: channel, size, count, seed.
struct Run {
    const char* name;
    size_t size;
    unsigned count, seed;
    explicit Run(char** a)
        : name(a[0]),
          size(std::strtoull(a[1], nullptr, 10)),
          count(static_cast<unsigned>(std::strtoul(a[2], nullptr, 10))),
          seed(static_cast<unsigned>(std::strtoul(a[3], nullptr, 10))) {}
};

// Opens the channel (the receiver creates it) and moves count messages.
int roleTransfer(char** a, bool receiver) {
    Run r(a);
    ExecutionInfo info;
    IpcSimplex ch;
    if (!ch.open(&info, receiver, r.name, r.size, true, IPC::CONNECTION)) return 2;
    say("READY");
    std::vector<size_t> lens = lengths(r.seed, r.count, r.size);
    Msg m;
    for (unsigned k = 0; k < r.count; ++k) {
        bool ok;
        if (receiver) {
            ok = ch.receive(&info, &m, 30000) && check(m, lens[k], r.seed, k);
        } else {
            fill(m, lens[k], r.seed, k);
            ok = ch.send(&info, &m, 30000);
        }
        if (!ok) {
            say("BAD " + std::to_string(k));
            return 1;
        }
    }
    say("OK " + std::to_string(r.count));
    ch.close(&info);
    return 0;
}

// Echoes every message of one accepted connection until the peer closes.
void echo(IpcSocket& sock) {
    ExecutionInfo info;
    Msg m;
    for (;;) {
        if (!sock.receive(&info, &m, 0xFFFFFFFFu) || m.m_size == 0) break;
        m.m_capacity = m.m_size;
        if (!sock.send(&info, &m, 30000)) break;
    }
}

int roleServer(char** a, int n) {
    const char* name = a[0];
    int connections = n > 1 ? std::atoi(a[1]) : 1;
    ExecutionInfo info;
    IpcSimplex listener;
    if (!listener.open(&info, true, name, sizeof(IPC::CONN_MESSAGE), false, IPC::LISTENER, true)) return 2;
    say("READY");
    for (int c = 0; c < connections; ++c) {
        IPC::CONN_MESSAGE request;
        unsigned long long length = 0;
        if (!listener.receive(&info, &request, length, 30000)) return 3;
        IpcSocket sock;
        std::snprintf(sock.m_localName, 254, "%s", name);
        if (!sock.connectionHandShaking(&info, request)) {
            say("REFUSED");
            continue;
        }
        say(std::string("ACCEPTED ") + sock.m_localName);
        echo(sock);
        say("CLOSED");
    }
    listener.close(&info);
    return 0;
}

int roleClient(char** a, int n) {
    const char* server = a[0];
    unsigned long long s = std::strtoull(a[1], nullptr, 10);
    ExecutionInfo info;
    IpcSocket sock;
    if (!sock.connect(&info, server, s, false)) {
        say("NOCONNECT");
        return 2;
    }
    say(std::string("CONNECTED ") + sock.m_localName);
    Msg out, in;
    for (int i = 2; i < n; ++i) {
        size_t len = std::strtoull(a[i], nullptr, 10);
        fill(out, len, 5, static_cast<unsigned>(i));
        if (!sock.send(&info, &out, 30000) || !sock.receive(&info, &in, 30000) ||
            !check(in, len, 5, static_cast<unsigned>(i))) {
            say("BAD " + std::to_string(len));
            return 1;
        }
    }
    say("OK");
    std::string line;
    std::getline(std::cin, line);  // the test decides when this side closes
    sock.close(&info, false);
    say("BYE");
    return 0;
}

int roleSemPost(char** a) {
    ExecutionInfo info;
    IpcSemaphore sem;
    if (!sem.open(&info, a[0], true)) return 2;
    int n = std::atoi(a[1]);
    for (int i = 0; i < n; ++i)
        if (!sem.unlock(&info)) return 1;
    say("POSTED");
    return 0;
}

int roleShmHold(char** a) {
    ExecutionInfo info;
    IpcSharedMemory shm;
    unsigned long long size = std::strtoull(a[1], nullptr, 10);
    if (!shm.open(&info, true, false, a[0], size)) return 2;
    std::string bytes(static_cast<size_t>(size), static_cast<char>(std::atoi(a[2])));
    shm.write(&info, bytes.data(), 0, size);
    say("READY");
    std::string line;
    std::getline(std::cin, line);
    std::string back(static_cast<size_t>(size), '\0');
    shm.read(&info, &back[0], 0, size);
    say(back == bytes ? "SAME" : "CHANGED");
    shm.close(&info);
    return 0;
}

int roleRaw(char** a, int n) {
    ExecutionInfo info;
    IpcSimplex ch;
    if (!ch.open(&info, false, a[0], sizeof(IPC::CONN_MESSAGE), false, IPC::LISTENER)) return 2;
    std::string kind = a[1];
    IPC::CONN_MESSAGE r;
    std::memset(&r, 'A', sizeof r);
    r.bufferSize = 20480;
    r.global = '0';
    IPC::MESSAGE_TYPE type = IPC::CONNECTION_REQUEST;
    unsigned long long length = sizeof r;
    if (kind == "size0" || kind == "huge" || kind == "base") {
        std::snprintf(r.name, sizeof r.name, "%s", n > 2 ? a[2] : "");
        if (kind == "size0") r.bufferSize = 0;
        if (kind == "huge") r.bufferSize = 1ull << 40;
    } else if (kind == "close") {
        type = IPC::LISTENER_CLOSE;
        length = 0;
    }  // "nonul": the name fills its field with no terminating zero
    bool ok = ch.send(&info, &r, length, 7000, type);
    say(ok ? "SENT" : "NOTSENT");
    ch.close(&info);
    return ok ? 0 : 1;
}

int roleBurst(char** a) {
    ExecutionInfo info;
    IpcSocket sock;
    if (!sock.connect(&info, a[0], std::strtoull(a[1], nullptr, 10), false)) {
        say("NOCONNECT");
        return 2;
    }
    unsigned count = static_cast<unsigned>(std::strtoul(a[2], nullptr, 10));
    size_t len = std::strtoull(a[3], nullptr, 10);
    Msg out;
    for (unsigned k = 0; k < count; ++k) {
        fill(out, len, 3, k);
        if (!sock.send(&info, &out, 30000)) {
            say("BAD " + std::to_string(k));
            return 1;
        }
    }
    sock.close(&info, false);
    say("SENT");
    return 0;
}

int roleGrab(char** a) {
    ExecutionInfo info;
    IpcSemaphore snd;
    if (!snd.open(&info, (std::string(a[0]) + "_SIMPLEX_SND").c_str(), true)) return 2;
    if (snd.lock(&info, 30000) != 0) return 1;
    say("TAKEN");
    std::string line;
    std::getline(std::cin, line);
    return 0;
}

// One side's channel and close signal of a connection whose request never
// goes out: what a connecting process leaves when it ends right before
// sending it.
struct HalfSocket : IpcSocket {
    bool make(ExecutionInfo* info, const char* server, int side) {
        char base[254];
        std::snprintf(base, sizeof base, "%llu_0_%016llX_%s", nmb::ipcsys::processId(), nmb::ipcsys::randomToken(),
                      server);
        m_side = static_cast<uint8_t>(1 - side);  // the channel is named after the other side's digit
        m_bufferSize = 20480;
        transition(IPC::ST_CONNECTING);
        return createLocalConnection(info, base);
    }
};

int roleHalf(char** a) {
    ExecutionInfo info;
    HalfSocket s;
    if (!s.make(&info, a[0], std::atoi(a[1]))) return 2;
    say(std::string("READY ") + s.m_localName);
    std::string line;
    std::getline(std::cin, line);
    s.shutDown(&info, false);
    return 0;
}

int roleCtrlHold(char** a) {
    ExecutionInfo info;
    IpcControl ctrl;
    if (!ctrl.create(&info, a[0])) return 2;
    say("READY");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line != "signal") break;
        say(ctrl.signal(&info) ? "SIGNALLED" : "NOTSIGNALLED");
    }
    ctrl.close(&info);
    return 0;
}

}  // namespace

namespace {

const char kUsage[] =
    "usage: ipc_peer <role> <args...>\n"
    "  recv <channel> <size> <count> <seed>   creates a channel and receives count messages\n"
    "  send <channel> <size> <count> <seed>   opens it and sends them\n"
    "  server <name> [connections]            listener and echo of every message\n"
    "  client <server> <size> <lengths...>    connects, sends, checks the echo\n"
    "  sempost <name> <n>                     posts a named semaphore n times\n"
    "  shmhold <name> <size> <byte>           creates a block, fills it, waits for a line\n"
    "  raw <listener> <kind> [base]           one record to a listener: nonul|size0|huge|base|close\n"
    "  burst <server> <size> <count> <len>    sends count messages of len bytes and closes\n"
    "  grab <listener>                        takes the listener's send permission and waits\n"
    "  ctrlhold <channel>                     holds a connection's close signal\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The framework log goes to standard error.
    log_nmb::init(0, false, [](const char* t, unsigned n) { fwrite(t, 1, n, stderr); }, 0, 0);
    std::string role = argv[1];
    char** a = argv + 2;
    int n = argc - 2;
    if (role == "recv" && n >= 4) return roleTransfer(a, true);
    if (role == "send" && n >= 4) return roleTransfer(a, false);
    if (role == "server") return roleServer(a, n);
    if (role == "client" && n >= 2) return roleClient(a, n);
    if (role == "sempost" && n >= 2) return roleSemPost(a);
    if (role == "shmhold" && n >= 3) return roleShmHold(a);
    if (role == "raw" && n >= 2) return roleRaw(a, n);
    if (role == "ctrlhold") return roleCtrlHold(a);
    if (role == "half" && n >= 2) return roleHalf(a);
    if (role == "grab") return roleGrab(a);
    if (role == "burst" && n >= 4) return roleBurst(a);
    std::fprintf(stderr, "ipc_peer: unknown role or arguments\n%s", kUsage);
    return 2;
}
