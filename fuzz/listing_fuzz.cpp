// The lsusb listing: arbitrary text as the listing of one scan. Every scanner read from it is
// one the table accepts, under a name that open can find again and that matches its numbers.
#include "devices/devices.h"
#include "fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::FILE* listing = ::fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (listing == nullptr) return 0;
    const DevTblRow* table = ModelTable();
    const std::vector<ListedScanner> found = ReadListing(listing, table);
    std::fclose(listing);

    for (const ListedScanner& s : found) {
        char name[32];
        std::snprintf(name, sizeof name, "libusb:%03d:%03d", s.bus, s.device);
        fuzz::Expect(s.bus > 0 && s.bus <= 999 && s.device > 0 && s.device <= 999,
                     "bus and device are 1 to 999");
        fuzz::Expect(s.name == name, "the name is libusb:BBB:DDD of its numbers");
        bool in_table = false;
        for (const DevTblRow* row = table; row->model != nullptr; ++row)
            in_table = in_table || row->model == s.model;
        fuzz::Expect(in_table && WithoutDashes(s.model) == "mq4410",
                     "the model is one of this backend's rows");
    }
    return 0;
}
