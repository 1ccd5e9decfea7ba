// The inter-process system calls of the Windows build: slim reader/writer
// locks, semaphore objects and pagefile-backed file mappings.
//
// Answers are Win32 error numbers (0 on success). Named objects live in the
// session's namespace under the name given (a backslash, the namespace
// separator, is refused like a slash), so only processes of the same logon
// session meet; they belong to the system until the last handle to them is
// closed, so "unlink" has nothing to remove and a name that is still open
// anywhere cannot be created again. A mapping is sized when it is created
// (both halves of the 64-bit size are given to the system); opening one
// reports the size of its whole view, which is at least what its creator
// asked for. A mapping handle is carried in the interface's int: the system
// guarantees that handles have 32 significant bits.
#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "nmb/ipc/ipc_platform.h"

namespace nmb {
namespace ipcsys {

const int kBusy = ERROR_BUSY;
const int kTimedOut = WAIT_TIMEOUT;
const int kWouldBlock = WAIT_TIMEOUT;
const int kExists = ERROR_ALREADY_EXISTS;
const int kMissing = ERROR_FILE_NOT_FOUND;
const int kTooBig = ERROR_FILE_TOO_LARGE;
const int kTooSmall = ERROR_INVALID_DATA;
const bool kKernelObjects = true;

namespace {

int lastError() {
    DWORD e = GetLastError();
    return e == 0 ? static_cast<int>(ERROR_GEN_FAILURE) : static_cast<int>(e);
}

bool validName(const char* name) {
    return name && name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strchr(name, '\\') == nullptr;
}

HANDLE toHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

// The int of the interface for a handle; the handle is closed when it has
// more significant bits than the int holds.
int fromHandle(HANDLE h, int* fd) {
    intptr_t v = reinterpret_cast<intptr_t>(h);
    if (v <= 0 || v > INT_MAX) {
        CloseHandle(h);
        return ERROR_INVALID_HANDLE;
    }
    *fd = static_cast<int>(v);
    return 0;
}

}  // namespace

// Process-local read/write locks: slim reader/writer locks. Held
// exclusively, no reader can hold the lock too, so the flag tells the mode
// of the release. The lock word is zero while nobody holds the lock: a
// release then is refused instead of corrupting the lock.
struct RwLock {
    SRWLOCK lock = SRWLOCK_INIT;
    std::atomic<bool> exclusive{false};
};

int rwCreate(RwLock** lock) {
    if (lock == nullptr) return ERROR_INVALID_PARAMETER;
    *lock = new (std::nothrow) RwLock();
    return *lock ? 0 : static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
}
int rwDestroy(RwLock* lock) {
    delete lock;
    return 0;
}
int rwLock(RwLock* lock) {
    AcquireSRWLockExclusive(&lock->lock);
    lock->exclusive = true;
    return 0;
}
int rwTryLock(RwLock* lock) {
    if (!TryAcquireSRWLockExclusive(&lock->lock)) return kBusy;
    lock->exclusive = true;
    return 0;
}
int rwReadLock(RwLock* lock) {
    AcquireSRWLockShared(&lock->lock);
    return 0;
}
int rwReadTryLock(RwLock* lock) { return TryAcquireSRWLockShared(&lock->lock) ? 0 : kBusy; }
int rwUnlock(RwLock* lock) {
    if (lock->lock.Ptr == nullptr) return ERROR_NOT_LOCKED;
    if (lock->exclusive) {
        lock->exclusive = false;
        ReleaseSRWLockExclusive(&lock->lock);
    } else {
        ReleaseSRWLockShared(&lock->lock);
    }
    return 0;
}

// Named and unnamed semaphores are both semaphore objects.
struct Semaphore {
    HANDLE handle;
};

namespace {
constexpr LONG kMaxCount = 0x7FFFFFFF;

int newSemaphore(HANDLE h, Semaphore** sem) {
    Semaphore* s = new (std::nothrow) Semaphore{h};
    if (!s) {
        CloseHandle(h);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *sem = s;
    return 0;
}

int closeSemaphore(Semaphore* sem) {
    if (!sem) return 0;
    int rc = CloseHandle(sem->handle) ? 0 : lastError();
    delete sem;
    return rc;
}
}  // namespace

int semCreateNamed(const char* name, unsigned count, bool exclusive, Semaphore** sem) {
    if (!validName(name)) return ERROR_INVALID_NAME;
    if (count > static_cast<unsigned>(kMaxCount)) count = kMaxCount;
    HANDLE h = CreateSemaphoreA(nullptr, static_cast<LONG>(count), kMaxCount, name);
    if (!h) return lastError();
    // An existing semaphore is opened with its own count, not the one asked.
    if (exclusive && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return kExists;
    }
    return newSemaphore(h, sem);
}

int semOpenNamed(const char* name, Semaphore** sem) {
    if (!validName(name)) return ERROR_INVALID_NAME;
    HANDLE h = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name);
    if (!h) return lastError();
    return newSemaphore(h, sem);
}

int semCloseNamed(Semaphore* sem) { return closeSemaphore(sem); }

int semUnlink(const char* name) { return validName(name) ? 0 : static_cast<int>(ERROR_INVALID_NAME); }

int semCreateUnnamed(unsigned count, Semaphore** sem) {
    if (count > static_cast<unsigned>(kMaxCount)) count = kMaxCount;
    HANDLE h = CreateSemaphoreA(nullptr, static_cast<LONG>(count), kMaxCount, nullptr);
    if (!h) return lastError();
    return newSemaphore(h, sem);
}

int semDestroyUnnamed(Semaphore* sem) { return closeSemaphore(sem); }

int semTimedWait(Semaphore* sem, unsigned ms) {
    // INFINITE is the one value that does not time out.
    if (ms == INFINITE) ms = INFINITE - 1;
    switch (WaitForSingleObject(sem->handle, ms)) {
        case WAIT_OBJECT_0: return 0;
        case WAIT_TIMEOUT: return kTimedOut;
        case WAIT_FAILED: return lastError();
        default: return ERROR_GEN_FAILURE;
    }
}

int semWait(Semaphore* sem) {
    switch (WaitForSingleObject(sem->handle, INFINITE)) {
        case WAIT_OBJECT_0: return 0;
        case WAIT_FAILED: return lastError();
        default: return ERROR_GEN_FAILURE;
    }
}

int semTryWait(Semaphore* sem) { return semTimedWait(sem, 0); }

int semPost(Semaphore* sem) { return ReleaseSemaphore(sem->handle, 1, nullptr) ? 0 : lastError(); }

int semValue(Semaphore*, int* value) {
    *value = 0;
    return 0;
}

int shmCreate(const char* name, uint64_t size, int* fd) { return shmCreateBacked(name, size, -1, fd); }

int shmCreateBacked(const char* name, uint64_t size, int fileFd, int* fd) {
    if (!validName(name)) return ERROR_INVALID_NAME;
    if (size == 0) return ERROR_INVALID_PARAMETER;
    HANDLE h = CreateFileMappingA(fileFd < 0 ? INVALID_HANDLE_VALUE : toHandle(fileFd), nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                  static_cast<DWORD>(size & 0xFFFFFFFFu), name);
    if (!h) return lastError();
    // The system hands out the existing mapping (with its own size): the
    // caller asked for a new one.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return kExists;
    }
    return fromHandle(h, fd);
}

int shmOpen(const char* name, int* fd) {
    if (!validName(name)) return ERROR_INVALID_NAME;
    HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (!h) return lastError();
    return fromHandle(h, fd);
}

int shmGetSize(int fd, uint64_t* size) {
    void* view = MapViewOfFile(toHandle(fd), FILE_MAP_READ, 0, 0, 0);
    if (!view) return lastError();
    MEMORY_BASIC_INFORMATION mbi;
    SIZE_T got = VirtualQuery(view, &mbi, sizeof mbi);
    int rc = got == sizeof mbi ? 0 : lastError();
    UnmapViewOfFile(view);
    if (rc == 0) *size = static_cast<uint64_t>(mbi.RegionSize);
    return rc;
}

int shmMap(int fd, size_t size, void** address) {
    void* p = MapViewOfFile(toHandle(fd), FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (!p) return lastError();
    *address = p;
    return 0;
}

int shmUnmap(void* address, size_t) { return UnmapViewOfFile(address) ? 0 : lastError(); }

int shmClose(int fd) { return CloseHandle(toHandle(fd)) ? 0 : lastError(); }

int shmUnlink(const char* name) { return validName(name) ? 0 : static_cast<int>(ERROR_INVALID_NAME); }

// A mapping lives while a handle to it is open: none outlives its processes,
// so there is no stale block to find, and a dead peer is told by its
// abandoned close mutex instead.
int shmOwnerGone(int, bool* gone) {
    *gone = false;
    return 0;
}

// A mapping keeps the size it was created with.
int shmCheckSize(int, uint64_t) { return 0; }

// A mapped section keeps its size while any view of it is open.
int shmGuarded(void (*fn)(void*), void* arg) {
    fn(arg);
    return 0;
}

// Kernel objects go with their last handle: nothing of an ended process is
// left to find.
int listNames(std::vector<std::string>*, std::vector<std::string>*) { return 0; }

const bool kBackingFiles = true;

int fileOpen(const char* path, bool create, int* fd) {
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError();
    return fromHandle(h, fd);
}

int fileFlush(int fd) { return FlushFileBuffers(toHandle(fd)) ? 0 : lastError(); }

int fileClose(int fd) { return CloseHandle(toHandle(fd)) ? 0 : lastError(); }

int shmFlush(void* address, size_t length) { return FlushViewOfFile(address, length) ? 0 : lastError(); }

unsigned long long processId() { return GetCurrentProcessId(); }

// Not asked here: nothing is left to reclaim (see listNames).
bool processRuns(unsigned long long) { return true; }

unsigned long long randomToken() {
    unsigned long long v = 0;
    HCRYPTPROV prov = 0;
    bool ok = CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    if (ok) {
        ok = CryptGenRandom(prov, sizeof v, reinterpret_cast<BYTE*>(&v)) != FALSE;
        CryptReleaseContext(prov, 0);
    }
    if (!ok) {
        LARGE_INTEGER t;
        QueryPerformanceCounter(&t);
        static LONG counter = 0;
        v = static_cast<unsigned long long>(t.QuadPart) ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 40) ^
            (static_cast<unsigned long long>(InterlockedIncrement(&counter)) * 0x9E3779B97F4A7C15ull);
    }
    return v;
}

unsigned onlineProcessors() {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwNumberOfProcessors ? si.dwNumberOfProcessors : 1;
}

void sleepMs(unsigned ms) { Sleep(ms); }

}  // namespace ipcsys
}  // namespace nmb
