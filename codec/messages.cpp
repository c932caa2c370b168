// The message layouts, each field in the order it travels: one field list for each layout that
// reads as it is written (codec/fields.h), an explicit encode and decode for the three that do not.
#include "codec/codec.h"
#include "codec/fields.h"

#include <cstring>

namespace wire {

namespace {

// The direction is only a label handed to the observer; it changes nothing in the bytes that
// travel.
constexpr Direction kRequest = Direction::request;
constexpr Direction kReply = Direction::reply;

// What one kept text costs a descriptor list, for its budget; a null one too, since its entry
// takes room all the same.
int64_t Cost(const std::optional<std::string>& t) { return PieceCost(t ? t->size() + 1 : 0); }

} // namespace

// Must run before the Decode of a request: it takes the procedure word off the stream, and the
// request decoders start at the field after it. The observer sees this word as a message of its
// own. After a failed read procedure is 0, so the result has to be checked before the number is
// used.
DecodeResult DecodeProcedure(const Link& link, int32_t& procedure) {
    CReader r(link, kRequest, "procedure");
    procedure = r.readWord("procedure");
    return r.finish();
}

// A user text too long for the buffer leaves user null while the decode still succeeds, and as no
// flag is passed here, the caller cannot tell that from a null sent by the peer.
void Fields(auto& io, Is<InitRequest> auto& m) {
    io.procedure(SANE_NET_INIT);
    io.word("version", m.version);
    io.kept_text("user", m.user);
}
// The temporary writer lives until WriteFields returns, which covers the begin report, the fields
// and the finish. WriteFields finds the Fields overload through the message's namespace, so a new
// layout's overload belongs in wire beside its struct.
bool Encode(const Link& link, const InitRequest& m) {
    return WriteFields(CWriter(link, kRequest, "INIT request"), m);
}
DecodeResult Decode(const Link& link, InitRequest& m) {
    return ReadFields(CReader(link, kRequest, "INIT request"), m);
}

void Fields(auto& io, Is<OpenRequest> auto& m) {
    io.procedure(SANE_NET_OPEN);
    // The encode ignores the flag. The decode sets it to false when the name was dropped, which
    // separates a name too long from a null one: both leave name null and the result ok.
    io.kept_text("name", m.name, &m.name_fits);
}
bool Encode(const Link& link, const OpenRequest& m) {
    return WriteFields(CWriter(link, kRequest, "OPEN request"), m);
}
DecodeResult Decode(const Link& link, OpenRequest& m) {
    return ReadFields(CReader(link, kRequest, "OPEN request"), m);
}

// The decode leaves procedure as DecodeProcedure gave it.
void Fields(auto& io, Is<HandleRequest> auto& m) {
    // Written from the message, since several procedures share this layout; the caller must set it
    // before encoding.
    io.procedure(m.procedure);
    io.word("handle", m.handle);
}
bool Encode(const Link& link, const HandleRequest& m) {
    return WriteFields(CWriter(link, kRequest, "request"), m);
}
DecodeResult Decode(const Link& link, HandleRequest& m) {
    return ReadFields(CReader(link, kRequest, "request"), m);
}

void Fields(auto& io, Is<ExitRequest> auto&) { io.procedure(SANE_NET_EXIT); }
bool Encode(const Link& link, const ExitRequest& m) {
    return WriteFields(CWriter(link, kRequest, "EXIT request"), m);
}

// Not symmetric: after the set flag, one word or size raw bytes by the type; the decode puts a
// string value into the caller's buffer and drops one too large for it.
bool Encode(const Link& link, const ControlRequest& m) {
    CWriter w(link, kRequest, "CONTROL_OPTION request");
    w.writeWord("procedure", SANE_NET_CONTROL_OPTION)
        .writeWord("handle", m.handle)
        .writeWord("option", m.option)
        .writeWord("action", m.action)
        .writeWord("type", m.type)
        .writeWord("size", m.size)
        .writeWord("set flag", m.set_flag);
    // Nothing on the wire says whether a value follows: both sides work it out from action, type
    // and size, so these conditions must stay the same as those in the decode below, or the stream
    // falls out of step. A type that is neither a word type nor STRING sends no value, nor does a
    // STRING whose size is 0 or less.
    if (m.action != SANE_ACTION_GET_VALUE) {
        if (IsWordType(m.type)) {
            w.writeWord("value", m.word);
        } else if (m.type == SANE_TYPE_STRING && m.size > 0) {
            // The text, then zeros up to the option's size: never more of the caller's text.
            const size_t size = static_cast<size_t>(m.size);
            // With a size of 10, a text_len of 4 gives 4 bytes of text and 6 zeros, while a
            // text_len of 12 gives the first 10 bytes and no zeros. Either way exactly size bytes
            // travel, as the size word announced.
            const size_t len = m.text_len < size ? m.text_len : size;
            w.bytes("value", m.text, len).zeros("value", size - len);
        }
    }
    return w.finish();
}

DecodeResult Decode(const Link& link, ControlRequest& m, char* value, size_t capacity, size_t& value_len) {
    CReader r(link, kRequest, "CONTROL_OPTION request");
    m.handle = r.readWord("handle");
    m.option = r.readWord("option");
    m.action = r.readWord("action");
    m.type = r.readWord("type");
    m.size = r.readWord("size");
    m.set_flag = r.readWord("set flag");
    // Cleared ahead of the branches, so that a request without a string value, one too large and a
    // failed read all report 0 bytes.
    value_len = 0;
    if (m.action != SANE_ACTION_GET_VALUE) {
        if (IsWordType(m.type)) {
            m.word = r.readWord("value");
        } else if (m.type == SANE_TYPE_STRING && m.size > 0) {
            const auto size = static_cast<size_t>(m.size);
            // A size equal to capacity still fits. The bytes are stored as they came and no NUL is
            // added, so the caller must go by value_len. For a dropped value m.size still holds
            // the announced size.
            if (size <= capacity) {
                if (r.bytes("value", value, size)) value_len = size;
            } else {
                (void)r.skip("value", size);
            }
        }
    }
    return r.finish();
}

// Both words travel whatever the status is; the layout does not shorten for a refusal.
void Fields(auto& io, Is<InitReply> auto& m) {
    io.word("status", m.status);
    io.word("version", m.version);
}
bool Encode(const Link& link, const InitReply& m) {
    return WriteFields(CWriter(link, kReply, "INIT reply"), m);
}
DecodeResult Decode(const Link& link, InitReply& m) {
    return ReadFields(CReader(link, kReply, "INIT reply"), m);
}

void Fields(auto& io, Is<OpenReply> auto& m) {
    io.word("status", m.status);
    io.word("handle", m.handle);
    io.resource("resource", m.resource);
}
bool Encode(const Link& link, const OpenReply& m) {
    return WriteFields(CWriter(link, kReply, "OPEN reply"), m);
}
DecodeResult Decode(const Link& link, OpenReply& m) {
    return ReadFields(CReader(link, kReply, "OPEN reply"), m);
}

// Not symmetric: the decode keeps to a byte budget over everything the list holds.

bool Encode(const Link& link, const DescriptorList& m) {
    CWriter w(link, kReply, "GET_OPTION_DESCRIPTORS reply");
    // The count word is m.count as given, not the size of the vector, so the caller must keep the
    // two equal: the decode reads as many descriptors as this word says.
    w.writeWord("count", m.count);
    for (const Descriptor& d : m.descriptors) {
        w.writeWord("flag", d.flag)
            .writeString("name", d.name)
            .writeString("title", d.title)
            .writeString("desc", d.desc);
        w.writeWord("type", d.type)
            .writeWord("unit", d.unit)
            .writeWord("size", d.size)
            .writeWord("cap", d.cap);
        w.writeWord("constraint type", d.constraint_type);
        switch (d.constraint_type) {
        case SANE_CONSTRAINT_RANGE:
            w.writeWord("range flag", d.range_flag);
            // Any other flag stands for a null range, and the three words are then left out
            // altogether.
            if (d.range_flag == 0)
                w.writeWord("min", d.range.min)
                    .writeWord("max", d.range.max)
                    .writeWord("quant", d.range.quant);
            break;
        case SANE_CONSTRAINT_WORD_LIST:
            // Counts every element of words, the leading one included: the list {3, 75, 150, 300}
            // goes out as the count 4 and then those four words.
            w.writeWord("word count", static_cast<int32_t>(d.words.size()));
            for (SANE_Word v : d.words)
                w.writeWord("word", v);
            break;
        case SANE_CONSTRAINT_STRING_LIST:
            w.writeWord("string count", static_cast<int32_t>(d.strings.size()));
            for (const auto& s : d.strings)
                w.writeString("string", s);
            break;
        default: break;
        }
    }
    return w.finish();
}

DecodeResult Decode(const Link& link, DescriptorList& m) {
    CReader r(link, kReply, "GET_OPTION_DESCRIPTORS reply");
    m.descriptors.clear();
    m.count = r.readWord("count");
    // Running total of what the list holds, in bytes plus a fixed overhead for each piece. A text
    // "mode" adds 5 + 96 = 101 and a null one 96, so that even a flood of empty entries uses up
    // the budget.
    int64_t kept = 0;
    auto keep = [&](int64_t bytes) {
        // The sum is 64 bits wide and every amount added is bounded beforehand, so it cannot
        // overflow. Once the reader has failed this returns false whatever the total, which lets
        // callers use it as their stop test.
        return r.within("kMaxDescriptorBytes", kept += bytes, kMaxDescriptorBytes);
    };
    // A count of 0 or less is no failure: the list stays empty and the result is ok. A count word
    // that could not be read also gives 0, but then finish reports the short transfer.
    if (m.count > 0 && r.within("kMaxDescriptors", m.count, kMaxDescriptors)) {
        for (int32_t i = 0; i < m.count && r.ok(); ++i) {
            // Added before its fields are read, so after a failure the last entry may be only
            // partly filled; the list is to be used only when the result is ok.
            Descriptor& d = m.descriptors.emplace_back();
            d.flag = r.readWord("flag");
            d.name = r.text("name");
            d.title = r.text("title");
            d.desc = r.text("desc");
            d.type = r.readWord("type");
            d.unit = r.readWord("unit");
            d.size = r.readWord("size");
            d.cap = r.readWord("cap");
            d.constraint_type = r.readWord("constraint type");
            // Charged after the texts are in, as their lengths are not known sooner. The overshoot
            // is at most one descriptor's texts, each held to kTextSize by the reader. After a
            // failed read the loop ends here too.
            if (!keep(static_cast<int64_t>(sizeof d) + Cost(d.name) + Cost(d.title) + Cost(d.desc))) break;
            if (d.constraint_type == SANE_CONSTRAINT_RANGE) {
                d.range_flag = r.readWord("range flag");
                if (d.range_flag == 0) {
                    d.range.min = r.readWord("min");
                    d.range.max = r.readWord("max");
                    d.range.quant = r.readWord("quant");
                }
            } else if (d.constraint_type == SANE_CONSTRAINT_WORD_LIST) {
                const int32_t n = r.readWord("word count");
                // The whole list is charged before its first word is read: 300 words cost 1200 +
                // 96 = 1296. A list that would break the budget is thus refused without being
                // stored.
                if (n > 0 && r.within("kMaxWordListEntries", n, kMaxWordListEntries) &&
                    keep(PieceCost(static_cast<size_t>(n) * sizeof(SANE_Word)))) {
                    for (int32_t k = 0; k < n && r.ok(); ++k) {
                        const SANE_Word v = r.readWord("word");
                        // A failed read returns 0, which must not enter the list as if it were a
                        // value.
                        if (r.ok()) d.words.push_back(v);
                    }
                }
            } else if (d.constraint_type == SANE_CONSTRAINT_STRING_LIST) {
                const int32_t n = r.readWord("string count");
                if (n > 0 && r.within("kMaxStringListEntries", n, kMaxStringListEntries)) {
                    for (int32_t k = 0; k < n && r.ok(); ++k) {
                        auto s = r.text("string");
                        // Each string is charged once it is read and before it is stored. The
                        // break leaves only this inner loop; the outer one then ends on r.ok().
                        if (!r.ok() || !keep(Cost(s))) break;
                        d.strings.push_back(std::move(s));
                    }
                }
            }
        }
    }
    return r.finish();
}

// Not symmetric: the decode keeps only what fits the caller's capacity and drops the rest.
bool Encode(const Link& link, const ControlReply& m) {
    CWriter w(link, kReply, "CONTROL_OPTION reply");
    w.writeWord("status", m.status).writeWord("info", m.info).writeWord("type", m.type);
    if (IsWordType(m.type)) {
        // The count sent is that of the words held, and for STRING below the length of bytes;
        // m.count goes out only for the other types, which carry no value.
        w.writeWord("size", m.size).writeWord("count", static_cast<int32_t>(m.words.size()));
        for (SANE_Word v : m.words)
            w.writeWord("word", v);
    } else if (m.type == SANE_TYPE_STRING) {
        w.writeWord("size", m.size).writeWord("length", static_cast<int32_t>(m.bytes.size()));
        w.bytes("value", m.bytes.data(), m.bytes.size());
    } else {
        w.writeWord("size", m.size).writeWord("count", m.count);
    }
    w.writeString("resource", m.resource);
    return w.finish();
}

DecodeResult Decode(const Link& link, ControlReply& m, size_t capacity) {
    CReader r(link, kReply, "CONTROL_OPTION reply");
    // A reply object may be used again, so the values of an earlier decode go first.
    m.words.clear();
    m.bytes.clear();
    m.status = r.readWord("status");
    m.info = r.readWord("info");
    m.type = r.readWord("type");
    m.size = r.readWord("size");
    m.count = r.readWord("count");
    if (IsWordType(m.type)) {
        if (m.count > 0 && r.within("kMaxValueCount", m.count, kMaxValueCount)) {
            // Words are kept while they fit whole; the rest is read and dropped.
            const size_t fit = capacity / sizeof(SANE_Word);
            const size_t n = static_cast<size_t>(m.count);
            // With room for 10 bytes and 5 words announced, fit is 2: two words are kept and the
            // other 12 bytes are skipped. m.count stays 5, so the caller can see that the value
            // was cut.
            const size_t keep = n < fit ? n : fit;
            // Reserves no more than the caller's capacity can hold, however large the announced
            // count.
            m.words.reserve(keep);
            for (size_t k = 0; k < keep && r.ok(); ++k) {
                const SANE_Word v = r.readWord("word");
                if (r.ok()) m.words.push_back(v);
            }
            // Words past the buffer: read in bulk and dropped, exactly as many as were announced.
            (void)r.skip("dropped words", (n - keep) * sizeof(SANE_Word));
        }
    } else if (m.type == SANE_TYPE_STRING) {
        if (m.count > 0 && r.within("kMaxValueLength", m.count, kMaxValueLength)) {
            const size_t total = static_cast<size_t>(m.count);
            const size_t keep = total < capacity ? total : capacity;
            // Sized before the read because the bytes go straight into the string. With 20 bytes
            // announced and a capacity of 8, 8 are kept and 12 skipped, which leaves the stream at
            // the resource string.
            m.bytes.resize(keep);
            if (r.bytes("value", m.bytes.data(), keep)) (void)r.skip("value", total - keep);
        }
    }
    (void)r.readString("resource");
    // Covers a failure anywhere in the reply, even in the resource string after a complete value,
    // so that half-read words or bytes are never left for the caller. The status and the other
    // header words stay as they were read.
    if (!r.ok()) {
        m.words.clear();
        m.bytes.clear();
    }
    return r.finish();
}

// All seven words are read even when the status reports an error, so the stream stands at the next
// reply in either case.
void Fields(auto& io, Is<ParametersReply> auto& m) {
    io.word("status", m.status);
    io.word("format", m.format);
    io.word("last frame", m.last_frame);
    io.word("bytes per line", m.bytes_per_line);
    io.word("pixels per line", m.pixels_per_line);
    io.word("lines", m.lines);
    io.word("depth", m.depth);
}
bool Encode(const Link& link, const ParametersReply& m) {
    return WriteFields(CWriter(link, kReply, "GET_PARAMETERS reply"), m);
}
DecodeResult Decode(const Link& link, ParametersReply& m) {
    return ReadFields(CReader(link, kReply, "GET_PARAMETERS reply"), m);
}

// As in the OPEN reply, the resource text is left in the link's text buffer and m.resource is not
// filled. The port and byte order are passed on as received, with no check of their range.
void Fields(auto& io, Is<StartReply> auto& m) {
    io.word("status", m.status);
    io.word("port", m.port);
    io.word("byte order", m.byte_order);
    io.resource("resource", m.resource);
}
bool Encode(const Link& link, const StartReply& m) {
    return WriteFields(CWriter(link, kReply, "START reply"), m);
}
DecodeResult Decode(const Link& link, StartReply& m) {
    return ReadFields(CReader(link, kReply, "START reply"), m);
}

// CANCEL's reply and the bare status reply: the status word alone.
template <typename M>
requires Is<M, CancelReply> || Is<M, StatusReply>
void Fields(auto& io, M& m) { io.word("status", m.status); }
bool Encode(const Link& link, const CancelReply& m) {
    return WriteFields(CWriter(link, kReply, "CANCEL reply"), m);
}
DecodeResult Decode(const Link& link, CancelReply& m) {
    return ReadFields(CReader(link, kReply, "CANCEL reply"), m);
}
bool Encode(const Link& link, const StatusReply& m) {
    return WriteFields(CWriter(link, kReply, "status reply"), m);
}

// The length word, and after the end marker its status byte.
void Fields(auto& io, Is<RecordHeader> auto& h) {
    // The length has to come first: when decoding, h.end() tests the word just read to decide
    // whether a status byte follows.
    io.word("length", h.length);
    if (h.end()) io.byte("status", h.status);
}

// Lets a caller that builds its own buffer use the same layout as Encode. The result is 4 for a
// data record and 5 for the end marker, and no observer is told.
size_t PutRecordHeader(unsigned char* out, const RecordHeader& h) {
    // A length word, or the end marker and its status byte.
    CBufferSink sink(out, 5);
    (void)WriteFields(CWriter(sink, nullptr, Direction::image, "image record"), h);
    return sink.size();
}

bool Encode(CSink& out, const RecordHeader& h, CFieldObserver* observer) {
    return WriteFields(CWriter(out, observer, Direction::image, "image record"), h);
}

DecodeResult Decode(CSource& in, RecordHeader& h, CFieldObserver* observer) {
    // The status byte is read only after the end marker, so without this a header used for several
    // records could keep an old status.
    h.status = 0;
    return ReadFields(CReader(in, observer, Direction::image, "image record"), h);
}

// Reads exactly n bytes or fails. The record's length is not known here, so the caller must keep n
// within what is left of the record; a record may be taken in several calls, each of which the
// observer sees as a message of its own.
DecodeResult DecodeRecordData(CSource& in, void* buf, size_t n, CFieldObserver* observer) {
    CReader r(in, observer, Direction::image, "image data");
    (void)r.bytes("data", buf, n);
    return r.finish();
}

} // namespace wire
