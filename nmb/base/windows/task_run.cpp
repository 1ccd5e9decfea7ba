// Short tasks of the protocol layers (nmb::thread::run) run on the system
// thread pool here: each task is handed over once and freed by the pool
// callback that ran it, or by the caller's side when the pool refused it.
#include <windows.h>

#include <new>

#include "nmb/base/nmb_thread.h"
#include "nmb/base/windows/threadpool.h"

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
