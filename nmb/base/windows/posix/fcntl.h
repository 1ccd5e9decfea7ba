// Windows build: the C runtime's header and the open flags the shared code
// passes. Files are read as bytes (no line-end translation), and are not
// inherited by child processes; non-blocking opens mean nothing to files
// here.
#pragma once
#include_next <fcntl.h>
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
