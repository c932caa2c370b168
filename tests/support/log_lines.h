// Reading the diagnostic log back: splits the file into CR LF lines and takes each stamped line
// apart into its error mark, time text, thread tag and message, so that cases can compare the
// messages and check the stamps separately.
#pragma once

#include <pthread.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace log_lines {

// Stands for an empty line (the one that follows a message ending in "\r\n") in Messages().
inline const std::string kBlank = "<blank line>";

struct Line {
    bool blank = false;
    bool well_formed = true;
    bool error = false;
    std::string stamp;  // the ctime text without its newline
    std::string thread; // the hexadecimal digits between "[0x" and "]"
    std::string message;
    std::string raw;
};

// The time text that a line written at t carries.
inline std::string Stamp(time_t t) {
    char buf[64] = "";
    ctime_r(&t, buf);
    std::string s(buf);
    if (!s.empty()) s.pop_back();
    return s;
}

// True when the stamp is the time text of some second from `from` to `to`.
inline bool StampWithin(const std::string& stamp, time_t from, time_t to) {
    for (time_t t = from; t <= to; ++t)
        if (Stamp(t) == stamp) return true;
    return false;
}

// The calling thread's tag digits as the log prints them: the low 32 bits in lower-case hex.
inline std::string ThreadDigits() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(pthread_self()));
    return buf;
}

inline Line ParseLine(const std::string& raw) {
    Line l;
    l.raw = raw;
    if (raw.empty()) {
        l.blank = true;
        return l;
    }
    std::string rest = raw;
    if (rest.rfind("[ERROR]", 0) == 0) {
        l.error = true;
        rest.erase(0, 7);
    }
    // ctime's text is 24 characters for any year of four digits.
    const size_t tag = rest.find(" [0x");
    const size_t close = tag == std::string::npos ? std::string::npos : rest.find(']', tag);
    if (tag != 24 || close == std::string::npos) {
        l.well_formed = false;
        return l;
    }
    l.stamp = rest.substr(0, 24);
    l.thread = rest.substr(tag + 4, close - tag - 4);
    l.message = rest.substr(close + 1);
    for (char c : l.thread)
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
            l.well_formed = false;
    if (l.thread.empty() || (l.thread.size() > 1 && l.thread[0] == '0')) l.well_formed = false;
    return l;
}

// Every line of the text; a text that does not end in CR LF gives a last line that is not well
// formed.
inline std::vector<Line> Parse(const std::string& text) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            Line l;
            l.well_formed = false;
            l.raw = text.substr(pos);
            lines.push_back(l);
            break;
        }
        lines.push_back(ParseLine(text.substr(pos, end - pos)));
        pos = end + 2;
    }
    return lines;
}

// The messages in file order, kBlank for an empty line and "MALFORMED: <line>" for a line that is
// not stamped as it should be.
inline std::vector<std::string> Messages(const std::string& text) {
    std::vector<std::string> out;
    for (const Line& l : Parse(text)) {
        if (l.blank)
            out.push_back(kBlank);
        else if (!l.well_formed)
            out.push_back("MALFORMED: " + l.raw);
        else
            out.push_back((l.error ? "[ERROR]" : "") + l.message);
    }
    return out;
}

// A pointer as the log shows it: the low 32 bits in hexadecimal.
inline std::string Low32(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

inline bool Has(const std::vector<std::string>& messages, const std::string& line) {
    for (const auto& m : messages)
        if (m == line) return true;
    return false;
}

} // namespace log_lines
