// Grow-only pool of the contexts of one manager; a free context of the asked
// type is reused.
#pragma once

#include <string>
#include <vector>

#include "nmb/cs_lock.h"
#include "nmb/nmb_types.h"

class Context_Pool_t {
public:
    explicit Context_Pool_t(Context_Manager_t* manager);
    virtual ~Context_Pool_t();
    Context_Pool_t(const Context_Pool_t&) = delete;
    Context_Pool_t& operator=(const Context_Pool_t&) = delete;

    // A free context of the type, or a new one from the manager, taken for
    // the id and the handle; null when none can be had.
    Context_t* getContext(unsigned id, Message_Pool_t* messagePool, Handle_t* handle,
                          char contextType);
    Context_t* findContext(unsigned id);
    // The context with the id when it is not free; no status change.
    Context_t* findContextToRun(unsigned id);
    Context_t* findRunningContext(unsigned id);
    bool closeAll(unsigned tryNumber);
    void stop();
    bool start();
    void info(std::string& out);
    unsigned size();
    static unsigned long ulong(unsigned v) { return v; }

    std::vector<Context_t*> m_contexts;
    CS__Lock_t m_lock;
    Context_Manager_t* m_manager;
};
