// Lookup helpers of the pools: an index from an object's id to its position
// in the pool's array, and a bitmap of the positions whose object is free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nmb {

// Open-addressing multimap from a non-zero 32-bit id to a slot (position in
// a pool's array). Ids may repeat (a counter that wrapped): every pair is
// kept and a lookup visits them all. Not locked: the owning pool's lock
// guards it. Grows by doubling; lookups, inserts and erases are O(1) on
// average and allocate nothing between growths.
class IdIndex {
public:
    IdIndex() = default;
    IdIndex(const IdIndex&) = delete;
    IdIndex& operator=(const IdIndex&) = delete;

    // Adds the pair; id 0 is never indexed.
    void insert(uint32_t id, uint32_t slot) {
        if (id == 0) return;
        if ((m_count + 1) * 4 > m_table.size() * 3) grow();
        size_t mask = m_table.size() - 1;
        size_t i = home(id);
        while (m_table[i].id != 0) i = (i + 1) & mask;
        m_table[i].id = id;
        m_table[i].slot = slot;
        ++m_count;
    }

    // Removes the pair; false when it was not there.
    bool erase(uint32_t id, uint32_t slot) {
        if (id == 0 || m_count == 0) return false;
        size_t mask = m_table.size() - 1;
        size_t i = home(id);
        for (;; i = (i + 1) & mask) {
            if (m_table[i].id == 0) return false;
            if (m_table[i].id == id && m_table[i].slot == slot) break;
        }
        // Backward-shift deletion: later entries of the probe run move up so
        // that no lookup stops early at the hole.
        size_t hole = i;
        for (size_t j = (i + 1) & mask; m_table[j].id != 0; j = (j + 1) & mask) {
            size_t h = home(m_table[j].id);
            // The entry at j may fill the hole when its home is not within
            // (hole, j] on the circle.
            bool between = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
            if (!between) {
                m_table[hole] = m_table[j];
                hole = j;
            }
        }
        m_table[hole].id = 0;
        m_table[hole].slot = 0;
        --m_count;
        return true;
    }

    // Calls f(slot) for every pair of the id, in no particular order.
    template <typename F>
    void forEach(uint32_t id, F f) const {
        if (id == 0 || m_count == 0) return;
        size_t mask = m_table.size() - 1;
        for (size_t i = home(id); m_table[i].id != 0; i = (i + 1) & mask)
            if (m_table[i].id == id) f(m_table[i].slot);
    }

    // The lowest slot of the id for which ok(slot) holds; -1 when none.
    template <typename Pred>
    long lowest(uint32_t id, Pred ok) const {
        long best = -1;
        forEach(id, [&](uint32_t slot) {
            if ((best < 0 || slot < static_cast<unsigned long>(best)) && ok(slot)) best = static_cast<long>(slot);
        });
        return best;
    }

    // Moves the slot from the id it was indexed under to a new one.
    void move(uint32_t oldId, uint32_t newId, uint32_t slot) {
        if (oldId == newId) return;
        erase(oldId, slot);
        insert(newId, slot);
    }

    size_t size() const { return m_count; }

    void clear() {
        m_table.clear();
        m_count = 0;
        m_bits = 0;
    }

private:
    struct Entry {
        uint32_t id;  // 0: empty
        uint32_t slot;
    };

    size_t home(uint32_t id) const {
        // Fibonacci hashing: consecutive ids spread over the table.
        return static_cast<size_t>((id * 2654435769u) >> (32 - m_bits));
    }

    void grow() {
        std::vector<Entry> old;
        old.swap(m_table);
        m_bits = old.empty() ? 6 : m_bits + 1;
        m_table.assign(size_t{1} << m_bits, Entry{0, 0});
        m_count = 0;
        for (const Entry& e : old)
            if (e.id != 0) insert(e.id, e.slot);
    }

    std::vector<Entry> m_table;
    size_t m_count = 0;
    unsigned m_bits = 0;
};

// One bit per slot of a pool, set while the slot's object is free. The bits
// live in blocks that never move, so that an object can keep the address of
// its word and change its bit under its own lock, without the pool's lock;
// the pool adds slots and searches under its own lock. A set bit is a hint
// that the taker confirms under the object's lock.
class SlotBits {
public:
    typedef std::atomic<uint32_t> Word;

    SlotBits() = default;
    SlotBits(const SlotBits&) = delete;
    SlotBits& operator=(const SlotBits&) = delete;

    // Adds one slot with its bit clear; gives the address of its word and
    // its mask.
    void add(Word*& word, uint32_t& mask) {
        size_t slot = m_slots++;
        size_t w = slot / 32;
        if (w / kBlockWords == m_blocks.size()) {
            m_blocks.emplace_back(new Word[kBlockWords]);
            for (size_t i = 0; i < kBlockWords; ++i) m_blocks.back()[i].store(0, std::memory_order_relaxed);
        }
        word = &m_blocks[w / kBlockWords][w % kBlockWords];
        mask = uint32_t{1} << (slot % 32);
    }

    static void set(Word* word, uint32_t mask) {
        if (word) word->fetch_or(mask, std::memory_order_release);
    }
    static void clear(Word* word, uint32_t mask) {
        if (word) word->fetch_and(~mask, std::memory_order_release);
    }

    // The lowest slot at or after from whose bit is set; -1 when none.
    long next(size_t from) const {
        size_t words = (m_slots + 31) / 32;
        for (size_t w = from / 32; w < words; ++w) {
            uint32_t bits = m_blocks[w / kBlockWords][w % kBlockWords].load(std::memory_order_acquire);
            if (w == from / 32) bits &= ~uint32_t{0} << (from % 32);
            if (bits == 0) continue;
            size_t slot = w * 32 + static_cast<size_t>(__builtin_ctz(bits));
            return slot < m_slots ? static_cast<long>(slot) : -1;
        }
        return -1;
    }

    size_t size() const { return m_slots; }

private:
    static constexpr size_t kBlockWords = 64;  // 2048 slots per block
    std::vector<std::unique_ptr<Word[]>> m_blocks;
    size_t m_slots = 0;
};

}  // namespace nmb
