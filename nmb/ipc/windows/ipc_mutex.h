// Lock classes of the Windows build only.
//
// IpcLock: a critical section (spin count 0, no debug information) behind
// the lock interface; recursive, the milliseconds of lock are not used.
//
// IpcMutex: a named (or unnamed) Win32 mutex, "Global\IPC_MUTEX_" + name
// when global, "IPC_MUTEX_" + name otherwise. A mutex belongs to the thread
// that acquired it: only that thread releases it, it may take it again (the
// system counts), and when it ends without releasing, the next waiter gets
// the mutex with the answer 2. create answers true also when the name
// existed (the system then opens it and grants no ownership): existed() says
// which, for callers that need a new one. Handles are never inherited by
// child processes.
#pragma once

#include <windows.h>

#include "nmb/ipc/ipc_lock.h"

class IpcLock : public IpcLockerInterface {
public:
    IpcLock();
    virtual ~IpcLock();
    IpcLock(const IpcLock&) = delete;
    IpcLock& operator=(const IpcLock&) = delete;

    int lock(ExecutionInfo* info, unsigned int milliseconds) override;
    int tryLock(ExecutionInfo* info) override;
    bool unlock(ExecutionInfo* info) override;

private:
    CRITICAL_SECTION m_section;
};

class IpcMutex : public IpcLockerInterface {
public:
    // Longest name: the system name must fit its 254-character buffer.
    static constexpr unsigned kMaxName = 234;

    IpcMutex();
    virtual ~IpcMutex();
    IpcMutex(const IpcMutex&) = delete;
    IpcMutex& operator=(const IpcMutex&) = delete;

    bool makeName(ExecutionInfo* info, const char* name, bool global);
    bool create(ExecutionInfo* info, const char* name, bool initiallyOwned, bool global);
    bool open(ExecutionInfo* info, const char* name, bool global);
    bool close(ExecutionInfo* info);

    // 0 acquired, 1 timed out, 2 acquired after the owner ended, 3 error.
    int lock(ExecutionInfo* info, unsigned int milliseconds) override;
    int tryLock(ExecutionInfo* info) override;
    bool unlock(ExecutionInfo* info) override;

    bool isOpen() const { return m_handle != nullptr; }
    bool existed() const { return m_existed; }
    const char* systemName() const { return m_name; }

private:
    bool m_global = false;
    char m_name[254];
    HANDLE m_handle = nullptr;
    bool m_existed = false;
};
