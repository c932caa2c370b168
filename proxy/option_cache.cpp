#include "proxy/option_cache.h"

#include "proxy/sane_words.h"

#include "log/log.h"

#include <algorithm>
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

void DumpDescriptor(const SANE_Option_Descriptor& d) {
    WriteLog("  name:%s", d.name ? d.name : "(null)");
    WriteLog("  title:%s", d.title ? d.title : "(null)");
    WriteLog("  desc:%s", d.desc ? d.desc : "(null)");
    WriteLog("  type:%s", TypeName(RawEnum(d.type)));
    WriteLog("  unit:%s", UnitName(RawEnum(d.unit)));
    WriteLog("  size:%d", d.size);
    WriteLog("  cap:%d", d.cap);
    WriteLog("  constraint_type:%s", ConstraintName(RawEnum(d.constraint_type)));
    switch (RawEnum(d.constraint_type)) {
    case SANE_CONSTRAINT_RANGE:
        if (const SANE_Range* r = d.constraint.range)
            WriteLog("      min %f max %f quant %f", static_cast<double>(r->min) / 65536.0,
                     static_cast<double>(r->max) / 65536.0, static_cast<double>(r->quant) / 65536.0);
        break;
    case SANE_CONSTRAINT_WORD_LIST:
        for (const SANE_Word* w = d.constraint.word_list; *w != 0; ++w)
            WriteLog("      %d", *w);
        break;
    case SANE_CONSTRAINT_STRING_LIST:
        for (const SANE_String_Const* s = d.constraint.string_list; *s != nullptr; ++s)
            WriteLog("      %s", *s);
        break;
    default: break;
    }
}

SANE_Status COptionCache::decode(CControlChannel::Exchange& exchange, int32_t n) {
    // Built aside and taken over only when the whole reply has arrived, so a program that dies
    // mid-reply leaves the cache empty. Nothing is reserved by the received count.
    Storage cache;
    const wire::Port fd = exchange.port();
    auto fail = [&] { return exchange.fail(); };
    auto word = [&](SANE_Word& out) { return wire::readWord(fd, out); };
    // A received text is copied out of m_text; a length of 0 stands for a null text.
    auto text = [&](SANE_String_Const& out) -> bool {
        uint32_t len = 0;
        if (exchange.read_string(len) != SANE_STATUS_GOOD) return false;
        out = nullptr;
        if (len == 0) return true;
        size_t l = std::strlen(exchange.text());
        auto& t = cache.texts.emplace_back(std::make_unique_for_overwrite<char[]>(l + 1));
        std::memcpy(t.get(), exchange.text(), l + 1);
        out = t.get();
        return true;
    };
    try {
        for (int32_t i = 0; i < n; ++i) {
            SANE_Option_Descriptor d{};
            SANE_Word flag = 0;
            if (!word(flag)) return fail();
            if (!text(d.name) || !text(d.title) || !text(d.desc)) return SANE_STATUS_IO_ERROR;
            SANE_Word type = 0, unit = 0, ctype = 0;
            if (!word(type) || !word(unit) || !word(d.size) || !word(d.cap) || !word(ctype)) return fail();
            SetRawEnum(d.type, type);
            SetRawEnum(d.unit, unit);
            SetRawEnum(d.constraint_type, ctype);
            d.constraint.range = nullptr;
            if (ctype == SANE_CONSTRAINT_RANGE) {
                if (!word(flag)) return fail();
                if (flag == 0) {
                    auto& r = cache.ranges.emplace_back(std::make_unique<SANE_Range>());
                    if (!word(r->min) || !word(r->max) || !word(r->quant)) return fail();
                    d.constraint.range = r.get();
                }
            } else if (ctype == SANE_CONSTRAINT_WORD_LIST) {
                int32_t m = 0;
                if (!word(m)) return fail();
                std::vector<SANE_Word> words;
                for (int32_t k = 0; k < m; ++k) {
                    SANE_Word w = 0;
                    if (!word(w)) return fail();
                    words.push_back(w);
                }
                auto& list = cache.word_lists.emplace_back(
                    std::make_unique_for_overwrite<SANE_Word[]>(words.size() + 1));
                for (size_t k = 0; k < words.size(); ++k)
                    list[k] = words[k];
                list[words.size()] = 0;
                d.constraint.word_list = list.get();
            } else if (ctype == SANE_CONSTRAINT_STRING_LIST) {
                int32_t m = 0;
                if (!word(m)) return fail();
                std::vector<SANE_String_Const> strings;
                for (int32_t k = 0; k < m; ++k) {
                    if (!text(strings.emplace_back())) return SANE_STATUS_IO_ERROR;
                }
                auto& list = cache.string_lists.emplace_back(
                    std::make_unique_for_overwrite<SANE_String_Const[]>(strings.size() + 1));
                for (size_t k = 0; k < strings.size(); ++k)
                    list[k] = strings[k];
                list[strings.size()] = nullptr;
                d.constraint.string_list = list.get();
            }
            cache.descs.push_back(d);
        }
    } catch (const std::bad_alloc&) {
        WriteLog("out of memory for %d option descriptors", n);
        return fail();
    }
    m_storage = std::move(cache);
    m_desc = m_storage.descs.data();
    m_num = n;
    return SANE_STATUS_GOOD;
}
