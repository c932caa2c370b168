// The option descriptors: an arbitrary GET_OPTION_DESCRIPTORS reply from memory, then every
// descriptor that was kept written out to the log field by field, as the log does for a front-end.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FreshLog();

    wire::CMemorySource program(data, size);
    wire::CMemorySink requests;
    COpenDevice dev("libusb:002:010", testing_support::MemoryLink(program, requests), CBackendProcess{});
    const COptionCache& options = COpenDeviceProbe::options(dev);
    if (dev.get_option_descriptor(0) == nullptr) return 0;
    fuzz::Expect(options.count() > 0, "a kept descriptor list is not empty");
    for (int i = -1; i <= options.count(); ++i) {
        const SANE_Option_Descriptor* d = dev.get_option_descriptor(i);
        fuzz::Expect((d != nullptr) == (i >= 0 && i < options.count()),
                     "descriptors exist for 0 to count() - 1 only");
        if (d != nullptr) dev.dump_descriptor(i);
    }
    return 0;
}
