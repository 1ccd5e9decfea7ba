// The manager level of the half-close contexts: creates no context itself.
#pragma once

#include "gateway/app_context_manager.h"

class SPContextManager : public AppContextManager {
public:
    SPContextManager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool);
    ~SPContextManager() override = default;

    // Creates nothing: null.
    Context_t* allocNewContext(char contextType) override;
};
