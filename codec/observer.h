// Sees every field that the codec moves, in order, as it moves it: the seam for recording a
// conversation with the backend program. A reader or writer without an observer pays one pointer
// test per field.
//
// For each message: begin, then one call per field in the order of its layout, then end. Names are
// string literals that stay valid for the life of the program. A field's bytes may come in several
// bytes() calls, in order (a value larger than the caller's buffer is read in pieces and dropped).
// A field that failed to arrive is not reported; end() then says the message came up short.
//
// The calls run on whatever context moves the message, which for a cancel may be a signal handler:
// an observer must then keep to async-signal-safe work.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wire {

enum class Direction {
    request, // library to backend program, on the socket
    reply,   // backend program to library, on the socket
    image,   // backend program to library, on the data channel
};

class CFieldObserver {
  public:
    virtual ~CFieldObserver() = default;
    // message is the layout's name ("INIT request", "image record", ...).
    virtual void begin(Direction dir, const char* message) = 0;
    virtual void word(Direction dir, const char* name, int32_t value) = 0;
    // A string field: its length word and, when its bytes were read or written, the text (len bytes,
    // the last one its NUL; null for length 0 or a length that was refused before its bytes).
    virtual void string(Direction dir, const char* name, uint32_t len, const char* text) = 0;
    virtual void bytes(Direction dir, const char* name, const void* data, size_t n) = 0;
    // ok is false when the message stopped short of its end (a short transfer or a bound).
    virtual void end(Direction dir, bool ok) = 0;
};

} // namespace wire
