// One object of a type per thread, made on the thread's first use and
// destroyed when the thread ends: the scratch or the spares a thread keeps
// for itself so that it takes nothing from the heap, or from a shared lock,
// for each operation.
//
// - The object is freed by a thread-specific key's destructor, not as a
//   thread_local object with a destructor, for which the C library would
//   keep a record on the heap that only the thread's own storage points to.
// - While the thread lives, the object is also listed process-wide: what a
//   thread still running at exit holds is then reachable from static
//   storage, not only through that thread's own storage, which a leak
//   checker may not look at for every thread it finds.
// - The object's destructor runs on the ending thread; what it gives back
//   there, and whatever the thread's later destructors ask for, is served
//   without an object (get() answers null from then on).
#pragma once

#include <pthread.h>

#include <mutex>
#include <new>
#include <unordered_set>

namespace nmb {

template <typename T>
class ThreadStore {
public:
    // The calling thread's object; null when it cannot have one (no memory,
    // no key, or the thread is ending).
    static T* get() {
        T*& mine = slot();
        if (mine != nullptr) return mine;
        bool& tried = triedSlot();
        if (tried) return nullptr;
        tried = true;
        ThreadStore& s = instance();
        if (!s.m_keyed) return nullptr;
        T* made = new (std::nothrow) T();
        if (made == nullptr) return nullptr;
        if (!s.add(made) || pthread_setspecific(s.m_key, made) != 0) {
            s.remove(made);
            delete made;
            return nullptr;
        }
        mine = made;
        return made;
    }

    // How many threads hold an object now.
    static size_t count() {
        ThreadStore& s = instance();
        std::lock_guard<std::mutex> g(s.m_lock);
        return s.m_all.size();
    }

private:
    ThreadStore() { m_keyed = pthread_key_create(&m_key, &ThreadStore::threadEnds) == 0; }

    static ThreadStore& instance() {
        // Never destroyed: threads may end after static destruction began.
        static ThreadStore* s = new ThreadStore();
        return *s;
    }
    // Plain pointers and flags of the thread: nothing with a destructor.
    static T*& slot() {
        static thread_local T* t = nullptr;
        return t;
    }
    static bool& triedSlot() {
        static thread_local bool tried = false;
        return tried;
    }

    static void threadEnds(void* p) {
        T* obj = static_cast<T*>(p);
        slot() = nullptr;
        instance().remove(obj);
        delete obj;
    }

    bool add(T* obj) {
        std::lock_guard<std::mutex> g(m_lock);
        try {
            m_all.insert(obj);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    void remove(T* obj) {
        std::lock_guard<std::mutex> g(m_lock);
        m_all.erase(obj);
    }

    pthread_key_t m_key{};
    bool m_keyed = false;
    std::mutex m_lock;
    std::unordered_set<T*> m_all;
};

}  // namespace nmb
