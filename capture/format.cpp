/*
 * Builds the capture's text in a buffer the caller supplies. Numbers, hex, quoted strings and
 * times all end up in ch, the one place that deals with a full buffer: it hands the contents to
 * the spill function, or drops the character when there is none. Calls chain through *this, so a
 * failure shows only in the overflow flag.
 */
#include "capture/format.h"

#include "codec/wire.h"

#include <climits>
#include <cstring>

namespace capture {

namespace {

const char kDigits[] = "0123456789abcdef";

} // namespace

// The result may point into buf, which needs 16 bytes: "PROC" and the longest number, -2147483648,
// take 15, and the NUL fills the last.
const char* MessageName(int32_t procedure, char* buf) {
    if (const char* name = wire::ProcedureName(procedure)) return name;
    CText t(buf, 16);
    t.text("PROC").number(procedure).ch('\0');
    buf[15] = '\0';
    return buf;
}

CText& CText::text(const char* s) { return text(s, s ? std::strlen(s) : 0); }

CText& CText::text(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        ch(s[i]);
    return *this;
}

CText& CText::ch(char c) {
    if (m_len == m_capacity) {
        if (m_spill == nullptr || !m_ok) {
            m_overflowed = true;
            return *this;
        }
        // One failed spill is final: m_ok stays false, so once the buffer fills again characters
        // are dropped without another call.
        m_ok = m_spill(m_context, m_data, m_len);
        m_len = 0;
        if (!m_ok) {
            m_overflowed = true;
            return *this;
        }
    }
    m_data[m_len++] = c;
    return *this;
}

CText& CText::number(int64_t v) {
    char digits[24];
    int n = 0;
    // Through the unsigned value, so that the most negative number has a positive counterpart.
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    // Digits come out lowest first and are written in reverse; testing at the end gives zero its
    // one digit.
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) ch('-');
    while (n > 0)
        ch(digits[--n]);
    return *this;
}

CText& CText::hex(uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i)
        ch(kDigits[(v >> (4 * i)) & 15]);
    return *this;
}

CText& CText::hex_bytes(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i)
        hex(p[i], 2);
    return *this;
}

CText& CText::quoted(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    ch('"');
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        switch (c) {
        case '"': text("\\\""); break;
        case '\\': text("\\\\"); break;
        case '\n': text("\\n"); break;
        case '\r': text("\\r"); break;
        case '\t': text("\\t"); break;
        case '\0': text("\\0"); break;
        default:
            if (c >= ' ' && c <= '~')
                ch(static_cast<char>(c));
            else
                text("\\x").hex(c, 2);
        }
    }
    return ch('"');
}

// The fraction keeps its leading zeros: 1000050 becomes 1.000050.
CText& CText::seconds(int64_t micros) {
    if (micros < 0) micros = 0;
    number(micros / 1000000).ch('.');
    const int64_t frac = micros % 1000000;
    for (int64_t scale = 100000; scale > 0; scale /= 10)
        ch(static_cast<char>('0' + (frac / scale) % 10));
    return *this;
}

} // namespace capture
