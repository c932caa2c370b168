#include "proxy/option_cache.h"

#include "base/sane_words.h"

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

// --- The store

template <typename F> void CBlockStore::Content::pieces(F&& piece) const {
    // A plain content: its bytes, a NUL for a text. A string list: each entry as 0 for none, or
    // 1, its text and a NUL. Then the kind, so that equal bytes of two kinds differ.
    static constexpr char kFlags[2] = {'\0', '\1'};
    if (list == nullptr) {
        piece(bytes);
        if (nul) piece(std::string_view(kFlags, 1));
    } else {
        for (const auto& t : *list) {
            piece(std::string_view(&kFlags[t ? 1 : 0], 1));
            if (t) piece(std::string_view(t->c_str(), t->size() + 1));
        }
    }
    piece(std::string_view(&kind, 1));
}

size_t CBlockStore::Hash::operator()(const Content& c) const {
    size_t h = 0;
    // A kind or an entry's flag is one byte, mixed in as it is.
    c.pieces([&](std::string_view p) {
        h = h * 1099511628211ull +
            (p.size() == 1 ? static_cast<unsigned char>(p[0]) : std::hash<std::string_view>{}(p));
    });
    return h;
}
bool CBlockStore::Equal::operator()(const Content& c, const Key& stored) const {
    size_t at = 0;
    bool same = true;
    c.pieces([&](std::string_view p) {
        same = same && stored.bytes.size() - at >= p.size() && stored.bytes.compare(at, p.size(), p) == 0;
        at += p.size();
    });
    return same && at == stored.bytes.size();
}

const unsigned char* CBlockStore::intern(const Content& c, size_t head) {
    if (const auto it = m_blocks.find(c); it != m_blocks.end()) return it->second.data.get();
    size_t content = 0;
    c.pieces([&](std::string_view p) { content += p.size(); });
    Block b;
    b.size = head + content;
    b.data.reset(new unsigned char[b.size]);
    unsigned char* at = b.data.get() + head;
    c.pieces([&](std::string_view p) { at = std::copy(p.begin(), p.end(), at); });
    if (c.list != nullptr) {
        // The table first in the block, pointing at the texts after it.
        auto* table = reinterpret_cast<SANE_String_Const*>(b.data.get());
        const char* text = reinterpret_cast<const char*>(b.data.get() + head);
        for (const auto& t : *c.list) {
            *table++ = t ? text + 1 : nullptr;
            text += t ? t->size() + 2 : 1;
        }
        *table = nullptr;
    }
    const Key key{Hash{}(c), std::string_view(reinterpret_cast<const char*>(b.data.get() + head), content)};
    const size_t size = b.size;
    // The key points into the block's storage, which stays put as the block moves into the map.
    const auto it = m_blocks.emplace(key, std::move(b)).first;
    m_bytes += static_cast<size_t>(wire::PieceCost(size));
    return it->second.data.get();
}

const char* CBlockStore::text(std::string_view t) {
    return reinterpret_cast<const char*>(intern({kText, t, true, nullptr}, 0));
}

const SANE_Word* CBlockStore::words(const std::vector<SANE_Word>& list) {
    const std::string_view bytes(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(SANE_Word));
    return reinterpret_cast<const SANE_Word*>(intern({kWords, bytes, false, nullptr}, 0));
}

const SANE_Range* CBlockStore::range(const SANE_Range& r) {
    const std::string_view bytes(reinterpret_cast<const char*>(&r), sizeof r);
    return reinterpret_cast<const SANE_Range*>(intern({kRange, bytes, false, nullptr}, 0));
}

const SANE_String_Const* CBlockStore::strings(const std::vector<std::optional<std::string>>& list) {
    const size_t head = (list.size() + 1) * sizeof(SANE_String_Const);
    return reinterpret_cast<const SANE_String_Const*>(intern({kStrings, {}, false, &list}, head));
}

size_t CBlockStore::release_unused(const std::vector<const void*>& used) {
    size_t released = 0;
    for (auto it = m_blocks.begin(); it != m_blocks.end();) {
        const void* address = it->second.data.get();
        if (std::binary_search(used.begin(), used.end(), address)) {
            ++it;
            continue;
        }
        m_bytes -= static_cast<size_t>(wire::PieceCost(it->second.size));
        it = m_blocks.erase(it);
        ++released;
    }
    return released;
}

// --- The cache

COptionCache::COptionCache(size_t store_bound) : m_store_bound(store_bound) {}

const SANE_Option_Descriptor* COptionCache::descriptor(int option) const {
    if (option < 0 || option >= m_num) return nullptr;
    return state(option).desc;
}

void COptionCache::dump(int option) const {
    if (option < 0 || option >= m_num) return;
    const SlotState& s = state(option);
    DumpDescriptor(*s.desc, s.request_size, s.constraint_type, s.range_flag, s.first_word);
}

void COptionCache::looked_up(int option) { state(option).held = -1; }

size_t COptionCache::capacity(int option) const {
    const SlotState& s = state(option);
    SANE_Int c = s.desc->size;
    if (s.held >= 0 && s.held < c) c = s.held;
    return c > 0 ? static_cast<size_t>(c) : 0;
}

SANE_Word COptionCache::shown_type(int option) const {
    const SlotState& s = state(option);
    return s.held >= 0 ? s.held_type : RawEnum(s.desc->type);
}

void COptionCache::rewrite(int option, SANE_Word type, bool words, SANE_Int size) {
    SlotState& s = state(option);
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

const void* COptionCache::intern_constraint(wire::Descriptor& r) {
    switch (r.constraint_type) {
    case SANE_CONSTRAINT_RANGE: return r.range_flag == 0 ? m_store.range(r.range) : nullptr;
    case SANE_CONSTRAINT_WORD_LIST: {
        // A front-end reads as many values as the first word says: never more than are stored.
        std::vector<SANE_Word> list = r.words;
        const auto stored = static_cast<SANE_Word>(list.empty() ? 0 : list.size() - 1);
        list.push_back(0);
        list[0] = std::clamp(list[0], SANE_Word{0}, stored);
        return m_store.words(list);
    }
    case SANE_CONSTRAINT_STRING_LIST: return m_store.strings(r.strings);
    default: return nullptr;
    }
}

void COptionCache::take(std::vector<wire::Descriptor>&& received) {
    const int n = static_cast<int>(received.size());
    const int slots = std::max(m_num, n);
    // Everything that may run out of memory comes first, so that running out leaves the
    // descriptors as they were (the store may keep blocks that nothing uses, freed later).
    auto text = [&](const std::optional<std::string>& t) { return t ? m_store.text(*t) : nullptr; };
    struct Content {
        const char* name;
        const char* title;
        const char* desc;
        const void* constraint;
    };
    std::vector<Content> content;
    content.reserve(received.size());
    for (wire::Descriptor& r : received)
        content.push_back({text(r.name), text(r.title), text(r.desc), intern_constraint(r)});
    std::unique_ptr<SANE_Option_Descriptor[]> chunk;
    if (n > m_num) {
        chunk = std::make_unique<SANE_Option_Descriptor[]>(static_cast<size_t>(n - m_num));
        m_desc.reserve(m_desc.size() + 1);
        m_slot_state.reserve(static_cast<size_t>(n));
    }

    // Nothing from here on allocates.
    if (chunk) {
        for (int i = m_num; i < n; ++i)
            m_slot_state.emplace_back().desc = &chunk[static_cast<size_t>(i - m_num)];
        m_desc.push_back(std::move(chunk));
    }
    for (int i = 0; i < n; ++i) {
        const wire::Descriptor& r = received[static_cast<size_t>(i)];
        const Content& c = content[static_cast<size_t>(i)];
        SlotState& s = state(i);
        SANE_Option_Descriptor& d = *s.desc;
        // A front-end sized its buffer from what it last looked up: until it looks again, no more
        // of the option is written than the smaller of that and the new size.
        if (i < m_num) {
            if (s.held < 0) s.held_type = RawEnum(d.type);
            s.held = s.held >= 0 ? std::min(s.held, d.size) : d.size;
        }
        d.name = c.name;
        d.title = c.title;
        d.desc = c.desc;
        SetRawEnum(d.type, r.type);
        SetRawEnum(d.unit, r.unit);
        // A negative size gives the front-end a buffer of nothing, not one of billions of bytes.
        d.size = r.size > 0 ? r.size : 0;
        d.cap = r.cap;
        // A front-end follows the range pointer of every range constraint.
        const bool no_range = r.constraint_type == SANE_CONSTRAINT_RANGE && c.constraint == nullptr;
        SetRawEnum(d.constraint_type, no_range ? SANE_Word{SANE_CONSTRAINT_NONE} : r.constraint_type);
        d.constraint.range = nullptr;
        switch (r.constraint_type) {
        case SANE_CONSTRAINT_RANGE: d.constraint.range = static_cast<const SANE_Range*>(c.constraint); break;
        case SANE_CONSTRAINT_WORD_LIST:
            d.constraint.word_list = static_cast<const SANE_Word*>(c.constraint);
            break;
        case SANE_CONSTRAINT_STRING_LIST:
            d.constraint.string_list = static_cast<const SANE_String_Const*>(c.constraint);
            break;
        default: break;
        }
        s.request_size = r.size;
        s.constraint_type = r.constraint_type;
        s.range_flag = r.range_flag;
        s.first_word = r.words.empty() ? 0 : r.words[0];
    }
    // Front-ends size their tables from the first count: options past the list's end keep their
    // slots, and a front-end that looks at them sees them inactive.
    for (int i = n; i < slots; ++i)
        state(i).desc->cap |= SANE_CAP_INACTIVE;
    if (m_num > 0 && n != m_listed) {
        if (n > m_listed)
            WriteLog("option list grew from %d to %d descriptors (%d slots)", m_listed, n, slots);
        else
            WriteLog("option list shrank from %d to %d descriptors; options %d and up are inactive", m_listed,
                     n, n);
    }
    m_listed = n;
    m_num = slots;
    m_stale = false;
    // The list is taken: a trim that runs out of memory is left for the next refresh, since
    // nothing it would free is needed now.
    try {
        trim_store();
    } catch (const std::bad_alloc&) {
    }
}

void COptionCache::trim_store() {
    const size_t before = m_store.bytes();
    if (before <= m_store_bound) return;
    // Every slot's descriptor is current, those past the list's end included.
    std::vector<const void*> used;
    used.reserve(static_cast<size_t>(m_num) * 4);
    for (const SlotState& s : m_slot_state) {
        const SANE_Option_Descriptor& d = *s.desc;
        for (const void* p : {static_cast<const void*>(d.name), static_cast<const void*>(d.title),
                              static_cast<const void*>(d.desc), static_cast<const void*>(d.constraint.range)})
            if (p != nullptr) used.push_back(p);
    }
    std::sort(used.begin(), used.end());
    const size_t released = m_store.release_unused(used);
    if (released > 0)
        WriteLog("option store at %zu bytes is past kStoreReleaseBytes (%zu): freed %zu blocks that no "
                 "descriptor uses, %zu bytes kept",
                 before, m_store_bound, released, m_store.bytes());
}
