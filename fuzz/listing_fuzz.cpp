// The lsusb listing: arbitrary text as the listing of one scan. The registry must come out
// Listed, its array ended by its null, and every name one that open can find again.
#include "devices/devices.h"
#include "fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // No bytes stand for an lsusb that could not be run.
    std::FILE* listing = size > 0 ? ::fmemopen(const_cast<uint8_t*>(data), size, "r") : nullptr;
    if (size > 0 && listing == nullptr) return 0;
    COrvixDevices registry(ModelTable());
    registry.scan_listing(listing);
    if (listing != nullptr) std::fclose(listing);

    fuzz::Expect(!registry.m_array.empty() && registry.m_array.back() == nullptr,
                 "the array ends with its null");
    fuzz::Expect(registry.m_array.size() == registry.m_devices.size() + 1, "one array entry per record");
    for (size_t i = 0; i + 1 < registry.m_array.size(); ++i) {
        const SANE_Device* d = registry.m_array[i];
        unsigned bus = 0, dev = 0;
        int end = 0;
        fuzz::Expect(d != nullptr && std::sscanf(d->name, "libusb:%3u:%3u%n", &bus, &dev, &end) == 2 &&
                         std::strlen(d->name) == 14 && end == 14 && bus != 0 && dev != 0,
                     "names are libusb:BBB:DDD");
        const int found = registry.index(d->name);
        fuzz::Expect(found >= 0 && static_cast<size_t>(found) <= i &&
                         std::strcmp(registry.m_array[static_cast<size_t>(found)]->name, d->name) == 0,
                     "every name is found again");
    }
    return 0;
}
