// Builds the gateway application: two Buffer pools sized from the configuration, with negative
// settings read as zero, then the context manager, which the application owns and deletes.
#define NMB_LOG_TAG "APP"

#include "gateway/qu_app.h"

#include "gateway/config.h"
#include "gateway/qu_context_manager.h"

namespace {

unsigned nonNegative(int v) { return v > 0 ? static_cast<unsigned>(v) : 0u; }

}  // namespace

QUApp::QUApp()
    : clientPool(nonNegative(cfg.BUFFER_POOL_SIZE), nonNegative(cfg.CLIENT_BUFFER_SIZE)),
      serverPool(nonNegative(cfg.BUFFER_POOL_SIZE), nonNegative(cfg.SERVER_BUFFER_SIZE)) {
    QUContextManager* manager = new QUContextManager(messagePool, handlePool);
    contextManager = manager;
    manager->app = this;
}

QUApp::~QUApp() {
    delete contextManager;
    contextManager = nullptr;
}
