#include "proxy/option_cache.h"

#include "proxy/sane_words.h"

#include "log/log.h"

#include <algorithm>
#include <utility>
#include <cstring>
#include <memory>
#include <new>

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

void DumpDescriptor(const SANE_Option_Descriptor& d, const wire::Descriptor& received, SANE_Int size) {
    WriteLog("  name:%s", d.name ? d.name : "(null)");
    WriteLog("  title:%s", d.title ? d.title : "(null)");
    WriteLog("  desc:%s", d.desc ? d.desc : "(null)");
    WriteLog("  type:%s", TypeName(RawEnum(d.type)));
    WriteLog("  unit:%s", UnitName(RawEnum(d.unit)));
    WriteLog("  size:%d", size);
    WriteLog("  cap:%d", d.cap);
    // The constraint as it came, not as it was made fit for the front-end.
    WriteLog("  constraint_type:%s", ConstraintName(received.constraint_type));
    switch (received.constraint_type) {
    case SANE_CONSTRAINT_RANGE:
        if (received.range_flag == 0) {
            const SANE_Range& r = received.range;
            WriteLog("      min %f max %f quant %f", static_cast<double>(r.min) / 65536.0,
                     static_cast<double>(r.max) / 65536.0, static_cast<double>(r.quant) / 65536.0);
        }
        break;
    case SANE_CONSTRAINT_WORD_LIST:
        for (SANE_Word w : received.words) {
            if (w == 0) break;
            WriteLog("      %d", w);
        }
        break;
    case SANE_CONSTRAINT_STRING_LIST:
        for (const auto& t : received.strings) {
            if (!t) break;
            WriteLog("      %s", t->c_str());
        }
        break;
    default: break;
    }
}

void COptionCache::dump(int option) const {
    if (option < 0 || option >= m_num) return;
    const auto i = static_cast<size_t>(option);
    DumpDescriptor(m_storage.descs[i], m_storage.received[i], m_storage.sizes[i]);
}

void COptionCache::Publish(Storage& cache) {
    const size_t n = cache.received.size();
    cache.descs.assign(n, SANE_Option_Descriptor{});
    cache.sizes.assign(n, 0);
    cache.word_lists.assign(n, {});
    cache.string_lists.assign(n, {});
    auto text = [](const std::optional<std::string>& t) { return t ? t->c_str() : nullptr; };
    for (size_t i = 0; i < n; ++i) {
        const wire::Descriptor& r = cache.received[i];
        SANE_Option_Descriptor& d = cache.descs[i];
        d.name = text(r.name);
        d.title = text(r.title);
        d.desc = text(r.desc);
        SetRawEnum(d.type, r.type);
        SetRawEnum(d.unit, r.unit);
        // A negative size gives the front-end a buffer of nothing, not one of billions of bytes.
        d.size = r.size > 0 ? r.size : 0;
        cache.sizes[i] = r.size;
        d.cap = r.cap;
        SetRawEnum(d.constraint_type, r.constraint_type);
        d.constraint.range = nullptr;
        if (r.constraint_type == SANE_CONSTRAINT_RANGE) {
            // A front-end follows the range pointer of every range constraint.
            if (r.range_flag == 0)
                d.constraint.range = &r.range;
            else
                SetRawEnum(d.constraint_type, SANE_CONSTRAINT_NONE);
        } else if (r.constraint_type == SANE_CONSTRAINT_WORD_LIST) {
            // A front-end reads as many values as the first word says: never more than are stored.
            auto& list = cache.word_lists[i];
            list.reserve(r.words.size() + 1);
            list.assign(r.words.begin(), r.words.end());
            list.push_back(0);
            const auto stored = static_cast<SANE_Word>(r.words.empty() ? 0 : r.words.size() - 1);
            list[0] = std::clamp(list[0], SANE_Word{0}, stored);
            d.constraint.word_list = list.data();
        } else if (r.constraint_type == SANE_CONSTRAINT_STRING_LIST) {
            auto& list = cache.string_lists[i];
            list.reserve(r.strings.size() + 1);
            for (const auto& t : r.strings)
                list.push_back(text(t));
            list.push_back(nullptr);
            d.constraint.string_list = list.data();
        }
    }
}

void COptionCache::take(std::vector<wire::Descriptor> received) {
    // Built aside and taken over whole, so that running out of memory leaves the cache as it was.
    Storage cache;
    cache.received = std::move(received);
    Publish(cache);
    m_storage = std::move(cache);
    m_desc = m_storage.descs.data();
    m_num = static_cast<int>(m_storage.descs.size());
}
