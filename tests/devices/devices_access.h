// The tests' own view of the registry: its containers and the fields of its records, which the
// library keeps private. Only for an instance of the test's own, which no other thread uses.
#pragma once

#include "devices/devices.h"

#include <list>
#include <string>
#include <vector>

struct DevicesTestAccess {
    // What the last rebuild left: the array with its terminator, and the records it points into.
    static const std::vector<SANE_Device*>& Array(const COrvixDevices& r) { return r.m_array; }
    static const std::list<CSANE_Device>& Records(const COrvixDevices& r) { return r.m_devices; }

    static const SANE_Device& Dev(const CSANE_Device& d) { return d.m_dev; }
    static const std::string& Type(const CSANE_Device& d) { return d.m_type; }
};
