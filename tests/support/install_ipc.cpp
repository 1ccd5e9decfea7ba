// Linked into the test programs that use the inter-process transport:
// installed before any test runs, as a program's main would.
#include "nmb/ipc/install.h"

namespace {

const bool g_installed = (nmb::ipc::install(), true);

}  // namespace
