// What the Windows build does not have yet, or takes from the system here.
// It has no TLS library yet: a chain that asks for a TLS layer gets none, and
// its connection is refused (never carried in clear text). Short tasks run on
// the system thread pool.
#include <windows.h>

#include <new>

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
