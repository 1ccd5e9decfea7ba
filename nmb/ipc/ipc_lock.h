// Lock interfaces of the inter-process classes, their scoped guards, and the
// process-local read/write lock IpcLockRW.
//
// Lock results: 0 acquired, 1 busy or timed out, 2 acquired after the
// previous owner ended without releasing (named mutexes of other platforms
// only), 3 error (recorded in the ExecutionInfo) or no lock. A guard keeps
// the result of its acquisition as its only state and releases only what it
// acquired (result 0), once: an exclusive guard sets its result to 3 after
// releasing. Unlocking a lock that is not held is undefined for the system's
// read/write lock, so only guards and the owner of an acquisition release.
#pragma once

#include "nmb/base/exec_info.h"
#include "nmb/ipc/ipc_platform.h"

class IpcLockerInterface {
public:
    virtual int lock(ExecutionInfo* info, unsigned int milliseconds) = 0;
    virtual int tryLock(ExecutionInfo* info) = 0;
    virtual bool unlock(ExecutionInfo* info) = 0;
};

class IpcReadLockerInterface : public IpcLockerInterface {
public:
    virtual int readLock(ExecutionInfo* info, unsigned int milliseconds) = 0;
    virtual int readTryLock(ExecutionInfo* info) = 0;
    virtual bool readUnlock(ExecutionInfo* info) = 0;
};

class IpcLockerBase {
public:
    virtual ~IpcLockerBase();
    IpcLockerBase(const IpcLockerBase&) = delete;
    IpcLockerBase& operator=(const IpcLockerBase&) = delete;
    int result() const { return m_result; }
    // Releases before the end of the scope (no-op unless acquired).
    void release() {
        if (m_result == 0 && m_lock) m_lock->unlock(m_info);
        m_result = 3;
    }

protected:
    IpcLockerBase(ExecutionInfo* info, IpcLockerInterface* lock) : m_lock(lock), m_info(info) {}
    IpcLockerInterface* m_lock;
    ExecutionInfo* m_info;
    int m_result = 3;
};

class IpcLocker : public IpcLockerBase {
public:
    IpcLocker(ExecutionInfo* info, IpcLockerInterface* lock, unsigned int milliseconds);
};

class IpcTryLocker : public IpcLockerBase {
public:
    IpcTryLocker(ExecutionInfo* info, IpcLockerInterface* lock);
};

class IpcReadLockerBase {
public:
    virtual ~IpcReadLockerBase();
    IpcReadLockerBase(const IpcReadLockerBase&) = delete;
    IpcReadLockerBase& operator=(const IpcReadLockerBase&) = delete;
    int result() const { return m_result; }

protected:
    IpcReadLockerBase(ExecutionInfo* info, IpcReadLockerInterface* lock) : m_lock(lock), m_info(info) {}
    IpcReadLockerInterface* m_lock;
    ExecutionInfo* m_info;
    int m_result = 3;
};

class IpcReadLocker : public IpcReadLockerBase {
public:
    IpcReadLocker(ExecutionInfo* info, IpcReadLockerInterface* lock);
};

class IpcReadTryLocker : public IpcReadLockerBase {
public:
    IpcReadTryLocker(ExecutionInfo* info, IpcReadLockerInterface* lock);
};

// Process-local read/write lock, not recursive: the holder's second lock is
// an error (3) and its try-lock answers 1. The milliseconds of lock and
// readLock are not used: both wait until they acquire.
class IpcLockRW : public IpcReadLockerInterface {
public:
    IpcLockRW();
    virtual ~IpcLockRW();
    IpcLockRW(const IpcLockRW&) = delete;
    IpcLockRW& operator=(const IpcLockRW&) = delete;

    int lock(ExecutionInfo* info, unsigned int milliseconds) override;
    int tryLock(ExecutionInfo* info) override;
    bool unlock(ExecutionInfo* info) override;
    int readLock(ExecutionInfo* info, unsigned int milliseconds) override;
    int readTryLock(ExecutionInfo* info) override;
    bool readUnlock(ExecutionInfo* info) override;

private:
    nmb::ipcsys::RwLock* m_lock = nullptr;
};
