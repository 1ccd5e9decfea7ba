// Per-operation record of errors and traces. The functions that carry out an
// operation add messages with a connection code and a return code; when the
// record is destroyed, or a message is added with the flush flag, all
// buffered messages go to the framework log as one statement (tag "LOG"),
// at level E when the last connection code is not 0 and at level I
// otherwise.
#pragma once

#include "nmb/base/platform.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

class ExecutionInfo {
public:
    class MESSAGE {
    public:
        virtual ~MESSAGE() = default;
        clock_t ticks = 0;        // processor time when the message was added
        std::string text;         // at most 8195 characters
        std::string rawText;      // the raw-data text, empty when there is none
        size_t rawTextSize = 0;   // length of rawText, 0 when there is none
    };

    ExecutionInfo();
    virtual ~ExecutionInfo();
    ExecutionInfo(const ExecutionInfo&) = delete;
    ExecutionInfo& operator=(const ExecutionInfo&) = delete;

    // Adds one message; its codes become the record's codes. raw/rawSize:
    // data shown as text up to its first zero byte (none when rawSize is 0).
    void logMessage(bool flush, const char* file, int line, int conCode, long retCode, const void* raw,
                    unsigned rawSize, const char* fmt, ...) NMB_PRINTF_FORMAT(9, 10);
    // Writes all buffered messages as one log statement and drops them.
    void writeLog();

    // Base name of the running executable, read once per process.
    static void getSource();
    // "%04d-%02d-%02d %02d:%02d:%02d, %s" (weekday sun..sat) of the local
    // time of `time` (now when 0) into buf; returns buf.
    static char* formatDateAndTime(char* buf, unsigned size, long time);
    // The part of the path after its last '/'.
    static const char* extractFileName(const char* path);
    // Base name of the target of a symbolic link, "" when it cannot be read.
    static std::string readSourceName(const char* link);

    // Test seam: the processor-time source (null restores clock()).
    static void setTicksForTest(clock_t (*ticks)());

    int m_conCode = 0;        // connection code of the last message
    long m_retCode = 0;       // return code of the last message
    int m_outLength = 0;      // length of the text of the last writeLog
    std::string m_outBuffer;  // text of the last writeLog
    std::vector<std::unique_ptr<MESSAGE>> m_messages;
    size_t m_expectedLength = 0;

    static std::string m_source;
};
