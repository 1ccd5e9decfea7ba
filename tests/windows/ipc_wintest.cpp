// The inter-process classes of the Windows build under Wine, with their real
// kernel objects: semaphores and file mappings, named mutexes (owner
// recursion, abandonment), the mutex factory's service, the close signal of
// a connection, and whole connections with a peer process started by
// CreateProcess (ipc_peer.exe), including a peer that is killed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nmb/ipc/ipc_control.h"
#include "nmb/ipc/ipc_lock.h"
#include "nmb/ipc/ipc_semaphore.h"
#include "nmb/ipc/ipc_shared_memory.h"
#include "nmb/ipc/ipc_socket.h"
#include "nmb/core/message.h"
#include "nmb/ipc/windows/ipc_mutex.h"
#include "nmb/ipc/windows/ipc_mutex_factory.h"
#include "win_child.h"

using namespace std::chrono;

namespace {

struct Msg : Message_t {
    ~Msg() { freeDataBuffer(); }
};

// "<prefix><pid>n<counter>": no two tests or runs share it.
std::string uniqueName(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    return prefix + std::to_string(GetCurrentProcessId()) + "n" + std::to_string(++counter) + "t" +
           std::to_string(GetTickCount64() % 100000);
}

bool hasRecord(const ExecutionInfo& info, long code) {
    for (const auto& m : info.m_messages)
        if (m->text.find("retCode: " + std::to_string(code) + ",") != std::string::npos) return true;
    return false;
}

bool hasText(const ExecutionInfo& info, const std::string& text) {
    for (const auto& m : info.m_messages)
        if (m->text.find(text) != std::string::npos) return true;
    return false;
}

bool startPeer(win_test::Child& c, const std::vector<std::string>& args) {
    return c.start(win_test::Child::buildTreeProgram("ipc_peer.exe"), args);
}

// Starts the peer as a server and connects the socket to it.
bool connectToPeerServer(win_test::Child& peer, IpcSocket& s, unsigned long long channelSize) {
    std::string server = uniqueName("srv");
    ExecutionInfo info;
    return startPeer(peer, {"server", server}) && peer.expect("READY") &&
           s.connect(&info, server.c_str(), channelSize, false) && peer.expect("ACCEPTED");
}

void fill(Message_t& m, size_t n, char seed) {
    ASSERT_TRUE(m.allocData(static_cast<uint32_t>(n)));
    for (size_t i = 0; i < n; ++i) m.m_data[i] = static_cast<char>(seed + i * 3);
}

bool same(const Message_t& m, size_t n, char seed) {
    if (m.m_size != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (m.m_data[i] != static_cast<char>(seed + i * 3)) return false;
    return true;
}

template <class F>
bool waitFor(F done, int ms = 10000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (done()) return true;
        Sleep(5);
    }
    return done();
}

TEST(WinIpcLocks, ReadWriteLockAndCriticalSection) {
    ExecutionInfo info;
    IpcLockRW rw;
    // Releasing a lock nobody holds is refused and leaves it usable.
    EXPECT_FALSE(rw.unlock(&info));
    EXPECT_EQ(info.m_retCode, ERROR_NOT_LOCKED);
    ASSERT_EQ(rw.readLock(&info, 0xFFFFFFFFu), 0);
    ASSERT_EQ(rw.readTryLock(&info), 0);  // readers share it
    int other = -1;
    std::thread([&] { other = rw.tryLock(&info); }).join();
    EXPECT_EQ(other, 1);  // a writer waits for the readers
    EXPECT_TRUE(rw.readUnlock(&info));
    EXPECT_TRUE(rw.readUnlock(&info));
    std::thread([&] {
        other = rw.tryLock(&info);
        if (other == 0) rw.unlock(&info);
    }).join();
    EXPECT_EQ(other, 0);

    // The critical section is recursive, and its lock ignores the limit.
    IpcLock cs;
    ASSERT_EQ(cs.lock(&info, 10), 0);
    EXPECT_EQ(cs.tryLock(&info), 0);
    std::atomic<bool> entered{false};
    std::thread t([&] {
        cs.lock(&info, 10);
        entered = true;
        cs.unlock(&info);
    });
    Sleep(100);
    EXPECT_FALSE(entered.load());
    cs.unlock(&info);
    cs.unlock(&info);
    t.join();
    EXPECT_TRUE(entered.load());
}

TEST(WinIpcSemaphore, CountsWaitsNamesAndTheClosedObject) {
    ExecutionInfo info;
    IpcSemaphore s;
    ASSERT_TRUE(s.create(&info, 2u));
    EXPECT_EQ(s.tryLock(&info), 0);
    EXPECT_EQ(s.lock(&info, 50), 0);
    EXPECT_EQ(s.tryLock(&info), 1);
    auto t0 = steady_clock::now();
    EXPECT_EQ(s.lock(&info, 200), 1);
    EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 150);
    std::thread poster([&] {
        Sleep(50);
        s.unlock(&info);
    });
    EXPECT_EQ(s.lock(&info, 0xFFFFFFFFu), 0);
    poster.join();
    EXPECT_TRUE(s.close(&info));
    EXPECT_EQ(s.lock(&info, 10), 3);
    EXPECT_TRUE(hasRecord(info, 99950));

    std::string longest(IpcSemaphore::kMaxName, 'n');
    IpcSemaphore named;
    ASSERT_TRUE(named.create(&info, (longest.substr(0, 200) + uniqueName("")).substr(0, IpcSemaphore::kMaxName).c_str(),
                             0, true, IpcSemaphore::EXCLUSIVE));
    EXPECT_NE(std::string(named.systemName()).find("IPC_SEM_"), std::string::npos);
    IpcSemaphore tooLong;
    EXPECT_FALSE(tooLong.create(&info, (longest + "x").c_str(), 0, true));
    EXPECT_TRUE(hasRecord(info, 99901));
    ExecutionInfo bad;
    IpcSemaphore slash;
    EXPECT_FALSE(slash.create(&bad, "a\\b", 0, true));  // no way into another namespace
}

TEST(WinIpcSemaphore, ExistingNamesAndAPostFromAnotherProcess) {
    ExecutionInfo info;
    std::string name = uniqueName("sem");
    IpcSemaphore first;
    ASSERT_TRUE(first.create(&info, name.c_str(), 0, true, IpcSemaphore::EXCLUSIVE));
    IpcSemaphore exclusive, replace, join;
    EXPECT_FALSE(exclusive.create(&info, name.c_str(), 5, true, IpcSemaphore::EXCLUSIVE));
    // Nothing removes a name that is still open: replacing fails too.
    EXPECT_FALSE(replace.create(&info, name.c_str(), 5, true, IpcSemaphore::REPLACE_EXISTING));
    EXPECT_FALSE(exclusive.isOpen());
    EXPECT_FALSE(replace.isOpen());
    // Joining keeps the existing count (0), not the one asked for.
    ASSERT_TRUE(join.create(&info, name.c_str(), 5, true, IpcSemaphore::JOIN_EXISTING));
    EXPECT_EQ(join.tryLock(&info), 1);

    // The peer opens the semaphore by the name the class gives it.
    win_test::Child poster;
    ASSERT_TRUE(startPeer(poster, {"sempost", name, "3"}));
    ASSERT_TRUE(poster.expect("POSTED"));
    EXPECT_EQ(poster.wait(), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(first.lock(&info, 5000), 0);
    EXPECT_EQ(join.tryLock(&info), 1);

    // Once every handle is closed the name is gone.
    first.close(&info);
    join.close(&info);
    IpcSemaphore gone;
    ExecutionInfo missing;
    EXPECT_FALSE(gone.open(&missing, name.c_str(), true));
    EXPECT_EQ(missing.m_retCode, ERROR_FILE_NOT_FOUND);
}

TEST(WinIpcSharedMemory, BoundsSizesAndTheRealObject) {
    ExecutionInfo info;
    std::string name = uniqueName("shm");
    IpcSharedMemory a;
    ASSERT_TRUE(a.open(&info, true, false, name.c_str(), 10000, true));
    const char text[] = "0123456789";
    EXPECT_TRUE(a.write(&info, text, 9990, 10));
    EXPECT_FALSE(a.write(&info, text, 9991, 10));
    EXPECT_TRUE(hasRecord(info, 78004));
    EXPECT_FALSE(a.read(&info, nullptr, 1, ~0ull));  // cannot wrap
    EXPECT_TRUE(hasRecord(info, 78006));

    // Another object sees the same bytes; it may ask for less than the
    // block, never for more than the block really is.
    IpcSharedMemory b;
    ASSERT_TRUE(b.open(&info, false, false, name.c_str(), 10000));
    char back[10] = {};
    EXPECT_TRUE(b.read(&info, back, 9990, 10));
    EXPECT_EQ(std::string(back, 10), "0123456789");
    IpcSharedMemory small, big;
    EXPECT_TRUE(small.open(&info, false, false, name.c_str(), 100));
    ExecutionInfo bigInfo;
    EXPECT_FALSE(big.open(&bigInfo, false, false, name.c_str(), 1 << 20));
    EXPECT_TRUE(hasRecord(bigInfo, 78007));
    EXPECT_FALSE(big.isMapped());

    // Sizes refused before any system call.
    IpcSharedMemory huge;
    ExecutionInfo hugeInfo;
    EXPECT_FALSE(huge.open(&hugeInfo, true, false, uniqueName("huge").c_str(), (1ull << 32) + 16));
    EXPECT_TRUE(hasRecord(hugeInfo, 78008));
    IpcSharedMemory missing;
    EXPECT_FALSE(missing.open(&info, false, false, uniqueName("none").c_str(), 100));
    EXPECT_FALSE(IpcSharedMemory::exists(uniqueName("none").c_str()));
    EXPECT_TRUE(IpcSharedMemory::exists(name.c_str()));
}

TEST(WinIpcSharedMemory, CreateOverABlockAnotherProcessMaps) {
    std::string name = uniqueName("held");
    win_test::Child peer;
    ASSERT_TRUE(startPeer(peer, {"shmhold", name, "4096", "7"}));
    ASSERT_TRUE(peer.expect("READY"));
    // Neither an exclusive nor a replacing create takes the peer's block.
    for (bool exclusive : {true, false}) {
        ExecutionInfo info;
        IpcSharedMemory shm;
        EXPECT_FALSE(shm.open(&info, true, false, name.c_str(), 4096, exclusive)) << exclusive;
        EXPECT_FALSE(shm.isMapped());
        EXPECT_EQ(info.m_retCode, ERROR_ALREADY_EXISTS);
    }
    ASSERT_TRUE(peer.writeLine("go"));
    EXPECT_TRUE(peer.expect("SAME"));
    EXPECT_EQ(peer.wait(), 0);
    // The block went with the last handle: the name can be created again.
    ExecutionInfo info;
    IpcSharedMemory again;
    EXPECT_TRUE(again.open(&info, true, false, name.c_str(), 4096, true));
}

// The text of the last record, after its codes.
std::string lastText(const ExecutionInfo& info) {
    if (info.m_messages.empty()) return "(no record)";
    const std::string& t = info.m_messages.back()->text;
    size_t at = t.find("message: ");
    return at == std::string::npos ? t : t.substr(at + 9);
}

// What a failed named create records. Kernel objects go with their last
// handle, so a name that exists has a living holder (another handle here,
// another process there) and is never taken over: the record says so in
// the system's words, with its "already exists" error. A name the system
// refuses for another reason (one taken by an object of another type, a
// mutex here) gets the creation failure's text with the system's error.
TEST(WinIpcCreateRecords, NamesThatExistOrCannotBeMade) {
    const std::string held = uniqueName("semheld");
    ExecutionInfo holderInfo;
    IpcSemaphore holder;
    ASSERT_TRUE(holder.create(&holderInfo, held.c_str(), 0, true, IpcSemaphore::EXCLUSIVE));
    const std::string squatted = uniqueName("squat");
    HANDLE semSquatter = CreateMutexA(nullptr, FALSE, ("IPC_SEM_" + squatted).c_str());
    HANDLE shmSquatter = CreateMutexA(nullptr, FALSE, ("SM_" + squatted).c_str());
    ASSERT_TRUE(semSquatter && shmSquatter);
    const std::string block = uniqueName("shmheld");
    win_test::Child peer;
    ASSERT_TRUE(startPeer(peer, {"shmhold", block, "4096", "7"}));
    ASSERT_TRUE(peer.expect("READY"));

    struct Case {
        const char* what;
        std::string name;
        int kind;  // 0 semaphore EXCLUSIVE, 1 semaphore REPLACE_EXISTING, 2 block exclusive, 3 block replacing
        long retCode;
        std::string text;
    };
    const Case cases[] = {
        {"semaphore held, exclusive", held, 0, ERROR_ALREADY_EXISTS,
         "The semaphore IPC_SEM_" + held + " already exists"},
        {"semaphore held, replacing", held, 1, ERROR_ALREADY_EXISTS,
         "The semaphore IPC_SEM_" + held + " already exists"},
        {"semaphore name of a mutex", squatted, 0, ERROR_INVALID_HANDLE,
         "error creating semaphore IPC_SEM_" + squatted},
        {"block held by a peer, exclusive", block, 2, ERROR_ALREADY_EXISTS,
         "The file mapping object 'SM_" + block + "' already exists"},
        {"block held by a peer, replacing", block, 3, ERROR_ALREADY_EXISTS,
         "The file mapping object 'SM_" + block + "' already exists"},
        {"block name of a mutex", squatted, 2, ERROR_INVALID_HANDLE,
         "Could not create file mapping object 'SM_" + squatted + "', size: 4096"},
    };
    for (const Case& c : cases) {
        ExecutionInfo info;
        bool created = false, open = false;
        if (c.kind < 2) {
            IpcSemaphore sem;
            created = sem.create(&info, c.name.c_str(), 5, true,
                                 c.kind == 0 ? IpcSemaphore::EXCLUSIVE : IpcSemaphore::REPLACE_EXISTING);
            open = sem.isOpen();
        } else {
            IpcSharedMemory shm;
            created = shm.open(&info, true, false, c.name.c_str(), 4096, c.kind == 2);
            open = shm.isMapped() || shm.descriptor() >= 0;
        }
        EXPECT_FALSE(created) << c.what;
        EXPECT_FALSE(open) << c.what;
        EXPECT_EQ(info.m_conCode, 2) << c.what;
        EXPECT_EQ(info.m_retCode, c.retCode) << c.what;
        EXPECT_EQ(lastText(info), c.text) << c.what;
    }

    // The holders' objects were not touched: the peer finds its bytes, and
    // a post reaches the semaphore's holder.
    ASSERT_TRUE(peer.writeLine("go"));
    EXPECT_TRUE(peer.expect("SAME"));
    EXPECT_EQ(peer.wait(), 0);
    IpcSemaphore poster;
    ASSERT_TRUE(poster.open(&holderInfo, held.c_str(), true));
    EXPECT_TRUE(poster.unlock(&holderInfo));
    EXPECT_EQ(holder.tryLock(&holderInfo), 0);
    CloseHandle(semSquatter);
    CloseHandle(shmSquatter);
}

// A block whose create flag is set before its backing file is opened (the
// file is made anew then; the mapping of the next open is backed by it).
struct BackedSharedMemory : IpcSharedMemory {
    void setCreateFlag(bool create) { m_create = create; }
};

std::string fileText(const std::string& path, size_t n) {
    std::string out(n, '\0');
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "(no file)";
    out.resize(std::fread(&out[0], 1, n, f));
    std::fclose(f);
    return out;
}

// The backing file "SM_<name>.file": a mapping created after openFile is
// backed by it, flush puts the view's bytes into it, a range past the size
// is refused with 78007 (conCode 3); without a backing file flush has
// nothing to do (not even the bounds to check); a missing file is not made
// unless the create flag is set.
TEST(WinIpcSharedMemory, BackingFileFlushAndItsBounds) {
    const std::string name = uniqueName("file");
    const std::string path = "SM_" + name + ".file";
    {
        ExecutionInfo info;
        BackedSharedMemory shm;
        EXPECT_FALSE(shm.openFile(&info, name.c_str()));  // no file, no create flag
        EXPECT_TRUE(hasText(info, "Could not open file '" + path + "'"));
        EXPECT_EQ(info.m_conCode, 2);
        shm.setCreateFlag(true);
        ASSERT_TRUE(shm.openFile(&info, name.c_str()));
        ASSERT_TRUE(shm.open(&info, true, false, name.c_str(), 8192, true));
        const char text[] = "backed bytes";
        ASSERT_TRUE(shm.write(&info, text, 4000, 12));
        EXPECT_TRUE(shm.flush(&info, 4000, 12));
        EXPECT_EQ(fileText(path, 8192).substr(4000, 12), "backed bytes");
        struct Range {
            unsigned long long offset, length;
            bool ok;
        };
        const Range ranges[] = {{0, 8192, true}, {8192, 0, true}, {8191, 2, false}, {8193, 0, false},
                                {1, ~0ull, false}};
        for (const Range& r : ranges) {
            ExecutionInfo each;
            EXPECT_EQ(shm.flush(&each, r.offset, r.length), r.ok) << r.offset << "+" << r.length;
            if (!r.ok) {
                EXPECT_EQ(each.m_retCode, 78007);
                EXPECT_EQ(each.m_conCode, 3);
                EXPECT_TRUE(hasText(each, "offset plus size is out of bounds"));
            }
        }
        EXPECT_TRUE(shm.close(&info));
        // The file stays, and an object without the create flag opens it.
        BackedSharedMemory reader;
        EXPECT_TRUE(reader.openFile(&info, name.c_str()));
        EXPECT_TRUE(reader.close(&info));
    }
    // Without a backing file: nothing to flush, whatever the range.
    ExecutionInfo info;
    IpcSharedMemory plain;
    ASSERT_TRUE(plain.open(&info, true, false, uniqueName("plain").c_str(), 4096, true));
    EXPECT_TRUE(plain.flush(&info, 5000, 5000));
    EXPECT_EQ(info.m_retCode, 0);
    std::remove(path.c_str());
}

TEST(WinIpcMutex, NamesOwnershipAndAbandonment) {
    ExecutionInfo info;
    IpcMutex m;
    EXPECT_EQ(m.tryLock(&info), 3);
    EXPECT_TRUE(hasRecord(info, 91111));
    EXPECT_FALSE(m.unlock(&info));
    std::string base = uniqueName("mx");
    std::string name234 = base + std::string(IpcMutex::kMaxName - base.size(), 'm');
    EXPECT_FALSE(m.create(&info, (name234 + "m").c_str(), false, true));
    EXPECT_TRUE(hasRecord(info, 99998));
    EXPECT_FALSE(m.create(&info, nullptr, false, true));
    ASSERT_TRUE(m.create(&info, name234.c_str(), true, true));
    EXPECT_FALSE(m.existed());
    EXPECT_EQ(std::string(m.systemName()).rfind("Global\\IPC_MUTEX_", 0), 0u);
    EXPECT_EQ(m.lock(&info, 0), 0);  // the owner takes it again
    EXPECT_TRUE(m.unlock(&info));

    // A second create of the name opens it without ownership.
    IpcMutex other;
    int got = -1;
    std::thread([&] {
        ExecutionInfo i2;
        if (other.create(&i2, name234.c_str(), true, true) && other.existed()) got = other.lock(&i2, 50);
    }).join();
    EXPECT_EQ(got, 1);
    EXPECT_TRUE(m.unlock(&info));

    // A thread that ends holding the mutex leaves it abandoned: the next
    // waiter gets it with 2 and owns it.
    std::thread([&] {
        ExecutionInfo i2;
        other.lock(&i2, 0xFFFFFFFFu);
    }).join();
    EXPECT_EQ(m.lock(&info, 5000), 2);
    EXPECT_TRUE(m.unlock(&info));
    EXPECT_TRUE(m.close(&info));
    EXPECT_TRUE(m.close(&info));

    IpcMutex missing;
    ExecutionInfo mi;
    EXPECT_FALSE(missing.open(&mi, uniqueName("absent").c_str(), true));
    EXPECT_TRUE(hasText(mi, "doesn't exist"));
}

TEST(WinIpcMutexFactory, ServiceLifeAndOwnershipAcrossThreads) {
    ASSERT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STOPPED);
    {
        IpcMutexFactory a;
        EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STARTED);
        unsigned long service = IpcMutexFactory::serviceThreadId();
        EXPECT_NE(service, 0ul);
        {
            IpcMutexFactory b;
            EXPECT_EQ(IpcMutexFactory::serviceThreadId(), service);
        }
        EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STARTED);

        std::string name = uniqueName("fac");
        ExecutionInfo info;
        ASSERT_TRUE(a.createMutex(&info, name.c_str()));
        // The name of a live mutex is not joined.
        IpcMutexFactory c;
        ExecutionInfo dup;
        EXPECT_FALSE(c.createMutex(&dup, name.c_str()));
        EXPECT_EQ(dup.m_retCode, ERROR_ALREADY_EXISTS);
        EXPECT_FALSE(c.isOpen());

        // A waiter sees the service's ownership until another thread asks
        // for the release.
        IpcMutex waiter;
        ASSERT_TRUE(waiter.open(&info, name.c_str(), true));
        EXPECT_EQ(waiter.lock(&info, 50), 1);
        bool released = false;
        std::thread([&] {
            ExecutionInfo i2;
            released = a.releaseMutex(&i2);
        }).join();
        EXPECT_TRUE(released);
        EXPECT_EQ(waiter.lock(&info, 5000), 0);
        EXPECT_TRUE(waiter.unlock(&info));
        EXPECT_TRUE(a.closeMutex(&info));
        EXPECT_FALSE(a.isOpen());
    }
    EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STOPPED);
    EXPECT_EQ(IpcMutexFactory::serviceThreadId(), 0ul);

    // Factories made and destroyed on several threads at once, each with a
    // mutex released by its request: never a release by a thread that does
    // not own the mutex.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                IpcMutexFactory f;
                ExecutionInfo i2;
                std::string n = uniqueName("st" + std::to_string(t) + "_" + std::to_string(i));
                if (!f.createMutex(&i2, n.c_str()) || !f.releaseMutex(&i2) || !f.closeMutex(&i2)) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STOPPED);
}

TEST(WinIpcControl, SignalAndAKilledOwnerSeenFromAnotherProcess) {
    for (bool kill : {false, true}) {
        std::string channel = uniqueName("ctl");
        win_test::Child peer;
        ASSERT_TRUE(startPeer(peer, {"ctrlhold", channel}));
        ASSERT_TRUE(peer.expect("READY"));
        ExecutionInfo info;
        IpcControl ctrl;
        ASSERT_TRUE(ctrl.open(&info, channel.c_str()));
        EXPECT_EQ(ctrl.wait(&info, 100), 1);
        if (kill) {
            peer.kill();
            EXPECT_EQ(ctrl.wait(&info, 5000), 2);
        } else {
            ASSERT_TRUE(peer.writeLine("signal"));
            ASSERT_TRUE(peer.expect("SIGNALLED"));
            EXPECT_EQ(ctrl.wait(&info, 5000), 0);
        }
        // The wait gave the mutex back: another thread takes it at once.
        int other = -1;
        std::thread([&] {
            ExecutionInfo i2;
            IpcMutex m;
            if (m.open(&i2, channel.c_str(), true)) other = m.lock(&i2, 0);
            if (other == 0 || other == 2) m.unlock(&i2);
        }).join();
        EXPECT_EQ(other, 0) << kill;
        peer.closeInput();
        if (!kill) {
            EXPECT_EQ(peer.wait(), 0);
        }
        EXPECT_TRUE(ctrl.close(&info));
    }
}

TEST(WinIpcSocket, PayloadsThenPeerCloseThroughTheControlThread) {
    win_test::Child peer;
    ExecutionInfo info;
    IpcSocket s;
    const unsigned long long S = 20480;
    ASSERT_TRUE(connectToPeerServer(peer, s, S));
    EXPECT_EQ(s.state(), IPC::ST_OPEN);
    Msg out, in;
    for (size_t len : {size_t(1), size_t(S - 20), size_t(S), size_t(3 * S + 7), size_t(300000)}) {
        fill(out, len, static_cast<char>(len));
        ASSERT_TRUE(s.send(&info, &out, 30000)) << len;
        ASSERT_TRUE(s.receive(&info, &in, 30000)) << len;
        EXPECT_TRUE(same(in, len, static_cast<char>(len))) << len;
    }
    // This side closes: the peer's control thread ends its side.
    s.close(&info, false);
    EXPECT_EQ(s.state(), IPC::ST_CLOSED);
    EXPECT_TRUE(peer.expect("CLOSED"));
    EXPECT_EQ(peer.wait(), 0);
}

TEST(WinIpcSocket, PeerClosesAndThisSideFollows) {
    std::string server = uniqueName("srv");
    ExecutionInfo info;
    IpcSocket listener;
    ASSERT_TRUE(listener.bind(&info, server.c_str(), false));
    win_test::Child peer;
    ASSERT_TRUE(startPeer(peer, {"client", server, "4096", "10", "5000"}));
    IPC::CONN_MESSAGE request;
    unsigned long long length = 0;
    ASSERT_TRUE(listener.listenerChannel()->receive(&info, &request, length, 30000));
    IpcSocket s;
    std::snprintf(s.m_localName, 254, "%s", server.c_str());
    ASSERT_TRUE(s.connectionHandShaking(&info, request));
    Msg m;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(s.receive(&info, &m, 30000));
        m.m_capacity = m.m_size;
        ASSERT_TRUE(s.send(&info, &m, 30000));
    }
    ASSERT_TRUE(peer.expect("OK"));
    ASSERT_TRUE(peer.writeLine("close"));
    ASSERT_TRUE(peer.expect("BYE"));
    EXPECT_TRUE(waitFor([&] { return s.state() == IPC::ST_CLOSED; }));
    EXPECT_EQ(peer.wait(), 0);
    listener.closeListener(&info);
}

TEST(WinIpcSocket, PeerKilledIdleOrMidTransfer) {
    for (bool midTransfer : {false, true}) {
        win_test::Child peer;
        ExecutionInfo info;
        IpcSocket s;
        ASSERT_TRUE(connectToPeerServer(peer, s, 4096));
        // Mid-transfer: a message of 8192 channel loads is on its way when
        // the peer is killed; the send ends (it does not wait for ever).
        // The peer is kept from reading it, however fast the machine: it is
        // stuck echoing a first message of 16 channel loads that this side
        // never reads. Either way the control thread sees the peer's signal
        // abandoned and shuts this side down.
        std::atomic<bool> sent{false}, done{!midTransfer};
        std::thread sender;
        if (midTransfer) {
            Msg first;
            fill(first, 64 << 10, 2);
            ASSERT_TRUE(s.send(&info, &first, 30000));
            sender = std::thread([&] {
                ExecutionInfo own;
                Msg big;
                fill(big, 32 << 20, 1);
                sent = s.send(&own, &big, 30000);
                done = true;
            });
        }
        Sleep(100);
        EXPECT_EQ(s.state(), IPC::ST_OPEN) << midTransfer;
        peer.kill();
        ASSERT_TRUE(waitFor([&] { return done.load(); }, 40000));
        if (sender.joinable()) sender.join();
        EXPECT_FALSE(sent.load());
        EXPECT_TRUE(waitFor([&] { return s.state() == IPC::ST_CLOSED; })) << midTransfer;
        Msg m;
        fill(m, 10, 1);
        EXPECT_FALSE(s.send(&info, &m, 100));
    }
}

}  // namespace
