#include "proxy/open_device.h"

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

const char kZeros[512] = {};

// Sends n zero bytes without an allocation of the option's (untrusted) size.
bool WriteZeros(int fd, size_t n) {
    while (n > 0) {
        size_t chunk = n < sizeof kZeros ? n : sizeof kZeros;
        if (!wire::writeBytes(fd, kZeros, chunk)) return false;
        n -= chunk;
    }
    return true;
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

SANE_Status COpenDevice::fetch_descriptors() {
    if (m_broken) return SANE_STATUS_IO_ERROR;
    const int fd = m_fd.get();
    Exchange exchange(*this);
    if (!wire::writeWord(fd, wire::SANE_NET_GET_OPTION_DESCRIPTORS) || !wire::writeWord(fd, 0)) return fail();

    int32_t n = 0;
    if (!wire::readWord(fd, n)) return fail();
    if (n <= 0) return SANE_STATUS_EOF;

    // Built aside and taken over only when the whole reply has arrived, so a program that dies
    // mid-reply leaves the cache empty. Nothing is reserved by the received count.
    COptionCache cache;
    auto word = [&](SANE_Word& out) { return wire::readWord(fd, out); };
    // A received text is copied out of m_text; a length of 0 stands for a null text.
    auto text = [&](SANE_String_Const& out) -> bool {
        uint32_t len = 0;
        if (read_string(len) != SANE_STATUS_GOOD) return false;
        out = nullptr;
        if (len == 0) return true;
        size_t l = std::strlen(m_text.get());
        auto& t = cache.texts.emplace_back(std::make_unique_for_overwrite<char[]>(l + 1));
        std::memcpy(t.get(), m_text.get(), l + 1);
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
    m_cache = std::move(cache);
    m_desc = m_cache.descs.data();
    m_num = n;
    return SANE_STATUS_GOOD;
}

const SANE_Option_Descriptor* COpenDevice::get_option_descriptor(int option) {
    if (m_desc == nullptr || m_num == 0) {
        (void)fetch_descriptors();
        if (m_desc == nullptr || m_num == 0) return nullptr;
    }
    if (option >= m_num) {
        WriteLog("option(%d) >= m_num(%d)", option, m_num);
        return nullptr;
    }
    if (option < 0) return nullptr;
    return &m_desc[option];
}

SANE_Status COpenDevice::control_option(int option, SANE_Action action, void* value, SANE_Int* info) {
    // A null value is allowed for SET_AUTO only, as the SANE standard says.
    if (value == nullptr && action != SANE_ACTION_SET_AUTO) return SANE_STATUS_INVAL;
    if (m_desc == nullptr || m_num == 0) {
        SANE_Status s = fetch_descriptors();
        if (s == SANE_STATUS_IO_ERROR) return s;
        if (m_desc == nullptr || m_num == 0) return SANE_STATUS_EOF;
    }
    if (option < 0 || option >= m_num) return SANE_STATUS_INVAL;
    if (m_broken) return SANE_STATUS_IO_ERROR;

    SANE_Option_Descriptor& d = m_desc[option];
    const SANE_Word type = RawEnum(d.type);
    const SANE_Int size = d.size;
    const bool set = action != SANE_ACTION_GET_VALUE;

    // A set that cannot be encoded for this descriptor is refused before anything goes out.
    if (set && IsWordType(type) && size != 4) return SANE_STATUS_INVAL;
    if (set && type == SANE_TYPE_STRING && size < 0) return SANE_STATUS_INVAL;

    // What of the caller's buffer may be written. A get has the option's whole size; a set of a
    // string only its own text: front-ends (scanimage, saned) pass a text just as long as the
    // value, often shorter than the option's size.
    size_t capacity = size > 0 ? static_cast<size_t>(size) : 0;
    size_t text_len = 0;
    if (set && type == SANE_TYPE_STRING) {
        text_len = value ? strnlen(static_cast<const char*>(value), capacity) : 0;
        capacity = value ? std::min(text_len + 1, capacity) : 0;
    }

    const int fd = m_fd.get();
    Exchange exchange(*this);
    if (!wire::writeWord(fd, wire::SANE_NET_CONTROL_OPTION) || !wire::writeWord(fd, 0) ||
        !wire::writeWord(fd, option) || !wire::writeWord(fd, action) || !wire::writeWord(fd, type) ||
        !wire::writeWord(fd, size) || !wire::writeWord(fd, set ? 1 : 0))
        return fail();
    if (set) {
        if (IsWordType(type)) {
            SANE_Word w = value ? *static_cast<const SANE_Word*>(value) : 0;
            if (!wire::writeWord(fd, w)) return fail();
        } else if (type == SANE_TYPE_STRING) {
            // The text up to its NUL and then zeros: never read past the caller's text.
            if (!wire::writeBytes(fd, value, text_len) ||
                !WriteZeros(fd, static_cast<size_t>(size) - text_len))
                return fail();
        }
    }

    int32_t status = 0, infoword = 0, t = 0;
    if (!wire::readWord(fd, status) || !wire::readWord(fd, infoword) || !wire::readWord(fd, t)) return fail();

    // The reply's value is staged and handed over only once the whole reply has arrived.
    std::vector<SANE_Word> words;
    std::vector<char> bytes;
    SANE_Int newsize = size;
    bool string_reply = false;
    try {
        if (IsWordType(t)) {
            int32_t count = 0;
            if (!wire::readWord(fd, newsize) || !wire::readWord(fd, count)) return fail();
            for (int32_t k = 0; k < count; ++k) {
                SANE_Word w = 0;
                if (!wire::readWord(fd, w)) return fail();
                if ((words.size() + 1) * sizeof(SANE_Word) <= capacity) words.push_back(w);
            }
        } else if (t == SANE_TYPE_STRING) {
            string_reply = true;
            int32_t ignored = 0, len = 0;
            if (!wire::readWord(fd, ignored) || !wire::readWord(fd, len)) return fail();
            size_t total = len > 0 ? static_cast<size_t>(len) : 0;
            size_t keep = total < capacity ? total : capacity;
            bytes.resize(keep);
            if (!wire::readBytes(fd, bytes.data(), keep) || !wire::skipBytes(fd, total - keep)) return fail();
        } else {
            int32_t a = 0, b = 0;
            if (!wire::readWord(fd, a) || !wire::readWord(fd, b)) return fail();
        }
    } catch (const std::bad_alloc&) {
        return fail();
    }
    uint32_t reslen = 0;
    if (SANE_Status s = read_string(reslen); s != SANE_STATUS_GOOD) return s;

    // A backend that refuses a value must not look like one that took it. Other actions keep
    // the reply whatever its status says.
    const bool refusable = action == SANE_ACTION_SET_VALUE || action == SANE_ACTION_SET_AUTO;
    if (refusable && status != 0) return StatusFromWire(status);

    SetRawEnum(d.type, t);
    if (IsWordType(t)) d.size = newsize;
    if (value != nullptr) {
        if (!words.empty()) std::memcpy(value, words.data(), words.size() * sizeof(SANE_Word));
        if (string_reply && !bytes.empty()) {
            // The text up to its NUL, always ended inside the buffer.
            const auto* nul = static_cast<const char*>(std::memchr(bytes.data(), '\0', bytes.size()));
            size_t n = nul ? static_cast<size_t>(nul - bytes.data()) : bytes.size();
            if (n >= capacity) n = capacity - 1;
            char* out = static_cast<char*>(value);
            std::memcpy(out, bytes.data(), n);
            out[n] = '\0';
        }
    }
    if (info != nullptr) *info = infoword;
    return SANE_STATUS_GOOD;
}
