// The close signal of a connection in the Windows build: the global mutex
// "Global\IPC_MUTEX_" + channel name. This side's mutex is created new by
// the connection's IpcMutexFactory and owned by the factory's service thread
// until the close releases it (orderly and forced closes alike, so the peer
// always wakes). The peer's mutex is opened by name; a wait that acquires it
// (released, or abandoned because the peer's process ended) gives it back at
// once, so no thread of this process keeps the peer's mutex. A manager that
// runs inter-process handles holds a factory of its own, so that the mutex
// service keeps running between its connections.
#include "nmb/ipc/ipc_control.h"
#include "nmb/ipc/windows/ipc_mutex.h"
#include "nmb/ipc/windows/ipc_mutex_factory.h"

struct IpcControl::Impl {
    IpcMutexFactory* factory = nullptr;  // this side's signal only
    IpcMutex peer;
};

IpcControl::IpcControl() : m_impl(new Impl) {}

IpcControl::~IpcControl() {
    if (m_impl->factory) {
        ExecutionInfo info;
        close(&info);
    }
    delete m_impl->factory;
    delete m_impl;
}

bool IpcControl::create(ExecutionInfo* info, const char* channel) {
    if (!m_impl->factory) m_impl->factory = new IpcMutexFactory;
    return m_impl->factory->createMutex(info, channel);
}

bool IpcControl::open(ExecutionInfo* info, const char* channel) { return m_impl->peer.open(info, channel, true); }

bool IpcControl::signal(ExecutionInfo* info) {
    return m_impl->factory && m_impl->factory->isOpen() && m_impl->factory->releaseMutex(info);
}

int IpcControl::wait(ExecutionInfo* info, unsigned int milliseconds) {
    int r = m_impl->peer.lock(info, milliseconds);
    if (r == 0 || r == 2) m_impl->peer.unlock(info);
    return r;
}

bool IpcControl::close(ExecutionInfo* info) {
    bool ok = true;
    if (m_impl->factory && m_impl->factory->isOpen()) ok = m_impl->factory->closeMutex(info);
    if (!m_impl->peer.close(info)) ok = false;
    return ok;
}

bool IpcControl::isOpen() const {
    return (m_impl->factory && m_impl->factory->isOpen()) || m_impl->peer.isOpen();
}

void* IpcControl::holdService() { return new IpcMutexFactory; }

void IpcControl::releaseService(void* held) { delete static_cast<IpcMutexFactory*>(held); }
