// A program run as a child process with pipes on its standard input and
// output (standard error stays the test's), for black-box tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

class ChildProcess {
public:
    ChildProcess() = default;
    // Kills the child if it still runs, and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] with the arguments, the test's environment plus the
    // "NAME=value" entries of env. A non-empty emulator (the i386 build's
    // NMB_TEST_EMULATOR) runs the program. False when it could not start.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& emulator = "");

    // The next line of standard output (without its line end) within ms
    // milliseconds; false at the end of the output or when the time ran out.
    bool readLine(std::string& line, int ms);
    bool writeLine(const std::string& line);
    void closeStdin();
    bool signal(int sig);
    // The exit status (0-255), 128 + the signal for a killed child, or -1
    // when it did not end within ms (it is then killed).
    int wait(int ms);

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_in = -1;   // the child's standard input
    int m_out = -1;  // the child's standard output
    std::string m_buffer;
    int m_status = -1;
};

// The directory of a new temporary directory (removed with everything
// under it by ~TempDir).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    // Writes a file of the directory.
    bool write(const std::string& name, const std::string& text) const;
    // Copies a file into the directory, keeping its mode.
    bool copyIn(const std::string& source, const std::string& name) const;
    // Names of the directory's entries.
    std::vector<std::string> list() const { return listOf(m_path); }
    // Names of the entries of any directory.
    static std::vector<std::string> listOf(const std::string& directory);

private:
    std::string m_path;
};

// Runs a shell command; its standard output, and its exit status in
// *status (-1 when it did not exit normally).
std::string runCommand(const std::string& command, int* status = nullptr);
// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);
// The lines of a text.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace test_support
