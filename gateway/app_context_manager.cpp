/*
 * Thin layer over the framework manager: worker thread switched off, info passed through, and no
 * context ever allocated.
 */
#include "gateway/app_context_manager.h"

AppContextManager::AppContextManager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool)
    : Context_Manager_t(messagePool, handlePool) {
    dontUseWorkerThread();
}

void AppContextManager::info(std::string& out) { Context_Manager_t::info(out); }

Context_t* AppContextManager::allocNewContext(char) { return nullptr; }
