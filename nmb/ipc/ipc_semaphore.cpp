/*
 * Wraps a counting semaphore of the platform layer (sys), either named, so that processes share it
 * under "IPC_SEM_" plus the caller's name, or unnamed. create and open fill m_sem, m_name, m_named
 * and m_creator. close reads those fields to decide whether to unlink the name, which it does only
 * for a named semaphore this object created, then resets them all so the object can be created or
 * opened again. lock and tryLock turn the platform's codes into 0 (taken), 1 (timed out or would
 * block) or 3 (error), and every error is logged into the ExecutionInfo.
 */
#include "nmb/ipc/ipc_semaphore.h"

#include <cstdio>
#include <cstring>

#include "nmb/ipc/ipc_types.h"

namespace sys = nmb::ipcsys;

IpcSemaphore::IpcSemaphore() { m_name[0] = '\0'; }

// A failed create is logged only into this local info; m_sem then stays null, so later calls fail
// with 99950.
IpcSemaphore::IpcSemaphore(unsigned int count) {
    m_name[0] = '\0';
    ExecutionInfo info;
    create(&info, count);
}

// For a named semaphore this object created, closing here also unlinks the name.
IpcSemaphore::~IpcSemaphore() {
    if (m_sem) {
        ExecutionInfo info;
        close(&info);
    }
}

// Example: name "x" gives "IPC_SEM_x". The 8-character prefix plus at most kMaxName (243)
// characters is 251, which fits m_name[254] with its terminator. A null name is accepted only when
// not global, and then leaves the semaphore unnamed.
bool IpcSemaphore::makeName(ExecutionInfo* info, const char* name, bool global) {
    if (global && !name) {
        IPC_REC(info, 2, 99900, "error, the global semaphores must have name");
        return false;
    }
    if (name) {
        size_t n = std::strlen(name);
        if (n == 0 || n > kMaxName) {
            IPC_REC(info, 2, 99901,
                    "error, the semaphore name must have at leas 1 character and no more than %d",
                    static_cast<int>(kMaxName + 1));
            return false;
        }
        std::snprintf(m_name, sizeof m_name, "%s%s", "IPC_SEM_", name);
        m_named = true;
    } else {
        m_name[0] = '\0';
        m_named = false;
    }
    return true;
}

bool IpcSemaphore::create(ExecutionInfo* info, const char* name, unsigned int count, bool global,
                          CreateMode mode) {
    if (m_sem) {
        IPC_REC(info, 2, 99910, "error the semaphore  %s is already opened", m_name);
        return false;
    }
    if (!makeName(info, name, global)) return false;
    m_creator = true;
    // Example: a count of 3000000000 becomes 2147483647.
    if (count > kMaxCount) count = kMaxCount;
    if (m_named) {
        // The third argument asks for exclusive creation in every mode except JOIN_EXISTING, so
        // only REPLACE_EXISTING and EXCLUSIVE can get kExists here.
        int rc = sys::semCreateNamed(m_name, count, mode != JOIN_EXISTING, &m_sem);
        if (rc == sys::kExists && mode == REPLACE_EXISTING) {
            // A name left by a process that ended without closing: its count
            // and its waiters belong to an old connection.
            rc = sys::semUnlink(m_name);
            // kMissing is accepted because the name may vanish between the two calls. The
            // replacement is tried once, with no further loop.
            if (rc == 0 || rc == sys::kMissing) rc = sys::semCreateNamed(m_name, count, true, &m_sem);
        }
        if (rc != 0) {
            // A kernel object's name that exists is held by a living process.
            if (rc == sys::kExists && sys::kKernelObjects)
                IPC_REC(info, 2, rc, "The semaphore %s already exists", m_name);
            else
                IPC_REC(info, 2, rc, "error creating semaphore %s", m_name);
            // This leaves the object closed, so create can be called again.
            m_sem = nullptr;
            m_creator = false;
            return false;
        }
        return true;
    }
    int rc = sys::semCreateUnnamed(count, &m_sem);
    if (rc != 0) {
        IPC_REC(info, 2, rc, "error initializing semaphore");
        m_sem = nullptr;
        m_creator = false;
        return false;
    }
    return true;
}

bool IpcSemaphore::open(ExecutionInfo* info, const char* name, bool global) {
    if (m_sem) {
        IPC_REC(info, 2, 99910, "error the semaphore  %s is already opened", m_name);
        return false;
    }
    if (!makeName(info, name, global)) return false;
    // makeName accepts a null name when not global, so the unnamed case is refused here.
    if (!m_named) {
        // Nothing to open without a name.
        IPC_REC(info, 2, 99900, "error, the global semaphores must have name");
        return false;
    }
    int rc = sys::semOpenNamed(m_name, &m_sem);
    if (rc != 0) {
        IPC_REC(info, 2, rc, "error opening semaphore %s", m_name);
        m_sem = nullptr;
        return false;
    }
    m_creator = false;
    return true;
}

bool IpcSemaphore::close(ExecutionInfo* info) {
    if (!m_sem) return true;
    bool ok = true;
    if (m_named) {
        if (m_creator) {
            int rc = sys::semUnlink(m_name);
            if (rc != 0) {
                IPC_REC(info, 2, rc, "error unlinking semaphore %s", m_name);
                ok = false;
            }
        }
        int rc = sys::semCloseNamed(m_sem);
        if (rc != 0) {
            IPC_REC(info, 2, rc, "error closing semaphore %s", m_name);
            ok = false;
        }
    } else {
        int rc = sys::semDestroyUnnamed(m_sem);
        if (rc != 0) {
            IPC_REC(info, 2, rc, "error destroyng semaphore %s", m_name);
            ok = false;
        }
    }
    // The fields are reset even when unlink or close failed, so the object counts as closed and
    // the destructor does not try again.
    m_sem = nullptr;
    m_name[0] = '\0';
    m_creator = false;
    m_named = false;
    return ok;
}

int IpcSemaphore::lock(ExecutionInfo* info, unsigned int milliseconds) {
    if (!m_sem) {
        IPC_REC(info, 2, 99950, "the semaphore is closed");
        return 3;
    }
    // 0xFFFFFFFF waits without limit; any other value, 0 included, goes through the timed wait.
    int rc = milliseconds == 0xFFFFFFFFu ? sys::semWait(m_sem) : sys::semTimedWait(m_sem, milliseconds);
    if (rc == 0) return 0;
    if (rc == sys::kTimedOut) return 1;
    IPC_REC(info, 2, rc, "error locking semaphore %s", m_name);
    return 3;
}

// A return of 0 can mean an empty semaphore, a closed one or a failed query.
int IpcSemaphore::value() const {
    int v = 0;
    if (!m_sem || sys::semValue(m_sem, &v) != 0) return 0;
    return v;
}

int IpcSemaphore::tryLock(ExecutionInfo* info) {
    if (!m_sem) {
        IPC_REC(info, 2, 99950, "the semaphore is closed");
        return 3;
    }
    int rc = sys::semTryWait(m_sem);
    if (rc == 0) return 0;
    if (rc == sys::kWouldBlock) return 1;
    IPC_REC(info, 2, rc, "trylock error on semaphore %s", m_name);
    return 3;
}

bool IpcSemaphore::unlock(ExecutionInfo* info) {
    if (!m_sem) {
        IPC_REC(info, 2, 99950, "the semaphore is closed");
        return false;
    }
    int rc = sys::semPost(m_sem);
    if (rc == 0) return true;
    IPC_REC(info, 2, rc, "error unlocking semaphore %s", m_name);
    return false;
}
