// The wire encoding's fixed points: the SANE network protocol's procedure numbers, the text buffer's
// limit, the end marker of the image records and a big-endian
// 32-bit word as bytes. Messages are written and read only through the codec (codec/codec.h).
#pragma once

#include "base/sane_words.h"

#include <sane/sane.h>

#include <cstddef>
#include <cstdint>

namespace wire {

// Procedure numbers of the SANE network protocol. 1 (GET_DEVICES) and 9 (AUTHORIZE) are never sent.
enum Procedure : int32_t {
    SANE_NET_INIT = 0,
    SANE_NET_GET_DEVICES = 1,
    SANE_NET_OPEN = 2,
    SANE_NET_CLOSE = 3,
    SANE_NET_GET_OPTION_DESCRIPTORS = 4,
    SANE_NET_CONTROL_OPTION = 5,
    SANE_NET_GET_PARAMETERS = 6,
    SANE_NET_START = 7,
    SANE_NET_CANCEL = 8,
    SANE_NET_AUTHORIZE = 9,
    SANE_NET_EXIT = 10,
};

// Every procedure by number, with the name that logs and captures show for it.
struct ProcedureInfo {
    Procedure number;
    const char* name;
};
inline constexpr ProcedureInfo kProcedures[] = {
    {SANE_NET_INIT, "INIT"},
    {SANE_NET_GET_DEVICES, "GET_DEVICES"},
    {SANE_NET_OPEN, "OPEN"},
    {SANE_NET_CLOSE, "CLOSE"},
    {SANE_NET_GET_OPTION_DESCRIPTORS, "GET_OPTION_DESCRIPTORS"},
    {SANE_NET_CONTROL_OPTION, "CONTROL_OPTION"},
    {SANE_NET_GET_PARAMETERS, "GET_PARAMETERS"},
    {SANE_NET_START, "START"},
    {SANE_NET_CANCEL, "CANCEL"},
    {SANE_NET_AUTHORIZE, "AUTHORIZE"},
    {SANE_NET_EXIT, "EXIT"},
};
// The name of a procedure number; null for a number outside the protocol.
constexpr const char* ProcedureName(int32_t procedure) {
    for (const ProcedureInfo& p : kProcedures)
        if (p.number == procedure) return p.name;
    return nullptr;
}

// Size of the per-device reply text buffer; a received string may be at most this long.
inline constexpr uint32_t kTextSize = 4096;
// Record length that ends the image record stream; a status byte follows it.
inline constexpr uint32_t kEndMarker = 0xFFFFFFFFu;

// A word as its 4 bytes, most significant first; read back as a signed 32-bit value.
inline void putWord(unsigned char* out, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    out[0] = static_cast<unsigned char>(u >> 24);
    out[1] = static_cast<unsigned char>(u >> 16);
    out[2] = static_cast<unsigned char>(u >> 8);
    out[3] = static_cast<unsigned char>(u);
}
inline int32_t getWord(const unsigned char* in) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
        u = (u << 8) | in[i];
    return static_cast<int32_t>(u);
}

} // namespace wire
