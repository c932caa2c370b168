/*
 * Encodes and decodes words, strings and raw bytes directly on a descriptor. Each call goes down
 * to doRead or doWrite, which builds a temporary CFdTransport that neither buffers nor closes, so
 * nothing is held between calls and the order of calls alone frames the stream.
 */
#include "codec/wire.h"

#include "codec/transport.h"

#include <cstring>

namespace wire {

bool doWrite(int fd, const char* buf, unsigned n) { return CFdTransport(fd).write(buf, n); }

bool doRead(int fd, char* buf, unsigned n) { return CFdTransport(fd).read(buf, n); }

bool writeWord(int fd, int32_t value) {
    unsigned char b[4];
    putWord(b, value);
    return doWrite(fd, reinterpret_cast<const char*>(b), 4);
}

bool writeString(int fd, const char* text) {
    if (text == nullptr) return writeWord(fd, 0);
    size_t len = 0;
    while (text[len] != '\0')
        ++len;
    // The length counts the NUL: "abc" sends 4 and then four bytes, and an empty text sends 1 and
    // a NUL, which keeps it distinct from null.
    return writeWord(fd, static_cast<int32_t>(len + 1)) && writeBytes(fd, text, len + 1);
}

bool writeBytes(int fd, const void* data, size_t n) {
    return doWrite(fd, static_cast<const char*>(data), static_cast<unsigned>(n));
}

bool readWord(int fd, int32_t& value) {
    unsigned char b[4] = {0, 0, 0, 0};
    // On failure value keeps what the caller had in it.
    if (!doRead(fd, reinterpret_cast<char*>(b), 4)) return false;
    value = getWord(b);
    return true;
}

bool readBytes(int fd, void* data, size_t n) {
    return doRead(fd, static_cast<char*>(data), static_cast<unsigned>(n));
}

StringResult readString(int fd, char* text, uint32_t& len) {
    int32_t word = 0;
    if (!readWord(fd, word)) return StringResult::short_transfer;
    len = static_cast<uint32_t>(word);
    // The unsigned comparison also refuses negative words: -1 becomes 4294967295. A length of 4096
    // still fits, since it includes the NUL.
    if (len > kTextSize) return StringResult::too_long;
    text[0] = '\0';
    if (len == 0) return StringResult::ok;
    if (!doRead(fd, text, len)) {
        // A short read may have left part of the text without a NUL, so it is emptied.
        text[0] = '\0';
        return StringResult::short_transfer;
    }
    // The encoding carries the NUL as the last byte; a text without one ends there all the same.
    text[len - 1] = '\0';
    return StringResult::ok;
}

} // namespace wire
