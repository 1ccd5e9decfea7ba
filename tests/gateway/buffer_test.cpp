#include "gateway/model/buffer.h"

#include "gateway/model/tunnel_header.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

bool holdsTemplate(const Buffer* b) {
    return std::memcmp(b->data, tunnel::messageHeader, tunnel::HEADER_SIZE) == 0;
}

}  // namespace

TEST(Buffer, AllocCopiesTheHeaderTemplate) {
    Buffer b;
    ASSERT_TRUE(b.alloc(512));
    EXPECT_EQ(b.capacity, 512u);
    EXPECT_TRUE(holdsTemplate(&b));
    EXPECT_EQ(std::string(b.data, 34), "PUT /X/123456/123456789 HTTP/1.1\r\n");
    // The body starts zeroed: nothing of an earlier allocation shows.
    for (unsigned i = tunnel::HEADER_SIZE; i < b.capacity; ++i)
        ASSERT_EQ(b.data[i], 0) << i;
}

TEST(Buffer, TooSmallASizeStillHoldsAHandshake) {
    for (unsigned size : {0u, 1u, 113u, 114u, 184u}) {
        Buffer* b = Buffer::create(size);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->capacity, 185u) << size;
        EXPECT_TRUE(holdsTemplate(b));
        std::memset(b->data, 'x', b->capacity);  // the whole capacity is ours
        delete b;
    }
}

TEST(ProtectedList, PrebuiltElementsThenNewOnesWhenEmpty) {
    ProtectedList<Buffer> pool(250, 512);
    EXPECT_EQ(pool.freeCount(), 250u);
    EXPECT_EQ(pool.getElementSize(), 512u);
    std::set<Buffer*> prebuilt;
    for (int i = 0; i < 250; ++i) {
        Buffer* b = pool.request();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->capacity, 512u);
        EXPECT_TRUE(holdsTemplate(b));
        prebuilt.insert(b);
    }
    EXPECT_EQ(prebuilt.size(), 250u);
    EXPECT_EQ(pool.freeCount(), 0u);

    // The 251st is a new Buffer of the element size with the template.
    Buffer* extra = pool.request();
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(prebuilt.count(extra), 0u);
    EXPECT_EQ(extra->capacity, 512u);
    EXPECT_TRUE(holdsTemplate(extra));

    for (Buffer* b : prebuilt)
        pool.giveBack(b);
    pool.giveBack(extra);
    EXPECT_EQ(pool.freeCount(), 251u);  // it never shrinks
}

TEST(ProtectedList, OldestFreeFirstAndGivenBackAtTheEnd) {
    ProtectedList<Buffer> pool(3, 200);
    Buffer* a = pool.request();
    Buffer* b = pool.request();
    // c stays in the pool; a given back comes after it.
    pool.giveBack(a);
    Buffer* c = pool.request();
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(pool.request(), a);

    // Given back in the order b, c, a: handed out again in that order.
    pool.giveBack(b);
    pool.giveBack(c);
    pool.giveBack(a);
    EXPECT_EQ(pool.request(), b);
    EXPECT_EQ(pool.request(), c);
    EXPECT_EQ(pool.request(), a);
    pool.giveBack(a);
    pool.giveBack(b);
    pool.giveBack(c);
}

TEST(ProtectedList, ReturnedBufferKeepsWhatItsUserLeft) {
    ProtectedList<Buffer> pool(1, 300);
    Buffer* b = pool.request();
    b->bodySize = 42;
    b->runningTotal = 99;
    b->data[5] = 'P';
    pool.giveBack(b);
    Buffer* again = pool.request();
    ASSERT_EQ(again, b);
    EXPECT_EQ(again->bodySize, 42u);
    EXPECT_EQ(again->runningTotal, 99u);
    EXPECT_EQ(again->data[5], 'P');
    pool.giveBack(again);
}

TEST(ProtectedList, EmptyPoolFillsOnDemandAndNullIsIgnored) {
    ProtectedList<Buffer> pool(0, 2048);
    EXPECT_EQ(pool.freeCount(), 0u);
    pool.giveBack(nullptr);
    EXPECT_EQ(pool.freeCount(), 0u);
    Buffer* b = pool.request();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 2048u);
    EXPECT_TRUE(holdsTemplate(b));
    pool.giveBack(b);
    EXPECT_EQ(pool.freeCount(), 1u);
}

// Many threads taking and giving back: no Buffer is ever held by two at once
// and none is lost.
TEST(ProtectedList, SharedByManyThreads) {
    ProtectedList<Buffer> pool(8, 256);
    std::atomic<bool> clash{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                Buffer* b = pool.request();
                if (!b) {
                    clash = true;
                    return;
                }
                // The first byte after the header tags the holder.
                if (b->data[tunnel::HEADER_SIZE] != 0)
                    clash = true;
                b->data[tunnel::HEADER_SIZE] = static_cast<char>(t + 1);
                std::this_thread::yield();
                b->data[tunnel::HEADER_SIZE] = 0;
                pool.giveBack(b);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_FALSE(clash.load());
    EXPECT_GE(pool.freeCount(), 8u);
    EXPECT_LE(pool.freeCount(), 12u);  // at most one new Buffer per thread beyond the 8
}
