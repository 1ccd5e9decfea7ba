/*
 * Wraps one named system shared-memory block. open checks the name and size, forms the system name
 * "SM_" + name, creates the object (createFileMap) or opens an existing one (openFileMap), then
 * maps m_size bytes, and on failure undoes whatever of the map and descriptor it made. write and
 * read both go through copy, which checks the range and the object's current size before a memcpy.
 * close unmaps, removes the name when this object created it, and closes the descriptors; the
 * destructor calls it when anything is still held. open, copy, close, flush, openFile and
 * ownerGone take m_shmLock, and the protected helpers run inside them.
 */
#include "nmb/ipc/ipc_shared_memory.h"

#include <cstdio>
#include <cstring>

#include "nmb/ipc/ipc_platform.h"
#include "nmb/ipc/ipc_types.h"

namespace sys = nmb::ipcsys;

namespace {
// Wait time given to each IpcLocker in this file.
constexpr unsigned kInfinite = 0xFFFFFFFFu;
}

// m_name starts empty, so shmName gives an empty string until open forms a name.
IpcSharedMemory::IpcSharedMemory() { m_name[0] = '\0'; }

IpcSharedMemory::~IpcSharedMemory() {
    // Only an object still holding a mapping, a block descriptor or a backing file is closed; a
    // local ExecutionInfo takes the records since no caller's is at hand.
    if (m_address || m_fd >= 0 || m_fileFd >= 0) {
        ExecutionInfo info;
        close(&info);
    }
}

bool IpcSharedMemory::open(ExecutionInfo* info, bool create, bool global, const char* name,
                           unsigned long long size, bool exclusive) {
    // The lock is held through the whole open, so a copy or close on the same object never sees
    // the fields half set.
    IpcLocker g(info, &m_shmLock, kInfinite);
    if (g.result() != 0) {
        IPC_REC(info, 2, 80402, "Error locking lockRW");
        return false;
    }
    // A null name counts as length 0 and is refused like an empty one; the upper bound keeps "SM_"
    // plus the name inside m_name.
    size_t n = name ? std::strlen(name) : 0;
    if (n == 0 || n > kMaxName) {
        IPC_REC(info, 2, 78001, "the shared memory name must have at least 1 character and no more than %d",
                static_cast<int>(kMaxName + 1));
        return false;
    }
    // The SIZE_MAX test keeps the later static_cast<size_t> of m_size from cutting the value on a
    // build whose size_t is narrower than 64 bits.
    if (size == 0 || size > kMaxSize || size > static_cast<unsigned long long>(SIZE_MAX)) {
        IPC_REC(info, 3, 78008, "the shared memory size %llu is out of range", size);
        return false;
    }
    // The fields are set before any system call because createFileMap, openFileMap and map read
    // m_name and m_size from the object.
    std::snprintf(m_name, sizeof m_name, "SM_%s", name);
    m_create = create;
    m_global = global;
    m_size = size;
    bool ok = create ? createFileMap(info, exclusive) : openFileMap(info);
    // Mapping is tried only once a descriptor exists.
    if (ok) ok = map(info);
    if (ok) {
        // m_owner is set only on full success, so unlink(info, false) later removes just a name
        // this object made.
        m_owner = create;
        return true;
    }
    // Failure path: the mapping and descriptor made so far are released, and a name made by this
    // call is removed so a failed create leaves no block behind; the backing file in m_fileFd is
    // kept.
    if (m_address) {
        sys::shmUnmap(m_address, static_cast<size_t>(m_size));
        m_address = nullptr;
    }
    if (m_fd >= 0) {
        if (create) sys::shmUnlink(m_name);
        sys::shmClose(m_fd);
        m_fd = -1;
    }
    return false;
}

// Returns true only when both looks open the name and find its owner gone; a name that cannot be
// opened, or an owner query that fails, counts as not stale.
bool IpcSharedMemory::staleName(ExecutionInfo* info) {
    // Two looks a moment apart: a creator marks its block right after
    // making it, so a block without a mark both times was left by a process
    // that has ended.
    for (int look = 0; look < 2; ++look) {
        int fd = -1;
        if (sys::shmOpen(m_name, &fd) != 0) return false;
        bool gone = false;
        int rc = sys::shmOwnerGone(fd, &gone);
        sys::shmClose(fd);
        if (rc != 0 || !gone) return false;
        if (look == 0) sys::sleepMs(20);
    }
    IPC_REC_NOW(info, 3, 78010, "the shared memory '%s' was left by a process that has ended, removing it", m_name);
    return true;
}

bool IpcSharedMemory::createFileMap(ExecutionInfo* info, bool exclusive) {
    int rc = sys::shmCreateBacked(m_name, m_size, m_fileFd, &m_fd);
    // An exclusive create meets a taken name: if staleName finds the holder ended, the name is
    // removed and made again, and kMissing from the unlink means the name is already gone, which
    // serves as well. A living holder leaves rc at kExists, which ends in the error below.
    if (rc == sys::kExists && exclusive && staleName(info)) {
        rc = sys::shmUnlink(m_name);
        if (rc == 0 || rc == sys::kMissing) rc = sys::shmCreateBacked(m_name, m_size, m_fileFd, &m_fd);
    }
    // Without exclusive, the existing name is removed whatever its owner's state and the block is
    // made anew.
    if (rc == sys::kExists && !exclusive) {
        rc = sys::shmUnlink(m_name);
        if (rc != 0 && rc != sys::kMissing) {
            IPC_REC(info, 2, rc, "error creating shared memory, command unlink map file '%s'", m_name);
            // m_fd is reset on every failure so that open's cleanup and closeLocked find no
            // descriptor to close.
            m_fd = -1;
            return false;
        }
        rc = sys::shmCreateBacked(m_name, m_size, m_fileFd, &m_fd);
    }
    if (rc != 0) {
        // kKernelObjects only chooses the wording of the record.
        if (!sys::kKernelObjects)
            IPC_REC(info, 2, rc, "error creating shared memory '%s', size: %llu", m_name, m_size);
        else if (rc == sys::kExists)  // held by a living process
            IPC_REC(info, 2, rc, "The file mapping object '%s' already exists", m_name);
        else
            IPC_REC(info, 2, rc, "Could not create file mapping object '%s', size: %llu", m_name, m_size);
        m_fd = -1;
        return false;
    }
    return true;
}

bool IpcSharedMemory::openFileMap(ExecutionInfo* info) {
    // On the failures after this point m_fd stays set, and open's cleanup closes it without
    // unlinking, since create is false there.
    int rc = sys::shmOpen(m_name, &m_fd);
    if (rc != 0) {
        IPC_REC(info, 2, rc, "error oppening shared memory '%s'", m_name);
        m_fd = -1;
        return false;
    }
    uint64_t real = 0;
    rc = sys::shmGetSize(m_fd, &real);
    if (rc != 0) {
        IPC_REC(info, 2, rc, "error oppening shared memory '%s'", m_name);
        return false;
    }
    // A larger object is accepted and only m_size bytes of it are mapped: a 4096-byte object
    // opened with size 8192 is refused, and with size 1024 it is opened.
    if (real < m_size) {
        IPC_REC(info, 3, 78007, "the shared memory '%s' is smaller than the requested size: %llu", m_name,
                m_size);
        return false;
    }
    bool gone = false;
    rc = sys::shmOwnerGone(m_fd, &gone);
    // A failed owner query is treated like an absent owner, and the open fails.
    if (rc != 0 || gone) {
        IPC_REC(info, 3, 78011, "the shared memory '%s' has no living owner", m_name);
        return false;
    }
    return true;
}

bool IpcSharedMemory::ownerGone(ExecutionInfo* info) {
    IpcLocker g(info, &m_shmLock, kInfinite);
    // A failed lock or an unopened object reports false, and so does a failed query after its
    // record: only a positive answer from shmOwnerGone gives true.
    if (g.result() != 0 || m_fd < 0) return false;
    bool gone = false;
    int rc = sys::shmOwnerGone(m_fd, &gone);
    if (rc != 0) IPC_REC(info, 2, rc, "error looking for the owner of shared memory '%s'", m_name);
    return rc == 0 && gone;
}

bool IpcSharedMemory::map(ExecutionInfo* info) {
    void* p = nullptr;
    // The whole m_size is mapped from the start of the object; m_address stays untouched unless
    // the map succeeds.
    int rc = sys::shmMap(m_fd, static_cast<size_t>(m_size), &p);
    if (rc != 0) {
        IPC_REC(info, 2, rc, "Could not map view of file for shared memory '%s', size: %llu", m_name, m_size);
        return false;
    }
    m_address = p;
    return true;
}

bool IpcSharedMemory::unMap(ExecutionInfo* info) {
    // m_address is cleared even when the unmap fails, so no later call unmaps it twice;
    // closeLocked uses the result to decide whether to remove the name.
    if (!m_address) return true;
    int rc = sys::shmUnmap(m_address, static_cast<size_t>(m_size));
    m_address = nullptr;
    if (rc != 0) {
        IPC_REC(info, 2, rc, "Could not unmap view of file");
        return false;
    }
    return true;
}

bool IpcSharedMemory::write(ExecutionInfo* info, const void* data, unsigned long long offset,
                            unsigned long long length) {
    // copy takes one non-const pointer for both directions; with toBlock true it only reads from
    // it.
    return copy(info, const_cast<void*>(data), offset, length, true);
}

bool IpcSharedMemory::read(ExecutionInfo* info, void* buffer, unsigned long long offset,
                           unsigned long long length) {
    return copy(info, buffer, offset, length, false);
}

// The checks run in this order: lock, mapped, range, empty, current size; bytes are copied only
// after all of them pass.
bool IpcSharedMemory::copy(ExecutionInfo* info, void* outside, unsigned long long offset,
                           unsigned long long length, bool toBlock) {
    IpcLocker g(info, &m_shmLock, kInfinite);
    if (g.result() != 0) {
        IPC_REC(info, 2, 80402, "Error locking lockRW");
        return false;
    }
    if (!m_address) {
        if (toBlock)
            IPC_REC(info, 3, 78003, "write error, the shared memory is closed");
        else
            IPC_REC(info, 3, 78005, "read error, the shared memory is closed");
        return false;
    }
    // Written so that it cannot wrap: offset + length may not fit 64 bits.
    if (length > m_size || offset > m_size - length) {
        // With m_size 100, length 30 and offset 80, 80 > 100 - 30 = 70 ends here; offset 70 would
        // pass and copy the last 30 bytes.
        if (toBlock)
            IPC_REC(info, 3, 78004, "write error, the sum of the offset plus length is greater than the reserved area");
        else
            IPC_REC(info, 3, 78006, "read error, the sum of the offset plus length is greater than the reserved area");
        return false;
    }
    // A zero length is accepted at any offset up to m_size and returns before the size check.
    if (length == 0) return true;
    // Another process may have cut the block since it was mapped: pages past
    // its new end must not be touched.
    int rc = sys::shmCheckSize(m_fd, m_size);
    if (rc != 0) {
        IPC_REC(info, 3, 78009, "the shared memory '%s' was cut below its size %llu", m_name, m_size);
        return false;
    }
    // The size_t casts here are exact because open refused sizes above SIZE_MAX.
    char* at = static_cast<char*>(m_address) + offset;
    if (toBlock)
        std::memcpy(at, outside, static_cast<size_t>(length));
    else
        std::memcpy(outside, at, static_cast<size_t>(length));
    return true;
}

// Locked form of closeLocked; the destructor also comes this way.
bool IpcSharedMemory::close(ExecutionInfo* info) {
    IpcLocker g(info, &m_shmLock, kInfinite);
    if (g.result() != 0) {
        IPC_REC(info, 2, 80402, "Error locking lockRW");
        return false;
    }
    return closeLocked(info);
}

// Each later step runs even after an earlier one fails, and the result is false if any failed,
// except that a failed unmap skips removing the name and leaves m_owner set.
bool IpcSharedMemory::closeLocked(ExecutionInfo* info) {
    bool ok = true;
    bool unmapped = true;
    if (m_address) {
        unmapped = unMap(info);
        ok = unmapped;
    }
    if (m_fd >= 0) {
        // With ignoreMissing false, a name already removed by another process is recorded as an
        // error.
        if (unmapped) ok = unlink(info, false);
        int rc = sys::shmClose(m_fd);
        if (rc != 0) {
            IPC_REC(info, 2, rc, "Error on close map file '%s'", m_name);
            ok = false;
        }
        m_fd = -1;
    }
    if (m_fileFd >= 0) {
        int rc = sys::fileClose(m_fileFd);
        if (rc != 0) {
            IPC_REC(info, 2, rc, "Error on close file");
            ok = false;
        }
        m_fileFd = -1;
    }
    return ok;
}

bool IpcSharedMemory::unlink(ExecutionInfo* info, bool ignoreMissing) {
    if (!m_owner) return true;
    // m_owner is cleared before the system call, so the name is removed at most once even if this
    // attempt fails; an object that only opened the block returns true without touching it.
    m_owner = false;
    int rc = sys::shmUnlink(m_name);
    if (rc == 0 || (rc == sys::kMissing && ignoreMissing)) return true;
    IPC_REC(info, 2, rc, "Error on unlink map file '%s'", m_name);
    return false;
}

bool IpcSharedMemory::unlink(ExecutionInfo* info, const char* name) {
    // Needs no open object and checks no owner; a name already gone counts as removed, and a null
    // name is refused.
    if (!name) return false;
    char full[256];
    std::snprintf(full, sizeof full, "SM_%s", name);
    int rc = sys::shmUnlink(full);
    if (rc == 0 || rc == sys::kMissing) return true;
    IPC_REC(info, 2, rc, "Error on unlink map file '%s'", name);
    return false;
}

bool IpcSharedMemory::held(const char* name) {
    size_t n = name ? std::strlen(name) : 0;
    // This length check allows kMaxName + 1 characters, one more than open accepts. A failed owner
    // query reports the name as held.
    if (n == 0 || n > kMaxName + 1) return false;
    char full[256];
    std::snprintf(full, sizeof full, "SM_%s", name);
    int fd = -1;
    if (sys::shmOpen(full, &fd) != 0) return false;
    bool gone = false;
    int rc = sys::shmOwnerGone(fd, &gone);
    sys::shmClose(fd);
    return rc != 0 || !gone;
}

bool IpcSharedMemory::exists(const char* name) {
    size_t n = name ? std::strlen(name) : 0;
    if (n == 0 || n > kMaxName + 1) return false;
    char full[256];
    std::snprintf(full, sizeof full, "SM_%s", name);
    int fd = -1;
    // Only whether the name can be opened is tested, so an ended owner's block still counts as
    // existing.
    if (sys::shmOpen(full, &fd) != 0) return false;
    sys::shmClose(fd);
    return true;
}

bool IpcSharedMemory::openFile(ExecutionInfo* info, const char* name) {
    IpcLocker g(info, &m_shmLock, kInfinite);
    if (g.result() != 0) {
        IPC_REC(info, 2, 80402, "Error locking lockRW");
        return false;
    }
    // Where blocks have no backing file there is nothing to open and the call succeeds.
    if (!sys::kBackingFiles) return true;
    char path[256];
    // A null name forms "SM_.file"; a result over 254 characters, or a format error, gives kTooBig
    // without a system call.
    int n = std::snprintf(path, sizeof path, "SM_%s.file", name ? name : "");
    int rc = n < 0 || n > 254 ? sys::kTooBig : 0;
    int fd = -1;
    // m_create comes from the last open, so the file is made anew only after a create.
    if (rc == 0) rc = sys::fileOpen(path, m_create, &fd);
    if (rc != 0) {
        IPC_REC(info, 2, rc, "Could not open file '%s'", path);
        return false;
    }
    // The new file is opened before the old one is closed, so a failed open leaves the earlier
    // backing file in place.
    if (m_fileFd >= 0) sys::fileClose(m_fileFd);
    m_fileFd = fd;
    return true;
}

bool IpcSharedMemory::flush(ExecutionInfo* info, unsigned long long offset, unsigned long long length) {
    IpcLocker g(info, &m_shmLock, kInfinite);
    if (g.result() != 0) {
        IPC_REC(info, 2, 80402, "Error locking lockRW");
        return false;
    }
    // Without a backing file a flush has nothing to write and succeeds.
    if (m_fileFd < 0) return true;
    // Same no-wrap form as copy, with offset tested first so m_size - offset cannot wrap: m_size
    // 100, offset 90 and length 20 are refused since 20 > 10.
    if (offset > m_size || length > m_size - offset) {
        IPC_REC(info, 3, 78007, "offset plus size is out of bounds");
        return false;
    }
    // An empty range has no bytes of the view to write (the system would
    // take a length of 0 for the rest of the view).
    int rc = length == 0 ? 0
             : m_address ? sys::shmFlush(static_cast<char*>(m_address) + offset, static_cast<size_t>(length))
                         : sys::kMissing;
    // An unmapped object with a nonempty range reaches here with kMissing.
    if (rc != 0) {
        IPC_REC(info, 2, rc, "Could not flush view of file");
        return false;
    }
    // The file's buffers are flushed only after the view's range has been written.
    rc = sys::fileFlush(m_fileFd);
    if (rc != 0) {
        IPC_REC(info, 2, rc, "Could not flush file buffers");
        return false;
    }
    return true;
}
