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

// The maker's table of models, ended by its null row (devices/model_table.cpp).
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
    // pclose's raw wait status, for WIFEXITED and WEXITSTATUS: lsusb's own exit, or the shell's
    // 127 when it finds no lsusb.
    int wait_status = -1;
    std::vector<ListedScanner> found;
};
LsusbRun RunLsusb(const DevTblRow* table);

// The text with every '-' taken out: the model table writes "mq-4410", the backend name and the
// program's folder "mq4410".
std::string WithoutDashes(const char* text);

// The tests' own view of the registry's containers and records (defined in tests/devices/).
struct DevicesTestAccess;

// One discovered device. Its m_dev points into its own strings, so a record is published only
// once it sits in the registry's list, and it is never copied or moved after that.
class CSANE_Device {
  public:
    CSANE_Device(std::string name, std::string model)
        : m_name(std::move(name)), m_model(std::move(model)), m_type("sheetfed scanner") {}
    CSANE_Device(const CSANE_Device&) = delete;
    CSANE_Device& operator=(const CSANE_Device&) = delete;

    // Points m_dev at the record's own strings and at the vendor; gives the entry for the array.
    SANE_Device* publish(const char* vendor);
    const std::string& name() const { return m_name; }
    const std::string& model() const { return m_model; }

  private:
    friend struct DevicesTestAccess;

    std::string m_name;
    std::string m_model;
    std::string m_type;
    SANE_Device m_dev{};
};

// What open needs of a record, copied out under the registry's lock: nothing of the record itself
// is kept, so a handle outlives the next rebuild.
struct DeviceLookup {
    SANE_Status status = SANE_STATUS_INVAL;
    std::string name;
    std::string model;
};

// The registry. States: Empty (nothing listed, no terminator) and Listed (records and a
// terminated array). A rebuild or the emptying invalidates the previously handed-out array.
//
// Who may touch what: the front-end's get_devices, exit and open may come from different threads.
// Only get_devices(), empty() and lookup() touch m_array and m_devices, each holding m_mutex for
// its whole run; the private steps run only inside them. m_table is fixed at construction.
// DevicesTestAccess reads the containers only of a test's own instance, which no other thread uses.
class COrvixDevices {
  public:
    explicit COrvixDevices(const DevTblRow* table) : m_table(table) {}

    // get_devices: rebuild, then hand out the array (logging each device).
    const SANE_Device** get_devices();
    // exit: both containers emptied.
    void empty();
    // open: rebuild when Empty, then look the name up (the empty name is the first record).
    DeviceLookup lookup(const char* name);

  private:
    friend struct DevicesTestAccess;

    // The scan: runs lsusb and appends the accepted records and the terminator.
    void search_main_scanner();
    // The position of the record of that name: -1 when nothing is listed, the list's length when
    // the name is missing.
    int index(const char* name);
    CSANE_Device* get_device(int index);
    void rebuild();
    // Array first, then the records its pointers lead into.
    void clear();

    std::vector<SANE_Device*> m_array;
    std::list<CSANE_Device> m_devices;
    const DevTblRow* m_table;
    std::mutex m_mutex;
};
