// Counting semaphore of the inter-process classes: named (shared between
// processes by its system name "IPC_SEM_" + name) or unnamed (one process).
// lock waits for one unit (0xFFFFFFFF: no limit), tryLock takes one without
// waiting, unlock posts one. A named semaphore is removed from the system by
// the object that created it, when that object closes; objects that opened
// it never remove it. Signals do not end a wait. create, open and close of
// one object are not run at the same time as its other operations (the
// owning classes order them).
#pragma once

#include "nmb/ipc/ipc_lock.h"
#include "nmb/ipc/ipc_platform.h"

class IpcSemaphore : public IpcLockerInterface {
public:
    // How a named create treats a semaphore of that name that is there
    // already.
    enum CreateMode {
        // Joins it with its current count.
        JOIN_EXISTING = 0,
        // Removes the name once and creates a fresh one (a stale semaphore
        // of a crashed process); fails when that fails.
        REPLACE_EXISTING = 1,
        // Fails.
        EXCLUSIVE = 2,
    };
    static constexpr unsigned kMaxCount = 2147483647u;
    static constexpr unsigned kMaxName = 243;

    IpcSemaphore();
    explicit IpcSemaphore(unsigned int count);
    virtual ~IpcSemaphore();
    IpcSemaphore(const IpcSemaphore&) = delete;
    IpcSemaphore& operator=(const IpcSemaphore&) = delete;

    bool makeName(ExecutionInfo* info, const char* name, bool global);
    bool create(ExecutionInfo* info, const char* name, unsigned int count, bool global,
                CreateMode mode = JOIN_EXISTING);
    bool create(ExecutionInfo* info, unsigned int count) { return create(info, nullptr, count, false); }
    bool create(ExecutionInfo* info) { return create(info, 1u); }
    bool open(ExecutionInfo* info, const char* name, bool global);
    bool close(ExecutionInfo* info);
    bool isOpen() const { return m_sem != nullptr; }
    const char* systemName() const { return m_name; }

    int lock(ExecutionInfo* info, unsigned int milliseconds) override;
    int tryLock(ExecutionInfo* info) override;
    bool unlock(ExecutionInfo* info) override;
    // Units posted and not yet taken (0 when unknown or closed).
    int value() const;

private:
    char m_name[254];
    bool m_creator = false;
    bool m_named = false;
    nmb::ipcsys::Semaphore* m_sem = nullptr;
};
