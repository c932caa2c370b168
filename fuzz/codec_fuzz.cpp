// Every reply decode of the codec, straight from memory: the replies of one session in the order
// the library reads them (INIT, OPEN, the descriptors, three control replies per option, the
// parameters, START, CANCEL), then the image records. The input is laid out as for the reply
// target, so the two share their seeds.
//
// Whatever the bytes, each decode stays within them and its bounds, and a reply that decoded
// writes out again to bytes that decode to the same message. The descriptors are published as a
// front-end gets them, walked the way a front-end walks them, and written to the log.
#include "codec/codec.h"
#include "fuzz/fuzz_support.h"
#include "log/log.h"
#include "proxy/option_cache.h"
#include "base/sane_words.h"

#include <cstring>
#include <vector>

namespace {

using namespace wire;

bool Same(const Descriptor& a, const Descriptor& b) {
    return a.flag == b.flag && a.name == b.name && a.title == b.title && a.desc == b.desc &&
           a.type == b.type && a.unit == b.unit && a.size == b.size && a.cap == b.cap &&
           a.constraint_type == b.constraint_type && a.range_flag == b.range_flag &&
           a.range.min == b.range.min && a.range.max == b.range.max && a.range.quant == b.range.quant &&
           a.words == b.words && a.strings == b.strings;
}
bool Same(const InitReply& a, const InitReply& b) { return a.status == b.status && a.version == b.version; }
bool Same(const OpenReply& a, const OpenReply& b) { return a.status == b.status && a.handle == b.handle; }
bool Same(const DescriptorList& a, const DescriptorList& b) {
    if (a.count != b.count || a.descriptors.size() != b.descriptors.size()) return false;
    for (size_t i = 0; i < a.descriptors.size(); ++i)
        if (!Same(a.descriptors[i], b.descriptors[i])) return false;
    return true;
}
// The count word of a value reply is only kept as sent for the types without a value.
bool Same(const ControlReply& a, const ControlReply& b) {
    const bool valued = IsWordType(a.type) || a.type == SANE_TYPE_STRING;
    return a.status == b.status && a.info == b.info && a.type == b.type && a.size == b.size &&
           (valued || a.count == b.count) && a.words == b.words && a.bytes == b.bytes;
}
bool Same(const ParametersReply& a, const ParametersReply& b) {
    return a.status == b.status && a.format == b.format && a.last_frame == b.last_frame &&
           a.bytes_per_line == b.bytes_per_line && a.pixels_per_line == b.pixels_per_line &&
           a.lines == b.lines && a.depth == b.depth;
}
bool Same(const StartReply& a, const StartReply& b) {
    return a.status == b.status && a.port == b.port && a.byte_order == b.byte_order;
}
bool Same(const CancelReply& a, const CancelReply& b) { return a.status == b.status; }

// A decoded reply, written out and read back, is the same message, and its bytes are all read.
template <typename M, typename... Extra> void RoundTrip(const M& m, Extra... extra) {
    char text[kTextSize];
    CMemorySink sink;
    fuzz::Expect(Encode(Link{nullptr, &sink, text, nullptr}, m), "a decoded reply encodes");
    CMemorySource back(sink.bytes());
    M again;
    fuzz::Expect(Decode(Link{&back, nullptr, text, nullptr}, again, extra...).ok(),
                 "an encoded reply decodes");
    fuzz::Expect(back.left() == 0, "a decode reads its whole encoding");
    fuzz::Expect(Same(m, again), "a reply decodes to what was encoded");
}

// What a front-end does with a published descriptor: sizes its value buffer, reads the texts,
// follows the range pointer of a range constraint, reads as many words of a word list as its
// first word says (SANE's rule) and the strings of a string list up to their null.
void Walk(const SANE_Option_Descriptor& d, const Descriptor& received) {
    fuzz::Expect(d.size >= 0, "a published size is not negative");
    size_t seen = 0;
    for (const char* t : {d.name, d.title, d.desc})
        if (t != nullptr) seen += std::strlen(t);
    switch (RawEnum(d.constraint_type)) {
    case SANE_CONSTRAINT_RANGE:
        fuzz::Expect(d.constraint.range != nullptr, "a range constraint has its range");
        seen += static_cast<size_t>(d.constraint.range->quant != 0);
        break;
    case SANE_CONSTRAINT_WORD_LIST: {
        fuzz::Expect(d.constraint.word_list != nullptr, "a word list is there");
        const size_t stored = received.words.empty() ? 0 : received.words.size() - 1;
        const SANE_Word count = d.constraint.word_list[0];
        fuzz::Expect(count >= 0 && static_cast<size_t>(count) <= stored,
                     "a word list counts only its stored words");
        for (SANE_Word i = 1; i <= count; ++i)
            seen += static_cast<size_t>(d.constraint.word_list[i] != 0);
        break;
    }
    case SANE_CONSTRAINT_STRING_LIST:
        fuzz::Expect(d.constraint.string_list != nullptr, "a string list is there");
        for (const SANE_String_Const* s = d.constraint.string_list; *s != nullptr; ++s)
            seen += std::strlen(*s);
        break;
    default: break;
    }
    (void)seen;
}

void PublishAndWalk(const DescriptorList& list) {
    // A store with no room for content of earlier lists: each list frees what no slot uses.
    COptionCache cache(0);
    cache.take(std::vector<Descriptor>(list.descriptors));
    const int n = cache.count();
    fuzz::Expect(static_cast<size_t>(n) == list.descriptors.size() && cache.listed() == n,
                 "one published descriptor per received one");
    std::vector<SANE_Option_Descriptor> first;
    for (int i = 0; i < n; ++i) {
        Walk(*cache.descriptor(i), list.descriptors[static_cast<size_t>(i)]);
        cache.dump(i);
        first.push_back(*cache.descriptor(i));
    }
    // The same list again, as a refresh brings it: each descriptor is written into its own slot,
    // and points to the very pieces it pointed to before.
    std::vector<const SANE_Option_Descriptor*> slots;
    for (int i = 0; i < n; ++i)
        slots.push_back(cache.descriptor(i));
    cache.take(std::vector<Descriptor>(list.descriptors));
    for (int i = 0; i < n; ++i) {
        const SANE_Option_Descriptor& d = *cache.descriptor(i);
        const SANE_Option_Descriptor& was = first[static_cast<size_t>(i)];
        fuzz::Expect(&d == slots[static_cast<size_t>(i)], "a refresh keeps every slot where it was");
        fuzz::Expect(d.name == was.name && d.title == was.title && d.desc == was.desc &&
                         d.constraint.range == was.constraint.range,
                     "an equal piece is the one already stored");
    }
    // A list without its last descriptor: that slot stays, inactive, and still walks.
    if (n == 0) return;
    cache.take(std::vector<Descriptor>(list.descriptors.begin(), list.descriptors.end() - 1));
    fuzz::Expect(cache.count() == n && cache.listed() == n - 1, "a shorter list keeps its slots");
    const SANE_Option_Descriptor& last = *cache.descriptor(n - 1);
    fuzz::Expect(&last == slots.back() && (last.cap & SANE_CAP_INACTIVE) != 0,
                 "a slot past the list's end is inactive");
    Walk(last, list.descriptors.back());
    cache.dump(n - 1);
    // A list without titles releases the titles no descriptor uses any more; every piece the slots
    // point to is still there.
    std::vector<Descriptor> untitled(list.descriptors);
    for (Descriptor& d : untitled)
        d.title.reset();
    cache.take(std::move(untitled));
    for (int i = 0; i < n; ++i) {
        fuzz::Expect(cache.descriptor(i)->title == nullptr, "a title that is gone is null");
        Walk(*cache.descriptor(i), list.descriptors[static_cast<size_t>(i)]);
        cache.dump(i);
    }
}

// The replies; false once one fails, as the library gives the connection up then.
template <typename M, typename... Extra> bool Next(const Link& link, M& m, Extra... extra) {
    if (!Decode(link, m, extra...).ok()) return false;
    RoundTrip(m, extra...);
    return true;
}

void Replies(const uint8_t* data, size_t size) {
    CMemorySource in(data, size);
    std::vector<char> text(kTextSize);
    const Link link{&in, nullptr, text.data(), nullptr};
    InitReply init;
    OpenReply open;
    DescriptorList list;
    if (!Next(link, init) || !Next(link, open) || !Next(link, list)) return;
    // The session's control exchanges: a get, a set and an automatic set of every option it
    // lists; a set of a word option whose size is not one word never goes out.
    std::vector<std::pair<int32_t, int32_t>> options;
    for (const Descriptor& d : list.descriptors)
        options.emplace_back(d.type, d.size);
    if (list.count > 0) PublishAndWalk(list);
    for (size_t i = 0; i < options.size() && i < 64; ++i) {
        const auto [type, option_size] = options[i];
        if (option_size < 0 || option_size > 65536) continue;
        const auto capacity = static_cast<size_t>(option_size);
        const int replies = IsWordType(type) && option_size != 4 ? 1 : 3;
        for (int k = 0; k < replies; ++k) {
            ControlReply reply;
            if (!Next(link, reply, capacity)) return;
            fuzz::Expect(reply.words.size() * sizeof(SANE_Word) <= capacity && reply.bytes.size() <= capacity,
                         "a control value stays within the caller's buffer");
        }
    }
    ParametersReply parameters;
    StartReply start;
    CancelReply cancel;
    if (!Next(link, parameters) || !Next(link, start)) return;
    (void)Next(link, cancel);
}

void Records(const uint8_t* data, size_t size) {
    CMemorySource in(data, size);
    unsigned char buf[4096];
    while (in.left() > 0) {
        RecordHeader h;
        if (!Decode(in, h).ok()) return;
        unsigned char put[5], written[8];
        const size_t n = PutRecordHeader(put, h);
        CMemorySink sink;
        fuzz::Expect(Encode(sink, h), "a record header encodes");
        fuzz::Expect(sink.bytes().size() == n && std::memcmp(sink.bytes().data(), put, n) == 0,
                     "both forms of a record header are the same bytes");
        std::memcpy(written, put, n);
        CMemorySource back(written, n);
        RecordHeader again;
        fuzz::Expect(Decode(back, again).ok() && again.length == h.length && again.status == h.status,
                     "a record header decodes to what was encoded");
        if (h.end()) return;
        for (size_t left = h.length; left > 0;) {
            const size_t chunk = left < sizeof buf ? left : sizeof buf;
            if (!DecodeRecordData(in, buf, chunk).ok()) return;
            left -= chunk;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FreshLog();
    const fuzz::Conversation c = fuzz::Split(data, size);
    Replies(c.replies, c.replies_size);
    Records(c.image, c.image_size);
    return 0;
}
