/*
 * Passes both pools to AppContextManager; allocNewContext answers null for every context type.
 */
#include "gateway/sp_context_manager.h"

SPContextManager::SPContextManager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool)
    : AppContextManager(messagePool, handlePool) {}

Context_t* SPContextManager::allocNewContext(char) { return nullptr; }
