// The option descriptor cache of one handle: the SANE descriptors that the front-end gets, the
// content they point to, and of each descriptor what the dump shows of it as it was received.
//
// What a front-end may rely on: the descriptors it was given never move and always show the
// current list; what a refresh replaced stays until the store passes kStoreReleaseBytes, and then only
// what no current descriptor uses is freed. (SANE keeps a descriptor valid at its address until
// close and says nothing of the texts it points to; its net backend frees the old texts at every
// refresh, so no front-end can rely on more.)
//
// The descriptors live in chunks that are only ever added to (the first list's, then one for each
// list that brought more descriptors than there are slots); a list shorter than the slots leaves
// those past its end as they were, published with SANE_CAP_INACTIVE, since front-ends size their
// tables from the first count. Texts, word lists, ranges and string lists live in one store, each distinct
// content once, shared by every descriptor that has it.
//
// It belongs to the handle's calls, which come one at a time; cancel and close never touch it.
#pragma once

#include "codec/codec.h"

#include <sane/sane.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The release threshold: past it, after a good fetch, the store frees the content no descriptor
// uses (it is not a cap: a list may hold more while every descriptor uses it). A backend that changes
// its descriptors moves between a few versions of each text or list, which the store keeps once;
// a list's content takes a few KiB, so this keeps hundreds of versions, and stops a program that
// keeps inventing texts from growing the handle without end.
inline constexpr size_t kStoreReleaseBytes = size_t{1} << 20;

// Content blocks, each stored once at an address that stays until it is freed. Each call gives
// the block equal to what it is given, adding one when there is none; may throw std::bad_alloc.
class CBlockStore {
  public:
    // A text: its bytes and a NUL.
    const char* text(std::string_view t);
    // A word list as the front-end reads it, closing 0 included.
    const SANE_Word* words(const std::vector<SANE_Word>& list);
    const SANE_Range* range(const SANE_Range& r);
    // A string list: one block holding its table (null for a received length of 0, then a closing
    // null) and the texts the table points to.
    const SANE_String_Const* strings(const std::vector<std::optional<std::string>>& list);

    // Frees every block whose address `used` (sorted) does not hold; gives how many.
    size_t release_unused(const std::vector<const void*>& used);
    // What the blocks cost by wire::PieceCost: their bytes and a fixed overhead each.
    size_t bytes() const { return m_bytes; }
    size_t blocks() const { return m_blocks.size(); }

  private:
    enum Kind : char { kText = 't', kWords = 'w', kRange = 'r', kStrings = 's' };
    // A content being looked up, as the pieces that a block of it would hold. A stored block's
    // key is those bytes, inside the block (after a string list's table), and their hash, taken
    // piece by piece: equal contents of one kind always come in the same pieces.
    struct Content {
        char kind;
        std::string_view bytes;
        bool nul;
        const std::vector<std::optional<std::string>>* list;
        template <typename F> void pieces(F&& piece) const;
    };
    struct Key {
        size_t hash;
        std::string_view bytes;
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(const Key& k) const { return k.hash; }
        size_t operator()(const Content& c) const;
    };
    struct Equal {
        using is_transparent = void;
        bool operator()(const Key& a, const Key& b) const { return a.hash == b.hash && a.bytes == b.bytes; }
        bool operator()(const Content& c, const Key& stored) const;
    };
    struct Block {
        std::unique_ptr<unsigned char[]> data;
        size_t size = 0;
    };
    // The stored block equal to c, a new one when there is none; `head` bytes ahead of its
    // content hold a string list's table.
    const unsigned char* intern(const Content& c, size_t head);

    std::unordered_map<Key, Block, Hash, Equal> m_blocks;
    size_t m_bytes = 0;
};

class COptionCache {
  public:
    // store_bound: kStoreReleaseBytes, but for the fuzz target's seam.
    explicit COptionCache(size_t store_bound = kStoreReleaseBytes);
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
    // the same slots; the cache is no longer stale. May throw std::bad_alloc, and then leaves the
    // descriptors as they were.
    void take(std::vector<wire::Descriptor>&& received);

    // A control reply asked for the descriptors again: every call that needs them fetches until a
    // fetch succeeds.
    void mark_stale() { m_stale = true; }
    bool stale() const { return m_stale; }

    // The front-end has looked the option up: it has seen its current size.
    void looked_up(int option);
    // The size word that the next request for an option carries: the last one received.
    SANE_Int request_size(int option) const { return state(option).request_size; }
    // What the front-end's buffer for the option holds, in bytes; every read and write of a
    // caller's value keeps to it. The size of the descriptor it last looked up: after a refresh it
    // has not looked at, no more than the smaller of that and the new size.
    size_t capacity(int option) const;
    // The type the front-end's buffer was sized for, by the same rule.
    SANE_Word shown_type(int option) const;
    // A control reply's value type, and for a word type its size: the size goes into the next
    // request, and is published only where it is no larger than what is published.
    void rewrite(int option, SANE_Word type, bool words, SANE_Int size);

    // Writes the dump of a cached descriptor into the log.
    void dump(int option) const;

  private:
    // The tests' own view of the store (defined in tests/ only).
    friend struct COptionCacheProbe;

    // What a slot holds besides its published descriptor. Unlike the descriptors, these records
    // move as the vector grows: nothing outside the cache keeps a pointer into them.
    struct SlotState {
        SANE_Option_Descriptor* desc = nullptr;
        SANE_Int request_size = 0;
        // The published size and type before a refresh, while the front-end has not looked the
        // option up since; held is -1 when it has.
        SANE_Int held = -1;
        SANE_Word held_type = 0;
        // As received, where publishing made the descriptor fit for a front-end.
        SANE_Word constraint_type = 0;
        SANE_Word range_flag = 0;
        SANE_Word first_word = 0;
    };
    const SlotState& state(int option) const { return m_slot_state[static_cast<size_t>(option)]; }
    SlotState& state(int option) { return m_slot_state[static_cast<size_t>(option)]; }
    // The stored constraint of a received descriptor, or null.
    const void* intern_constraint(wire::Descriptor& r);
    // Past the bound: frees what no descriptor uses, with one log line.
    void trim_store();

    CBlockStore m_store;
    const size_t m_store_bound;
    // The published descriptors, in chunks that never move.
    std::vector<std::unique_ptr<SANE_Option_Descriptor[]>> m_desc;
    // Number of slots.
    int m_num = 0;
    // One record per slot, in the slots' order.
    std::vector<SlotState> m_slot_state;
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
