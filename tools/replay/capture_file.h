// A capture file read back (its format is at the top of capture/format.h). Only the replay and the
// tests read captures, so the parser lives here and not in the library, which only writes them.
#pragma once

#include "capture/format.h"

#include <cstdint>
#include <string>
#include <vector>

namespace capture {

// A capture read back, for the replay. Every item remembers its line, so that a difference can be
// reported where a person finds it.
struct Field {
    enum Kind { word, string, bytes } kind = word;
    std::string name;
    int32_t value = 0;   // word
    uint32_t length = 0; // string: its length word; bytes: the count
    std::string data;    // string: the bytes shown, final NUL added back when length says so; bytes
    int line = 0;
};

struct ImageEvent {
    enum Kind { record, end, cut } kind = record;
    uint32_t length = 0; // record
    uint32_t read = 0;   // record: bytes read of it (= length unless partial)
    uint64_t checksum = 0;
    bool has_data = false;
    std::string data; // record, with data yes
    int status = 0;   // end
    int line = 0;
};

struct Message {
    Direction direction = Direction::to_program;
    std::string name;
    std::vector<Field> fields;
    // It stopped short after these fields ("short"), on this line.
    bool cut = false;
    int cut_line = 0;
    // A START reply: what became of its channel, and the image records read from it.
    enum class Channel { none, open, failed } channel = Channel::none;
    std::vector<ImageEvent> image;
    int line = 0;
};

struct Conversation {
    std::string device;
    std::string model;
    bool data = false;
    std::vector<Message> messages;
    int lost = 0;
};

// Parses a whole capture. False with a message naming the line when the text is not a capture of
// this format.
bool Parse(const std::string& text, Conversation& out, std::string& error);

// A field as the capture shows it (for reports): `word status 0`, `string user 5 "root"`.
std::string Describe(const Field& f);

} // namespace capture
