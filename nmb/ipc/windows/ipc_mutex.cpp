/*
 * Wraps two Windows primitives for the inter-process classes: IpcLock, a critical section for
 * threads of one process, and IpcMutex, a named or unnamed kernel mutex. IpcMutex is created or
 * opened once, then locked and unlocked, then closed; a second create or open on a live handle is
 * refused. lock and tryLock answer 0 when acquired, 1 on timeout, 2 when acquired as abandoned
 * (the last owner ended holding it) and 3 on error or without a handle.
 */
#include "nmb/ipc/windows/ipc_mutex.h"

#include <cstdio>
#include <cstring>

#include "nmb/ipc/ipc_types.h"

IpcLock::IpcLock() { InitializeCriticalSectionEx(&m_section, 0, CRITICAL_SECTION_NO_DEBUG_INFO); }

IpcLock::~IpcLock() { DeleteCriticalSection(&m_section); }

// The timeout is ignored: the wait has no limit, so the result is always 0.
int IpcLock::lock(ExecutionInfo*, unsigned int) {
    EnterCriticalSection(&m_section);
    return 0;
}

// 0 when entered, 1 when another thread holds the section.
int IpcLock::tryLock(ExecutionInfo*) { return TryEnterCriticalSection(&m_section) ? 0 : 1; }

bool IpcLock::unlock(ExecutionInfo*) {
    LeaveCriticalSection(&m_section);
    return true;
}

IpcMutex::IpcMutex() { m_name[0] = '\0'; }

IpcMutex::~IpcMutex() {
    if (m_handle) {
        ExecutionInfo info;
        close(&info);
    }
}

// A null name is allowed only for a local mutex; it leaves m_name empty, which makes create pass
// no name and get an unnamed mutex.
bool IpcMutex::makeName(ExecutionInfo* info, const char* name, bool global) {
    if (global && !name) {
        IPC_REC(info, 2, 99998, "error, the global mutex must have name");
        return false;
    }
    if (!name) {
        m_name[0] = '\0';
        return true;
    }
    size_t n = std::strlen(name);
    if (n == 0 || n > kMaxName) {
        IPC_REC(info, 2, 99998, "error, the mutex name must have at leas 1 character and no more than %d",
                static_cast<int>(kMaxName + 1));
        return false;
    }
    std::snprintf(m_name, sizeof m_name, "%s%s", global ? "Global\\IPC_MUTEX_" : "IPC_MUTEX_", name);
    return true;
}

bool IpcMutex::create(ExecutionInfo* info, const char* name, bool initiallyOwned, bool global) {
    if (m_handle) {
        IPC_REC(info, 2, 99998, "The mutex %s already exists", m_name);
        return false;
    }
    m_global = global;
    if (!makeName(info, name, global)) return false;
    HANDLE h = CreateMutexA(nullptr, initiallyOwned ? TRUE : FALSE, m_name[0] ? m_name : nullptr);
    // Read at once: on success ERROR_ALREADY_EXISTS still means the handle is to a mutex that
    // existed, and initiallyOwned was then not applied.
    DWORD e = GetLastError();
    if (!h) {
        if (e == ERROR_ALREADY_EXISTS)
            IPC_REC(info, 2, static_cast<long>(e), "The mutex %s already exists", m_name);
        else
            IPC_REC(info, 2, static_cast<long>(e), "error creating mutex %s", m_name);
        return false;
    }
    m_existed = e == ERROR_ALREADY_EXISTS;
    m_handle = h;
    return true;
}

bool IpcMutex::open(ExecutionInfo* info, const char* name, bool global) {
    if (m_handle) {
        IPC_REC(info, 2, 99998, "The mutex %s already exists", m_name);
        return false;
    }
    m_global = global;
    if (!makeName(info, name, global)) return false;
    // SYNCHRONIZE lets the handle be waited on, MUTEX_MODIFY_STATE lets ReleaseMutex run on it.
    HANDLE h = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, m_name);
    if (!h) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND)
            IPC_REC(info, 2, static_cast<long>(e), "error, mutex  %s doesn't exist", m_name);
        else
            IPC_REC(info, 2, static_cast<long>(e), "error opening mutex %s", m_name);
        return false;
    }
    m_existed = true;
    m_handle = h;
    return true;
}

int IpcMutex::lock(ExecutionInfo* info, unsigned int milliseconds) {
    if (!m_handle) {
        IPC_REC(info, 2, 91111, "create or open mutex before lock it");
        return 3;
    }
    switch (WaitForSingleObject(m_handle, milliseconds)) {
        case WAIT_OBJECT_0: return 0;
        // An abandoned mutex is owned by this thread after the wait, so the caller must still
        // unlock it.
        case WAIT_ABANDONED: return 2;
        case WAIT_TIMEOUT: return 1;
        default: break;
    }
    IPC_REC(info, 2, static_cast<long>(GetLastError()), "error waiting mutex %s", m_name);
    return 3;
}

int IpcMutex::tryLock(ExecutionInfo* info) {
    if (!m_handle) {
        IPC_REC(info, 2, 91111, "create or open mutex before try lock it");
        return 3;
    }
    return lock(info, 0);
}

bool IpcMutex::unlock(ExecutionInfo* info) {
    if (!m_handle) {
        IPC_REC(info, 2, 91111, "create or open mutex before release it");
        return false;
    }
    // ReleaseMutex fails when the calling thread does not own the mutex.
    if (ReleaseMutex(m_handle)) return true;
    IPC_REC(info, 2, static_cast<long>(GetLastError()), "error unlocking mutex %s", m_name);
    return false;
}

bool IpcMutex::close(ExecutionInfo* info) {
    if (!m_handle) return true;
    BOOL ok = CloseHandle(m_handle);
    // Cleared even when CloseHandle fails, so a second close, as in the destructor, answers true.
    m_handle = nullptr;
    m_existed = false;
    if (ok) return true;
    IPC_REC(info, 2, static_cast<long>(GetLastError()), "error closing mutex %s", m_name);
    return false;
}
