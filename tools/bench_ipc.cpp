// Throughput between two processes: messages of 64 B, 20 KiB and 1 MiB
// sent one after another from this process to a child that reads them,
// through an IpcSocket connection and, as the reference, through a
// Unix-domain stream socket pair, in the same run. The child is this
// program started again (posix_spawn of /proc/self/exe) in a child role.
//
//   bench_ipc [seconds-per-case] [size ...] [--only=ipc|--only=unix]
//
// Seconds default to 2 and sizes to the three above; --only runs one
// transport alone (for a profiler: no ratio then).
//
// For each size it prints messages/s and MB/s of both transports and the
// ratio IPC / Unix socket. The reference is fair: each message is one write
// of its length and bytes, and the reader takes whole messages out of what
// each read brings. The two transports run alternately in one run. The IPC
// connection's channels are 1 MiB + 20 bytes, so that a 1 MiB message with
// its header fills one; 64-byte and 20 KiB messages use the same size. Both
// times end with the child's answer once it has read every message (its
// exit is not timed).
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nmb/base/exec_info.h"
#include "nmb/ipc/ipc_handle_hooks.h"
#include "nmb/ipc/ipc_simplex.h"
#include "nmb/ipc/ipc_socket.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"

extern char** environ;

namespace {

// A message outside any pool that gives its heap buffer back.
struct Msg : Message_t {
    ~Msg() { freeDataBuffer(); }
};

const size_t kSizes[] = {64, 20 * 1024, 1024 * 1024};
const unsigned long long kChannel = 1024 * 1024 + 20;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

pid_t spawnSelf(const std::vector<std::string>& args, int keepFd) {
    std::vector<std::string> all{"/proc/self/exe"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    (void)keepFd;
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

bool readAll(int fd, char* p, size_t n) {
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
bool writeAll(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t r = write(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Child of the Unix-socket case: reads length-prefixed messages until a
// zero length, then answers one byte. It reads as much as the socket holds
// at each call and takes every whole message out of it, so a message that
// fits costs at most one read.
int unixChild(int fd) {
    std::vector<char> buf(2 * (kSizes[2] + 4));
    size_t have = 0, at = 0;
    for (;;) {
        if (have - at >= 4) {
            uint32_t n = 0;
            std::memcpy(&n, buf.data() + at, 4);
            if (n == 0) break;
            if (have - at >= 4 + static_cast<size_t>(n)) {
                at += 4 + n;
                continue;
            }
        }
        // Moves the unfinished message to the front, then reads more.
        if (at != 0) {
            std::memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
            at = 0;
        }
        ssize_t r = read(fd, buf.data() + have, buf.size() - have);
        if (r <= 0) return 1;
        have += static_cast<size_t>(r);
    }
    writeAll(fd, "k", 1);
    return 0;
}

// Child of the IPC case: a listener; reads messages until the peer closes.
int ipcChild(const char* name) {
    ExecutionInfo info;
    IpcSimplex listener;
    if (!listener.open(&info, true, name, sizeof(IPC::CONN_MESSAGE), false, IPC::LISTENER, true)) return 2;
    std::printf("READY\n");
    std::fflush(stdout);
    IPC::CONN_MESSAGE r;
    unsigned long long len = 0;
    if (!listener.receive(&info, &r, len, 30000)) return 3;
    IpcSocket s;
    std::snprintf(s.m_localName, 254, "%s", name);
    if (!s.connectionHandShaking(&info, r)) return 4;
    listener.close(&info);
    Msg m;
    for (;;) {
        if (!s.receive(&info, &m, 0xFFFFFFFFu) || m.m_size == 0) break;
    }
    // Everything read: the answer that ends the time, as the reference's.
    std::printf("DONE\n");
    std::fflush(stdout);
    return 0;
}

struct Result {
    double msgs, bytes;
};

Result benchUnix(size_t size, double seconds) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pid_t pid = spawnSelf({"--unix-child", std::to_string(sv[1])}, sv[1]);
    close(sv[1]);
    // The length and the bytes of a message go out in one write.
    std::vector<char> buf(4 + size, 'u');
    uint32_t n = static_cast<uint32_t>(size);
    std::memcpy(buf.data(), &n, 4);
    unsigned long long count = 0;
    double t0 = now(), t1 = t0;
    while (t1 - t0 < seconds) {
        for (int i = 0; i < 64; ++i) writeAll(sv[0], buf.data(), buf.size());
        count += 64;
        t1 = now();
    }
    uint32_t z = 0;
    writeAll(sv[0], reinterpret_cast<char*>(&z), 4);
    char k;
    readAll(sv[0], &k, 1);
    t1 = now();
    close(sv[0]);
    int st;
    waitpid(pid, &st, 0);
    return {count / (t1 - t0), count * static_cast<double>(size) / (t1 - t0)};
}

Result benchIpc(size_t size, double seconds) {
    std::string name = "bench" + std::to_string(getpid()) + "s" + std::to_string(size);
    int pipefd[2];
    pipe(pipefd);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    std::vector<std::string> all{"/proc/self/exe", "--ipc-child", name};
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    char line[16] = {0};
    read(pipefd[0], line, 6);
    ExecutionInfo info;
    IpcSocket s;
    if (!s.connect(&info, name.c_str(), kChannel, false)) {
        std::fprintf(stderr, "connect failed\n");
        close(pipefd[0]);
        kill(pid, SIGKILL);
        return {0, 0};
    }
    Msg m;
    if (!m.allocData(static_cast<uint32_t>(size))) return {0, 0};
    std::memset(m.m_data, 'i', size);
    unsigned long long count = 0;
    double t0 = now(), t1 = t0;
    while (t1 - t0 < seconds) {
        for (int i = 0; i < 64; ++i) {
            m.m_capacity = static_cast<uint32_t>(size);
            if (!s.send(&info, &m, 30000)) {
                std::fprintf(stderr, "send failed\n");
                break;
            }
        }
        count += 64;
        t1 = now();
    }
    // The writer may run ahead of the reader: the time ends when the child
    // has read everything (it reads until the end that follows the close)
    // and answers, as the reference's ends with the child's answer; its
    // exit is not timed, as the reference's is not.
    s.close(&info, false);
    readAll(pipefd[0], line, 5);
    t1 = now();
    close(pipefd[0]);
    int st;
    waitpid(pid, &st, 0);
    return {count / (t1 - t0), count * static_cast<double>(size) / (t1 - t0)};
}

}  // namespace

int main(int argc, char** argv) {
    log_nmb::init(0, false, [](const char*, unsigned) {}, 0, 0);
    if (argc >= 3 && std::strcmp(argv[1], "--unix-child") == 0) return unixChild(std::atoi(argv[2]));
    if (argc >= 3 && std::strcmp(argv[1], "--ipc-child") == 0) return ipcChild(argv[2]);
    double seconds = 2.0;
    std::vector<size_t> sizes(std::begin(kSizes), std::end(kSizes));
    int only = 0;  // 1: IPC alone, 2: Unix socket alone
    bool sizesGiven = false;
    const char* usage = "usage: bench_ipc [seconds-per-case] [size ...] [--only=ipc|--only=unix]\n";
    for (int a = 1; a < argc; ++a) {
        char* end = nullptr;
        if (std::strcmp(argv[a], "--help") == 0 || std::strcmp(argv[a], "-h") == 0) {
            std::fputs(usage, stdout);
            return 0;
        } else if (std::strcmp(argv[a], "--only=ipc") == 0) {
            only = 1;
        } else if (std::strcmp(argv[a], "--only=unix") == 0) {
            only = 2;
        } else if (argv[a][0] < '0' || argv[a][0] > '9') {
            std::fprintf(stderr, "bench_ipc: unknown argument %s\n%s", argv[a], usage);
            return 2;
        } else if (a == 1) {
            seconds = std::strtod(argv[a], &end);
            if (*end != 0) {
                std::fprintf(stderr, "bench_ipc: not a number of seconds: %s\n%s", argv[a], usage);
                return 2;
            }
        } else {
            size_t n = std::strtoull(argv[a], &end, 10);
            if (*end != 0 || n == 0 || n > kSizes[2]) {
                std::fprintf(stderr, "size %s: 1 to %zu bytes\n%s", argv[a], kSizes[2], usage);
                return 2;
            }
            if (!sizesGiven) sizes.clear();
            sizesGiven = true;
            sizes.push_back(n);
        }
    }
    std::printf("%-8s %14s %12s %14s %12s %8s\n", "size", "ipc msg/s", "ipc MB/s", "unix msg/s", "unix MB/s",
                "ratio");
    for (size_t size : sizes) {
        // Two rounds in the order IPC, Unix, Unix, IPC, so that neither
        // transport always runs first on a warm or a cold machine.
        Result i{0, 0}, u{0, 0};
        for (int round = 0; round < 4; ++round) {
            const bool ipc = round == 0 || round == 3;
            if ((only == 1 && !ipc) || (only == 2 && ipc)) continue;
            Result r = round == 0 || round == 3 ? benchIpc(size, seconds / 2) : benchUnix(size, seconds / 2);
            Result& sum = round == 0 || round == 3 ? i : u;
            sum.msgs += r.msgs / 2;
            sum.bytes += r.bytes / 2;
        }
        std::printf("%-8zu %14.0f %12.1f %14.0f %12.1f %8.2f\n", size, i.msgs, i.bytes / 1e6, u.msgs, u.bytes / 1e6,
                    u.msgs > 0 ? i.msgs / u.msgs : 0.0);
    }
    return 0;
}
