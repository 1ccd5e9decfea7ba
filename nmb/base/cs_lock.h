// Mutex wrapper used by every part of the framework, and a locked counter.
#pragma once

#include <pthread.h>
#include <cstdint>
#include <type_traits>

#include "nmb/base/platform.h"

// One POSIX mutex, recursive on request. A failing lock, unlock or try-lock
// prints a "QRT00xx" line on standard output and the caller goes on.
class CS__Lock_t {
public:
    explicit CS__Lock_t(bool recursive = true);
    ~CS__Lock_t();
    CS__Lock_t(const CS__Lock_t&) = delete;
    CS__Lock_t& operator=(const CS__Lock_t&) = delete;

    // Re-creates the mutex; only for a lock that is not held by anybody.
    void init(bool recursive);
    void lock();
    void unlock();
    bool tryLock();

    // How many times the owning thread holds the lock (0 when free).
    int count() const { return m_count; }
    // A lock held only for moments (a pool's): lock() first tries this
    // many times, pausing the processor between tries, before it waits
    // in the kernel. 0 (the default) waits at once.
    void setSpin(unsigned tries) { m_spin = tries; }
    nmb::native_lock_t* native() { return &m_mutex; }

    // Test seam: the mutex calls, so that their failure paths can be driven.
    struct Ops {
        int (*lock)(pthread_mutex_t*);
        int (*unlock)(pthread_mutex_t*);
        int (*trylock)(pthread_mutex_t*);
    };
    static void setOpsForTest(const Ops* ops);

private:
    nmb::native_lock_t m_mutex;
    bool m_init = false;
    int m_count = 0;  // touched only by the owner
    unsigned m_spin = 0;
};

// Scoped holder of a CS__Lock_t, or of the platform's lock of objects no
// thread takes twice (nmb::plain_lock_t) where that is another type (an SRW
// lock on Windows, held exclusively).
class CS__Guard_t {
public:
    explicit CS__Guard_t(CS__Lock_t& l) : m_plainHeld(false) {
        m_held.lock = &l;
        l.lock();
    }
    template <class Plain, typename std::enable_if<std::is_same<Plain, nmb::plain_lock_t>::value &&
                                                       !std::is_same<Plain, CS__Lock_t>::value,
                                                   int>::type = 0>
    explicit CS__Guard_t(Plain& l) : m_plainHeld(true) {
        m_held.plain = &l;
        l.lock();
    }
    // Which lock is held is told by a flag set with the pointer, never by a
    // null pointer: wherever the guard is inlined the flag is known, so no
    // optimised build sees a call through null.
    ~CS__Guard_t() {
        if (m_plainHeld)
            m_held.plain->unlock();
        else
            m_held.lock->unlock();
    }
    CS__Guard_t(const CS__Guard_t&) = delete;
    CS__Guard_t& operator=(const CS__Guard_t&) = delete;

private:
    union {
        CS__Lock_t* lock;
        nmb::plain_lock_t* plain;
    } m_held;
    const bool m_plainHeld;
};

namespace nmb {
// Tries of a pool's lock before its taker waits in the kernel: pools hold
// their locks for a lookup or an append, far shorter than a sleep and a
// wake-up.
constexpr unsigned kPoolLockSpin = 100;
}  // namespace nmb

namespace nmb_util {

// Signed 32-bit counter under its own lock, which no caller takes twice: a
// recursive CS__Lock_t here, a slim reader/writer lock on Windows
// (nmb::plain_lock_t). Both getters return the value before advancing it by
// one: getCurrent is not a read-only look.
class UniqueCounter {
public:
    typedef nmb::plain_lock_t lock_type;
    UniqueCounter() = default;
    int32_t getNext();
    int32_t getCurrent();

private:
    lock_type m_lock;
    int32_t m_value = 0;
};

}  // namespace nmb_util
