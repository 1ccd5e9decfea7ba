// Linked into the test programs that use the protocol layers: installed
// before any test runs, as a program's main would.
#include "nmb/protocols/install.h"

namespace {

const bool g_installed = (nmb::protocols::install(), true);

}  // namespace
