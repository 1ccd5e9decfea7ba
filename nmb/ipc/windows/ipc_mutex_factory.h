// IpcMutexFactory: creates, releases and closes named mutexes on one
// long-lived service thread of the process, so that one thread owns every
// such mutex from its creation until its release. A waiter in another
// process then learns of an orderly release as the mutex, and of the end of
// this process (which ends the service thread) as an abandoned mutex; the
// framework's own threads come and go and could not hold them.
//
// Each factory holds one mutex. The service runs while at least one factory
// exists: the first one starts it, the last one stops it, and a request that
// finds it stopped (after a failure) starts it again. Requests of the
// process run one at a time under the factory lock and are handed to the
// service through two unnamed semaphores. Stopping waits for the service
// thread to end before its semaphores are closed, so an old service never
// serves beside a new one.
//
// createMutex fails when a mutex of that name exists already: joining it
// would leave it owned elsewhere, and its owner's release would look like
// this side's.
#pragma once

#include "nmb/base/exec_info.h"
#include "nmb/ipc/windows/ipc_mutex.h"

class IpcMutexFactory {
public:
    enum State { STARTING = 0, STARTED = 1, STOPPING = 2, STOPPED = 3 };

    IpcMutexFactory();
    virtual ~IpcMutexFactory();
    IpcMutexFactory(const IpcMutexFactory&) = delete;
    IpcMutexFactory& operator=(const IpcMutexFactory&) = delete;

    // A new global mutex of the name, owned by the service thread.
    bool createMutex(ExecutionInfo* info, const char* name);
    bool releaseMutex(ExecutionInfo* info);
    bool closeMutex(ExecutionInfo* info);
    bool isOpen() const { return m_mutex.isOpen(); }

    static State state();
    // The service thread's id (0 when it does not run).
    static unsigned long serviceThreadId();

private:
    enum Operation { CREATE = 0, RELEASE = 1, CLOSE = 2 };
    struct Request {
        unsigned operation;
        ExecutionInfo* info;
        bool result;
        const char* name;
        IpcMutexFactory* factory;
    };
    bool execute(Operation operation, ExecutionInfo* info, const char* name);
    bool fail(ExecutionInfo* info, int line, const char* text);
    void run(Request& request);
    static bool start();
    static void stop();
    static bool startService();
    static void stopService();
    static void serviceThread();

    IpcMutex m_mutex;
};
