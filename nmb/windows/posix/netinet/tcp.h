// Windows build: see posix_compat.h beside this directory.
#pragma once
#include "nmb/windows/posix/posix_compat.h"
