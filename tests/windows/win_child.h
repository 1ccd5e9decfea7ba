// A child process of the Windows tests, started with CreateProcess: its
// standard input and output are pipes of the test (lines, "\r" dropped), its
// standard error is appended to a file in the working directory. Killed when
// the object goes if it still runs. Only the pipe ends meant for the child
// are inheritable.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace win_test {

class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        kill();
        for (HANDLE* h : {&m_out, &m_in, &m_pi.hProcess, &m_pi.hThread})
            if (*h) CloseHandle(*h), *h = nullptr;
    }

    // The program beside the test program's build directory, two levels up
    // (tests/windows/ -> the build tree).
    static std::string buildTreeProgram(const char* name) {
        char path[MAX_PATH];
        DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
        std::string p(path, n);
        for (int up = 0; up < 3; ++up) p = p.substr(0, p.find_last_of("\\/"));
        return p + "\\" + name;
    }

    bool start(const std::string& program, const std::vector<std::string>& args) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE outW = nullptr, inR = nullptr;
        if (!CreatePipe(&m_out, &outW, &sa, 0) || !CreatePipe(&inR, &m_in, &sa, 0)) return false;
        SetHandleInformation(m_out, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(m_in, HANDLE_FLAG_INHERIT, 0);
        HANDLE err = CreateFileA("child_stderr.log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        std::string cmd = "\"" + program + "\"";
        for (const std::string& a : args) cmd += " \"" + a + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = inR;
        si.hStdOutput = outW;
        si.hStdError = err != INVALID_HANDLE_VALUE ? err : outW;
        bool ok = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &m_pi) != 0;
        CloseHandle(outW);
        CloseHandle(inR);
        if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
        return ok;
    }

    // The next line within ms; false at the end of the output or the time.
    bool readLine(std::string& line, int ms = 30000) {
        ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(ms);
        for (;;) {
            size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            DWORD avail = 0;
            if (!PeekNamedPipe(m_out, nullptr, 0, nullptr, &avail, nullptr)) return false;
            if (avail > 0) {
                char buf[512];
                DWORD got = 0;
                if (!ReadFile(m_out, buf, avail < sizeof buf ? avail : sizeof buf, &got, nullptr)) return false;
                m_buffer.append(buf, got);
                continue;
            }
            if (GetTickCount64() >= deadline) return false;
            Sleep(5);
        }
    }

    // Reads lines until one starts with the text.
    bool expect(const std::string& start, int ms = 30000) {
        std::string line;
        while (readLine(line, ms))
            if (line.compare(0, start.size(), start) == 0) return true;
        return false;
    }

    bool writeLine(const std::string& text) {
        std::string s = text + "\n";
        DWORD put = 0;
        return WriteFile(m_in, s.data(), static_cast<DWORD>(s.size()), &put, nullptr) && put == s.size();
    }

    void closeInput() {
        if (m_in) CloseHandle(m_in), m_in = nullptr;
    }

    // Ends the process at once (as a crash would) and waits for it.
    void kill() {
        if (m_pi.hProcess && WaitForSingleObject(m_pi.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(m_pi.hProcess, 9);
            WaitForSingleObject(m_pi.hProcess, 10000);
        }
    }

    // The exit code, or -1 when it has not ended within ms.
    int wait(int ms = 30000) {
        if (!m_pi.hProcess || WaitForSingleObject(m_pi.hProcess, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(m_pi.hProcess, &code);
        return static_cast<int>(code);
    }

private:
    PROCESS_INFORMATION m_pi{};
    HANDLE m_out = nullptr;
    HANDLE m_in = nullptr;
    std::string m_buffer;
};

}  // namespace win_test
