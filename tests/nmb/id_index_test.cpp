#include "nmb/id_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

std::multiset<uint32_t> slotsOf(const nmb::IdIndex& index, uint32_t id) {
    std::multiset<uint32_t> out;
    index.forEach(id, [&](uint32_t slot) { out.insert(slot); });
    return out;
}

}  // namespace

TEST(IdIndex, InsertEraseMoveAndRepeatedIds) {
    nmb::IdIndex index;
    index.insert(0, 5);  // 0 names nothing
    EXPECT_EQ(index.size(), 0u);
    EXPECT_TRUE(slotsOf(index, 0).empty());

    index.insert(7, 1);
    index.insert(7, 4);  // the same id twice (a counter that wrapped)
    index.insert(9, 2);
    EXPECT_EQ(slotsOf(index, 7), (std::multiset<uint32_t>{1, 4}));
    EXPECT_EQ(index.lowest(7, [](uint32_t) { return true; }), 1);
    EXPECT_EQ(index.lowest(7, [](uint32_t s) { return s != 1; }), 4);
    EXPECT_EQ(index.lowest(7, [](uint32_t) { return false; }), -1);
    EXPECT_EQ(index.lowest(8, [](uint32_t) { return true; }), -1);

    EXPECT_FALSE(index.erase(7, 2));  // not a pair of the index
    EXPECT_TRUE(index.erase(7, 1));
    EXPECT_EQ(slotsOf(index, 7), (std::multiset<uint32_t>{4}));
    index.move(7, 11, 4);
    EXPECT_TRUE(slotsOf(index, 7).empty());
    EXPECT_EQ(slotsOf(index, 11), (std::multiset<uint32_t>{4}));
    index.move(0, 12, 6);  // a slot not indexed yet
    EXPECT_EQ(slotsOf(index, 12), (std::multiset<uint32_t>{6}));
    EXPECT_EQ(index.size(), 3u);
    index.clear();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_TRUE(slotsOf(index, 9).empty());
}

// The index against a plain multimap under a long mix of operations that
// crosses growths and fills probe runs (ids that share their home bucket),
// so that every erase has to close its hole correctly.
TEST(IdIndex, AgreesWithAMultimapThroughGrowthAndErases) {
    nmb::IdIndex index;
    std::multimap<uint32_t, uint32_t> ref;
    std::mt19937 rnd(12345);
    std::vector<std::pair<uint32_t, uint32_t>> live;
    for (int step = 0; step < 60000; ++step) {
        bool add = live.size() < 50 || (rnd() % 100) < 52;
        if (add) {
            // Consecutive ids, a few far apart and some repeated.
            uint32_t id;
            switch (rnd() % 4) {
                case 0: id = static_cast<uint32_t>(step) + 1; break;
                case 1: id = (rnd() % 64) + 1; break;
                case 2: id = 0x7FFFFFFFu - (rnd() % 8); break;
                default: id = rnd() | 1u; break;
            }
            uint32_t slot = rnd() % 5000;
            index.insert(id, slot);
            ref.emplace(id, slot);
            live.emplace_back(id, slot);
        } else {
            size_t k = rnd() % live.size();
            std::pair<uint32_t, uint32_t> p = live[k];
            live[k] = live.back();
            live.pop_back();
            ASSERT_TRUE(index.erase(p.first, p.second));
            auto range = ref.equal_range(p.first);
            for (auto it = range.first; it != range.second; ++it)
                if (it->second == p.second) {
                    ref.erase(it);
                    break;
                }
        }
        if (step % 4999 == 0) {
            ASSERT_EQ(index.size(), ref.size());
            for (const auto& p : live) {
                std::multiset<uint32_t> want;
                auto range = ref.equal_range(p.first);
                for (auto it = range.first; it != range.second; ++it) want.insert(it->second);
                ASSERT_EQ(slotsOf(index, p.first), want) << "id " << p.first << " step " << step;
            }
        }
    }
}

TEST(SlotBits, LowestSetSlotAcrossWordsAndBlocks) {
    nmb::SlotBits bits;
    EXPECT_EQ(bits.next(0), -1);
    std::vector<std::pair<nmb::SlotBits::Word*, uint32_t>> refs;
    for (int i = 0; i < 5000; ++i) {  // more than two blocks
        nmb::SlotBits::Word* w = nullptr;
        uint32_t mask = 0;
        bits.add(w, mask);
        refs.emplace_back(w, mask);
    }
    EXPECT_EQ(bits.size(), 5000u);
    EXPECT_EQ(bits.next(0), -1);  // added clear
    for (int slot : {4999, 2048, 2047, 31, 32, 0}) nmb::SlotBits::set(refs[slot].first, refs[slot].second);
    std::vector<long> seen;
    for (long s = bits.next(0); s >= 0; s = bits.next(static_cast<size_t>(s) + 1)) seen.push_back(s);
    EXPECT_EQ(seen, (std::vector<long>{0, 31, 32, 2047, 2048, 4999}));
    EXPECT_EQ(bits.next(33), 2047);
    nmb::SlotBits::clear(refs[2047].first, refs[2047].second);
    EXPECT_EQ(bits.next(33), 2048);
    EXPECT_EQ(bits.next(5000), -1);
    // Earlier words keep their addresses while blocks are added.
    nmb::SlotBits::Word* first = refs[0].first;
    for (int i = 0; i < 3000; ++i) {
        nmb::SlotBits::Word* w;
        uint32_t mask;
        bits.add(w, mask);
    }
    EXPECT_EQ(first, refs[0].first);
    EXPECT_EQ(bits.next(0), 0);
    nmb::SlotBits::set(nullptr, 1);  // an object outside a pool: nothing
}
