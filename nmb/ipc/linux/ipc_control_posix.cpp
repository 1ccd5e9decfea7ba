// The close signal of a connection in the Linux build: a named semaphore
// "CTRL_" + channel name (so "sem.IPC_SEM_CTRL_<channel>" in /dev/shm) with
// count 0, posted once by its side's close. The creating side removes the
// name when it closes; a name left by a killed process is replaced. A peer
// that is killed posts nothing: the wait only times out.
#include <string>

#include "nmb/ipc/ipc_control.h"
#include "nmb/ipc/ipc_semaphore.h"

struct IpcControl::Impl {
    IpcSemaphore sem;
};

IpcControl::IpcControl() : m_impl(new Impl) {}

IpcControl::~IpcControl() { delete m_impl; }

bool IpcControl::create(ExecutionInfo* info, const char* channel) {
    std::string name = std::string("CTRL_") + channel;
    return m_impl->sem.create(info, name.c_str(), 0, true, IpcSemaphore::REPLACE_EXISTING);
}

bool IpcControl::open(ExecutionInfo* info, const char* channel) {
    std::string name = std::string("CTRL_") + channel;
    return m_impl->sem.open(info, name.c_str(), true);
}

bool IpcControl::signal(ExecutionInfo* info) { return m_impl->sem.unlock(info); }

int IpcControl::wait(ExecutionInfo* info, unsigned int milliseconds) { return m_impl->sem.lock(info, milliseconds); }

bool IpcControl::close(ExecutionInfo* info) { return m_impl->sem.close(info); }

bool IpcControl::isOpen() const { return m_impl->sem.isOpen(); }

void* IpcControl::holdService() { return nullptr; }

void IpcControl::releaseService(void*) {}
