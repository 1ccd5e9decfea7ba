#include "nmb/base/id_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Obj {
    std::atomic<uint32_t> id{0};
};

// The lowest slot of the id whose object carries it, as the pools look.
Obj* lookup(const nmb::SharedIdIndex<Obj>& index, uint32_t id, bool* sure = nullptr) {
    Obj* out = nullptr;
    bool s = index.find(id, [id](Obj* o) { return o->id.load() == id; }, out);
    if (sure) *sure = s;
    return out;
}

}  // namespace

TEST(SharedIdIndex, AppendMoveRepeatedIdsAndClear) {
    std::vector<std::unique_ptr<Obj>> objs;
    nmb::SharedIdIndex<Obj> index;
    auto add = [&](uint32_t id) {
        objs.emplace_back(new Obj);
        objs.back()->id = id;
        index.append(objs.back().get(), id);
    };
    add(7);
    add(9);
    add(7);  // the same id again (a counter that wrapped)
    add(0);  // a free object: not indexed
    EXPECT_EQ(index.size(), 4u);
    bool sure = false;
    EXPECT_EQ(lookup(index, 7, &sure), objs[0].get());
    EXPECT_TRUE(sure);
    EXPECT_EQ(lookup(index, 0), nullptr);
    EXPECT_EQ(lookup(index, 8, &sure), nullptr);
    EXPECT_TRUE(sure);  // a sure "none"
    // The first carrier released (its id cleared): the next one is found.
    objs[0]->id = 0;
    EXPECT_EQ(lookup(index, 7), objs[2].get());
    // Taken again under another id.
    objs[0]->id = 11;
    index.move(0, 11);
    EXPECT_EQ(lookup(index, 11), objs[0].get());
    EXPECT_EQ(lookup(index, 7), objs[2].get());
    objs[3]->id = 7;
    index.move(3, 7);
    EXPECT_EQ(lookup(index, 7), objs[2].get());
    objs[2]->id = 0;
    EXPECT_EQ(lookup(index, 7), objs[3].get());
    index.clear();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(lookup(index, 11), nullptr);
    add(11);
    EXPECT_EQ(lookup(index, 11), objs.back().get());
}

// The index against a plain scan of the objects under a long mix of takes
// that crosses growths and fills probe runs (ids that share their home
// bucket), so that every move has to close the hole it leaves correctly.
TEST(SharedIdIndex, AgreesWithAScanThroughGrowthAndMoves) {
    std::vector<std::unique_ptr<Obj>> objs;
    nmb::SharedIdIndex<Obj> index;
    std::mt19937 rnd(12345);
    auto randomId = [&](int step) -> uint32_t {
        switch (rnd() % 5) {
            case 0: return static_cast<uint32_t>(step) + 1;
            case 1: return (rnd() % 64) + 1;
            case 2: return 0x7FFFFFFFu - (rnd() % 8);
            case 3: return 0;  // released
            default: return rnd() | 1u;
        }
    };
    for (int step = 0; step < 40000; ++step) {
        if (objs.size() < 3000 && rnd() % 4 == 0) {
            objs.emplace_back(new Obj);
            uint32_t id = randomId(step);
            objs.back()->id = id;
            index.append(objs.back().get(), id);
        } else if (!objs.empty()) {
            size_t slot = rnd() % objs.size();
            uint32_t id = randomId(step);
            objs[slot]->id = id;
            index.move(slot, id);
        }
        if (step % 2999 == 0 || step == 39999) {
            for (size_t i = 0; i < objs.size(); ++i) {
                uint32_t id = objs[i]->id;
                if (id == 0) continue;
                Obj* want = nullptr;
                for (auto& o : objs)
                    if (o->id == id) {
                        want = o.get();
                        break;
                    }
                ASSERT_EQ(lookup(index, id), want) << "id " << id << " step " << step;
            }
            ASSERT_EQ(lookup(index, 0x12345678u), nullptr);
        }
    }
}

// Readers without the lock while the owner takes and grows: an answer
// given as sure is always right; an unsure one is asked again (here:
// counted).
TEST(SharedIdIndex, ReadersWithoutTheLockNeverGetAWrongSureAnswer) {
    constexpr int kStable = 500;
    constexpr int kMax = 6000;
    std::vector<std::unique_ptr<Obj>> objs;
    objs.reserve(kMax);
    nmb::SharedIdIndex<Obj> index;
    for (int i = 0; i < kStable; ++i) {
        objs.emplace_back(new Obj);
        objs.back()->id = static_cast<uint32_t>(i + 1);
        index.append(objs.back().get(), objs.back()->id);
    }
    std::vector<Obj*> stable;
    for (auto& o : objs) stable.push_back(o.get());
    std::atomic<bool> done{false};
    std::atomic<long> wrong{0}, unsure{0}, sure{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&, r] {
            std::mt19937 rnd(r);
            while (!done.load()) {
                uint32_t id = (rnd() % kStable) + 1;
                bool s = false;
                Obj* o = lookup(index, id, &s);
                if (!s)
                    ++unsure;
                else if (o != stable[id - 1])
                    ++wrong;
                else
                    ++sure;
            }
        });
    std::mt19937 rnd(99);
    for (int step = 0; step < 200000; ++step) {
        if (objs.size() < static_cast<size_t>(kMax) && step % 40 == 0) {
            Obj* o = new Obj;
            o->id = 1000000u + static_cast<uint32_t>(step);
            objs.emplace_back(o);
            index.append(o, o->id);
        } else if (objs.size() > static_cast<size_t>(kStable)) {
            size_t slot = kStable + rnd() % (objs.size() - kStable);
            uint32_t id = 1000000u + (rnd() % 50000);
            objs[slot]->id = id;
            index.move(slot, id);
        }
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(sure.load(), 0);
    for (int i = 0; i < kStable; ++i) ASSERT_EQ(lookup(index, static_cast<uint32_t>(i + 1)), stable[i]);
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
