// Windows build: the C runtime's header and the names of posix_compat.h.
#pragma once
#include_next <unistd.h>
#include "nmb/base/windows/posix/posix_compat.h"
