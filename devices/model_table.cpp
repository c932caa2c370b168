#include "devices/devices.h"

// The maker's scanner models and their USB product IDs. Only the first row gives this backend's
// name once its dashes are removed; the others belong to the maker's other backends.
namespace {

// One row per model.
// clang-format off
const DevTblRow g_devtbl[] = {
    {"mq-4410", 0x2b07},
    {"mq-4400", 0x2b01},
    {"mq-4420", 0x2b0a},
    {"mq-4430", 0x2b0c},
    {"mq-4600", 0x2b11},
    {"mq-4610", 0x2b13},
    {"mq-4810w", 0x2b20},
    {"mq-4450", 0x2b08},
    {"mqx-4410", 0x2b09},
    {"mq-4410n", 0x2b0e},
    {"mq-4410 w/ADF-2", 0x2b0f},
    {"fb-2200", 0x2a01},
    {"fb-2210", 0x2a02},
    {"fb-2400", 0x2a05},
    {"fb-2800u", 0x2a09},
    {"dx-1100", 0x2c01},
    {"dx-1150", 0x2c03},
    {"dx-1300", 0x2c07},
    {"dx-1500d", 0x2c0b},
    {"px-300", 0x2d01},
    {"px-320", 0x2d02},
    {"px-500", 0x2d05},
    {"sc-7100", 0x2e01},
    {"sc-7200", 0x2e04},
    {"sc-7300", 0x2e08},
    {nullptr, 0},
};
// clang-format on

} // namespace

const DevTblRow* ModelTable() { return g_devtbl; }
