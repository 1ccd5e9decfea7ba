// The report a server's monitor sends after each request byte, read into a
// stUsage, and the stopped-monitor message written when the monitor
// connection is lost.
//
// Invariants:
// - Members are read in order: "command" = "monitor", then "machine"
//   (first element only: "id", "cpu", "time", "la_5min"), then "services"
//   (the element whose "port" is the server's service port: "mem_work",
//   "connections", "busy_thrs"). Services met before the machine are not
//   considered.
// - Words marked as network order in stUsage are stored in network order.
// - A machine id longer than the server's host can be (255 characters)
//   does not match: it is neither copied past its buffer nor cut.
// - The stopped-monitor message is valid JSON whatever the host text holds,
//   and its Content-Length is the length of the body sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "broker/common/prx_server.h"

// How far a report was read.
struct MonitorReportMarks {
    bool command = false;
    bool machine = false;
    bool service = false;
};

// Reads one report body for a server with that host and service port.
// Returns 1 when the service was found after the command, 0 otherwise,
// -1 when the body is no JSON; usage holds what was read (zeroed first). logPrefix starts
// every log line (the context's marks).
int readMonitorReport(const char* body, size_t length, const char* host, unsigned short svcPort, stUsage* usage,
                      MonitorReportMarks* marks, const std::string& logPrefix = std::string());

// The framed stopped-monitor message.
std::string stoppedMonitorMessage(const char* host, unsigned short port, unsigned short svcPort, unsigned now,
                                  int count);
