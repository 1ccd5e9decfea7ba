/*
 * Wraps a pthread mutex, plain or recursive, and counts successful acquisitions in m_count. Every
 * lock, unlock and trylock goes through the g_ops table, which setOpsForTest can replace; a null
 * argument restores the POSIX calls. Failures are printed to stdout with a code and the count.
 */
#include "nmb/base/cs_lock.h"

#include <cerrno>
#include <cstdio>

namespace {

const CS__Lock_t::Ops kPosixOps = {pthread_mutex_lock, pthread_mutex_unlock, pthread_mutex_trylock};
const CS__Lock_t::Ops* g_ops = &kPosixOps;

inline void cpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

void report(const char* code, int err, const char* what, int count) {
    std::printf("%s erro %d em mutex %s, count=%d\n", code, err, what, count);
    std::fflush(stdout);
}

}  // namespace

void CS__Lock_t::setOpsForTest(const Ops* ops) { g_ops = ops ? ops : &kPosixOps; }

CS__Lock_t::CS__Lock_t(bool recursive) { init(recursive); }

CS__Lock_t::~CS__Lock_t() {
    if (m_init) pthread_mutex_destroy(&m_mutex);
}

void CS__Lock_t::init(bool recursive) {
    // Destroying a mutex that is already set up first lets init run again on a live object; the
    // count restarts at zero.
    if (m_init) pthread_mutex_destroy(&m_mutex);
    if (recursive) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&m_mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    } else {
        pthread_mutex_init(&m_mutex, nullptr);
    }
    m_init = true;
    m_count = 0;
}

void CS__Lock_t::lock() {
    // Tries m_spin times without blocking, pausing the CPU between tries on x86, before falling
    // back to the blocking lock.
    for (unsigned i = 0; i < m_spin; ++i) {
        int rc = g_ops->trylock(&m_mutex);
        if (rc == 0) {
            ++m_count;
            return;
        }
        if (rc != EBUSY) break;  // the wait below reports what is wrong
        cpuRelax();
    }
    int rc = g_ops->lock(&m_mutex);
    if (rc != 0) report("QRT0054", rc, "lock", m_count);
    ++m_count;  // on failure the caller goes on as if it held the lock
}

void CS__Lock_t::unlock() {
    int before = m_count;
    if (m_count > 0) --m_count;
    int rc = g_ops->unlock(&m_mutex);
    if (rc == EPERM) {
        // Not the owner: the count was not ours to change.
        m_count = before;
        return;
    }
    if (rc != 0) report("QRT0073", rc, "unlock", before);
}

bool CS__Lock_t::tryLock() {
    int rc = g_ops->trylock(&m_mutex);
    if (rc == 0) {
        ++m_count;
        return true;
    }
    if (rc != EBUSY) report("QRT0093", rc, "trylock", m_count);
    return false;
}
