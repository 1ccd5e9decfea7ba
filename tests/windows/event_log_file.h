// The system log (the event log on Windows) sent to a temporary file for the
// life of the object, so that a test can read what was reported.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "nmb/base/platform.h"
#include "nmb/base/util.h"

namespace win_test {

class EventLogFile {
public:
    explicit EventLogFile(const char* name) {
        char dir[MAX_PATH];
        GetTempPathA(sizeof dir, dir);
        m_path = std::string(dir) + name + "_" + std::to_string(GetCurrentProcessId()) + ".txt";
        clear();
        nmb_util::setSystemLogPath(m_path);
    }
    ~EventLogFile() {
        nmb_util::setSystemLogPath("");
        clear();
    }
    EventLogFile(const EventLogFile&) = delete;
    EventLogFile& operator=(const EventLogFile&) = delete;

    std::string text() const {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void clear() { DeleteFileA(m_path.c_str()); }

private:
    std::string m_path;
};

}  // namespace win_test
