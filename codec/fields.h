// The two directions that a symmetric layout's one field list runs in. Such a layout is written
// once, as an overload of
//
//   void Fields(auto& io, Is<Message> auto& m)
//
// listing its fields in the order they travel; Encode runs it with a CWriteFields, Decode with a
// CReadFields, so that its writer and its reader cannot drift apart. Where the two sides do
// different things with one field, the list calls a hook and each side says what it does there.
// Private to the codec: the layouts' users see only Encode and Decode.
#pragma once

#include "codec/codec.h"

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>

namespace wire {

// M is the message T, const (when encoding) or not (when decoding).
template <typename M, typename T>
concept Is = std::same_as<std::remove_const_t<M>, T>;

class CWriteFields {
  public:
    explicit CWriteFields(CWriter& w) : m_w(w) {}

    void word(const char* name, int32_t v) { m_w.writeWord(name, v); }
    void word(const char* name, uint32_t v) { m_w.writeWord(name, static_cast<int32_t>(v)); }
    void byte(const char* name, uint8_t b) { m_w.bytes(name, &b, 1); }
    // A request's procedure word: written here; a reader took it already (DecodeProcedure).
    void procedure(int32_t p) { m_w.writeWord("procedure", p); }
    // A request's string that the reading side keeps, or drops when too long for its text buffer.
    void kept_text(const char* name, const std::optional<std::string>& t, const bool* = nullptr) {
        m_w.writeString(name, t);
    }
    // A reply's string that the reading side reads into its text buffer and does not keep.
    void resource(const char* name, const std::optional<std::string>& t) { m_w.writeString(name, t); }

  private:
    CWriter& m_w;
};

class CReadFields {
  public:
    explicit CReadFields(CReader& r) : m_r(r) {}

    void word(const char* name, int32_t& v) { v = m_r.readWord(name); }
    void word(const char* name, uint32_t& v) { v = static_cast<uint32_t>(m_r.readWord(name)); }
    void byte(const char* name, uint8_t& b) { (void)m_r.bytes(name, &b, 1); }
    void procedure(int32_t) {}
    // fits, when given, says whether the text fitted; one that did not is read and dropped.
    void kept_text(const char* name, std::optional<std::string>& t, bool* fits = nullptr) {
        bool fitted = true;
        const uint32_t len = m_r.readStringOrSkip(name, fitted);
        t.reset();
        if (m_r.ok() && fitted && len > 0) t.emplace(m_r.text_buffer());
        if (fits != nullptr) *fits = fitted;
    }
    // Over kTextSize it fails the reader.
    void resource(const char* name, const std::optional<std::string>&) { (void)m_r.readString(name); }

  private:
    CReader& m_r;
};

template <typename M> [[nodiscard]] bool WriteFields(CWriter&& w, const M& m) {
    CWriteFields io(w);
    Fields(io, m);
    return w.finish();
}

template <typename M> [[nodiscard]] DecodeResult ReadFields(CReader&& r, M& m) {
    CReadFields io(r);
    Fields(io, m);
    return r.finish();
}

} // namespace wire
