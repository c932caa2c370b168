/*
 * Moves the fields of one message between typed values and a byte stream, as four-byte words,
 * length-prefixed strings and raw bytes, and shows the observer, when there is one, what passed. A
 * reader or writer serves one message: construction reports its begin, the field calls follow in
 * layout order, and finish reports its end and hands back the outcome. Reads go through pull,
 * which does nothing once m_result has failed, so a decode can call field after field and check
 * once at the end; m_ok plays the same part for writes. Received strings share the link's one text
 * buffer, so each overwrites the one before.
 */
#include "codec/codec.h"

#include <cstring>

namespace wire {

namespace {

const unsigned char kZeros[512] = {};

void Short(DecodeResult& r) {
    if (r.ok()) r.code = DecodeResult::Code::short_transfer;
}

} // namespace

CReader::CReader(const Link& link, Direction dir, const char* message)
    : CReader(*link.in, link.observer, dir, message) {
    // Set in the body because the delegated constructor leaves m_text null.
    m_text = link.text;
}

CReader::CReader(CSource& in, CFieldObserver* observer, Direction dir, const char* message)
    : m_in(in), m_text(nullptr), m_observer(observer), m_dir(dir) {
    if (m_observer != nullptr) m_observer->begin(m_dir, message);
}

bool CReader::pull(void* out, size_t n) {
    if (!ok()) return false;
    if (m_in.doRead(out, n)) return true;
    Short(m_result);
    return false;
}

int32_t CReader::readWord(const char* name) {
    unsigned char b[4];
    if (!pull(b, 4)) return 0;
    const int32_t v = getWord(b);
    if (m_observer != nullptr) m_observer->word(m_dir, name, v);
    return v;
}

uint32_t CReader::readString(const char* name) {
    bool fits = true;
    return take_string(name, false, fits);
}

uint32_t CReader::readStringOrSkip(const char* name, bool& fits) { return take_string(name, true, fits); }

uint32_t CReader::take_string(const char* name, bool skip_long, bool& fits) {
    fits = true;
    // Emptied first, so that a failure, a skipped string or a length of 0 leaves no text of an
    // earlier string behind.
    m_text[0] = '\0';
    unsigned char b[4];
    if (!pull(b, 4)) return 0;
    const auto len = static_cast<uint32_t>(getWord(b));
    // Compared as unsigned, so a negative length word such as -1 becomes 4294967295 and counts as
    // too long. A length of exactly kTextSize passes, its NUL landing in the last byte of the
    // buffer.
    if (len > kTextSize) {
        fits = false;
        if (m_observer != nullptr) m_observer->string(m_dir, name, len, nullptr);
        if (skip_long) {
            (void)skip(name, len);
            return len;
        }
        // Refused before any of its bytes is read: the stream is out of step from here on.
        m_result = DecodeResult{DecodeResult::Code::over_bound, "kTextSize", len, kTextSize};
        return 0;
    }
    if (len > 0) {
        if (!pull(m_text, len)) {
            m_text[0] = '\0';
            return 0;
        }
        // The encoding carries the NUL as the last byte; a text without one ends there all the same.
        m_text[len - 1] = '\0';
    }
    if (m_observer != nullptr) m_observer->string(m_dir, name, len, len > 0 ? m_text : nullptr);
    return len;
}

std::optional<std::string> CReader::text(const char* name) {
    const uint32_t len = readString(name);
    if (len == 0 || !ok()) return std::nullopt;
    // Cut at the first NUL, which may come before the last byte: the six bytes "ab", NUL, "cd",
    // NUL give "ab". A length of 1 gives an empty string, not null.
    return std::string(m_text, std::strlen(m_text));
}

bool CReader::bytes(const char* name, void* out, size_t n) {
    if (!pull(out, n)) return false;
    if (m_observer != nullptr && n > 0) m_observer->bytes(m_dir, name, out, n);
    return true;
}

bool CReader::skip(const char* name, size_t n) {
    unsigned char scratch[512];
    while (n > 0) {
        // 1200 bytes go as 512, 512 and 176, and the observer is shown each chunk under the same
        // name.
        const size_t chunk = n < sizeof scratch ? n : sizeof scratch;
        if (!bytes(name, scratch, chunk)) return false;
        n -= chunk;
    }
    return ok();
}

bool CReader::within(const char* bound, int64_t value, int64_t limit) {
    if (!ok()) return false;
    // The limit itself is allowed: against 4096, a value of 4096 passes and 4097 fails.
    if (value <= limit) return true;
    m_result = DecodeResult{DecodeResult::Code::over_bound, bound, value, limit};
    return false;
}

DecodeResult CReader::finish() {
    if (m_observer != nullptr) m_observer->end(m_dir, ok());
    return m_result;
}

CWriter::CWriter(const Link& link, Direction dir, const char* message)
    : CWriter(*link.out, link.observer, dir, message) {}

CWriter::CWriter(CSink& out, CFieldObserver* observer, Direction dir, const char* message)
    : m_out(out), m_observer(observer), m_dir(dir) {
    if (m_observer != nullptr) m_observer->begin(m_dir, message);
}

CWriter& CWriter::writeWord(const char* name, int32_t value) {
    if (!m_ok) return *this;
    unsigned char b[4];
    putWord(b, value);
    m_ok = m_out.doWrite(b, 4);
    if (m_ok && m_observer != nullptr) m_observer->word(m_dir, name, value);
    return *this;
}

CWriter& CWriter::writeString(const char* name, const char* text) {
    if (!m_ok) return *this;
    // "abc" travels as the word 4 and four bytes, an empty text as 1 and a lone NUL, a null one as
    // 0, so the reader can tell empty from null.
    const size_t len = text == nullptr ? 0 : std::strlen(text) + 1;
    unsigned char b[4];
    putWord(b, static_cast<int32_t>(len));
    m_ok = m_out.doWrite(b, 4) && m_out.doWrite(text, len);
    if (m_ok && m_observer != nullptr) m_observer->string(m_dir, name, static_cast<uint32_t>(len), text);
    return *this;
}

CWriter& CWriter::writeString(const char* name, const std::optional<std::string>& text) {
    return writeString(name, text ? text->c_str() : nullptr);
}

CWriter& CWriter::bytes(const char* name, const void* data, size_t n) {
    if (!m_ok || n == 0) return *this;
    m_ok = m_out.doWrite(data, n);
    if (m_ok && m_observer != nullptr) m_observer->bytes(m_dir, name, data, n);
    return *this;
}

CWriter& CWriter::zeros(const char* name, size_t n) {
    while (n > 0 && m_ok) {
        const size_t chunk = n < sizeof kZeros ? n : sizeof kZeros;
        bytes(name, kZeros, chunk);
        n -= chunk;
    }
    return *this;
}

bool CWriter::finish() {
    // Flushed only when every write went through; a flush that fails makes the result false, and
    // the observer is told the same.
    if (m_ok) m_ok = m_out.flush();
    if (m_observer != nullptr) m_observer->end(m_dir, m_ok);
    return m_ok;
}

} // namespace wire
