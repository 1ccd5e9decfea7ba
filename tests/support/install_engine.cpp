// Linked into the test programs that use the platform's engine: installed
// before any test runs, as a program's main would.
#include "nmb/engine/install.h"

namespace {

const bool g_installed = (nmb::engine::install(), true);

}  // namespace
