// The option descriptor cache of one handle: the SANE descriptors that the front-end gets, the
// pieces they point to (texts, string lists, word lists, ranges), and of each descriptor what the
// dump shows of it as it was received.
//
// A front-end may keep every pointer it got until close, so nothing it was given ever moves:
//  - each descriptor has a slot of its own, in chunks that are never freed nor moved (the first
//    list's, then one for each list that brought more descriptors than there are slots); a later
//    list (a refresh, once a control reply asked for one) is written into the same slots;
//  - the pieces live in a pool apart from the received list, one copy of each distinct piece,
//    which every descriptor with an equal piece shares. Pieces of earlier lists stay while the
//    pool is within kMaxPoolBytes; past it, those that no descriptor in a slot uses are released.
// A list shorter than the slots leaves the slots past its end as they were, published with
// SANE_CAP_INACTIVE: front-ends size their tables from the first count.
//
// It belongs to the handle's calls, which come one at a time; cancel and close never touch it.
#pragma once

#include "codec/codec.h"

#include <sane/sane.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// What the pool may hold over a handle's life before it releases the pieces no descriptor uses. A
// backend that changes its descriptors moves between a few versions of each piece, which the pool
// keeps once; a list's pieces take a few KiB, so this keeps hundreds of versions for the
// front-ends that still hold pointers from earlier lists, and stops a program that keeps
// inventing texts from growing the handle without end.
inline constexpr size_t kMaxPoolBytes = size_t{1} << 20;

// The published pieces, each stored once, at an address that stays until it is released.
class CPiecePool {
  public:
    // What every piece has: where the front-end finds it, and the last round that used it.
    struct Piece {
        const void* address = nullptr;
        mutable uint32_t round = 0;
    };

    // Each gives the stored piece equal to what it is given, adding one when there is none, and
    // marks it as used in the current round. What it is given is consumed: a new text, word list
    // or range is copied, a new string list keeps the received texts themselves, and what is left
    // goes at once. May throw std::bad_alloc.
    // A text, NUL-terminated.
    const Piece* text(std::string&& t);
    // A word list, as the front-end reads it: the words and a closing 0.
    const Piece* words(std::vector<SANE_Word>&& list);
    // A string list: its entries (null for a received length of 0), then a closing null.
    const Piece* strings(std::vector<std::optional<std::string>>&& list);
    const Piece* range(const SANE_Range& r);

    // A new round: from now on a piece counts as used once it is handed out or marked again.
    void begin_round() { ++m_round; }
    void mark(const Piece* p) const { p->round = m_round; }
    // Releases every piece not used in this round; gives how many.
    size_t release_unused();
    // What the pool takes: the pieces, their entries and the tables.
    size_t bytes() const {
        return m_bytes + (m_blocks.bucket_count() + m_lists.bucket_count()) * sizeof(void*);
    }
    size_t pieces() const { return m_blocks.size() + m_lists.size(); }

  private:
    // A text, a word list or a range: its bytes, which are also what makes two pieces equal.
    enum class Kind : uint8_t { text, words, range };
    struct Block : Piece {
        std::unique_ptr<unsigned char[]> data;
        size_t size = 0;
    };
    struct Key {
        Kind kind;
        // The block's bytes, inside its own storage.
        std::string_view content;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return std::hash<std::string_view>{}(k.content) ^ static_cast<size_t>(k.kind);
        }
    };
    // A string list: the received texts, and the front-end's table of them with its closing null.
    struct List : Piece {
        std::vector<std::optional<std::string>> entries;
        std::unique_ptr<SANE_String_Const[]> table;
        size_t cost = 0;
    };
    const Piece* block(Kind kind, const void* bytes, size_t size);
    static size_t BlockCost(const Block& b);

    std::unordered_map<Key, Block, KeyHash> m_blocks;
    // By the hash of their entries.
    std::unordered_multimap<size_t, List> m_lists;
    size_t m_bytes = 0;
    uint32_t m_round = 0;
};

class COptionCache {
  public:
    // pool_bound: kMaxPoolBytes, but for the fuzz target's seam.
    explicit COptionCache(size_t pool_bound = kMaxPoolBytes);
    ~COptionCache();
    COptionCache(const COptionCache&) = delete;
    COptionCache& operator=(const COptionCache&) = delete;

    // No list taken yet.
    bool empty() const { return m_num == 0; }
    // Options the lookups answer for: every slot, those past the last list's end included.
    int count() const { return m_num; }
    // Descriptors in the last list taken.
    int listed() const { return m_listed; }
    // The descriptor in the option's slot; null outside 0 to count() - 1.
    const SANE_Option_Descriptor* descriptor(int option) const;

    // Takes over the descriptors of a complete reply: the first list, or a later one written into
    // the same slots. May throw std::bad_alloc, and then leaves the descriptors as they were.
    void take(std::vector<wire::Descriptor>&& received);

    // A control reply asked for the descriptors again; the next call that needs them fetches.
    void mark_stale() { m_stale = true; }
    void clear_stale() { m_stale = false; }
    bool stale() const { return m_stale; }

    // The front-end has looked the option up: it has seen its current size.
    void looked_up(int option);
    // The size word that the next request for an option carries: the last one received.
    SANE_Int request_size(int option) const { return slot(option).request_size; }
    // How many bytes of the option a reply may write into the front-end's buffer: the published
    // size, which is the smallest seen since the option's descriptor was taken, and after a
    // refresh the front-end has not looked it up since, no more than its size before.
    size_t capacity(int option) const;
    // A control reply's value type, and for a word type its size: the size goes into the next
    // request, and is published only where it is no larger than what is published.
    void rewrite(int option, SANE_Word type, bool words, SANE_Int size);

    // Writes the dump of a cached descriptor into the log.
    void dump(int option) const;
    // What the pool holds, for the tests.
    const CPiecePool& pool() const { return m_pool; }

  private:
    using Piece = CPiecePool::Piece;
    // What a slot holds besides its published descriptor.
    struct Slot {
        SANE_Option_Descriptor* desc = nullptr;
        // The pieces the descriptor points to: name, title, desc and constraint (null for none).
        const Piece* pieces[4] = {};
        SANE_Int request_size = 0;
        // The published size before a refresh, while the front-end has not looked the option up
        // since; -1 when it has.
        SANE_Int held = -1;
        // As received, where publishing made the descriptor fit for a front-end.
        SANE_Word constraint_type = 0;
        SANE_Word range_flag = 0;
        SANE_Word first_word = 0;
    };
    struct Staged;
    const Slot& slot(int option) const { return m_slots[static_cast<size_t>(option)]; }
    Slot& slot(int option) { return m_slots[static_cast<size_t>(option)]; }
    // The published descriptor of a received one, with its pieces from the pool.
    Staged stage(wire::Descriptor& r);
    void commit(Slot& s, const Staged& staged, bool refresh);
    // Past kMaxPoolBytes: releases what no slot's descriptor uses, with one log line.
    void trim_pool();

    CPiecePool m_pool;
    const size_t m_pool_bound;
    // The published descriptors, in chunks that never move.
    std::vector<std::unique_ptr<SANE_Option_Descriptor[]>> m_desc;
    // Number of slots.
    int m_num = 0;
    std::vector<Slot> m_slots;
    int m_listed = 0;
    bool m_stale = false;
};

// Name of a type, unit or constraint for the descriptor dump.
const char* TypeName(SANE_Word type);
const char* UnitName(SANE_Word unit);
// The descriptor dump: the published texts, type, unit, cap and lists, with the size word and
// the constraint as they were received.
void DumpDescriptor(const SANE_Option_Descriptor& d, SANE_Int size, SANE_Word constraint_type,
                    SANE_Word range_flag, SANE_Word first_word);
