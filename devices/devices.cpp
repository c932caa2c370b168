#include "devices/devices.h"

#include "log/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

const char kVendor[] = "Orvix";
const char kBackendName[] = "mq4410";
// A USB host lists at most 127 devices on each of its buses, and no real machine has a hundred
// buses: a listing longer than this is not lsusb's, and is read no further.
constexpr int kMaxListingLines = 16384;

// Reads a number the way strtol does, from at most `width` characters of `text`.
int64_t ReadNumber(const char* text, size_t width, int base) {
    char digits[8] = {};
    size_t n = 0;
    while (n < width && text[n] != '\0') {
        digits[n] = text[n];
        ++n;
    }
    return std::strtol(digits, nullptr, base);
}

int64_t NumberAfter(const char* line, const char* key, int base) {
    const char* at = std::strstr(line, key);
    if (at == nullptr) return 0;
    return ReadNumber(at + std::strlen(key), 3, base);
}

bool ModelIsOurs(const char* model) { return WithoutDashes(model) == kBackendName; }

// One line of the listing as fgets cuts it (at most size - 1 bytes, the newline kept). A read
// that a signal interrupts is taken up again: a front-end's timer or child signal without
// SA_RESTART would make fgets give up and drop what it had read of the line.
bool ReadLine(std::FILE* in, char* line, size_t size) {
    size_t n = 0;
    while (n + 1 < size) {
        const int c = std::fgetc(in);
        if (c == EOF) {
            if (!std::ferror(in) || errno != EINTR) break;
            std::clearerr(in);
            continue;
        }
        line[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    line[n] = '\0';
    return n > 0;
}

} // namespace

std::string WithoutDashes(const char* text) {
    std::string out;
    for (const char* c = text; *c != '\0'; ++c)
        if (*c != '-') out += *c;
    return out;
}

std::vector<ListedScanner> ReadListing(FILE* listing, const DevTblRow* table) {
    std::vector<ListedScanner> found;
    char line[256];
    for (int n = 0; n < kMaxListingLines && ReadLine(listing, line, sizeof line); ++n) {
        const char* needle = std::strstr(line, "7e3a:");
        if (needle == nullptr) continue;
        const int64_t product = ReadNumber(needle + 5, 4, 16);
        const int64_t bus = NumberAfter(line, "Bus ", 10);
        const int64_t device = NumberAfter(line, "Device ", 10);
        if (product <= 0 || bus <= 0 || device <= 0) continue;
        // The first row of the product that gives this backend's name accepts the line.
        for (const DevTblRow* row = table; row->model != nullptr; ++row) {
            if (row->product != product || !ModelIsOurs(row->model)) continue;
            char name[32];
            std::snprintf(name, sizeof name, "libusb:%03d:%03d", static_cast<int>(bus),
                          static_cast<int>(device));
            found.push_back({name, row->model, static_cast<int>(bus), static_cast<int>(device)});
            break;
        }
    }
    return found;
}

LsusbRun RunLsusb(const DevTblRow* table) {
    LsusbRun run;
    // pclose waits for lsusb, also when reading the listing runs out of memory.
    std::unique_ptr<FILE, int (*)(FILE*)> listing(::popen("lsusb", "re"), ::pclose);
    if (!listing) return run;
    run.started = true;
    run.found = ReadListing(listing.get(), table);
    run.wait_status = ::pclose(listing.release());
    return run;
}

SANE_Device* CSANE_Device::publish(const char* vendor) {
    m_dev.name = m_name.c_str();
    m_dev.vendor = vendor;
    m_dev.model = m_model.c_str();
    m_dev.type = m_type.c_str();
    return &m_dev;
}

void COrvixDevices::search_main_scanner() {
    const LsusbRun run = RunLsusb(m_table);
    if (!run.started) WriteLog("oopen(\"lsusb\") error");

    // One record per accepted scanner, in listing order.
    for (const ListedScanner& s : run.found)
        m_array.push_back(m_devices.emplace_back(s.name, s.model).publish(kVendor));

    // The terminator, in every case.
    m_array.push_back(nullptr);
}

int COrvixDevices::index(const char* name) {
    if (m_devices.empty()) return -1;
    int i = 0;
    for (; i < static_cast<int>(m_array.size()) && m_array[static_cast<size_t>(i)] != nullptr; ++i)
        if (std::strcmp(m_array[static_cast<size_t>(i)]->name, name) == 0) return i;
    return i;
}

CSANE_Device* COrvixDevices::get_device(int index) {
    if (index < 0) return nullptr;
    for (CSANE_Device& rec : m_devices)
        if (index-- == 0) return &rec;
    return nullptr;
}

void COrvixDevices::clear() {
    m_array.clear();
    m_devices.clear();
}

void COrvixDevices::rebuild() {
    clear();
    try {
        search_main_scanner();
    } catch (...) {
        // A scan cut short (out of memory) leaves the registry Empty, never half listed.
        clear();
        throw;
    }
}

const SANE_Device** COrvixDevices::get_devices() {
    std::lock_guard lock(m_mutex);
    rebuild();
    auto list = const_cast<const SANE_Device**>(m_array.data());
    if (list[0] == nullptr) {
        WriteLog("NO device is connected.");
    } else {
        for (const SANE_Device** dev = list; *dev != nullptr; ++dev) {
            WriteLog("  SANE_Device::name   %s", (*dev)->name);
            WriteLog("  SANE_Device::model  %s", (*dev)->model);
            WriteLog("  SANE_Device::type   %s", (*dev)->type);
            WriteLog("  SANE_Device::vendor %s", (*dev)->vendor);
            WriteLog("%s", "");
        }
    }
    return list;
}

void COrvixDevices::empty() {
    std::lock_guard lock(m_mutex);
    clear();
}

DeviceLookup COrvixDevices::lookup(const char* name) {
    std::lock_guard lock(m_mutex);
    // A front-end may open by name without listing first (scanimage -d, saned, python-sane).
    if (m_array.empty()) rebuild();
    DeviceLookup result;
    // The empty name asks for the first device.
    const char* wanted = name;
    if (name[0] == '\0' && !m_devices.empty()) wanted = m_devices.front().name().c_str();
    int i = index(wanted);
    if (i < 0) {
        WriteLog("g_devices.index(%s) return %d", name, i);
        result.status = SANE_STATUS_INVAL;
        return result;
    }
    CSANE_Device* rec = get_device(i);
    if (rec == nullptr) {
        WriteLog("pdev is NULL");
        result.status = SANE_STATUS_UNSUPPORTED;
        return result;
    }
    result.status = SANE_STATUS_GOOD;
    result.name = rec->name();
    result.model = rec->model();
    return result;
}
