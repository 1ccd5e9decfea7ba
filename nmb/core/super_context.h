// Base of every connection context, and the context log: a process-wide
// diagnostic file in which contexts and protocol layers record messages,
// requests and closes while one of two static switches is set.
#pragma once

#include "nmb/base/platform.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "nmb/base/cs_lock.h"
#include "nmb/core/nmb_types.h"

class Super_Context {
public:
    Super_Context() : m_id(0) {}
    virtual ~Super_Context() {}

    virtual int HandleClose(unsigned handleId, bool force) = 0;
    virtual int HandleExecuteRead(Handle_t* handle, unsigned* messageId, unsigned size) = 0;
    virtual int HandleExecuteWrite(Handle_t* handle, unsigned* messageId, const char* data,
                                   unsigned length) = 0;
    // A write of the length bytes of data followed by fileBytes bytes of the
    // file fd from offset, sent by the engine straight from the file (a
    // socket handle whose engine can; see Message_t::m_fileFd). The
    // descriptor is the callee's in every case. This base cannot: it closes
    // fd and answers -1.
    virtual int HandleExecuteWriteFile(Handle_t* handle, unsigned* messageId, const char* data, unsigned length,
                                       int fd, uint64_t offset, uint32_t fileBytes);
    virtual Nimbo::Context_Evaluate_e execMessage(Message_t* message) = 0;

    // Context log entries. Callers test the switches before calling.
    void logMessage(const char* file, int line, Message_t* message);
    void logMessage(const char* file, int line, Message_t* message, const char* fmt, ...)
        NMB_PRINTF_FORMAT(5, 6);
    void logMessage(const char* file, int line, Message_Type_e type, int ioResult, unsigned size,
                    const char* data, unsigned messageId, Handle_t* handle);
    void logRequest(const char* file, int line, unsigned handleId, unsigned messageId, int type,
                    unsigned size, const char* data);
    static void log(const char* file, int line, const char* fmt, ...)
        NMB_PRINTF_FORMAT(3, 4);
    static void openLog();
    static void closeLog();
    // Local time texts into buf, which holds at least kTimeTextSize bytes
    // (room for any year a time value can reach; never written past).
    static constexpr int kTimeTextSize = 48;
    static char* getTimestamp(char* buf);
    static char* getDateTime(char* buf);
    static const char* extractFileName(const char* path);
    // One framework-log line (tag "LOG"; level E when conCode is not 0).
    static void printMessage(bool flush, const char* file, int line, int conCode, long retCode,
                             const void* data, unsigned size, const char* fmt, ...)
        NMB_PRINTF_FORMAT(8, 9);

    // Test hooks: the path the file name starts with (null: the running
    // executable's), and the name of the open file ("" when none).
    static void setLogBaseForTest(const char* base);
    // The clock of the time texts (null: the system's).
    static void setClockForTest(time_t (*clock)());
    static const char* logFileNameForTest();

    std::atomic<uint32_t> m_id;

    static bool s_logContextMessage;
    static bool s_logLpMessage;
    static FILE* m_file;
    static CS__Lock_t m_lock;
};
