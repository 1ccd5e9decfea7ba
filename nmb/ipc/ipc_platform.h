// The operating-system calls under the inter-process classes: process-local
// read/write locks, named and unnamed counting semaphores, named shared
// memory, and a few process facts. Every call answers 0 on success or the
// system's error number; nothing here records or logs. The channel, socket
// and handle classes above reach the system only through this interface, so
// a platform adds one implementation file and changes none of them.
//
// Names are given without a leading slash and must not contain one (the
// call fails with the system's "invalid argument" then). Named objects live
// in the system until they are unlinked: a crashed process leaves them.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

namespace nmb {
namespace ipcsys {

// --- process-local read/write lock (not recursive) ---
struct RwLock;
int rwCreate(RwLock** lock);
int rwDestroy(RwLock* lock);
int rwLock(RwLock* lock);
int rwTryLock(RwLock* lock);  // EBUSY when held in any mode
int rwReadLock(RwLock* lock);
int rwReadTryLock(RwLock* lock);  // EBUSY when a writer holds it
int rwUnlock(RwLock* lock);
// The "busy" answer of the try-locks.
extern const int kBusy;
// The "timed out" answer of semTimedWait and the "no unit" of semTryWait.
extern const int kTimedOut;
extern const int kWouldBlock;
// The "already exists" and "no such object" answers of the named calls.
extern const int kExists;
extern const int kMissing;
extern const int kTooBig;
// True where named semaphores and blocks are the system's kernel objects
// (semaphore and file mapping objects) that go with their last handle: a
// name that exists then always has a living holder and is never reclaimed,
// and a failed create is recorded in the system's own terms ("The semaphore
// %s already exists", "The file mapping object '%s' already exists",
// "Could not create file mapping object '%s', size: %llu").
extern const bool kKernelObjects;

// --- counting semaphores ---
struct Semaphore;
// Named: creates with the initial count; exclusive creation answers kExists
// when the name is there already.
int semCreateNamed(const char* name, unsigned count, bool exclusive, Semaphore** sem);
int semOpenNamed(const char* name, Semaphore** sem);
int semCloseNamed(Semaphore* sem);
int semUnlink(const char* name);
// Unnamed (one process): a block owned by the caller until semDestroy.
int semCreateUnnamed(unsigned count, Semaphore** sem);
int semDestroyUnnamed(Semaphore* sem);
// Waits; a signal does not end the wait.
int semWait(Semaphore* sem);
// Waits at most ms milliseconds; kTimedOut when they ran out. A signal does
// not end the wait nor move the deadline.
int semTimedWait(Semaphore* sem, unsigned ms);
int semTryWait(Semaphore* sem);  // kWouldBlock when the count is 0
int semPost(Semaphore* sem);
// The count at this moment (0 where the system does not tell it).
int semValue(Semaphore* sem, int* value);

// --- named shared memory ---
// Exclusive creation of a block of the size, with read-write access for the
// owner only (some systems size a block only when they create it). A block
// whose size cannot be set is not left behind.
int shmCreate(const char* name, uint64_t size, int* fd);
int shmOpen(const char* name, int* fd);
// The block's real size, at least what its creator asked for.
int shmGetSize(int fd, uint64_t* size);
int shmMap(int fd, size_t size, void** address);
int shmUnmap(void* address, size_t size);
int shmClose(int fd);
int shmUnlink(const char* name);
// The owner mark of a block: shmCreate leaves it on the descriptor it
// answers, and it lasts while that descriptor is open, so it goes with the
// creator's process however that ends. shmOwnerGone answers through gone
// whether another descriptor of the block finds the mark gone (always false
// where the system removes a block with its last handle, so that no block
// outlives its processes).
int shmOwnerGone(int fd, bool* gone);
// 0 while the block still has at least size bytes, kTooSmall when it has
// been cut shorter since it was mapped (always 0 where a block's size is
// fixed for its life).
int shmCheckSize(int fd, uint64_t size);
extern const int kTooSmall;
// Runs fn(arg) so that a fault on a page of a mapped block that another
// process has cut shorter ends fn where it stands instead of ending the
// process: 0 when fn ran to its end, kTooSmall when it was ended so (fn
// must then hold nothing that needs undoing: no lock, no allocation). Where
// a block's size is fixed for its life it just runs fn.
int shmGuarded(void (*fn)(void*), void* arg);

// --- named objects left in the system ---
// Adds the names (as shmOpen and semOpenNamed take them) of the named
// blocks and semaphores of this user that exist now. Where the system
// removes a named object with its last handle, so that none outlives its
// processes, there is nothing to list.
int listNames(std::vector<std::string>* blocks, std::vector<std::string>* semaphores);

// --- a block's backing file (only where a block can have one) ---
// True where a block can be backed by a file (Windows); elsewhere a block
// has none and the calls below are not used.
extern const bool kBackingFiles;
// Opens the file for reading and writing, shared for reading and writing:
// create makes it anew (an existing file is emptied), else only an existing
// file is opened.
int fileOpen(const char* path, bool create, int* fd);
// Writes the file's buffers to the disk.
int fileFlush(int fd);
int fileClose(int fd);
// shmCreate backed by the open file fileFd (-1: by the system, as shmCreate).
int shmCreateBacked(const char* name, uint64_t size, int fileFd, int* fd);
// Writes the mapped bytes of a range to the block's backing store.
int shmFlush(void* address, size_t length);

// --- process facts ---
unsigned long long processId();
// False only when no process of that id runs any more (one that has ended
// and waits to be reaped included). True while one may: another process
// that was given the id since answers true as well.
bool processRuns(unsigned long long pid);
// 64 unpredictable bits for names that must not be guessed.
unsigned long long randomToken();
unsigned onlineProcessors();
void sleepMs(unsigned ms);

}  // namespace ipcsys
}  // namespace nmb
