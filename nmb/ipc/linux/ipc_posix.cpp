// The inter-process system calls of the Linux build: pthread read/write
// locks, POSIX named and process-shared semaphores, POSIX shared memory.
// Named semaphores and blocks appear under /dev/shm as "sem.<name>" and
// "<name>". Semaphores and blocks are made with mode 0600, so only processes
// of the same user take part. A block's owner mark is an exclusive flock on
// its creator's descriptor: the system drops it when that process ends.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "nmb/ipc/ipc_platform.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace nmb {
namespace ipcsys {

const int kBusy = EBUSY;
const int kTimedOut = ETIMEDOUT;
const int kWouldBlock = EAGAIN;
const int kExists = EEXIST;
const int kMissing = ENOENT;
const int kTooBig = EFBIG;
const int kTooSmall = ENXIO;
const bool kKernelObjects = false;

struct RwLock {
    pthread_rwlock_t lock;
};

int rwCreate(RwLock** lock) {
    RwLock* l = new (std::nothrow) RwLock;
    if (!l) return ENOMEM;
    int rc = pthread_rwlock_init(&l->lock, nullptr);
    if (rc != 0) {
        delete l;
        return rc;
    }
    *lock = l;
    return 0;
}

int rwDestroy(RwLock* lock) {
    if (!lock) return 0;
    int rc = pthread_rwlock_destroy(&lock->lock);
    delete lock;
    return rc;
}

int rwLock(RwLock* lock) { return pthread_rwlock_wrlock(&lock->lock); }
int rwTryLock(RwLock* lock) { return pthread_rwlock_trywrlock(&lock->lock); }
int rwReadLock(RwLock* lock) { return pthread_rwlock_rdlock(&lock->lock); }
int rwReadTryLock(RwLock* lock) { return pthread_rwlock_tryrdlock(&lock->lock); }
int rwUnlock(RwLock* lock) { return pthread_rwlock_unlock(&lock->lock); }

// A named semaphore is the system's pointer; an unnamed one a heap block.
struct Semaphore {
    sem_t* sem;
    sem_t own;
};

namespace {
// The C library keeps its named semaphores in one table of the process,
// which sem_open and sem_close change under a lock of its own that the
// thread checker cannot see: they are ordered here as well (they are rare:
// a connection's start and end).
std::mutex& namedSemaphores() {
    static std::mutex* m = new std::mutex;  // outlives threads still closing at exit
    return *m;
}
}  // namespace

int semCreateNamed(const char* name, unsigned count, bool exclusive, Semaphore** sem) {
    Semaphore* s = new (std::nothrow) Semaphore;
    if (!s) return ENOMEM;
    int flags = O_CREAT | (exclusive ? O_EXCL : 0);
    {
        std::lock_guard<std::mutex> g(namedSemaphores());
        s->sem = sem_open(name, flags, 0600, count);
    }
    if (s->sem == SEM_FAILED) {
        int e = errno;
        delete s;
        return e;
    }
    *sem = s;
    return 0;
}

int semOpenNamed(const char* name, Semaphore** sem) {
    Semaphore* s = new (std::nothrow) Semaphore;
    if (!s) return ENOMEM;
    {
        std::lock_guard<std::mutex> g(namedSemaphores());
        s->sem = sem_open(name, 0);
    }
    if (s->sem == SEM_FAILED) {
        int e = errno;
        delete s;
        return e;
    }
    *sem = s;
    return 0;
}

int semCloseNamed(Semaphore* sem) {
    int rc;
    {
        std::lock_guard<std::mutex> g(namedSemaphores());
        rc = sem_close(sem->sem) == 0 ? 0 : errno;
    }
    delete sem;
    return rc;
}

int semUnlink(const char* name) { return sem_unlink(name) == 0 ? 0 : errno; }

int semCreateUnnamed(unsigned count, Semaphore** sem) {
    Semaphore* s = new (std::nothrow) Semaphore;
    if (!s) return ENOMEM;
    if (sem_init(&s->own, 1, count) != 0) {
        int e = errno;
        delete s;
        return e;
    }
    s->sem = &s->own;
    *sem = s;
    return 0;
}

int semDestroyUnnamed(Semaphore* sem) {
    int rc = sem_destroy(&sem->own) == 0 ? 0 : errno;
    delete sem;
    return rc;
}

int semWait(Semaphore* sem) {
    for (;;) {
        if (sem_wait(sem->sem) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

namespace {
// ThreadSanitizer learns of a semaphore's hand-over from the waits it
// intercepts, and the wait on a chosen clock is not among them: what the
// poster wrote before its post is told here to come before the taker's reads.
void tookUnit(sem_t* sem) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(sem);
#else
    (void)sem;
#endif
}
}  // namespace

int semTimedWait(Semaphore* sem, unsigned ms) {
    // The deadline is on the monotonic clock: a wall clock set back or forward
    // while the wait runs must neither stretch it nor cut it short.
    timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return errno;
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
    }
    for (;;) {
        if (sem_clockwait(sem->sem, CLOCK_MONOTONIC, &deadline) == 0) {
            tookUnit(sem->sem);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int semTryWait(Semaphore* sem) {
    for (;;) {
        if (sem_trywait(sem->sem) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int semPost(Semaphore* sem) { return sem_post(sem->sem) == 0 ? 0 : errno; }

int semValue(Semaphore* sem, int* value) { return sem_getvalue(sem->sem, value) == 0 ? 0 : errno; }

namespace {
int setSize(int fd, uint64_t size) {
    if (size > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
    for (;;) {
        if (ftruncate(fd, static_cast<off_t>(size)) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}
}  // namespace

int shmCreate(const char* name, uint64_t size, int* fd) {
    int f = shm_open(name, O_CREAT | O_EXCL | O_RDWR, 0600);
    if (f < 0) return errno;
    // Marked before it is sized: an opener that finds the full size finds
    // the mark too.
    int rc = 0;
    while (flock(f, LOCK_EX) != 0) {
        if (errno != EINTR) {
            rc = errno;
            break;
        }
    }
    if (rc == 0) rc = setSize(f, size);
    if (rc != 0) {
        shm_unlink(name);
        ::close(f);
        return rc;
    }
    *fd = f;
    return 0;
}

int shmOpen(const char* name, int* fd) {
    int f = shm_open(name, O_RDWR, 0600);
    if (f < 0) return errno;
    *fd = f;
    return 0;
}

int shmGetSize(int fd, uint64_t* size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    *size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
    return 0;
}

int shmMap(int fd, size_t size, void** address) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return errno;
    *address = p;
    return 0;
}

int shmUnmap(void* address, size_t size) { return munmap(address, size) == 0 ? 0 : errno; }

int shmClose(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int shmUnlink(const char* name) { return shm_unlink(name) == 0 ? 0 : errno; }

int shmOwnerGone(int fd, bool* gone) {
    // A shared lock is granted only when no exclusive one is held.
    for (;;) {
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
            flock(fd, LOCK_UN);
            *gone = true;
            return 0;
        }
        if (errno == EWOULDBLOCK) {
            *gone = false;
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int shmCheckSize(int fd, uint64_t size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    return st.st_size >= 0 && static_cast<uint64_t>(st.st_size) >= size ? 0 : kTooSmall;
}

namespace {
// The guarded run of this thread, if one is running. SIGBUS is taken with
// SA_NODEFER, so leaving the handler by siglongjmp leaves the signal mask as
// it was and the jump needs no saved mask.
struct BusGuard {
    sigjmp_buf env;
};
thread_local BusGuard* t_busGuard = nullptr;
struct sigaction s_previousBus;

void onBus(int sig, siginfo_t* si, void* context) {
    BusGuard* g = t_busGuard;
    if (g) {
        t_busGuard = nullptr;
        siglongjmp(g->env, 1);
    }
    // Not a guarded access: what was there before this handler decides.
    if (s_previousBus.sa_flags & SA_SIGINFO) {
        if (s_previousBus.sa_sigaction) {
            s_previousBus.sa_sigaction(sig, si, context);
            return;
        }
    } else if (s_previousBus.sa_handler != SIG_DFL && s_previousBus.sa_handler != SIG_IGN) {
        s_previousBus.sa_handler(sig);
        return;
    }
    // The default action: the faulting access runs again and ends the
    // process as it would have without this handler.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGBUS, &dfl, nullptr);
}

void installBusHandler() {
    struct sigaction sa {};
    sa.sa_sigaction = onBus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &s_previousBus);
}

// Kept out of line so that the compiler cannot move an access of fn across
// the sigsetjmp.
__attribute__((noinline)) int runGuarded(BusGuard* g, void (*fn)(void*), void* arg) {
    if (sigsetjmp(g->env, 0) != 0) return kTooSmall;
    t_busGuard = g;
    fn(arg);
    t_busGuard = nullptr;
    return 0;
}
}  // namespace

int shmGuarded(void (*fn)(void*), void* arg) {
    static std::once_flag once;
    std::call_once(once, installBusHandler);
    BusGuard g;
    return runGuarded(&g, fn, arg);
}

unsigned long long randomToken() {
    unsigned long long v = 0;
    unsigned char* p = reinterpret_cast<unsigned char*>(&v);
    size_t got = 0;
    while (got < sizeof v) {
        ssize_t n = getrandom(p + got, sizeof v - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel source: the clock and the process still differ per call.
            timespec t{};
            clock_gettime(CLOCK_MONOTONIC, &t);
            static unsigned long long counter = 0;
            v ^= (static_cast<unsigned long long>(t.tv_nsec) << 20) ^ static_cast<unsigned long long>(t.tv_sec) ^
                 (static_cast<unsigned long long>(getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
            break;
        }
    }
    return v;
}

// Named blocks are the files of /dev/shm, named semaphores its files
// "sem.<name>".
int listNames(std::vector<std::string>* blocks, std::vector<std::string>* semaphores) {
    DIR* d = opendir("/dev/shm");
    if (!d) return errno;
    const uid_t me = geteuid();
    while (dirent* e = readdir(d)) {
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
        if (std::strncmp(e->d_name, "sem.", 4) == 0)
            semaphores->push_back(e->d_name + 4);
        else
            blocks->push_back(e->d_name);
    }
    closedir(d);
    return 0;
}

// A block has no backing file here.
const bool kBackingFiles = false;

int fileOpen(const char*, bool, int*) { return ENOTSUP; }

int fileFlush(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int fileClose(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int shmCreateBacked(const char* name, uint64_t size, int fileFd, int* fd) {
    return fileFd < 0 ? shmCreate(name, size, fd) : ENOTSUP;
}

int shmFlush(void*, size_t) { return 0; }

unsigned long long processId() { return static_cast<unsigned long long>(getpid()); }

bool processRuns(unsigned long long pid) {
    if (pid == 0 || pid > static_cast<unsigned long long>(INT_MAX)) return true;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    // An ended process keeps its id until its parent reaps it: state Z (or
    // X) after the name in parentheses.
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%llu/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) return true;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    return !(close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X'));
}

unsigned onlineProcessors() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1u : static_cast<unsigned>(n);
}

void sleepMs(unsigned ms) {
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace ipcsys
}  // namespace nmb
