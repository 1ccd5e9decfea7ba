// Context managers of the gateway, one per level of its context classes:
// AppContextManager <- SPContextManager <- QUContextManager. The two upper
// levels create no context of their own; only QUContextManager is built.
#pragma once

#include <string>

#include "nmb/core/context_manager.h"

class AppContextManager : public Context_Manager_t {
public:
    // The framework's manager over the two pools, with the worker-thread
    // setting switched off (read only by the Windows platform layer).
    AppContextManager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool);
    ~AppContextManager() override = default;

    void info(std::string& out) override;
    // Creates nothing: null.
    Context_t* allocNewContext(char contextType) override;
};
