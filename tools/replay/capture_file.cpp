/*
 * Turns the text of a capture into a Conversation, and one field back into text for reports. Parse
 * cuts the text into lines and hands each to a CParser, which reads it with a CCursor and stops at
 * the first line it cannot accept. Order matters: the header comes first, a field line attaches to
 * the last message, and image lines attach to the last START reply. Data lines collect in the
 * parser until the record line that follows them, whose count and checksum they must match. Errors
 * carry a line number, and finish catches what only the end of the text can show.
 */
#include "tools/replay/capture_file.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace capture {

namespace {

const char kDigits[] = "0123456789abcdef";

// Walks one line token by token.
class CCursor {
  public:
    // Keeps a view and not a copy, so the line must outlive the cursor. Copying a cursor copies
    // just the view and the position, which lets a caller look ahead without consuming anything.
    explicit CCursor(std::string_view line) : m_line(line) {}

    bool at_end() {
        skip_spaces();
        return m_pos >= m_line.size();
    }
    // Only a space separates tokens. At the end of the line the result is empty, which is how
    // callers notice a missing word.
    std::string token() {
        skip_spaces();
        const size_t start = m_pos;
        while (m_pos < m_line.size() && m_line[m_pos] != ' ')
            ++m_pos;
        return std::string(m_line.substr(start, m_pos - start));
    }
    // Reads a decimal with an optional leading minus; a plus sign or a lone "-" is refused. The
    // token is consumed even on failure, but out is then left untouched.
    bool number(int64_t& out) {
        const std::string t = token();
        if (t.empty()) return false;
        size_t i = t[0] == '-' ? 1 : 0;
        if (i == t.size()) return false;
        int64_t v = 0;
        for (; i < t.size(); ++i) {
            // The bound is tested before the multiplication, so v stays below about 1.1e13 and
            // cannot overflow 64 bits. Callers apply their own, tighter ranges.
            if (t[i] < '0' || t[i] > '9' || v > (int64_t{1} << 40)) return false;
            v = v * 10 + (t[i] - '0');
        }
        out = t[0] == '-' ? -v : v;
        return true;
    }
    // Undoes the escapes of a quoted text and leaves the position just after the closing quote. A
    // missing closing quote, a lone backslash at the end or an unknown escape fails.
    bool quoted(std::string& out) {
        skip_spaces();
        if (m_pos >= m_line.size() || m_line[m_pos] != '"') return false;
        ++m_pos;
        out.clear();
        while (m_pos < m_line.size()) {
            const char c = m_line[m_pos++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_line.size()) return false;
            const char e = m_line[m_pos++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '0': out += '\0'; break;
            case 'x': {
                int v = 0;
                // The length test must come first, because HexByte reads two characters without
                // knowing where the line ends.
                if (m_pos + 2 > m_line.size() || !HexByte(m_line.data() + m_pos, v)) return false;
                m_pos += 2;
                out += static_cast<char>(v);
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    // Reads two hex digits of either case, high digit first: "7F" gives 7 * 16 + 15 = 127. The
    // caller guarantees that both characters can be read.
    static bool HexByte(const char* p, int& v) {
        v = 0;
        for (int i = 0; i < 2; ++i) {
            const char* d = std::strchr(kDigits, p[i] >= 'A' && p[i] <= 'F' ? p[i] - 'A' + 'a' : p[i]);
            // strchr also finds the terminating NUL of kDigits, so without the first test a NUL
            // byte would count as a digit of value 16.
            if (p[i] == '\0' || d == nullptr) return false;
            v = v * 16 + static_cast<int>(d - kDigits);
        }
        return true;
    }

  private:
    void skip_spaces() {
        while (m_pos < m_line.size() && m_line[m_pos] == ' ')
            ++m_pos;
    }
    std::string_view m_line;
    size_t m_pos = 0;
};

// Lower-case letters are refused, so a misspelt field word such as "wrod" is reported as an
// unknown line and does not open a message.
bool IsMessageName(const std::string& t) {
    if (t.empty()) return false;
    for (char c : t)
        if (!((c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9'))) return false;
    return true;
}

bool ParseField(Field::Kind kind, CCursor& in, Field& f) {
    f.kind = kind;
    f.name = in.token();
    if (f.name.empty()) return false;
    if (kind == Field::word) {
        int64_t v = 0;
        if (!in.number(v) || v < INT32_MIN || v > INT32_MAX) return false;
        f.value = static_cast<int32_t>(v);
        return in.at_end();
    }
    int64_t n = 0;
    if (!in.number(n) || n < 0 || n > UINT32_MAX) return false;
    f.length = static_cast<uint32_t>(n);
    if (!in.quoted(f.data)) return false;
    if (kind == Field::string) {
        // The text may be shorter than its length word but never longer. With length 5 and "root",
        // the four bytes shown get their NUL back below and data becomes five bytes.
        if (f.data.size() > f.length || (f.length == 0 && !f.data.empty())) return false;
        // The NUL that ends an encoded text is not shown: put it back.
        if (f.length == f.data.size() + 1) f.data += '\0';
    } else if (f.data.size() != f.length) {
        return false;
    }
    return in.at_end();
}

bool ParseImage(CCursor& in, ImageEvent& e) {
    const std::string what = in.token();
    int64_t n = 0;
    if (what == "record") {
        e.kind = ImageEvent::record;
        if (!in.number(n) || n < 0 || n > UINT32_MAX) return false;
        e.length = e.read = static_cast<uint32_t>(n);
        if (in.token() != "fnv1a64") return false;
        const std::string sum = in.token();
        if (sum.size() != 16) return false;
        // Eight pairs of digits, most significant first: a sum ending in "01ff" after zeros
        // becomes 0x1ff, which is 511.
        for (size_t i = 0; i < 16; i += 2) {
            int v = 0;
            if (!CCursor::HexByte(sum.data() + i, v)) return false;
            e.checksum = (e.checksum << 8) | static_cast<uint64_t>(v);
        }
        if (!in.at_end()) {
            // A partial count says how much of the record was read: length 100 with "partial 40"
            // keeps length at 100 and sets read to 40. The count may not exceed the length.
            if (in.token() != "partial" || !in.number(n) || n < 0 || n > e.length) return false;
            e.read = static_cast<uint32_t>(n);
        }
        return in.at_end();
    }
    if (what == "end") {
        e.kind = ImageEvent::end;
        // The replay sends this status as a single byte, so the range here keeps that narrowing
        // exact.
        if (!in.number(n) || n < 0 || n > 255) return false;
        e.status = static_cast<int>(n);
        return in.at_end();
    }
    if (what == "cut") {
        e.kind = ImageEvent::cut;
        return in.at_end();
    }
    return false;
}

bool ParseData(CCursor& in, std::string& out) {
    const std::string hex = in.token();
    if (hex.empty() || hex.size() % 2 != 0 || !in.at_end()) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        if (!CCursor::HexByte(hex.data() + i, v)) return false;
        // Appends, so that several data lines in a row build up the bytes of one record.
        out += static_cast<char>(v);
    }
    return true;
}

bool ParseHeader(const std::string& line, Conversation& out) {
    CCursor in(line);
    int64_t version = 0;
    if (in.token() != kMagic || !in.number(version) || version != kFormatVersion) return false;
    // The pairs may come in any order, and an unknown key is skipped together with its value.
    while (!in.at_end()) {
        const std::string key = in.token();
        const std::string value = in.token();
        if (key == "device")
            out.device = value;
        else if (key == "model")
            out.model = value;
        else if (key == "data")
            out.data = value == "yes";
    }
    return true;
}

// Reads a capture line by line. Each kind of line has its own step: the header, the notes, the
// image lines of a START reply, the fields of a message, and the line that opens a message.
class CParser {
  public:
    CParser(Conversation& out, std::string& error) : m_out(out), m_error(error) {}

    bool line(const std::string& line) {
        // Blank and comment lines count too, so that reported numbers match what an editor shows.
        ++m_number;
        if (line.empty() || line[0] == '#') return true;
        if (!m_header) {
            if (!ParseHeader(line, m_out)) return fail("not a capture of format 1");
            m_header = true;
            return true;
        }
        CCursor in(line);
        const std::string stamp = in.token();
        // The time is only checked for digits and dots; its value is not kept.
        if (stamp.find_first_not_of("0123456789.") != std::string::npos || stamp.empty())
            return fail("no time");
        const std::string dir = in.token();
        if (dir.size() != 1 || (dir[0] != '>' && dir[0] != '<' && dir[0] != '-')) return fail("no direction");
        const auto direction = static_cast<Direction>(dir[0]);
        const std::string what = in.token();
        if (direction == Direction::note) return note(what, in);
        if (what == "image") return image(direction, in);
        if (what == "word" || what == "string" || what == "bytes" || what == "short")
            return field(direction, what, in);
        return message(direction, what, in);
    }

    // After the last line: a capture has its header, and no image data waits for its record.
    bool finish() {
        if (!m_header) return fail("empty capture");
        if (!m_pending_data.empty()) return fail_at(m_pending_line, "image data without its record");
        return true;
    }

  private:
    bool fail(const char* why) { return fail_at(m_number, why); }
    bool fail_at(int line, const char* why) {
        m_error = "line " + std::to_string(line) + ": " + why;
        return false;
    }

    // What became of a START's channel, and the lost-line count; other notes are for people.
    bool note(const std::string& what, CCursor& in) {
        // An outcome is stored in the last START reply, so it has to come after that message.
        if (what == "channel") {
            const std::string how = in.token();
            if (m_start < 0 || (how != "open" && how != "failed")) return fail("channel without START");
            m_out.messages[static_cast<size_t>(m_start)].channel =
                how == "open" ? Message::Channel::open : Message::Channel::failed;
        } else if (what == "lost") {
            int64_t n = 0;
            if (!in.number(n)) return fail("bad lost count");
            m_out.lost += static_cast<int>(n);
        }
        return true;
    }

    // An image line of the last START reply: data ahead of its record, or a record, end or cut.
    bool image(Direction direction, CCursor& in) {
        if (direction != Direction::from_program || m_start < 0) return fail("image line without START");
        // Looks at the first word through a copy, because ParseImage needs to read that word again
        // from the original cursor.
        CCursor probe = in;
        if (probe.token() == "data") {
            // Remembers the first data line of the run, the one to name if no record follows.
            if (m_pending_data.empty()) m_pending_line = m_number;
            if (!ParseData(probe, m_pending_data)) return fail("bad image data");
            return true;
        }
        ImageEvent e;
        e.line = m_number;
        if (!ParseImage(in, e)) return fail("bad image line");
        if (e.kind != ImageEvent::record && !m_pending_data.empty())
            return fail_at(m_pending_line, "image data without its record");
        if (e.kind == ImageEvent::record && !m_pending_data.empty()) {
            // The comparison uses read and not length, since a partial record has data only for
            // the bytes that were read.
            if (m_pending_data.size() != e.read ||
                Checksum(kChecksumStart, m_pending_data.data(), m_pending_data.size()) != e.checksum)
                return fail("image data does not match its record");
            e.has_data = true;
            e.data = std::move(m_pending_data);
            // A moved-from string has unspecified contents, and the tests for waiting data rely on
            // it being empty.
            m_pending_data.clear();
        }
        m_out.messages[static_cast<size_t>(m_start)].image.push_back(std::move(e));
        return true;
    }

    // A field of the last message, which must go the same way; "short" marks where it stopped.
    bool field(Direction direction, const std::string& what, CCursor& in) {
        if (m_out.messages.empty() || m_out.messages.back().direction != direction)
            return fail("field outside a message of its direction");
        Message& m = m_out.messages.back();
        if (m.cut) return fail("field after the message stopped short");
        if (what == "short") {
            if (!in.at_end()) return fail("bad field");
            m.cut = true;
            m.cut_line = m_number;
            return true;
        }
        Field f;
        f.line = m_number;
        const Field::Kind kind = what == "word"     ? Field::word
                                 : what == "string" ? Field::string
                                                    : Field::bytes;
        if (!ParseField(kind, in, f)) return fail("bad field");
        // A block written in pieces is one field.
        if (kind == Field::bytes && !m.fields.empty() && m.fields.back().kind == Field::bytes &&
            m.fields.back().name == f.name) {
            // Pieces of 4 and 6 bytes under one name become a field of length 10, which keeps the
            // line number of the first piece. A field in between, or another name, starts a new
            // one.
            m.fields.back().data += f.data;
            m.fields.back().length += f.length;
            return true;
        }
        m.fields.push_back(std::move(f));
        return true;
    }

    // The line that opens a message: its name alone. A START reply takes the image lines after it.
    bool message(Direction direction, const std::string& what, CCursor& in) {
        if (!IsMessageName(what) || !in.at_end()) return fail("unknown line");
        Message m;
        m.direction = direction;
        m.name = what;
        m.line = m_number;
        m_out.messages.push_back(std::move(m));
        // START stays the target until the next START reply, so image lines may also come after
        // later messages.
        if (direction == Direction::from_program && what == "START")
            m_start = static_cast<long>(m_out.messages.size()) - 1;
        return true;
    }

    Conversation& m_out;
    std::string& m_error;
    // An index and not a pointer, because adding messages can move the vector's elements; -1 means
    // no START reply yet.
    long m_start = -1;          // the START reply that image lines belong to
    std::string m_pending_data; // data lines ahead of their record line
    int m_pending_line = 0;
    bool m_header = false;
    int m_number = 0; // of the line being read
};

} // namespace

bool Parse(const std::string& text, Conversation& out, std::string& error) {
    // Drops anything from an earlier parse. After a failure, out still holds what was read before
    // the bad line.
    out = Conversation{};
    CParser parser(out, error);
    for (size_t pos = 0; pos < text.size();) {
        size_t eol = text.find('\n', pos);
        // A last line without a newline is still parsed, while a final newline does not produce an
        // extra empty line.
        if (eol == std::string::npos) eol = text.size();
        if (!parser.line(text.substr(pos, eol - pos))) return false;
        pos = eol + 1;
    }
    return parser.finish();
}

std::string Describe(const Field& f) {
    std::string out = f.kind == Field::word ? "word " : f.kind == Field::string ? "string " : "bytes ";
    out += f.name;
    char buf[32];
    if (f.kind == Field::word) {
        CText t(buf, sizeof buf);
        t.ch(' ').number(f.value);
        return out + std::string(t.data(), t.size());
    }
    out += " " + std::to_string(f.length) + " ";
    std::string shown = f.data;
    // Reverses what ParseField did: five bytes of "root" plus NUL are shown as 5 "root", the way
    // the capture has them.
    if (f.kind == Field::string && !shown.empty() && shown.size() == f.length && shown.back() == '\0')
        shown.pop_back();
    // Room for four characters a byte, as an escape like \x7f takes, plus the two quotes: 4 bytes
    // get 18.
    std::vector<char> q(shown.size() * 4 + 2);
    CText t(q.data(), q.size());
    t.quoted(shown.data(), shown.size());
    out.append(t.data(), t.size());
    return out;
}

} // namespace capture
