// A whole front-end session on an open device whose backend program answers with arbitrary
// bytes: the replies come from memory through the codec's memory transport, the image records
// through a real pipe as the image channel. Nothing may crash, hang or end the process, whatever
// the program sends, and the requests the device sends meanwhile are all well formed, ending in
// EXIT.
#include "fuzz/fuzz_support.h"

#include <vector>

namespace {

// Reads the request stream as the backend program does; false at the first request that does
// not decode. The last request must be EXIT, with nothing after it.
bool RequestsWellFormed(const std::vector<unsigned char>& bytes) {
    wire::CMemorySource in(bytes);
    std::vector<char> text(wire::kTextSize);
    std::vector<char> value(65536 + 16);
    const wire::Link link{&in, nullptr, text.data(), nullptr};
    while (in.left() > 0) {
        int32_t procedure = -1;
        if (!wire::DecodeProcedure(link, procedure).ok()) return false;
        bool ok = false;
        switch (procedure) {
        case wire::SANE_NET_INIT: {
            wire::InitRequest m;
            ok = wire::Decode(link, m).ok();
            break;
        }
        case wire::SANE_NET_OPEN: {
            wire::OpenRequest m;
            ok = wire::Decode(link, m).ok();
            break;
        }
        case wire::SANE_NET_CONTROL_OPTION: {
            wire::ControlRequest m;
            size_t len = 0;
            ok = wire::Decode(link, m, value.data(), value.size(), len).ok();
            break;
        }
        case wire::SANE_NET_CLOSE:
        case wire::SANE_NET_GET_OPTION_DESCRIPTORS:
        case wire::SANE_NET_GET_PARAMETERS:
        case wire::SANE_NET_START:
        case wire::SANE_NET_CANCEL: {
            wire::HandleRequest m{procedure, 0};
            ok = wire::Decode(link, m).ok() && m.handle == 0;
            break;
        }
        case wire::SANE_NET_EXIT: return in.left() == 0;
        default: return false;
        }
        if (!ok) return false;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Conversation c = fuzz::Split(data, size);
    fuzz::CChannelHolder& holder = fuzz::CChannelHolder::instance();
    fuzz::Expect(holder.hold(fuzz::FilledPipe(c.image, c.image_size)), "image channel handed to its holder");

    wire::CMemorySource replies(c.replies, c.replies_size);
    wire::CMemorySink requests;
    {
        COpenDevice dev("libusb:002:010", testing_support::MemoryLink(replies, requests), holder.process());
        fuzz::Exercise(dev);
    }
    fuzz::Expect(RequestsWellFormed(requests.bytes()), "every request is well formed and EXIT ends them");
    return 0;
}
