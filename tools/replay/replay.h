// The replay of a capture: plays the backend program's side of a recorded conversation while the
// library talks to it. Each request is read field by field and compared with the recorded one
// (the login name and the device name may differ), each reply sent as recorded, each START's
// image records sent on a channel of their own (filler bytes of the recorded lengths where the
// capture kept no data). The first difference ends the replay.
#pragma once

#include <cstddef>
#include <string>

namespace replay {

// What the replay needs of the program it stands in for.
class CProgramSide {
  public:
    virtual ~CProgramSide() = default;
    // Up to n bytes of the library's requests; fewer only when the library has hung up.
    virtual std::string receive(size_t n) = 0;
    virtual void send(const std::string& bytes) = 0;
    // A data channel that carries these bytes, kept open after them when hold. Returns the number
    // that names it to the library. A channel recorded as failing to open is closed at once
    // (failed), so that its number names nothing.
    virtual int open_channel(std::string data, bool hold, bool failed) = 0;
    // One line of the outcome.
    virtual void event(const std::string& text) = 0;
    // Closes the socket: the library meets a program that has gone.
    virtual void hang_up() = 0;
};

// Bytes as a difference shows them: two upper-case hexadecimal digits each, spaced.
std::string Hex(const std::string& bytes);

// Replays the capture at path. The outcome comes as events: "replay done" (after "replay cut at
// line <n> as recorded" when the recorded conversation stopped short), "replay differs at line <n>
// (<where>): recorded <field>, received <field>", or "replay unreadable <path>: <why>".
void Replay(const std::string& path, CProgramSide& side);

} // namespace replay
