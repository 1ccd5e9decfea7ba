/*
 * Runs a program as a child process for black-box tests and provides scratch directories and small
 * file and shell helpers. start() spawns the program with its standard input and output on pipes
 * and keeps only the parent's ends. readLine() buffers the output and hands it out one line at a
 * time against a deadline, while writeLine() and closeStdin() feed input. wait() reaps the child
 * and caches its status, so signal(), later wait() calls and the destructor know it has ended.
 * TempDir makes a directory with mkdtemp and removes its whole tree when destroyed.
 */
#include "support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace test_support {

// Closing standard input first gives a child that reads input an end of file. A child not yet
// reaped is then killed and reaped, so no zombie is left.
ChildProcess::~ChildProcess() {
    closeStdin();
    if (m_pid > 0 && m_status < 0) {
        ::kill(m_pid, SIGKILL);
        int st = 0;
        ::waitpid(m_pid, &st, 0);
    }
    if (m_out >= 0)
        ::close(m_out);
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& emulator) {
    // A given emulator becomes argv[0] and the program path its first argument, so posix_spawn
    // starts the emulator.
    std::vector<std::string> args;
    if (!emulator.empty())
        args.push_back(emulator);
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> cargs;
    // The char pointers point into args and envText, which must outlive the posix_spawn call.
    for (std::string& a : args)
        cargs.push_back(&a[0]);
    cargs.push_back(nullptr);

    std::vector<std::string> envText;
    // The inherited environment comes first and the extra entries follow it; an entry whose name
    // is already inherited is added after the old one, not put in its place.
    for (char** e = environ; *e; ++e)
        envText.push_back(*e);
    for (const std::string& e : env)
        envText.push_back(e);
    std::vector<char*> cenv;
    for (std::string& e : envText)
        cenv.push_back(&e[0]);
    cenv.push_back(nullptr);

    int in[2], out[2];
    // With O_CLOEXEC on all four ends, the child keeps only the dup2 copies at 0 and 1, because
    // dup2 clears the flag on the new descriptor.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    // posix_spawn, unlike posix_spawnp, uses cargs[0] as a path without searching PATH.
    int rc = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
    // The child's pipe ends are closed in the parent right away, so readLine sees end of file once
    // the child's output is closed.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    m_pid = pid;
    m_in = in[1];
    m_out = out[0];
    return true;
}

bool ChildProcess::readLine(std::string& line, int ms) {
    // The deadline bounds the whole call, across several polls and reads.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        size_t eol = m_buffer.find('\n');
        if (eol != std::string::npos) {
            line = m_buffer.substr(0, eol);
            m_buffer.erase(0, eol + 1);
            return true;
        }
        // After end of file, complete lines already buffered are still returned, but a final piece
        // without a newline stays in m_buffer and is never returned.
        if (m_out < 0)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{m_out, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char buf[512];
        ssize_t got = ::read(m_out, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 is end of file; looping after the close lets the buffer be checked once more
        // before false is returned.
        if (got <= 0) {
            ::close(m_out);
            m_out = -1;
            continue;
        }
        m_buffer.append(buf, static_cast<size_t>(got));
    }
}

bool ChildProcess::writeLine(const std::string& line) {
    if (m_in < 0)
        return false;
    std::string text = line + "\n";
    // A single write: a partial write counts as failure.
    return ::write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::closeStdin() {
    if (m_in >= 0) {
        ::close(m_in);
        m_in = -1;
    }
}

// Refused once wait has recorded a status, so no signal is sent to a reaped pid.
bool ChildProcess::signal(int sig) { return m_pid > 0 && m_status < 0 && ::kill(m_pid, sig) == 0; }

int ChildProcess::wait(int ms) {
    if (m_pid <= 0)
        return -1;
    if (m_status >= 0)
        return m_status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(m_pid, &st, WNOHANG);
        if (r == m_pid) {
            // For example, exit(3) gives 3, and a kill by SIGTERM (15) gives 143.
            m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &st, 0);
            // 255 marks the child as reaped, so the destructor skips the kill and later wait()
            // calls return 255, while this call reports -1.
            m_status = 255;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/nmb_test_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    // If mkdtemp fails the path is empty, and the destructor then does nothing.
    m_path = d ? d : "";
}

namespace {

// Errors are ignored; returning 0 lets the walk go on.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

}  // namespace

TempDir::~TempDir() {
    if (m_path.empty())
        return;
    // Everything under it goes, a test's document root and its
    // subdirectories included; links are removed, never followed.
    ::nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool TempDir::write(const std::string& name, const std::string& text) const {
    std::ofstream f(m_path + "/" + name, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

bool TempDir::copyIn(const std::string& source, const std::string& name) const {
    struct stat st;
    // stat both rejects a missing source and supplies the mode; the 07777 mask keeps the
    // permission, setuid, setgid and sticky bits and drops the file-type bits.
    if (::stat(source.c_str(), &st) != 0)
        return false;
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(m_path + "/" + name, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // Closing before the check makes a failed flush show in out's state.
    out.close();
    if (!in || !out)
        return false;
    return ::chmod((m_path + "/" + name).c_str(), st.st_mode & 07777) == 0;
}

std::vector<std::string> TempDir::listOf(const std::string& directory) {
    std::vector<std::string> names;
    DIR* d = ::opendir(directory.c_str());
    if (!d)
        return names;
    // readdir returns entries in no set order, so callers comparing lists must sort them.
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(d);
    return names;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream s(text);
    std::string l;
    // getline drops "\n" but keeps a "\r"; a last line without a newline is still returned, and
    // "a\n" gives just one line.
    while (std::getline(s, l))
        lines.push_back(l);
    return lines;
}

std::string runCommand(const std::string& command, int* status) {
    std::string out;
    // popen runs the command through /bin/sh; only standard output is read, and standard error
    // goes to the test's.
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    // A command ended by a signal reports -1.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

}  // namespace test_support
