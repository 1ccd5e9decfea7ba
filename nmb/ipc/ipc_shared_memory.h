// Named shared-memory block: one process creates it with a size, others open
// it by name; each maps the whole block and copies bytes in and out at an
// offset with bounds checks that cannot wrap. The system name is "SM_" +
// name. The creator (owner) removes the name once, when it closes; openers
// never do. Opening an existing block checks the object's real size first:
// a block smaller than the size asked for is refused, since touching pages
// past its end would end the process. Sizes that do not fit the address
// space of the build, or exceed kMaxSize, are refused before any system
// call. open, write, read and close of one object run under its own lock.
//
// The creator marks its block as owned for as long as it has it open (the
// mark goes with its process, however that ends). An exclusive create that
// finds the name taken by a block whose owner is gone removes that block
// (with a record) and takes the name; a living owner's block is never
// removed. Opening a block whose owner is gone fails. Every read and write
// checks first that the block has not been cut below its size by another
// process (touching pages past its end would end this one).
#pragma once

#include <cstdint>

#include "nmb/ipc/ipc_lock.h"

class IpcSharedMemory {
public:
    static constexpr uint64_t kMaxSize = 1ull << 30;
    static constexpr unsigned kMaxName = 246;

    IpcSharedMemory();
    virtual ~IpcSharedMemory();
    IpcSharedMemory(const IpcSharedMemory&) = delete;
    IpcSharedMemory& operator=(const IpcSharedMemory&) = delete;

    // create true: a block of that name left from before is replaced,
    // unless exclusive is set, which fails on an existing name instead.
    bool open(ExecutionInfo* info, bool create, bool global, const char* name, unsigned long long size,
              bool exclusive = false);
    virtual bool write(ExecutionInfo* info, const void* data, unsigned long long offset,
                       unsigned long long length);
    virtual bool read(ExecutionInfo* info, void* buffer, unsigned long long offset,
                      unsigned long long length);
    // Where a block can have a backing file (Windows): with one open, the
    // view's bytes from offset for length, then the file's buffers, go to
    // the disk (a range past the size: 78007); without one, nothing to do.
    bool flush(ExecutionInfo* info, unsigned long long offset, unsigned long long length);
    bool close(ExecutionInfo* info);
    bool unlink(ExecutionInfo* info, bool ignoreMissing);
    // Opens the backing file "SM_<name>.file" for the next createFileMap
    // (made anew when the object's create flag is set, else only an existing
    // file); where a block has no backing file, nothing to open.
    bool openFile(ExecutionInfo* info, const char* name);

    // True when this side's peer, the creator of the block it opened, no
    // longer holds it.
    bool ownerGone(ExecutionInfo* info);

    static bool unlink(ExecutionInfo* info, const char* name);
    static bool exists(const char* name);
    // The name exists and its owner still holds it.
    static bool held(const char* name);

    const char* shmName() const { return m_name; }
    bool isMapped() const { return m_address != nullptr; }
    int descriptor() const { return m_fd; }
    unsigned long long shmSize() const { return m_size; }

protected:
    bool createFileMap(ExecutionInfo* info, bool exclusive);
    // The existing block of the name was left by an ended process.
    bool staleName(ExecutionInfo* info);
    bool openFileMap(ExecutionInfo* info);
    bool map(ExecutionInfo* info);
    bool unMap(ExecutionInfo* info);
    bool closeLocked(ExecutionInfo* info);
    bool copy(ExecutionInfo* info, void* outside, unsigned long long offset, unsigned long long length,
              bool toBlock);

    char m_name[256];
    void* m_address = nullptr;
    bool m_create = false;
    bool m_global = false;
    unsigned long long m_size = 0;
    int m_fd = -1;
    int m_fileFd = -1;  // the backing file, -1 when none is open
    bool m_owner = false;
    IpcLockRW m_shmLock;
};
