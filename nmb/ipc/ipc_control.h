// The signal with which one side of an inter-process connection tells the
// other that it closes. Each side creates its own signal, named after the
// channel it receives on, and opens the peer's; the control thread waits on
// the peer's. A signal is given once, when its side closes (orderly or
// forced), and is then seen by the peer's wait. Where the system can tell
// that the peer's process ended without giving it (the Windows build), the
// wait says so; elsewhere that wait only times out.
//
// wait answers 0 when the peer gave the signal, 1 when the time ran out, 2
// when the peer ended without giving it, 3 on error (recorded). create, open,
// signal and close of one object are ordered by the connection's locks.
#pragma once

#include "nmb/base/exec_info.h"

class IpcControl {
public:
    IpcControl();
    ~IpcControl();
    IpcControl(const IpcControl&) = delete;
    IpcControl& operator=(const IpcControl&) = delete;

    // This side's signal, new and not given; a signal of that name left by
    // an ended process is not joined.
    bool create(ExecutionInfo* info, const char* channel);
    // The peer's signal.
    bool open(ExecutionInfo* info, const char* channel);
    bool signal(ExecutionInfo* info);
    int wait(ExecutionInfo* info, unsigned int milliseconds);
    bool close(ExecutionInfo* info);
    bool isOpen() const;

    // What keeps the signals' machinery ready between connections (the
    // Windows build's mutex service) while a manager runs inter-process
    // handles: taken by IpcAsyncSocket::start, given back by its stop.
    // Null where there is nothing to keep.
    static void* holdService();
    static void releaseService(void* held);

private:
    struct Impl;
    Impl* m_impl = nullptr;
};
