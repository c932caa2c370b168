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

void COpenDevice::dump_descriptor(int option) const {
    if (option < 0 || option >= m_num) return;
    const auto i = static_cast<size_t>(option);
    DumpDescriptor(m_cache.descs[i], m_cache.received[i], m_cache.sizes[i]);
}

void Publish(COptionCache& cache) {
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

SANE_Status COpenDevice::fetch_descriptors() {
    if (m_broken) return SANE_STATUS_IO_ERROR;
    Exchange exchange(*this);
    if (!send(wire::HandleRequest{wire::SANE_NET_GET_OPTION_DESCRIPTORS, 0})) return SANE_STATUS_IO_ERROR;

    // Built aside and taken over only when the whole reply has arrived, so a program that dies
    // mid-reply leaves the cache empty.
    COptionCache cache;
    wire::DescriptorList list;
    try {
        if (auto r = wire::Decode(link(), list); !r) return fail(r);
        if (list.count <= 0) return SANE_STATUS_EOF;
        cache.received = std::move(list.descriptors);
        Publish(cache);
    } catch (const std::bad_alloc&) {
        WriteLog("out of memory for %d option descriptors", list.count);
        return fail();
    }
    m_cache = std::move(cache);
    m_desc = m_cache.descs.data();
    m_num = static_cast<int>(m_cache.descs.size());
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
    const SANE_Int size = m_cache.sizes[static_cast<size_t>(option)];
    const bool set = action != SANE_ACTION_GET_VALUE;

    // A set that cannot be encoded for this descriptor is refused before anything goes out.
    if (set && IsWordType(type) && size != 4) return SANE_STATUS_INVAL;
    if (set && type == SANE_TYPE_STRING && size < 0) return SANE_STATUS_INVAL;
    if (set && size > wire::kMaxOptionSize) {
        WriteLog("option %d: size %d is past kMaxOptionSize (%d)", option, size, wire::kMaxOptionSize);
        return SANE_STATUS_INVAL;
    }

    // What of the caller's buffer may be written. A get has the option's whole size; a set of a
    // string only its own text: front-ends (scanimage, saned) pass a text just as long as the
    // value, often shorter than the option's size.
    size_t capacity = d.size > 0 ? static_cast<size_t>(d.size) : 0;
    size_t text_len = 0;
    if (set && type == SANE_TYPE_STRING) {
        text_len = value ? strnlen(static_cast<const char*>(value), capacity) : 0;
        capacity = value ? std::min(text_len + 1, capacity) : 0;
    }

    Exchange exchange(*this);
    wire::ControlRequest request;
    request.option = option;
    request.action = action;
    request.type = type;
    request.size = size;
    request.set_flag = set ? 1 : 0;
    if (set && IsWordType(type)) request.word = value ? *static_cast<const SANE_Word*>(value) : 0;
    if (set && type == SANE_TYPE_STRING) {
        request.text = static_cast<const char*>(value);
        request.text_len = text_len;
    }
    if (!send(request)) return SANE_STATUS_IO_ERROR;

    // The reply's value is staged, no further than the caller's buffer takes it, and handed over
    // only once the whole reply has arrived.
    wire::ControlReply reply;
    try {
        if (auto r = wire::Decode(link(), reply, capacity); !r) return fail(r);
    } catch (const std::bad_alloc&) {
        return fail();
    }

    // A backend that refuses a value must not look like one that took it. Other actions keep
    // the reply whatever its status says.
    const bool refusable = action == SANE_ACTION_SET_VALUE || action == SANE_ACTION_SET_AUTO;
    if (refusable && reply.status != 0) return StatusFromWire(reply.status);

    SetRawEnum(d.type, reply.type);
    if (IsWordType(reply.type)) {
        // The next request carries the size as received; the front-end is never promised more
        // than the buffers it has sized so far can take.
        m_cache.sizes[static_cast<size_t>(option)] = reply.size;
        if (reply.size > d.size)
            WriteLog("option %d: reply size %d cut to its capacity %d", option, reply.size, d.size);
        else
            d.size = reply.size > 0 ? reply.size : 0;
    }
    if (value != nullptr) {
        if (!reply.words.empty())
            std::memcpy(value, reply.words.data(), reply.words.size() * sizeof(SANE_Word));
        if (reply.type == SANE_TYPE_STRING && !reply.bytes.empty()) {
            // The text up to its NUL, always ended inside the buffer.
            const auto* nul =
                static_cast<const char*>(std::memchr(reply.bytes.data(), '\0', reply.bytes.size()));
            size_t n = nul ? static_cast<size_t>(nul - reply.bytes.data()) : reply.bytes.size();
            if (n >= capacity) n = capacity - 1;
            char* out = static_cast<char*>(value);
            std::memcpy(out, reply.bytes.data(), n);
            out[n] = '\0';
        }
    }
    if (info != nullptr) *info = reply.info;
    return SANE_STATUS_GOOD;
}
