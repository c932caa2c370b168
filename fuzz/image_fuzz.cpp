// The image record stream: arbitrary records through a real pipe as the image channel of a
// started device (its replies from memory), read with changing lengths and cancelled at a chosen
// read. Whatever the records say, every read returns at most what was asked for, and the bytes
// handed out are exactly the records' payload, in order.
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The payload a correct reader hands out: the records' bytes up to the end marker.
std::vector<unsigned char> Payload(const uint8_t* p, size_t n) {
    std::vector<unsigned char> out;
    wire::CMemorySource in(p, n);
    wire::RecordHeader h;
    while (wire::Decode(in, h).ok() && !h.end()) {
        const size_t take = h.length < in.left() ? h.length : in.left();
        out.resize(out.size() + take);
        (void)wire::DecodeRecordData(in, out.data() + out.size() - take, take);
    }
    return out;
}

[[noreturn]] void Broken(const char* what, size_t at) {
    std::fprintf(stderr, "image stream: after %zu bytes:\n", at);
    fuzz::Fail(what);
}

} // namespace

// Input: a byte choosing where the cycle of read lengths starts, the read after which a cancel
// comes (none when past the reads), then the record stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t first = data[0];
    const int cancel_at = data[1];
    const uint8_t* stream = data + 2;
    const size_t stream_size = size - 2 < fuzz::kPipeBytes ? size - 2 : fuzz::kPipeBytes;

    fuzz::CChannelHolder& holder = fuzz::CChannelHolder::instance();
    fuzz::Expect(holder.hold(fuzz::FilledPipe(stream, stream_size)), "image channel handed to its holder");

    // START names the channel; CANCEL is answered once, after that the program has gone quiet.
    unsigned char replies[20];
    const int32_t words[] = {0, fuzz::kImageFd, 0x1234, 0, 0};
    for (size_t i = 0; i < std::size(words); ++i)
        wire::putWord(replies + 4 * i, words[i]);
    wire::CMemorySource program(replies, sizeof replies);
    wire::CMemorySink requests;

    const std::vector<unsigned char> expected = Payload(stream, stream_size);
    std::vector<unsigned char> got;
    {
        COpenDevice dev("libusb:002:010", testing_support::MemoryLink(program, requests), holder.process());
        if (dev.start() != SANE_STATUS_GOOD) Broken("start refused a good reply", 0);
        unsigned char buf[4096 + 16];
        for (int i = 0; i < fuzz::kMaxReads; ++i) {
            if (i == cancel_at) dev.cancel();
            const int want =
                fuzz::kReadLengths[(first + static_cast<size_t>(i)) % std::size(fuzz::kReadLengths)];
            std::memset(buf, 0xA5, sizeof buf);
            int len = -1;
            const SANE_Status s = dev.read(buf, want, &len);
            if (len < 0 || len > want) Broken("read length out of bounds", got.size());
            if (buf[want] != 0xA5) Broken("read wrote past its buffer", got.size());
            if (s != SANE_STATUS_GOOD) {
                if (len != 0) Broken("failed read handed out bytes", got.size());
                break;
            }
            got.insert(got.end(), buf, buf + len);
        }
        dev.cancel();
        dev.close();
    }
    if (got.size() > expected.size() || !std::equal(got.begin(), got.end(), expected.begin()))
        Broken("bytes differ from the records' payload", got.size());
    return 0;
}
