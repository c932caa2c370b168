// The SANE word helpers that the codec, the library and the simulator share. A backend may send
// any word for a status, a type, a unit or a constraint type, and each is kept as received. Such
// values lie outside the enumerations, so those fields are only ever written and read as raw words.
#pragma once

#include <sane/sane.h>

#include <cstdint>
#include <cstring>

template <typename E> SANE_Word RawEnum(const E& field) {
    static_assert(sizeof(E) == sizeof(SANE_Word));
    SANE_Word w;
    std::memcpy(&w, &field, sizeof w);
    return w;
}
template <typename E> void SetRawEnum(E& field, SANE_Word w) {
    static_assert(sizeof(E) == sizeof(SANE_Word));
    std::memcpy(&field, &w, sizeof w);
}

// The value types that travel as one word per value: SANE_TYPE_BOOL, SANE_TYPE_INT and
// SANE_TYPE_FIXED. A type is any word a program sends, so a negative one is none of them.
constexpr bool IsWordType(int32_t type) { return static_cast<uint32_t>(type) <= SANE_TYPE_FIXED; }

// A status from the backend program reaches the front-end unchanged, even outside 0 to 11.
inline SANE_Status StatusFromWire(int32_t word) {
    SANE_Status s;
    SetRawEnum(s, word);
    return s;
}
