// Helpers of the device discovery cases: the log lines of a listing, a fake lsusb that counts its
// runs, and what an open reached.
#pragma once

#include "tests/support/log_lines.h"
#include "tests/support/support.h"

#include <string>
#include <vector>

namespace devices_support {

using Lines = std::vector<std::string>;

// The five lines that get_devices writes for each listed device.
inline Lines DeviceLines(const std::string& name) {
    return {"  SANE_Device::name   " + name, "  SANE_Device::model  mq-4410",
            "  SANE_Device::type   sheetfed scanner", "  SANE_Device::vendor Orvix", ""};
}

// All lines of one get_devices call that lists the given names.
inline Lines GetDevicesLines(const Lines& names) {
    Lines l{"sane_mq4410_get_devices start"};
    if (names.empty()) l.push_back("NO device is connected.");
    for (const auto& n : names)
        for (auto& d : DeviceLines(n))
            l.push_back(d);
    l.push_back("sane_mq4410_get_devices end");
    l.push_back(log_lines::kBlank);
    return l;
}

// The device name that an open handed to the backend launch, from the launch's exec line; empty
// when no open got that far. Only an open that found its record launches anything.
inline std::string ReachedName(const Lines& messages) {
    for (const auto& m : messages) {
        if (m.rfind("execl(", 0) != 0) continue;
        const size_t at = m.find(" -libusb ");
        const size_t end = at == std::string::npos ? at : m.find(' ', at + 9);
        if (end != std::string::npos) return m.substr(at + 9, end - at - 9);
    }
    return "";
}

using log_lines::Has;

inline bool HasPrefix(const Lines& messages, const std::string& prefix) {
    for (const auto& m : messages)
        if (m.rfind(prefix, 0) == 0) return true;
    return false;
}

} // namespace devices_support
