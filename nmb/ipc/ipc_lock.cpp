/*
 * Implements the scoped guards and IpcLockRW on top of the platform's read/write lock. Each
 * guard's constructor stores its acquisition result, and its destructor releases only when that
 * result is 0. IpcLockRW turns the system's error numbers into the 0/1/3 results and records every
 * error in the ExecutionInfo, except a busy try-lock.
 */
#include "nmb/ipc/ipc_lock.h"

#include <errno.h>

#include "nmb/ipc/ipc_types.h"

// A guard released early by release() already holds 3, so nothing is unlocked twice.
IpcLockerBase::~IpcLockerBase() {
    if (m_result == 0 && m_lock) {
        m_lock->unlock(m_info);
        m_result = 3;
    }
}

IpcLocker::IpcLocker(ExecutionInfo* info, IpcLockerInterface* lock, unsigned int milliseconds)
    : IpcLockerBase(info, lock) {
    // A null lock gives result 3, so the destructor does nothing; the milliseconds are passed on
    // unchanged.
    m_result = lock ? lock->lock(info, milliseconds) : 3;
}

IpcTryLocker::IpcTryLocker(ExecutionInfo* info, IpcLockerInterface* lock) : IpcLockerBase(info, lock) {
    m_result = lock ? lock->tryLock(info) : 3;
}

IpcReadLockerBase::~IpcReadLockerBase() {
    if (m_result == 0 && m_lock) {
        m_lock->readUnlock(m_info);
        m_result = 3;
    }
}

IpcReadLocker::IpcReadLocker(ExecutionInfo* info, IpcReadLockerInterface* lock)
    : IpcReadLockerBase(info, lock) {
    // 0xFFFFFFFF asks for an unbounded wait; IpcLockRW ignores the value and waits in any case.
    m_result = lock ? lock->readLock(info, 0xFFFFFFFFu) : 3;
}

IpcReadTryLocker::IpcReadTryLocker(ExecutionInfo* info, IpcReadLockerInterface* lock)
    : IpcReadLockerBase(info, lock) {
    m_result = lock ? lock->readTryLock(info) : 3;
}

IpcLockRW::IpcLockRW() {
    // On failure m_lock stays null. Every later call then answers EINVAL to itself and reports an
    // error (3 or false) instead of touching a lock that does not exist.
    int rc = nmb::ipcsys::rwCreate(&m_lock);
    if (rc != 0) {
        ExecutionInfo info;
        IPC_REC(&info, 2, rc, "error creating locker");
        m_lock = nullptr;
    }
}

IpcLockRW::~IpcLockRW() {
    int rc = nmb::ipcsys::rwDestroy(m_lock);
    if (rc != 0) {
        ExecutionInfo info;
        IPC_REC(&info, 2, rc, "error destroing locker");
    }
}

int IpcLockRW::lock(ExecutionInfo* info, unsigned int) {
    int rc = m_lock ? nmb::ipcsys::rwLock(m_lock) : EINVAL;
    if (rc == 0) return 0;
    IPC_REC(info, 2, rc, "lock error");
    return 3;
}

int IpcLockRW::tryLock(ExecutionInfo* info) {
    int rc = m_lock ? nmb::ipcsys::rwTryLock(m_lock) : EINVAL;
    if (rc == 0) return 0;
    // A busy lock is an expected answer of a try-lock: it gives 1 and records nothing.
    if (rc == nmb::ipcsys::kBusy) return 1;
    IPC_REC(info, 2, rc, "trylocker error");
    return 3;
}

bool IpcLockRW::unlock(ExecutionInfo* info) {
    int rc = m_lock ? nmb::ipcsys::rwUnlock(m_lock) : EINVAL;
    if (rc == 0) return true;
    IPC_REC(info, 2, rc, "unlock error");
    return false;
}

int IpcLockRW::readLock(ExecutionInfo* info, unsigned int) {
    int rc = m_lock ? nmb::ipcsys::rwReadLock(m_lock) : EINVAL;
    if (rc == 0) return 0;
    IPC_REC(info, 2, rc, "error waiting read locker");
    return 3;
}

int IpcLockRW::readTryLock(ExecutionInfo* info) {
    int rc = m_lock ? nmb::ipcsys::rwReadTryLock(m_lock) : EINVAL;
    if (rc == 0) return 0;
    if (rc == nmb::ipcsys::kBusy) return 1;
    IPC_REC(info, 2, rc, "trylocker error");
    return 3;
}

// The system's read/write unlock releases either mode, so a shared holder unlocks the same way as
// an exclusive one.
bool IpcLockRW::readUnlock(ExecutionInfo* info) { return unlock(info); }
