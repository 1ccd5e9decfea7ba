// What the Windows build does not have yet, or takes from the system here.
// It has no TLS library yet: a chain that asks for a TLS layer gets none, and
// its connection is refused (never carried in clear text). The shared-memory
// transport answers "not supported" for its named objects until their
// Windows forms exist; its process-local locks and the process facts are
// real. Short tasks run on the system thread pool.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "nmb/ipc/ipc_platform.h"
#include "nmb/nmb_thread.h"
#include "nmb/windows/threadpool.h"
#include "nmb/protocols/logical_protocol.h"

Logical_Protocol* makeTlsLayer(LP_Interface*, NMB_SSL_Context*) { return nullptr; }

namespace {

struct Task {
    void (*fn)(void*);
    void* data;
};

bool runTask(void* p) {
    Task* t = static_cast<Task*>(p);
    t->fn(t->data);
    delete t;
    return true;
}

}  // namespace

// Short tasks of the protocol layers go to the system thread pool here.
bool nmb::thread::run(void (*fn)(void*), void* data) {
    if (fn == nullptr) return false;
    Task* t = new (std::nothrow) Task{fn, data};
    if (t == nullptr) return false;
    if (OS_TrySubmitThreadpoolCallback(runTask, t)) return true;
    delete t;
    return false;
}

namespace nmb {
namespace ipcsys {

const int kBusy = EBUSY;
const int kTimedOut = ETIMEDOUT;
const int kWouldBlock = EAGAIN;
const int kExists = EEXIST;
const int kMissing = ENOENT;
const int kTooBig = EFBIG;

// Process-local read/write locks are real (slim reader/writer locks): the
// transport's classes build them at start-up.
struct RwLock {
    SRWLOCK lock = SRWLOCK_INIT;
    std::atomic<bool> exclusive{false};
};

int rwCreate(RwLock** lock) {
    if (lock == nullptr) return EINVAL;
    *lock = new (std::nothrow) RwLock();
    return *lock ? 0 : ENOMEM;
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
    // Held exclusively, no reader can hold it too: the flag tells the mode.
    if (lock->exclusive) {
        lock->exclusive = false;
        ReleaseSRWLockExclusive(&lock->lock);
    } else {
        ReleaseSRWLockShared(&lock->lock);
    }
    return 0;
}

int semCreateNamed(const char*, unsigned, bool, Semaphore** sem) {
    if (sem) *sem = nullptr;
    return ENOSYS;
}
int semOpenNamed(const char*, Semaphore** sem) {
    if (sem) *sem = nullptr;
    return ENOSYS;
}
int semCloseNamed(Semaphore*) { return ENOSYS; }
int semUnlink(const char*) { return ENOSYS; }
int semCreateUnnamed(unsigned, Semaphore** sem) {
    if (sem) *sem = nullptr;
    return ENOSYS;
}
int semDestroyUnnamed(Semaphore*) { return ENOSYS; }
int semWait(Semaphore*) { return ENOSYS; }
int semTimedWait(Semaphore*, unsigned) { return ENOSYS; }
int semTryWait(Semaphore*) { return ENOSYS; }
int semPost(Semaphore*) { return ENOSYS; }

int shmCreate(const char*, int* fd) {
    if (fd) *fd = -1;
    return ENOSYS;
}
int shmOpen(const char*, int* fd) {
    if (fd) *fd = -1;
    return ENOSYS;
}
int shmSetSize(int, uint64_t) { return ENOSYS; }
int shmGetSize(int, uint64_t* size) {
    if (size) *size = 0;
    return ENOSYS;
}
int shmMap(int, size_t, void** address) {
    if (address) *address = nullptr;
    return ENOSYS;
}
int shmUnmap(void*, size_t) { return ENOSYS; }
int shmClose(int) { return ENOSYS; }
int shmUnlink(const char*) { return ENOSYS; }

unsigned long long processId() { return GetCurrentProcessId(); }
unsigned onlineProcessors() {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwNumberOfProcessors ? si.dwNumberOfProcessors : 1;
}
void sleepMs(unsigned ms) { Sleep(ms); }

}  // namespace ipcsys
}  // namespace nmb
