// Windows build: see posix_compat.h beside this directory.
#pragma once
#include "nmb/base/windows/posix/posix_compat.h"
