// The message layouts, each field in the order it travels.
#include "codec/codec.h"

#include <cstring>

namespace wire {

namespace {

constexpr Direction kRequest = Direction::request;
constexpr Direction kReply = Direction::reply;

bool IsWords(int32_t type) { return static_cast<uint32_t>(type) <= SANE_TYPE_FIXED; }

// What one kept text costs a descriptor list, for its budget; a null one too, since its entry
// takes room all the same.
int64_t Cost(const std::optional<std::string>& t) { return PieceCost(t ? t->size() + 1 : 0); }

} // namespace

DecodeResult DecodeProcedure(const Link& link, int32_t& procedure) {
    CReader r(link, kRequest, "procedure");
    procedure = r.word("procedure");
    return r.finish();
}

bool Encode(const Link& link, const InitRequest& m) {
    CWriter w(link, kRequest, "INIT request");
    w.word("procedure", SANE_NET_INIT).word("version", m.version).string("user", m.user);
    return w.finish();
}

DecodeResult Decode(const Link& link, InitRequest& m) {
    CReader r(link, kRequest, "INIT request");
    m.version = r.word("version");
    bool fits = true;
    const uint32_t len = r.string_or_skip("user", fits);
    m.user.reset();
    if (r.ok() && fits && len > 0) m.user.emplace(r.text_buffer());
    return r.finish();
}

bool Encode(const Link& link, const OpenRequest& m) {
    CWriter w(link, kRequest, "OPEN request");
    w.word("procedure", SANE_NET_OPEN).string("name", m.name);
    return w.finish();
}

DecodeResult Decode(const Link& link, OpenRequest& m) {
    CReader r(link, kRequest, "OPEN request");
    const uint32_t len = r.string_or_skip("name", m.name_fits);
    m.name.reset();
    if (r.ok() && m.name_fits && len > 0) m.name.emplace(r.text_buffer());
    return r.finish();
}

bool Encode(const Link& link, const HandleRequest& m) {
    CWriter w(link, kRequest, "request");
    w.word("procedure", m.procedure).word("handle", m.handle);
    return w.finish();
}

DecodeResult Decode(const Link& link, HandleRequest& m) {
    CReader r(link, kRequest, "request");
    m.handle = r.word("handle");
    return r.finish();
}

bool Encode(const Link& link, const ExitRequest&) {
    CWriter w(link, kRequest, "EXIT request");
    w.word("procedure", SANE_NET_EXIT);
    return w.finish();
}

bool Encode(const Link& link, const ControlRequest& m) {
    CWriter w(link, kRequest, "CONTROL_OPTION request");
    w.word("procedure", SANE_NET_CONTROL_OPTION)
        .word("handle", m.handle)
        .word("option", m.option)
        .word("action", m.action)
        .word("type", m.type)
        .word("size", m.size)
        .word("set flag", m.set_flag);
    if (m.action != SANE_ACTION_GET_VALUE) {
        if (IsWords(m.type)) {
            w.word("value", m.word);
        } else if (m.type == SANE_TYPE_STRING && m.size > 0) {
            // The text, then zeros up to the option's size: never more of the caller's text.
            const size_t size = static_cast<size_t>(m.size);
            const size_t len = m.text_len < size ? m.text_len : size;
            w.bytes("value", m.text, len).zeros("value", size - len);
        }
    }
    return w.finish();
}

DecodeResult Decode(const Link& link, ControlRequest& m, char* value, size_t capacity, size_t& value_len) {
    CReader r(link, kRequest, "CONTROL_OPTION request");
    m.handle = r.word("handle");
    m.option = r.word("option");
    m.action = r.word("action");
    m.type = r.word("type");
    m.size = r.word("size");
    m.set_flag = r.word("set flag");
    value_len = 0;
    if (m.action != SANE_ACTION_GET_VALUE) {
        if (IsWords(m.type)) {
            m.word = r.word("value");
        } else if (m.type == SANE_TYPE_STRING && m.size > 0) {
            const auto size = static_cast<size_t>(m.size);
            if (size <= capacity) {
                if (r.bytes("value", value, size)) value_len = size;
            } else {
                (void)r.skip("value", size);
            }
        }
    }
    return r.finish();
}

bool Encode(const Link& link, const InitReply& m) {
    CWriter w(link, kReply, "INIT reply");
    w.word("status", m.status).word("version", m.version);
    return w.finish();
}

DecodeResult Decode(const Link& link, InitReply& m) {
    CReader r(link, kReply, "INIT reply");
    m.status = r.word("status");
    m.version = r.word("version");
    return r.finish();
}

bool Encode(const Link& link, const OpenReply& m) {
    CWriter w(link, kReply, "OPEN reply");
    w.word("status", m.status).word("handle", m.handle).string("resource", m.resource);
    return w.finish();
}

DecodeResult Decode(const Link& link, OpenReply& m) {
    CReader r(link, kReply, "OPEN reply");
    m.status = r.word("status");
    m.handle = r.word("handle");
    (void)r.string("resource");
    return r.finish();
}

bool Encode(const Link& link, const DescriptorList& m) {
    CWriter w(link, kReply, "GET_OPTION_DESCRIPTORS reply");
    w.word("count", m.count);
    for (const Descriptor& d : m.descriptors) {
        w.word("flag", d.flag).string("name", d.name).string("title", d.title).string("desc", d.desc);
        w.word("type", d.type).word("unit", d.unit).word("size", d.size).word("cap", d.cap);
        w.word("constraint type", d.constraint_type);
        switch (d.constraint_type) {
        case SANE_CONSTRAINT_RANGE:
            w.word("range flag", d.range_flag);
            if (d.range_flag == 0)
                w.word("min", d.range.min).word("max", d.range.max).word("quant", d.range.quant);
            break;
        case SANE_CONSTRAINT_WORD_LIST:
            w.word("word count", static_cast<int32_t>(d.words.size()));
            for (SANE_Word v : d.words)
                w.word("word", v);
            break;
        case SANE_CONSTRAINT_STRING_LIST:
            w.word("string count", static_cast<int32_t>(d.strings.size()));
            for (const auto& s : d.strings)
                w.string("string", s);
            break;
        default: break;
        }
    }
    return w.finish();
}

DecodeResult Decode(const Link& link, DescriptorList& m) {
    CReader r(link, kReply, "GET_OPTION_DESCRIPTORS reply");
    m.descriptors.clear();
    m.count = r.word("count");
    int64_t kept = 0;
    auto keep = [&](int64_t bytes) {
        return r.within("kMaxDescriptorBytes", kept += bytes, kMaxDescriptorBytes);
    };
    if (m.count > 0 && r.within("kMaxDescriptors", m.count, kMaxDescriptors)) {
        for (int32_t i = 0; i < m.count && r.ok(); ++i) {
            Descriptor& d = m.descriptors.emplace_back();
            d.flag = r.word("flag");
            d.name = r.text("name");
            d.title = r.text("title");
            d.desc = r.text("desc");
            d.type = r.word("type");
            d.unit = r.word("unit");
            d.size = r.word("size");
            d.cap = r.word("cap");
            d.constraint_type = r.word("constraint type");
            if (!keep(static_cast<int64_t>(sizeof d) + Cost(d.name) + Cost(d.title) + Cost(d.desc))) break;
            if (d.constraint_type == SANE_CONSTRAINT_RANGE) {
                d.range_flag = r.word("range flag");
                if (d.range_flag == 0) {
                    d.range.min = r.word("min");
                    d.range.max = r.word("max");
                    d.range.quant = r.word("quant");
                }
            } else if (d.constraint_type == SANE_CONSTRAINT_WORD_LIST) {
                const int32_t n = r.word("word count");
                if (n > 0 && r.within("kMaxWordListEntries", n, kMaxWordListEntries) &&
                    keep(PieceCost(static_cast<size_t>(n) * sizeof(SANE_Word)))) {
                    for (int32_t k = 0; k < n && r.ok(); ++k) {
                        const SANE_Word v = r.word("word");
                        if (r.ok()) d.words.push_back(v);
                    }
                }
            } else if (d.constraint_type == SANE_CONSTRAINT_STRING_LIST) {
                const int32_t n = r.word("string count");
                if (n > 0 && r.within("kMaxStringListEntries", n, kMaxStringListEntries)) {
                    for (int32_t k = 0; k < n && r.ok(); ++k) {
                        auto s = r.text("string");
                        if (!r.ok() || !keep(Cost(s))) break;
                        d.strings.push_back(std::move(s));
                    }
                }
            }
        }
    }
    return r.finish();
}

bool Encode(const Link& link, const ControlReply& m) {
    CWriter w(link, kReply, "CONTROL_OPTION reply");
    w.word("status", m.status).word("info", m.info).word("type", m.type);
    if (IsWords(m.type)) {
        w.word("size", m.size).word("count", static_cast<int32_t>(m.words.size()));
        for (SANE_Word v : m.words)
            w.word("word", v);
    } else if (m.type == SANE_TYPE_STRING) {
        w.word("size", m.size).word("length", static_cast<int32_t>(m.bytes.size()));
        w.bytes("value", m.bytes.data(), m.bytes.size());
    } else {
        w.word("size", m.size).word("count", m.count);
    }
    w.string("resource", m.resource);
    return w.finish();
}

DecodeResult Decode(const Link& link, ControlReply& m, size_t capacity) {
    CReader r(link, kReply, "CONTROL_OPTION reply");
    m.words.clear();
    m.bytes.clear();
    m.status = r.word("status");
    m.info = r.word("info");
    m.type = r.word("type");
    m.size = r.word("size");
    m.count = r.word("count");
    if (IsWords(m.type)) {
        if (m.count > 0 && r.within("kMaxValueCount", m.count, kMaxValueCount)) {
            // Words are kept while they fit whole; the rest is read and dropped.
            const size_t fit = capacity / sizeof(SANE_Word);
            const size_t n = static_cast<size_t>(m.count);
            const size_t keep = n < fit ? n : fit;
            m.words.reserve(keep);
            for (size_t k = 0; k < keep && r.ok(); ++k) {
                const SANE_Word v = r.word("word");
                if (r.ok()) m.words.push_back(v);
            }
            // Words past the buffer: read in bulk and dropped, exactly as many as were announced.
            (void)r.skip("dropped words", (n - keep) * sizeof(SANE_Word));
        }
    } else if (m.type == SANE_TYPE_STRING) {
        if (m.count > 0 && r.within("kMaxValueLength", m.count, kMaxValueLength)) {
            const size_t total = static_cast<size_t>(m.count);
            const size_t keep = total < capacity ? total : capacity;
            m.bytes.resize(keep);
            if (r.bytes("value", m.bytes.data(), keep)) (void)r.skip("value", total - keep);
        }
    }
    (void)r.string("resource");
    if (!r.ok()) {
        m.words.clear();
        m.bytes.clear();
    }
    return r.finish();
}

bool Encode(const Link& link, const ParametersReply& m) {
    CWriter w(link, kReply, "GET_PARAMETERS reply");
    w.word("status", m.status)
        .word("format", m.format)
        .word("last frame", m.last_frame)
        .word("bytes per line", m.bytes_per_line)
        .word("pixels per line", m.pixels_per_line)
        .word("lines", m.lines)
        .word("depth", m.depth);
    return w.finish();
}

DecodeResult Decode(const Link& link, ParametersReply& m) {
    CReader r(link, kReply, "GET_PARAMETERS reply");
    m.status = r.word("status");
    m.format = r.word("format");
    m.last_frame = r.word("last frame");
    m.bytes_per_line = r.word("bytes per line");
    m.pixels_per_line = r.word("pixels per line");
    m.lines = r.word("lines");
    m.depth = r.word("depth");
    return r.finish();
}

bool Encode(const Link& link, const StartReply& m) {
    CWriter w(link, kReply, "START reply");
    w.word("status", m.status)
        .word("port", m.port)
        .word("byte order", m.byte_order)
        .string("resource", m.resource);
    return w.finish();
}

DecodeResult Decode(const Link& link, StartReply& m) {
    CReader r(link, kReply, "START reply");
    m.status = r.word("status");
    m.port = r.word("port");
    m.byte_order = r.word("byte order");
    (void)r.string("resource");
    return r.finish();
}

bool Encode(const Link& link, const CancelReply& m) {
    CWriter w(link, kReply, "CANCEL reply");
    w.word("status", m.status);
    return w.finish();
}

DecodeResult Decode(const Link& link, CancelReply& m) {
    CReader r(link, kReply, "CANCEL reply");
    m.status = r.word("status");
    return r.finish();
}

bool Encode(const Link& link, const StatusReply& m) {
    CWriter w(link, kReply, "status reply");
    w.word("status", m.status);
    return w.finish();
}

size_t PutRecordHeader(unsigned char* out, const RecordHeader& h) {
    putWord(out, static_cast<int32_t>(h.length));
    if (!h.end()) return 4;
    out[4] = h.status;
    return 5;
}

bool Encode(CSink& out, const RecordHeader& h, CFieldObserver* observer) {
    CWriter w(out, observer, Direction::image, "image record");
    w.word("length", static_cast<int32_t>(h.length));
    if (h.end()) w.bytes("status", &h.status, 1);
    return w.finish();
}

DecodeResult Decode(CSource& in, RecordHeader& h, CFieldObserver* observer) {
    CReader r(in, observer, Direction::image, "image record");
    h.length = static_cast<uint32_t>(r.word("length"));
    h.status = 0;
    if (r.ok() && h.end()) (void)r.bytes("status", &h.status, 1);
    return r.finish();
}

DecodeResult DecodeRecordData(CSource& in, void* buf, size_t n, CFieldObserver* observer) {
    CReader r(in, observer, Direction::image, "image data");
    (void)r.bytes("data", buf, n);
    return r.finish();
}

} // namespace wire
