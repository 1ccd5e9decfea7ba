// Sends the framework log's lines to memory for the life of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "nmb/base/log.h"

namespace nmb_test {

class LogCapture {
public:
    explicit LogCapture(unsigned mask = 127) {
        {
            // A worker of an earlier capture may still be writing a line.
            std::lock_guard<std::mutex> g(mutex());
            lines().clear();
        }
        log_nmb::init(mask, false, write, 0, 0);
    }
    ~LogCapture() { log_nmb::resetForTest(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        std::lock_guard<std::mutex> g(mutex());
        std::string all;
        for (const std::string& l : lines()) all += l;
        return all;
    }
    // Number of lines that contain the text.
    int count(const std::string& what) {
        std::lock_guard<std::mutex> g(mutex());
        int n = 0;
        for (const std::string& l : lines())
            if (l.find(what) != std::string::npos) ++n;
        return n;
    }

private:
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static void write(const char* text, unsigned length) {
        std::lock_guard<std::mutex> g(mutex());
        lines().emplace_back(text, length);
    }
};

}  // namespace nmb_test
