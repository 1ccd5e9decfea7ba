// The application object of the gateway: what every connection shares.
//
// prx_app keeps the application-wide static members (the message and handle
// pools, the context manager, the running-mode flags, the file names) and
// the functions of a standalone program form that nothing in the library
// calls. SPApp and QUApp derive from it (gateway/qu_app.h); the entry point
// builds exactly one QUApp and never destroys it.
#pragma once

#include <iostream>

class Message_Pool_t;
class Handle_Pool_t;
class Context_Manager_t;

class prx_app {
public:
    // Builds the message pool and the handle pool into the static members,
    // and fills the start-up status texts of the broker configuration (start
    // time and date, "??:??:??" as the last connection, a new execution
    // instance id).
    prx_app();
    // Deletes the message pool, then the handle pool.
    virtual ~prx_app();
    prx_app(const prx_app&) = delete;
    prx_app& operator=(const prx_app&) = delete;

    // Stops the context manager (when there is one); always 0.
    int stop();

    // ---- standalone program form (no caller in the library) ---------------
    // Starts the context manager with a listener on the port: 0, 1 when the
    // manager did not start, 2 without a context manager.
    int startRunning(unsigned short port);
    // startRunning, then the console (desktop mode with the flag file
    // "./__$$flag_ql_app") or a wait on the run semaphore until quit.
    int run(unsigned short port);
    // The console: "info" prints the reports of the manager and the pools,
    // "stop" stops them; other lines are ignored. Returns at the end of the
    // input.
    void runShell(std::istream& in = std::cin, std::ostream& out = std::cout);
    // Ends the wait of run.
    void quit();

    static Message_Pool_t* messagePool;
    static Handle_Pool_t* handlePool;
    static Context_Manager_t* contextManager;  // the QUContextManager of the QUApp
    static bool runningAsDLL;      // set by the entry point
    static bool runningAsService;
    static bool runningInDesktop;
    static char cfgFile[80];       // "dalvo_broker_cg.ini"
    static char description[256];  // "Dalvo Broker Client Gateway"
};

// Run semaphore of the standalone form.
extern void* hSemaf;

// Body of the standalone form's signal handler: ends the wait of run.
void sg_quit(int signal);
