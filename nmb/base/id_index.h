// Lookup helpers of the pools: a bitmap of the positions (slots) in a pool's
// array whose object is free, and an index from an object's id to its slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nmb {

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

// An index from a non-zero 32-bit id to the slot of the object that
// carries it, with the table of the slots' objects, that threads may read
// without the owner's lock. Ids may repeat (a counter that wrapped): a
// lookup gives the lowest slot. It is an open-addressing table with linear
// probing, O(1) on average, that allocates nothing between its growths. The owner changes it under its lock, inside a sequence
// count (odd while a change is made); a reader that sees the count move,
// or meets a slot it cannot read, gets no answer and asks again under the
// owner's lock. Readers never meet freed memory: the slot table is made of
// blocks that never move, and a table outgrown by the index is kept until
// the index goes. Objects must live as long as the index.
template <typename T>
class SharedIdIndex {
public:
    SharedIdIndex() {
        for (auto& b : m_blocks) b.store(nullptr, std::memory_order_relaxed);
    }
    ~SharedIdIndex() {
        for (auto& b : m_blocks) delete[] b.load(std::memory_order_relaxed);
    }
    SharedIdIndex(const SharedIdIndex&) = delete;
    SharedIdIndex& operator=(const SharedIdIndex&) = delete;

    // --- the owner, under its lock ---

    // Adds the object as the next slot, indexed under the id.
    void append(T* object, uint32_t id) {
        size_t slot = m_indexed.size();
        if (slot < kMaxSlots) {
            std::atomic<T*>* block = m_blocks[slot >> kBlockBits].load(std::memory_order_relaxed);
            if (block == nullptr) {
                block = new std::atomic<T*>[kBlockSize];
                for (size_t i = 0; i < kBlockSize; ++i) block[i].store(nullptr, std::memory_order_relaxed);
                m_blocks[slot >> kBlockBits].store(block, std::memory_order_release);
            }
            block[slot & (kBlockSize - 1)].store(object, std::memory_order_release);
        }
        m_indexed.push_back(0);
        move(slot, id);
    }

    // The object at the slot now carries the id.
    void move(size_t slot, uint32_t id) {
        uint32_t old = m_indexed[slot];
        if (old == id) return;
        beginWrite();
        if (old != 0) erase(old, static_cast<uint32_t>(slot));
        if (id != 0) insert(id, static_cast<uint32_t>(slot));
        endWrite();
        m_indexed[slot] = id;
    }

    // Forgets every slot (the objects are the owner's).
    void clear() {
        beginWrite();
        for (size_t slot = 0; slot < m_indexed.size() && slot < kMaxSlots; ++slot)
            m_blocks[slot >> kBlockBits].load(std::memory_order_relaxed)[slot & (kBlockSize - 1)].store(
                nullptr, std::memory_order_release);
        if (Table* t = m_table.load(std::memory_order_relaxed)) {
            for (size_t i = 0; i <= t->mask; ++i) {
                t->ids[i].store(0, std::memory_order_release);
                t->slots[i].store(0, std::memory_order_release);
            }
            t->count = 0;
        }
        endWrite();
        m_indexed.clear();
    }

    size_t size() const { return m_indexed.size(); }

    // --- any thread ---

    // The object of the lowest slot indexed under the id for which ok holds
    // (null when none). False when there is no sure answer: ask again under
    // the owner's lock, where the answer is sure unless an object lies
    // beyond the slot table's reach.
    template <typename Pred>
    bool find(uint32_t id, Pred ok, T*& out) const {
        out = nullptr;
        if (id == 0) return true;
        uint32_t before = m_seq.load(std::memory_order_acquire);
        if (before & 1u) return false;
        bool sure = true;
        if (const Table* t = m_table.load(std::memory_order_acquire)) {
            size_t best = kMaxSlots;
            size_t i = home(t->bits, id);
            for (size_t n = 0; n <= t->mask; ++n, i = (i + 1) & t->mask) {
                uint32_t e = t->ids[i].load(std::memory_order_acquire);
                if (e == 0) break;
                if (e != id) continue;
                size_t slot = t->slots[i].load(std::memory_order_acquire);
                if (slot >= best) continue;
                T* object = at(slot);
                if (object == nullptr) {
                    sure = false;
                    break;
                }
                if (ok(object)) {
                    best = slot;
                    out = object;
                }
            }
        }
        // The loads above acquire what the owner released: one that saw a
        // change also sees the count moved.
        if (!sure || m_seq.load(std::memory_order_relaxed) != before) {
            out = nullptr;
            return false;
        }
        return true;
    }

private:
    static constexpr size_t kBlockBits = 10;
    static constexpr size_t kBlockSize = size_t{1} << kBlockBits;
    static constexpr size_t kMaxBlocks = 4096;
    static constexpr size_t kMaxSlots = kBlockSize * kMaxBlocks;

    struct Table {
        explicit Table(unsigned b)
            : bits(b),
              mask((size_t{1} << b) - 1),
              ids(new std::atomic<uint32_t>[mask + 1]),
              slots(new std::atomic<uint32_t>[mask + 1]) {
            for (size_t i = 0; i <= mask; ++i) {
                ids[i].store(0, std::memory_order_relaxed);
                slots[i].store(0, std::memory_order_relaxed);
            }
        }
        unsigned bits;
        size_t mask;
        std::unique_ptr<std::atomic<uint32_t>[]> ids;  // 0: empty
        std::unique_ptr<std::atomic<uint32_t>[]> slots;
        size_t count = 0;  // the owner's
    };

    static size_t home(unsigned bits, uint32_t id) {
        return static_cast<size_t>((id * 2654435769u) >> (32 - bits));
    }

    T* at(size_t slot) const {
        if (slot >= kMaxSlots) return nullptr;
        std::atomic<T*>* block = m_blocks[slot >> kBlockBits].load(std::memory_order_acquire);
        return block ? block[slot & (kBlockSize - 1)].load(std::memory_order_acquire) : nullptr;
    }

    // Every store inside a change is a release: a reader that acquires one
    // of them also sees the odd count stored before it.
    void beginWrite() { m_seq.store(m_seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    void endWrite() { m_seq.store(m_seq.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    static void put(Table* t, uint32_t id, uint32_t slot) {
        size_t i = home(t->bits, id);
        while (t->ids[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & t->mask;
        t->slots[i].store(slot, std::memory_order_release);
        t->ids[i].store(id, std::memory_order_release);
        ++t->count;
    }

    void insert(uint32_t id, uint32_t slot) {
        Table* t = m_table.load(std::memory_order_relaxed);
        if (t == nullptr || (t->count + 1) * 4 > (t->mask + 1) * 3) {
            std::unique_ptr<Table> bigger(new Table(t ? t->bits + 1 : 6));
            if (t)
                for (size_t i = 0; i <= t->mask; ++i)
                    if (uint32_t e = t->ids[i].load(std::memory_order_relaxed))
                        put(bigger.get(), e, t->slots[i].load(std::memory_order_relaxed));
            t = bigger.get();
            m_tables.push_back(std::move(bigger));
            m_table.store(t, std::memory_order_release);
        }
        put(t, id, slot);
    }

    void erase(uint32_t id, uint32_t slot) {
        Table* t = m_table.load(std::memory_order_relaxed);
        if (t == nullptr) return;
        size_t i = home(t->bits, id);
        for (;; i = (i + 1) & t->mask) {
            uint32_t e = t->ids[i].load(std::memory_order_relaxed);
            if (e == 0) return;
            if (e == id && t->slots[i].load(std::memory_order_relaxed) == slot) break;
        }
        size_t hole = i;
        for (size_t j = (i + 1) & t->mask;; j = (j + 1) & t->mask) {
            uint32_t e = t->ids[j].load(std::memory_order_relaxed);
            if (e == 0) break;
            size_t h = home(t->bits, e);
            bool between = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
            if (!between) {
                t->ids[hole].store(e, std::memory_order_release);
                t->slots[hole].store(t->slots[j].load(std::memory_order_relaxed), std::memory_order_release);
                hole = j;
            }
        }
        t->ids[hole].store(0, std::memory_order_release);
        t->slots[hole].store(0, std::memory_order_release);
        --t->count;
    }

    std::atomic<uint32_t> m_seq{0};
    std::atomic<Table*> m_table{nullptr};
    std::vector<std::unique_ptr<Table>> m_tables;  // the current one last
    std::atomic<std::atomic<T*>*> m_blocks[kMaxBlocks];
    std::vector<uint32_t> m_indexed;  // per slot, the id it is indexed under
};

}  // namespace nmb
