// Tests of the Linux half of the utility functions.
#include "nmb/base/util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>

using namespace nmb_util;

namespace {

// A fresh directory under the system's temporary directory, removed at the end.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp needs a writable array ending in six X's, which it replaces in place and then
        // creates as a directory with mode 0700.
        char tmpl[] = "/tmp/nmb_lin_util_XXXXXX";
        char* p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path = p ? p : "/tmp";
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        // The result of system is only taken so it is used; a failed removal is ignored.
        if (system(cmd.c_str()) != 0) {
        }
    }
    void touch(const std::string& name) const {
        // Creates an empty file with mode 0600 and closes it at once; O_CLOEXEC keeps the
        // descriptor out of any child the tests start.
        int fd = open((path + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << name;
        close(fd);
    }
};

// Counts the entries of /proc/self/fd, skipping "." and ".."; the descriptor opendir itself holds
// is counted too, which cancels out when two counts are compared. Returns -1 when the directory
// cannot be opened.
int countOpenDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

// ---------------------------------------------------------------------------
// Files and paths
// ---------------------------------------------------------------------------

TEST(LinUtilFiles, FindFilesMatchesSameLengthWithQuestionMarks) {
    TempDir dir;
    // Only two names fit the pattern: one is a character short, one has ".bak" after it, one is
    // upper case, and one has a digit where the pattern wants the underscore.
    for (const char* n : {"log_240131_235959.txt", "log_240131_23595.txt", "log_240131_235959.txt.bak",
                          "log_240201_000001.txt", "LOG_240131_235959.txt", "log_2401312235959.txt"}) {
        dir.touch(n);
    }
    // The list starts with a stale entry to show that findFiles empties it before filling it.
    std::vector<std::string> list = {"stale"};
    findFiles(dir.path + "/log_??????_??????.txt", list);
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector<std::string>{"log_240131_235959.txt", "log_240201_000001.txt"}));

    // Only "?" is special: "*" matches itself.
    dir.touch("a*c");
    dir.touch("abc");
    // "*" matches only a literal "*": "abc" is not returned, and the list holds names without the
    // directory part.
    findFiles(dir.path + "/a*c", list);
    EXPECT_EQ(list, (std::vector<std::string>{"a*c"}));

    // A missing directory empties the list.
    list = {"stale"};
    findFiles(dir.path + "/missing/log_??????.txt", list);
    EXPECT_TRUE(list.empty());
}

TEST(LinUtilFiles, FindFilesWithoutSlashSearchesCurrentDirectory) {
    TempDir dir;
    dir.touch("abc.txt");
    dir.touch("abd.txt");
    dir.touch("ab.txt");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    std::vector<std::string> list;
    // Without a slash the current directory is searched; "ab.txt" is one character short of the
    // pattern and is left out.
    findFiles("ab?.txt", list);
    // The old directory is restored before the checks, so no later test runs inside the directory
    // TempDir removes.
    ASSERT_EQ(chdir(old), 0);
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector<std::string>{"abc.txt", "abd.txt"}));
}

TEST(LinUtilFiles, ProgramPathAndDirectory) {
    std::string self = get_selfpath();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(self[0], '/');
    // The program path is expected to be absolute and executable, and a missing file gives -1.
    EXPECT_EQ(nmb_util::access(self.c_str(), X_OK), 0);
    EXPECT_EQ(nmb_util::access("/nonexistent/file", F_OK), -1);
    std::string dir = getProgramDirectory();
    EXPECT_EQ(dir, self.substr(0, self.rfind('/')));
    // rfind with start 0 works as a prefix test: the file name after the directory begins with
    // "test_".
    EXPECT_EQ(self.substr(dir.size() + 1).rfind("test_", 0), 0u) << self;

    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(gotoProgramDirectory(), 0);
    char now[4096];
    ASSERT_NE(getcwd(now, sizeof now), nullptr);
    char real[4096];
    // getcwd reports the resolved path, so the program directory is resolved with realpath before
    // the comparison.
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    EXPECT_STREQ(now, real);
    ASSERT_EQ(chdir(old), 0);
}

TEST(LinUtilFiles, RecursiveMkdirCreatesEveryLevel) {
    TempDir dir;
    // A fixed mask of 022 leaves a 0700 mode unchanged, so the 0700 checked below comes from
    // recursive_mkdir and not from whatever mask the process had.
    umask(022);
    // The trailing slash must not leave an extra, empty level to create.
    std::string base = dir.path + "/a/b/c/";
    ASSERT_EQ(recursive_mkdir(base.c_str()), 0);
    for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
        struct stat st;
        ASSERT_EQ(stat((dir.path + sub).c_str(), &st), 0) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
    }
    // errno is cleared so EEXIST is known to come from this call: creating a path whose last level
    // already exists fails.
    errno = 0;
    EXPECT_EQ(recursive_mkdir(base.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    // Existing leading levels are no obstacle.
    EXPECT_EQ(recursive_mkdir((dir.path + "/a/b/d").c_str()), 0);
}

TEST(LinUtilFiles, RecursiveMkdirLongPaths) {
    TempDir dir;
    // Well past 256 bytes: created whole, never cut.
    std::string deep = dir.path;
    // Each level adds 13 characters, so 40 levels add 520 to the base path.
    for (int i = 0; i < 40; ++i) deep += "/level_" + std::to_string(100000 + i);
    ASSERT_GT(deep.size(), 400u);
    ASSERT_EQ(recursive_mkdir(deep.c_str()), 0);
    struct stat st;
    EXPECT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A name the system cannot take fails with its own error.
    std::string tooLong = dir.path + "/x/" + std::string(300, 'n');
    errno = 0;
    EXPECT_EQ(recursive_mkdir(tooLong.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(recursive_mkdir(nullptr), -1);
}

// ---------------------------------------------------------------------------
// Semaphores, identifiers, system information
// ---------------------------------------------------------------------------

TEST(LinUtilSemaphore, CountingAcrossThreads) {
    void* s = createSemaf();
    ASSERT_NE(s, nullptr);
    // A new semaphore has count 0, so the first try fails without blocking.
    EXPECT_FALSE(tryRequestSemaf(s));  // created with count 0
    EXPECT_EQ(releaseSemaf(s), 0);
    EXPECT_EQ(releaseSemaf(s), 0);
    // Two releases give a count of 2: the try takes one, the request takes the other without
    // blocking, and the next try finds none.
    EXPECT_TRUE(tryRequestSemaf(s));
    EXPECT_EQ(requestSemaf(s), 0);
    EXPECT_FALSE(tryRequestSemaf(s));

    std::atomic<int> got{0};
    // The thread blocks in requestSemaf until the release below, or finds the count already
    // raised; got is set only on success.
    std::thread t([&] {
        if (requestSemaf(s) == 0) got = 1;
    });
    EXPECT_EQ(releaseSemaf(s), 0);
    t.join();
    EXPECT_EQ(got.load(), 1);
    destroySemaf(s);

    // A null handle gives -1 or false, and destroying it does nothing visible.
    EXPECT_EQ(requestSemaf(nullptr), -1);
    EXPECT_EQ(releaseSemaf(nullptr), -1);
    EXPECT_FALSE(tryRequestSemaf(nullptr));
    destroySemaf(nullptr);
}

TEST(LinUtilIds, UuidsAreNewAndUpperCaseHex) {
    char a[UUID_SIZE], b[UUID_SIZE];
    uuidCreate(a);
    uuidCreate(b);
    // Two fresh identifiers must differ in at least one byte.
    EXPECT_NE(std::memcmp(a, b, UUID_SIZE), 0);
    std::string t = uuidCreateAscii();
    // The text form is 32 upper-case hexadecimal digits with no separators.
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789ABCDEF"), std::string::npos) << t;
    EXPECT_NE(t, uuidCreateAscii());
}

TEST(LinUtilIds, ThreadNumbersAreStableDistinctAndCapped) {
    // A thread's number lies in 0..63 and stays the same on a second call.
    int mine = getThisThreadId();
    EXPECT_GE(mine, 0);
    EXPECT_LT(mine, 64);
    EXPECT_EQ(getThisThreadId(), mine);

    // 70 live threads ask at once: each gets one stable number; 64 slots at
    // most, the rest get 99.
    const int kThreads = 70;
    std::vector<int> first(kThreads), second(kThreads);
    std::mutex m;
    std::condition_variable cv;
    int asked = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            first[i] = getThisThreadId();
            std::unique_lock<std::mutex> g(m);
            ++asked;
            cv.notify_all();
            // Each thread stays alive until all 70 have asked, so every number is asked for while
            // all its holders still run.
            cv.wait(g, [&] { return asked == kThreads; });  // stay alive until all have asked
            g.unlock();
            // Asked again after the wait, the number must not change.
            second[i] = getThisThreadId();
        });
    }
    for (auto& t : threads) t.join();
    // The set starts with the main thread's number, so a worker given that same number fails the
    // insert.
    std::set<int> seen = {mine};
    int capped = 0;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(first[i], second[i]);
        if (first[i] == 99) {
            ++capped;
        } else {
            EXPECT_GE(first[i], 0);
            EXPECT_LT(first[i], 64);
            EXPECT_TRUE(seen.insert(first[i]).second) << "number given twice: " << first[i];
        }
    }
    EXPECT_LE(seen.size(), 64u);
    EXPECT_GE(capped, kThreads - 63);
}

TEST(LinUtilSystem, ErrorTexts) {
    char buf[128] = "junk";
    // Error 0 gives an empty text, overwriting the "junk" in the buffer.
    EXPECT_STREQ(formatSystemError(0, buf, sizeof buf), "");
    EXPECT_STREQ(formatSystemError(ENOENT, buf, sizeof buf), strerror(ENOENT));
    // With a size of 5 the text is cut to its first 4 characters plus the terminating zero.
    EXPECT_STREQ(formatSystemError(ENOENT, buf, 5), std::string(strerror(ENOENT)).substr(0, 4).c_str());
    formatSystemError(123456, buf, sizeof buf);
    // A number with no message gives a text beginning "Unknown error", as the C library writes it.
    EXPECT_EQ(std::string(buf).rfind("Unknown error", 0), 0u) << buf;
    errno = EPIPE;
    EXPECT_EQ(getSystemError(), EPIPE);
    // getHandleCount is expected to report 0 here.
    EXPECT_EQ(getHandleCount(), 0);
}

TEST(LinUtilSystem, HostNameOfLocalhost) {
    char buf[80];
    getThisHostName(buf, sizeof buf);
    EXPECT_GT(strlen(buf), 0u);
    char small[6];
    // The buffer is filled with 'x' so any byte written past the given size shows.
    std::memset(small, 'x', sizeof small);
    // With a size of 4 the name holds at most 3 characters plus the terminating zero, and small[4]
    // keeps its 'x'.
    getThisHostName(small, 4);
    EXPECT_LE(strlen(small), 3u);
    EXPECT_EQ(small[4], 'x');  // nothing written past the given size
}

TEST(LinUtilSystem, ResidentSizeInMegabytes) {
    unsigned long before = getProcMemSize();
    // 48,000,000 bytes is about 45.8 MiB, so a rise of at least 40 leaves room for how the size is
    // rounded.
    const size_t kBytes = 48u * 1000000u;
    std::vector<char> block(kBytes);
    // One byte a page written through a volatile pointer: every compiler
    // keeps the block and makes each page resident.
    volatile char* bytes = block.data();
    // One write per 4096-byte page makes every page of the block resident.
    for (size_t i = 0; i < kBytes; i += 4096) bytes[i] = 1;
    unsigned long after = getProcMemSize();
    EXPECT_GE(after, before + 40) << before << " -> " << after;
    // (48,000,000 - 1) / 4096 * 4096 = 47,996,928, the last offset the loop wrote.
    EXPECT_EQ(bytes[(kBytes - 1) / 4096 * 4096], 1);
}

TEST(LinUtilSystem, UniqueInstanceTwiceInOneProcess) {
    // The process id in the name keeps test runs in parallel from claiming the same name.
    std::string name = "nmb_lin_util_test_" + std::to_string(getpid());
    int err = 0;
    std::string text;
    // dup returns the lowest free descriptor; closed at once, that is the number the claiming
    // socket is expected to get.
    int next = dup(0);  // the number the claiming socket will get
    ASSERT_GE(next, 0);
    close(next);
    ASSERT_TRUE(setUniqueInstance(name, &err, &text));
    // F_GETFD succeeds only on an open descriptor, so the claim is still held, and it is marked
    // close-on-exec.
    int flags = fcntl(next, F_GETFD);
    ASSERT_NE(flags, -1);  // kept open
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    int open = countOpenDescriptors();
    // A second claim of the same name fails with EADDRINUSE, and the text matches
    // formatSystemError for that error.
    EXPECT_FALSE(setUniqueInstance(name, &err, &text));
    EXPECT_EQ(err, EADDRINUSE);
    char buf[128];
    EXPECT_EQ(text, formatSystemError(EADDRINUSE, buf, sizeof buf));
    EXPECT_EQ(countOpenDescriptors(), open);  // the failed socket is closed
    EXPECT_FALSE(setUniqueInstance(name));     // pointers are optional

    // A name longer than the address holds is cut, and still claims.
    std::string longName(200, 'q');
    longName += std::to_string(getpid());
    EXPECT_TRUE(setUniqueInstance(longName));
}

TEST(LinUtilSystem, ComparisonFormatterAndLocalTime) {
    // The comparisons ignore case: "b" is after "A" because 'b' is compared as 'a' and 'b' is
    // larger.
    EXPECT_EQ(strCmpNoCase("abc", "ABC"), 0);
    EXPECT_LT(strCmpNoCase("abc", "ABD"), 0);
    EXPECT_GT(strCmpNoCase("b", "A"), 0);
    // With 3 characters only "abc" is compared; with 4, 'X' and 'y' differ.
    EXPECT_EQ(strnCmpNoCase("abcX", "ABCy", 3), 0);
    EXPECT_NE(strnCmpNoCase("abcX", "ABCy", 4), 0);

    char buf[8];
    // The result is the full length the text would need: "42-abcdef" has 9 characters, and the
    // 8-byte buffer holds 7 of them plus the terminating zero.
    EXPECT_EQ(nmb_util::snprintf(buf, sizeof buf, "%d-%s", 42, "abcdef"), 9);
    EXPECT_STREQ(buf, "42-abcd");
    // A null buffer of size 0 only counts: "12345" gives 5.
    EXPECT_EQ(nmb_util::snprintf(nullptr, 0, "%d", 12345), 5);
    EXPECT_EQ(nmb_util::snprintf(buf, -1, "%d", 7), 1);  // a negative size writes nothing

    // The zone is set to UTC so the expected fields of the fixed instant hold on any machine;
    // tm_year counts years from 1900.
    setenv("TZ", "UTC", 1);
    tzset();
    time_t t = 1706745599;
    struct tm out;
    ASSERT_EQ(nmb_util::localtime(&t, &out), &out);
    EXPECT_EQ(out.tm_year, 124);
    EXPECT_EQ(out.tm_mday, 31);
    EXPECT_EQ(out.tm_wday, 3);  // wednesday
}

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

TEST(LinUtilProcess, MissingArguments) {
    _PROCESS_INFORMATION info;
    // Each call lacks one argument: it returns false, and where a result pointer is given it is
    // set to -1 as an unsigned long.
    EXPECT_FALSE(logExecuteCommand("/bin/true", false, ".", nullptr, &info));
    unsigned long result = 0;
    EXPECT_FALSE(logExecuteCommand("/bin/true", false, ".", &result, nullptr));
    EXPECT_EQ(result, static_cast<unsigned long>(-1));
    result = 0;
    EXPECT_FALSE(logExecuteCommand(nullptr, false, ".", &result, &info));
    EXPECT_EQ(result, static_cast<unsigned long>(-1));
    result = 0;
    EXPECT_FALSE(logExecuteCommand("/bin/true", false, nullptr, &result, &info));
    EXPECT_EQ(result, static_cast<unsigned long>(-1));
}

// Gives the child's exit status, the negated signal number when a signal ended it, and -1000 when
// waitpid fails, so the three never overlap for normal exit codes.
int waitExitCode(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1000;
    if (WIFSIGNALED(st)) return -WTERMSIG(st);
    return WEXITSTATUS(st);
}

TEST(LinUtilProcess, CommandFromReadOnlyTextSplitAtBlanks) {
    // Literals live in read-only memory: the command line is copied first.
    struct Case {
        const char* command;
        int exitCode;
    } const cases[] = {
        {"/bin/true", 0},
        {"/bin/test   a  =    a", 0},
        {"  /bin/test a = b", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        _PROCESS_INFORMATION info;
        // The record is filled with a byte pattern so every field checked below must have been
        // written by the call.
        std::memset(&info, 0x55, sizeof info);
        unsigned long result = 77;
        ASSERT_TRUE(logExecuteCommand(c.command, true, "/", &result, &info));
        EXPECT_EQ(result, 0ul);
        // The process field holds the child's id, equal to dwProcessId, and both thread fields are
        // zero.
        EXPECT_GT(info.hProcess, 0);
        EXPECT_EQ(static_cast<uint32_t>(info.hProcess), info.dwProcessId);
        EXPECT_EQ(info.hThread, 0);
        EXPECT_EQ(info.dwThreadId, 0u);
        // Waiting here also collects the child, so no finished process is left behind.
        EXPECT_EQ(waitExitCode(static_cast<pid_t>(info.dwProcessId)), c.exitCode);
    }
}

// atexitMark writes one byte into this pipe; if a child ran the process's exit handlers, the byte
// would be waiting in the pipe.
int atexitPipe[2] = {-1, -1};
void atexitMark() {
    if (atexitPipe[1] >= 0) {
        // The empty block only takes the result of write; a failed write is ignored.
        if (write(atexitPipe[1], "X", 1) < 0) {
        }
    }
}

TEST(LinUtilProcess, MissingProgramReportsAndLeavesWithoutExitHandlers) {
    // O_NONBLOCK makes the read below return at once with EAGAIN when nothing was written, instead
    // of blocking.
    ASSERT_EQ(pipe2(atexitPipe, O_CLOEXEC | O_NONBLOCK), 0);
    atexit(atexitMark);
    testing::internal::CaptureStderr();
    _PROCESS_INFORMATION info;
    unsigned long result = 9;
    // Starting still succeeds with a result of 0; the child reports the failed start on standard
    // error and exits with the error number, 2 for a missing file.
    ASSERT_TRUE(logExecuteCommand("/nonexistent/program with args", false, ".", &result, &info));
    EXPECT_EQ(result, 0ul);
    EXPECT_EQ(waitExitCode(static_cast<pid_t>(info.dwProcessId)), ENOENT);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Processo filho erro: 2\n");
    // The child left with _exit: the host's exit handlers did not run in it.
    char c;
    EXPECT_EQ(read(atexitPipe[0], &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(LinUtilProcess, KillRunningChildReapsIt) {
    _PROCESS_INFORMATION info;
    unsigned long result = 0;
    // sleep 30 keeps the child running while it is killed.
    ASSERT_TRUE(logExecuteCommand("/bin/sleep 30", false, ".", &result, &info));
    pid_t pid = static_cast<pid_t>(info.dwProcessId);

    std::string text = "untouched";
    // On success the process field becomes -1, the id is kept for messages, and the text is left
    // untouched.
    EXPECT_TRUE(logKillCommand(&info, &text));
    EXPECT_EQ(info.hProcess, -1);
    EXPECT_EQ(info.dwProcessId, static_cast<uint32_t>(pid));
    EXPECT_EQ(text, "untouched");
    // Collected already: no zombie left, nothing more to wait for.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // A second kill sends nothing.
    EXPECT_TRUE(logKillCommand(&info, &text));
    EXPECT_EQ(text, "Ja finalizado PID: " + std::to_string(pid));
}

TEST(LinUtilProcess, KillReportsOnStandardErrorWithoutText) {
    _PROCESS_INFORMATION info;
    unsigned long result = 0;
    ASSERT_TRUE(logExecuteCommand("/bin/sleep 30", false, ".", &result, &info));
    pid_t pid = static_cast<pid_t>(info.dwProcessId);
    // Without a text pointer the same messages go to standard error, one line each, in call order.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(logKillCommand(&info));
    EXPECT_TRUE(logKillCommand(&info));
    EXPECT_FALSE(logKillCommand(nullptr));
    std::string err = testing::internal::GetCapturedStderr();
    std::string p = std::to_string(pid);
    EXPECT_EQ(err, "Finalizando: \"PID " + p + "\"\nJa finalizado PID: " + p +
                       "\nErro ao desativar PID NULO: \n");
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(LinUtilProcess, KillFailureAndRecordsNeverStarted) {
    // 0x7FFFFFF0 is 2147483632, above any process id Linux gives, so kill fails with ESRCH, error
    // 3.
    _PROCESS_INFORMATION info = {0x7FFFFFF0, 0, 0x7FFFFFF0u, 0};  // beyond any process id
    std::string text;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(logKillCommand(&info, &text));
    std::string err = testing::internal::GetCapturedStderr();
    // Even after the failed kill the process field is set to -1.
    EXPECT_EQ(info.hProcess, -1);
    EXPECT_EQ(text, "Erro ao desativar PID: 2147483632 errno: 3");
    EXPECT_EQ(err, "erro kill PID 2147483632 errno>: 3\n");

    // A record whose process field is -1 counts as ended and reports its id of 0.
    _PROCESS_INFORMATION failed = {-1, 0, 0, 0};
    EXPECT_TRUE(logKillCommand(&failed, &text));
    EXPECT_EQ(text, "Ja finalizado PID: 0");
    EXPECT_FALSE(logKillCommand(nullptr, &text));
    EXPECT_EQ(text, "Erro ao desativar PID NULO: ");
}

// ---------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------

sockaddr_in loopback(unsigned short port) {
    // Loopback address with the port in network order; port 0 lets bind choose a free one.
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening TCP socket on a loopback port the system chose, read back with getsockname; closed
// on destruction.
struct Listener {
    int fd = -1;
    unsigned short port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
};

// A connected pair of local stream sockets: data sent on one end arrives on the other; both are
// closed on destruction.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        a = sv[0];
        b = sv[1];
    }
    ~SocketPair() {
        close(a);
        close(b);
    }
};

TEST(LinUtilSockets, InitIgnoresBrokenPipeAndNonBlocking) {
    // After initSocketAPI SIGPIPE is ignored, so writing to a pipe with no reader fails with EPIPE
    // instead of ending the process.
    initSocketAPI();
    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    EXPECT_EQ(write(p[1], "x", 1), -1);  // EPIPE instead of a signal
    EXPECT_EQ(errno, EPIPE);
    close(p[1]);

    SocketPair s;
    EXPECT_TRUE(makeSocketNonBlocking(&s.a));
    EXPECT_NE(fcntl(s.a, F_GETFL) & O_NONBLOCK, 0);
    char c;
    // On a non-blocking socket with no data, recv returns at once with EAGAIN.
    EXPECT_EQ(recv(s.a, &c, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    int bad = -1;
    EXPECT_FALSE(makeSocketNonBlocking(&bad));
    EXPECT_EQ(millisleep(2), 0);
}

TEST(LinUtilSockets, ReadingWaitResults) {
    SocketPair s;
    // With no data the reading wait gives 0, at once with 0 ms and after the timeout with 20.
    EXPECT_EQ(waitSocketReadyForReading(&s.a, 0), 0);
    EXPECT_EQ(waitSocketReadyForReading(&s.a, 20), 0);
    ASSERT_EQ(send(s.b, "data", 4, 0), 4);
    // Once data is waiting, every timeout gives 1, including -1.
    for (int ms : {-1, 0, 1, 1000}) EXPECT_EQ(waitSocketReadyForReading(&s.a, ms), 1) << ms;

    int bad = -1;
    // Failures come back as -1000 minus the error number: EBADF is 9, so -1009, for all four
    // waits.
    EXPECT_EQ(waitSocketReadyForReading(&bad, 0), -1000 - EBADF);
    EXPECT_EQ(waitSocketReadyForReading(&bad, 0), -1009);
    EXPECT_EQ(waitSocketReadyForWriting(&bad, 0), -1009);
    EXPECT_EQ(waitSocketReadyForRW(&bad, 0), -1009);
    EXPECT_EQ(waitSocketConnectToServer(&bad, 0), -1009);
    // A plain file cannot be waited on.
    TempDir dir;
    dir.touch("plain");
    int file = open((dir.path + "/plain").c_str(), O_RDONLY | O_CLOEXEC);
    // epoll refuses regular files with EPERM, which comes back as -1000 - EPERM.
    EXPECT_EQ(waitSocketReadyForReading(&file, 0), -1000 - EPERM);
    close(file);
}

TEST(LinUtilSockets, WritingAndBothDirections) {
    SocketPair s;
    // The results read as bits, 1 for readable and 2 for writable: a fresh socket can only be
    // written, so 2; with data waiting, 3.
    EXPECT_EQ(waitSocketReadyForWriting(&s.a, 0), 1);
    EXPECT_EQ(waitSocketReadyForRW(&s.a, 0), 2);
    ASSERT_EQ(send(s.b, "x", 1, 0), 1);
    EXPECT_EQ(waitSocketReadyForRW(&s.a, 100), 3);
    // The wait leaves nothing registered behind: the same socket again.
    EXPECT_EQ(waitSocketReadyForRW(&s.a, 0), 3);

    // A socket whose send buffer is full is not writable.
    ASSERT_TRUE(makeSocketNonBlocking(&s.b));
    char block[4096] = {};
    while (send(s.b, block, sizeof block, 0) > 0) {
    }
    // With the buffer full the writing wait times out after 10 ms with 0.
    EXPECT_EQ(waitSocketReadyForWriting(&s.b, 10), 0);
}

TEST(LinUtilSockets, ConnectWaitRefusedAndConnected) {
    // The listener is closed at the end of the block, so its port most likely has nobody listening
    // and the connection is refused.
    unsigned short freePort;
    {
        Listener l;
        freePort = l.port;
    }
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback(freePort);
    int r = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_EQ(r, -1);
    ASSERT_EQ(errno, EINPROGRESS);
    // Connection errors come back as -6000 minus the error number: ECONNREFUSED is 111, so -6111.
    EXPECT_EQ(waitSocketConnectToServer(&c, 2000), -6000 - ECONNREFUSED);
    EXPECT_EQ(-6000 - E_CONN_REFUSED, -6111);
    close(c);

    Listener l;
    c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    a = loopback(l.port);
    r = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // On loopback a non-blocking connect may finish at once or report EINPROGRESS.
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
    EXPECT_EQ(waitSocketConnectToServer(&c, 2000), 1);
    close(c);
}

TEST(LinUtilSockets, ConnectWaitLeavesPeerDataUnread) {
    Listener l;
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback(l.port);
    int r = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
    int s = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(s, 0);
    ASSERT_EQ(send(s, "AB", 2, 0), 2);
    ASSERT_EQ(waitSocketReadyForReading(&c, 2000), 1);  // the data has arrived
    // The connect wait returns 1 and does not read: both bytes are still there for recv.
    EXPECT_EQ(waitSocketConnectToServer(&c, 2000), 1);
    char buf[4] = {};
    EXPECT_EQ(recv(c, buf, sizeof buf, 0), 2);
    EXPECT_STREQ(buf, "AB");
    close(s);
    close(c);
}

TEST(LinUtilSockets, ConcurrentWaitsSeeOnlyTheirOwnSocket) {
    SocketPair quiet, busy;
    for (int round = 0; round < 3; ++round) {
        // One thread waits on a socket that never gets data while another
        // keeps waiting on an always-writable socket, and a third socket
        // receives data: neither wait may see the other's events.
        std::atomic<bool> quietDone{false};
        std::atomic<int> started{0};
        int quietResult = -99;
        int busyWrong = 0, busyWaits = 0;
        std::thread tq([&] {
            ++started;
            // quiet.a never gets data, so this wait must end with 0 after its 80 ms.
            quietResult = waitSocketReadyForReading(&quiet.a, 80);
            quietDone = true;
        });
        std::thread tb([&] {
            ++started;
            while (!quietDone.load()) {
                ++busyWaits;
                // busy.a can always be written, so every wait must give 1, even while data arrives
                // on it.
                if (waitSocketReadyForWriting(&busy.a, 100) != 1) ++busyWrong;
            }
        });
        while (started.load() < 2) std::this_thread::yield();
        // The short sleep lets both waits start before the byte is sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(send(busy.b, "x", 1, 0), 1);
        tq.join();
        tb.join();
        EXPECT_EQ(quietResult, 0) << "round " << round;
        EXPECT_EQ(busyWrong, 0) << "round " << round << " of " << busyWaits << " waits";
        char c;
        // The byte is read back so busy.a starts the next round empty.
        ASSERT_EQ(recv(busy.a, &c, 1, 0), 1);
    }
}

TEST(LinUtilSockets, EpollInstancePerThreadIsCloseOnExec) {
    // Each thread gets its own epoll instance: the same number on repeated calls, another on a
    // second thread, and marked close-on-exec.
    int ep = epollm.get();
    ASSERT_GE(ep, 0);
    EXPECT_EQ(epollm.get(), ep);  // reused by the same thread
    EXPECT_NE(fcntl(ep, F_GETFD) & FD_CLOEXEC, 0);
    int other = -1;
    std::thread t([&] { other = epollm.get(); });
    t.join();
    EXPECT_GE(other, 0);
    EXPECT_NE(other, ep);
}

TEST(LinUtilSockets, NoEpollInstanceMeansAnErrorResultNotAnAbort) {
    SocketPair s;
    ASSERT_EQ(send(s.b, "x", 1, 0), 1);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // Allow no further descriptor, then wait on a thread that has no epoll
    // instance yet.
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    int result = 0;
    std::thread t([&] {
        struct rlimit lim = old;
        lim.rlim_cur = static_cast<rlim_t>(lowest);
        setrlimit(RLIMIT_NOFILE, &lim);
        result = waitSocketReadyForReading(&s.a, 0);
        setrlimit(RLIMIT_NOFILE, &old);
    });
    t.join();
    // The failure comes back as -1000 - EMFILE rather than ending the process, and the next wait
    // sees the data.
    EXPECT_EQ(result, -1000 - EMFILE);
    EXPECT_EQ(waitSocketReadyForReading(&s.a, 0), 1);
}

// ---------------------------------------------------------------------------
// System log
// ---------------------------------------------------------------------------

// A datagram socket bound at a temporary path that stands in for /dev/log.
struct LogSink {
    TempDir dir;
    std::string path;
    int fd = -1;
    // Binds a local socket at a path under the temporary directory and points systemLog at it; the
    // destructor sets the empty path back.
    explicit LogSink(int type = SOCK_DGRAM) {
        path = dir.path + "/log";
        fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un a;
        std::memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (type == SOCK_STREAM) listen(fd, 4);
        setSystemLogPath(path);
    }
    ~LogSink() {
        setSystemLogPath("");
        close(fd);
    }
    // One recv: a whole datagram on a datagram socket, or an empty string when nothing was
    // received.
    std::string next() {
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

// The part after the head: a blank, the identifier, the process id in brackets, a colon and a
// blank, then the rest.
std::string expectedTail(const char* ident, const std::string& rest) {
    return std::string(" ") + ident + "[" + std::to_string(getpid()) + "]: " + rest;
}

// Shape of the RFC 3164 head "<14>Mmm dd hh:mm:ss" (19 characters).
bool isLogHead(const std::string& h) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Position 0 to 3 must be "<14>" and 4 to 6 a month's short name; the loop checks the rest.
    if (h.size() != 19 || h.compare(0, 4, "<14>") != 0) return false;
    if (std::find_if(std::begin(months), std::end(months),
                     [&](const char* m) { return h.compare(4, 3, m) == 0; }) == std::end(months)) {
        return false;
    }
    // Position 7 is a blank, 8 a day's first digit or a blank, 9 a digit, then a blank and the
    // time as two digits each, separated by colons.
    const char* shape = "<14>Mmm D0 00:00:00";  // D: blank or digit, 0: digit
    for (size_t i = 7; i < 19; ++i) {
        char c = h[i];
        bool digit = c >= '0' && c <= '9';
        switch (shape[i]) {
            case 'D': if (!digit && c != ' ') return false; break;
            case '0': if (!digit) return false; break;
            default: if (c != shape[i]) return false;
        }
    }
    return true;
}

void expectLine(const std::string& line, const char* ident, const std::string& rest) {
    ASSERT_GE(line.size(), 19u) << line;
    EXPECT_TRUE(isLogHead(line.substr(0, 19))) << line;
    EXPECT_EQ(line.substr(19), expectedTail(ident, rest));
}

TEST(LinUtilSystemLog, LinesThroughTestSocket) {
    LogSink sink;
    // The event number is written with at least three digits: 140 stays, 7 becomes 007, 1234 keeps
    // its four.
    systemLog(140, "DALVO_BROKER_CG", "%s", "starting");
    expectLine(sink.next(), "DALVO_BROKER_CG", "evento=140 mensagem=\"starting\"");
    systemLog(7, std::string("SVC"), "porta %d", 8080);
    expectLine(sink.next(), "SVC", "evento=007 mensagem=\"porta 8080\"");
    // Outside text with format characters goes in as an argument, unchanged.
    systemLog(120, "SVC", "%s", "100% %d %n %s");
    expectLine(sink.next(), "SVC", "evento=120 mensagem=\"100% %d %n %s\"");
    systemLog(1234, "SVC", "%s", "");
    expectLine(sink.next(), "SVC", "evento=1234 mensagem=\"\"");
    // The text is cut at 255 characters.
    systemLog(10, "SVC", "%s", std::string(400, 'w').c_str());
    expectLine(sink.next(), "SVC", "evento=010 mensagem=\"" + std::string(255, 'w') + "\"");
}

TEST(LinUtilSystemLog, BurstReachesAReaderThatKeepsUp) {
    // More lines than a datagram queue holds: the sender waits for room
    // instead of dropping them.
    LogSink sink;
    const int kLines = 200;
    std::thread writer([] {
        for (int j = 0; j < kLines; ++j) systemLog(20, "SVC", "line %d", j);
    });
    // Reading the lines in the order they were written shows that none was dropped or reordered.
    for (int j = 0; j < kLines; ++j)
        expectLine(sink.next(), "SVC", "evento=020 mensagem=\"line " + std::to_string(j) + "\"");
    writer.join();
}

TEST(LinUtilSystemLog, StalledReaderDelaysTheCallerOnlyBriefly) {
    LogSink sink;  // never read from here on
    auto t0 = std::chrono::steady_clock::now();
    // With no reader the queue fills; 100 lines must still return within 10 seconds.
    for (int j = 0; j < 100; ++j) systemLog(20, "SVC", "line %d", j);
    auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(spent, std::chrono::seconds(10));
}

TEST(LinUtilSystemLog, MissingLogSocketIsSilent) {
    TempDir dir;
    setSystemLogPath(dir.path + "/nothing-here");
    int open = countOpenDescriptors();
    // errno is set to a value no call would produce, to show systemLog leaves it as it was.
    errno = 1234;
    systemLog(140, "SVC", "%s", "lost");
    EXPECT_EQ(errno, 1234);
    // The failed connection leaves no descriptor open.
    EXPECT_EQ(countOpenDescriptors(), open);
    setSystemLogPath("");  // the default, /dev/log (absent on build machines)
    systemLog(140, "SVC", "%s", "lost too");
    setSystemLogPath(std::string(200, 'p'));  // longer than a socket path
    systemLog(140, "SVC", "%s", "lost as well");
    setSystemLogPath("");
}

TEST(LinUtilSystemLog, StreamLogSocketGetsZeroEndedLine) {
    LogSink sink(SOCK_STREAM);
    // systemLog runs on another thread because it connects and sends while the test accepts.
    std::thread t([] { systemLog(20, "SVC", "key=%s", "value"); });
    int c = accept(sink.fd, nullptr, nullptr);
    ASSERT_GE(c, 0);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    t.join();
    close(c);
    ASSERT_FALSE(got.empty());
    // Each line on a stream socket ends with a zero byte, which is removed before the line is
    // checked.
    EXPECT_EQ(got.back(), '\0');
    got.pop_back();
    expectLine(got, "SVC", "evento=020 mensagem=\"key=value\"");
}

TEST(LinUtilSystemLog, ManyThreadsWholeLines) {
    LogSink sink;
    const int kThreads = 6, kLines = 25;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread sends line j with event j, and its own index in both the identifier and the
        // text.
        threads.emplace_back([i] {
            std::string ident = "T" + std::to_string(i);
            for (int j = 0; j < kLines; ++j) systemLog(j, ident, "line %d of %d", j, i);
        });
    }
    std::set<std::string> seen;
    for (int k = 0; k < kThreads * kLines; ++k) {
        std::string line = sink.next();
        ASSERT_GT(line.size(), 19u);
        EXPECT_TRUE(isLogHead(line.substr(0, 19))) << line;
        // " Ti[pid]: evento=NNN mensagem=\"line N of i\""
        char ident[8] = {}, quote = 0;
        int pid = 0, event = -1, n = -2, of = -1, used = 0;
        // %1[0-9] takes the one-digit identifier, which holds for fewer than 10 threads; %n
        // records how much was read, which must be the whole line, so nothing follows the closing
        // quote.
        ASSERT_EQ(sscanf(line.c_str() + 19, " T%1[0-9][%d]: evento=%3d mensagem=\"line %d of %d%c%n", ident, &pid,
                         &event, &n, &of, &quote, &used),
                  6)
            << line;
        EXPECT_EQ(static_cast<size_t>(used), line.size() - 19) << line;
        EXPECT_EQ(quote, '"');
        EXPECT_EQ(pid, getpid());
        // The identifier and the text name the same thread, and the event equals the line number.
        EXPECT_EQ(std::atoi(ident), of);
        EXPECT_EQ(event, n);
        EXPECT_NE(line.find(" evento=" + std::string(n < 10 ? "00" : "0") + std::to_string(n) + " "),
                  std::string::npos)
            << line;
        // The set rejects a line that arrives twice; with 150 distinct lines, every line arrived
        // once.
        EXPECT_TRUE(seen.insert(line.substr(19)).second);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
