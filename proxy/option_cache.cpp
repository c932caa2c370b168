#include "proxy/option_cache.h"

#include "proxy/sane_words.h"

#include "log/log.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace {

const char* ConstraintName(SANE_Word c) {
    switch (c) {
    case SANE_CONSTRAINT_NONE: return "SANE_CONSTRAINT_NONE";
    case SANE_CONSTRAINT_RANGE: return "SANE_CONSTRAINT_RANGE";
    case SANE_CONSTRAINT_WORD_LIST: return "SANE_CONSTRAINT_WORD_LIST";
    case SANE_CONSTRAINT_STRING_LIST: return "SANE_CONSTRAINT_STRING_LIST";
    }
    return "Unknown";
}

} // namespace

const char* TypeName(SANE_Word type) {
    switch (type) {
    case SANE_TYPE_BOOL: return "SANE_TYPE_BOOL";
    case SANE_TYPE_INT: return "SANE_TYPE_INT";
    case SANE_TYPE_FIXED: return "SANE_TYPE_FIXED";
    case SANE_TYPE_STRING: return "SANE_TYPE_STRING";
    case SANE_TYPE_BUTTON: return "SANE_TYPE_BUTTON";
    case SANE_TYPE_GROUP: return "SANE_TYPE_GROUP";
    }
    return "unknown";
}

const char* UnitName(SANE_Word unit) {
    switch (unit) {
    case SANE_UNIT_NONE: return "SANE_UNIT_NONE";
    case SANE_UNIT_PIXEL: return "SANE_UNIT_PIXEL";
    case SANE_UNIT_BIT: return "SANE_UNIT_BIT";
    case SANE_UNIT_MM: return "SANE_UNIT_MM";
    case SANE_UNIT_DPI: return "SANE_UNIT_DPI";
    case SANE_UNIT_PERCENT: return "SANE_UNIT_PERCENT";
    case SANE_UNIT_MICROSECOND: return "SANE_UNIT_MICROSECOND";
    }
    return "unknown";
}

void DumpDescriptor(const SANE_Option_Descriptor& d, SANE_Int size, SANE_Word constraint_type,
                    SANE_Word range_flag, SANE_Word first_word) {
    WriteLog("  name:%s", d.name ? d.name : "(null)");
    WriteLog("  title:%s", d.title ? d.title : "(null)");
    WriteLog("  desc:%s", d.desc ? d.desc : "(null)");
    WriteLog("  type:%s", TypeName(RawEnum(d.type)));
    WriteLog("  unit:%s", UnitName(RawEnum(d.unit)));
    WriteLog("  size:%d", size);
    WriteLog("  cap:%d", d.cap);
    // The constraint as it came, not as it was made fit for the front-end: the published lists
    // hold what came, but for a word list's first word.
    WriteLog("  constraint_type:%s", ConstraintName(constraint_type));
    switch (constraint_type) {
    case SANE_CONSTRAINT_RANGE:
        if (range_flag == 0 && d.constraint.range != nullptr) {
            const SANE_Range& r = *d.constraint.range;
            WriteLog("      min %f max %f quant %f", static_cast<double>(r.min) / 65536.0,
                     static_cast<double>(r.max) / 65536.0, static_cast<double>(r.quant) / 65536.0);
        }
        break;
    case SANE_CONSTRAINT_WORD_LIST:
        // The published list holds the received words from the second on, then its closing 0.
        if (first_word == 0) break;
        WriteLog("      %d", first_word);
        for (const SANE_Word* w = d.constraint.word_list + 1; *w != 0; ++w)
            WriteLog("      %d", *w);
        break;
    case SANE_CONSTRAINT_STRING_LIST:
        for (const SANE_String_Const* t = d.constraint.string_list; *t != nullptr; ++t)
            WriteLog("      %s", *t);
        break;
    default: break;
    }
}

// --- The pool

namespace {

// What an allocation of n bytes takes from malloc: a header word, in steps of 16 bytes.
size_t Allocation(size_t n) { return std::max<size_t>(32, (n + sizeof(size_t) + 15) / 16 * 16); }

} // namespace

size_t CPiecePool::BlockCost(const Block& b) {
    // Its storage and its entry in the table: the link to the next entry and the cached hash.
    return Allocation(b.size) + Allocation(sizeof(std::pair<const Key, Block>) + 2 * sizeof(void*));
}

const CPiecePool::Piece* CPiecePool::block(Kind kind, const void* bytes, size_t size) {
    const std::string_view content(static_cast<const char*>(bytes), size);
    if (const auto it = m_blocks.find(Key{kind, content}); it != m_blocks.end()) {
        it->second.round = m_round;
        return &it->second;
    }
    Block b;
    b.data.reset(new unsigned char[size]);
    std::memcpy(b.data.get(), bytes, size);
    b.size = size;
    b.address = b.data.get();
    b.round = m_round;
    const size_t cost = BlockCost(b);
    // The key points into the block's storage, which moves with it into the table's entry.
    const std::string_view stored(reinterpret_cast<const char*>(b.data.get()), size);
    const auto it = m_blocks.emplace(Key{kind, stored}, std::move(b)).first;
    m_bytes += cost;
    return &it->second;
}

const CPiecePool::Piece* CPiecePool::text(std::string&& t) {
    // The text with its NUL, which std::string keeps after its bytes.
    const Piece* p = block(Kind::text, t.c_str(), t.size() + 1);
    std::string().swap(t);
    return p;
}

const CPiecePool::Piece* CPiecePool::words(std::vector<SANE_Word>&& list) {
    const Piece* p = block(Kind::words, list.data(), list.size() * sizeof(SANE_Word));
    std::vector<SANE_Word>().swap(list);
    return p;
}

const CPiecePool::Piece* CPiecePool::range(const SANE_Range& r) { return block(Kind::range, &r, sizeof r); }

const CPiecePool::Piece* CPiecePool::strings(std::vector<std::optional<std::string>>&& list) {
    size_t hash = list.size();
    for (const auto& t : list)
        hash = hash * 31 + (t ? std::hash<std::string>{}(*t) + 1 : 0);
    const auto [first, last] = m_lists.equal_range(hash);
    for (auto it = first; it != last; ++it)
        if (it->second.entries == list) {
            it->second.round = m_round;
            std::vector<std::optional<std::string>>().swap(list);
            return &it->second;
        }
    List l;
    l.table = std::make_unique<SANE_String_Const[]>(list.size() + 1);
    l.entries = std::move(list);
    l.round = m_round;
    // The texts keep the buffers they were received into: no list is ever held twice. A short
    // text lives inside its string, and the strings inside the entries' buffer, which stays
    // where it is as the list moves into the table's entry.
    l.cost = Allocation(sizeof(std::pair<const size_t, List>) + 2 * sizeof(void*)) +
             Allocation(l.entries.capacity() * sizeof(l.entries[0])) +
             Allocation((l.entries.size() + 1) * sizeof(SANE_String_Const));
    for (size_t i = 0; i < l.entries.size(); ++i) {
        const auto& t = l.entries[i];
        l.table[i] = t ? t->c_str() : nullptr;
        if (t && t->capacity() > std::string().capacity()) l.cost += Allocation(t->capacity() + 1);
    }
    l.address = l.table.get();
    const size_t cost = l.cost;
    const auto it = m_lists.emplace(hash, std::move(l));
    m_bytes += cost;
    return &it->second;
}

size_t CPiecePool::release_unused() {
    size_t released = 0;
    for (auto it = m_blocks.begin(); it != m_blocks.end();) {
        if (it->second.round == m_round) {
            ++it;
            continue;
        }
        m_bytes -= BlockCost(it->second);
        it = m_blocks.erase(it);
        ++released;
    }
    for (auto it = m_lists.begin(); it != m_lists.end();) {
        if (it->second.round == m_round) {
            ++it;
            continue;
        }
        m_bytes -= it->second.cost;
        it = m_lists.erase(it);
        ++released;
    }
    return released;
}

// --- The cache

struct COptionCache::Staged {
    SANE_Option_Descriptor d{};
    const Piece* pieces[4] = {};
    SANE_Int request_size = 0;
    SANE_Word constraint_type = 0;
    SANE_Word range_flag = 0;
    SANE_Word first_word = 0;
};

COptionCache::COptionCache(size_t pool_bound) : m_pool_bound(pool_bound) {}
COptionCache::~COptionCache() = default;

const SANE_Option_Descriptor* COptionCache::descriptor(int option) const {
    if (option < 0 || option >= m_num) return nullptr;
    return slot(option).desc;
}

void COptionCache::dump(int option) const {
    if (option < 0 || option >= m_num) return;
    const Slot& s = slot(option);
    DumpDescriptor(*s.desc, s.request_size, s.constraint_type, s.range_flag, s.first_word);
}

void COptionCache::looked_up(int option) { slot(option).held = -1; }

size_t COptionCache::capacity(int option) const {
    const Slot& s = slot(option);
    SANE_Int c = s.desc->size;
    if (s.held >= 0 && s.held < c) c = s.held;
    return c > 0 ? static_cast<size_t>(c) : 0;
}

void COptionCache::rewrite(int option, SANE_Word type, bool words, SANE_Int size) {
    Slot& s = slot(option);
    SANE_Option_Descriptor& d = *s.desc;
    SetRawEnum(d.type, type);
    if (!words) return;
    // The next request carries the size as received; the front-end is never promised more than
    // the buffers it has sized so far can take.
    s.request_size = size;
    if (size > d.size)
        WriteLog("option %d: reply size %d cut to its capacity %d", option, size, d.size);
    else
        d.size = size > 0 ? size : 0;
}

COptionCache::Staged COptionCache::stage(wire::Descriptor& r) {
    Staged s;
    SANE_Option_Descriptor& d = s.d;
    auto text = [&](std::optional<std::string>& t, int k) -> const char* {
        if (!t) return nullptr;
        s.pieces[k] = m_pool.text(std::move(*t));
        t.reset();
        return static_cast<const char*>(s.pieces[k]->address);
    };
    d.name = text(r.name, 0);
    d.title = text(r.title, 1);
    d.desc = text(r.desc, 2);
    SetRawEnum(d.type, r.type);
    SetRawEnum(d.unit, r.unit);
    // A negative size gives the front-end a buffer of nothing, not one of billions of bytes.
    d.size = r.size > 0 ? r.size : 0;
    s.request_size = r.size;
    d.cap = r.cap;
    SetRawEnum(d.constraint_type, r.constraint_type);
    s.constraint_type = r.constraint_type;
    s.range_flag = r.range_flag;
    d.constraint.range = nullptr;
    if (r.constraint_type == SANE_CONSTRAINT_RANGE) {
        // A front-end follows the range pointer of every range constraint.
        if (r.range_flag == 0) {
            s.pieces[3] = m_pool.range(r.range);
            d.constraint.range = static_cast<const SANE_Range*>(s.pieces[3]->address);
        } else {
            SetRawEnum(d.constraint_type, SANE_CONSTRAINT_NONE);
        }
    } else if (r.constraint_type == SANE_CONSTRAINT_WORD_LIST) {
        // A front-end reads as many values as the first word says: never more than are stored.
        std::vector<SANE_Word> list = std::move(r.words);
        const auto stored = static_cast<SANE_Word>(list.empty() ? 0 : list.size() - 1);
        s.first_word = list.empty() ? 0 : list[0];
        list.push_back(0);
        list[0] = std::clamp(list[0], SANE_Word{0}, stored);
        s.pieces[3] = m_pool.words(std::move(list));
        d.constraint.word_list = static_cast<const SANE_Word*>(s.pieces[3]->address);
    } else if (r.constraint_type == SANE_CONSTRAINT_STRING_LIST) {
        s.pieces[3] = m_pool.strings(std::move(r.strings));
        d.constraint.string_list = static_cast<const SANE_String_Const*>(s.pieces[3]->address);
    }
    return s;
}

void COptionCache::commit(Slot& s, const Staged& staged, bool refresh) {
    SANE_Option_Descriptor& d = *s.desc;
    // A front-end sized its buffer from what it last looked up: until it looks again, no more of
    // the option is written than the smaller of that and the new size.
    if (refresh) s.held = s.held >= 0 ? std::min(s.held, d.size) : d.size;
    d = staged.d;
    std::copy(std::begin(staged.pieces), std::end(staged.pieces), std::begin(s.pieces));
    s.request_size = staged.request_size;
    s.constraint_type = staged.constraint_type;
    s.range_flag = staged.range_flag;
    s.first_word = staged.first_word;
}

void COptionCache::take(std::vector<wire::Descriptor>&& received) {
    const int n = static_cast<int>(received.size());
    const int slots = std::max(m_num, n);
    // Everything that may run out of memory comes first, so that running out leaves the
    // descriptors as they were (the pool may keep pieces that nothing uses, released later).
    m_pool.begin_round();
    std::vector<Staged> staged;
    staged.reserve(received.size());
    for (wire::Descriptor& r : received)
        staged.push_back(stage(r));
    for (int i = n; i < m_num; ++i)
        for (const Piece* p : slot(i).pieces)
            if (p != nullptr) m_pool.mark(p);
    std::unique_ptr<SANE_Option_Descriptor[]> chunk;
    if (n > m_num) {
        chunk = std::make_unique<SANE_Option_Descriptor[]>(static_cast<size_t>(n - m_num));
        m_desc.reserve(m_desc.size() + 1);
        m_slots.reserve(static_cast<size_t>(n));
    }

    // Nothing from here on allocates.
    if (chunk) {
        for (int i = m_num; i < n; ++i)
            m_slots.emplace_back().desc = &chunk[static_cast<size_t>(i - m_num)];
        m_desc.push_back(std::move(chunk));
    }
    for (int i = 0; i < n; ++i)
        commit(slot(i), staged[static_cast<size_t>(i)], i < m_num);
    // Front-ends size their tables from the first count: options past the list's end keep their
    // slots, and a front-end that looks at them sees them inactive.
    for (int i = n; i < slots; ++i)
        slot(i).desc->cap |= SANE_CAP_INACTIVE;
    if (m_num > 0 && n != m_listed) {
        if (n > m_listed)
            WriteLog("option list grew from %d to %d descriptors (%d slots)", m_listed, n, slots);
        else
            WriteLog("option list shrank from %d to %d descriptors; options %d and up are inactive", m_listed,
                     n, n);
    }
    m_listed = n;
    m_num = slots;
    trim_pool();
}

void COptionCache::trim_pool() {
    const size_t before = m_pool.bytes();
    if (before <= m_pool_bound) return;
    const size_t released = m_pool.release_unused();
    if (released > 0)
        WriteLog("option pool at %zu bytes is past kMaxPoolBytes (%zu): released %zu pieces that no "
                 "descriptor uses, %zu bytes kept",
                 before, m_pool_bound, released, m_pool.bytes());
}
