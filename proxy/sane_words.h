// SANE values as they travel: a backend may send any word for a status, a type, a unit or a
// constraint type, and each is kept as received. Such values lie outside the enumerations, so
// those fields are only ever written and read as raw words.
#pragma once

#include "codec/wire.h"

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

// The types whose values are words, as the codec decides it.
using wire::IsWordType;

// A status from the backend program reaches the front-end unchanged, even outside 0 to 11.
inline SANE_Status StatusFromWire(int32_t word) {
    SANE_Status s;
    SetRawEnum(s, word);
    return s;
}
