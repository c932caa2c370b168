// Device discovery: the registry of scanners found by the last USB scan, whose array of
// SANE_Device pointers the front-end holds, and the scan of the lsusb listing.
#pragma once

#include <sane/sane.h>

#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>
#include <string>
#include <vector>

// One row of the model table: a model string and its USB product ID. A null model ends the table.
struct DevTblRow {
    const char* model;
    int64_t product;
};

// The maker's table of models, ended by its null row (backend/model_table.cpp).
const DevTblRow* ModelTable();

// One scanner of this backend's model in an lsusb listing.
struct ListedScanner {
    std::string name;  // "libusb:BBB:DDD", the name the registry lists it under
    const char* model; // the accepting table row's model
    int bus;
    int device;
};

// The scanners that the table accepts in one lsusb listing, in listing order. The registry's scan
// and mq4410-check both read the listing through it.
std::vector<ListedScanner> ReadListing(FILE* listing, const DevTblRow* table);

// One run of lsusb through the shell, as the scan runs it.
struct LsusbRun {
    bool started = false; // false: no pipe or process could be made
    int status = -1;      // from pclose: lsusb's own status, or the shell's 127 when it has none
    std::vector<ListedScanner> found;
};
LsusbRun RunLsusb(const DevTblRow* table);

// The text with every '-' taken out: the model table writes "mq-4410", the backend name and the
// program's folder "mq4410".
std::string WithoutDashes(const char* text);

// One discovered device. Its m_dev points into its own strings, so a record is completed only
// once it sits in the registry's list, and it is never copied or moved after that.
class CSANE_Device {
  public:
    CSANE_Device(std::string name, std::string model)
        : m_name(std::move(name)), m_model(std::move(model)), m_type("sheetfed scanner") {}
    CSANE_Device(const CSANE_Device&) = delete;
    CSANE_Device& operator=(const CSANE_Device&) = delete;

    std::string m_name;
    std::string m_model;
    std::string m_type;
    SANE_Device m_dev{};
};

// What open needs of a record, copied out under the registry's lock.
struct DeviceLookup {
    SANE_Status status = SANE_STATUS_INVAL;
    CSANE_Device* record = nullptr;
    std::string name;
    std::string model;
};

// The registry. States: Empty (nothing listed, no terminator) and Listed (records and a
// terminated array). A rebuild or the emptying invalidates the previously handed-out array.
class COrvixDevices {
  public:
    explicit COrvixDevices(const DevTblRow* table) : m_table(table) {}

    // The scan: runs lsusb and appends the accepted records and the terminator.
    void search_main_scanner();
    // The position of the record of that name: -1 when nothing is listed, the list's length when
    // the name is missing.
    int index(const char* name);
    CSANE_Device* get_device(int index);

    // get_devices: rebuild, then hand out the array (logging each device).
    const SANE_Device** get_devices();
    // exit: both containers emptied.
    void empty();
    // open: rebuild when Empty, then look the name up (the empty name is the first record).
    DeviceLookup lookup(const char* name);

    // What the last rebuild left: the array with its terminator, and the records it points into.
    // For a caller that knows no other thread is in the registry (a test's own instance).
    const std::vector<SANE_Device*>& array() const { return m_array; }
    const std::list<CSANE_Device>& records() const { return m_devices; }

  private:
    void rebuild();
    // Array first, then the records its pointers lead into.
    void clear();

    // Guarded by m_mutex: written by the rebuild and the emptying, read by the lookup.
    std::vector<SANE_Device*> m_array;
    std::list<CSANE_Device> m_devices;
    const DevTblRow* m_table;
    // get_devices, exit and open may come from different threads; one lock serialises the
    // rebuild, the emptying and the lookup.
    std::mutex m_mutex;
};
