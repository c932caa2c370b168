#include "tools/replay/replay.h"

#include "codec/codec.h"
#include "tools/replay/capture_file.h"

#include <fstream>
#include <sstream>

namespace replay {

namespace {

std::string Word(int32_t v) {
    unsigned char b[4];
    wire::putWord(b, v);
    return std::string(reinterpret_cast<const char*>(b), 4);
}

class CReplay {
  public:
    explicit CReplay(CProgramSide& side) : m_side(side) {}

    // Bytes a replayed image record carries when the capture kept none of its own.
    static constexpr char kFiller = 0x7f;
    // The largest string or block a replayed request may carry: well past anything the library
    // sends, and a bound on what a wrong length word can make the peer read.
    static constexpr uint32_t kLongestField = 1u << 20;

    void run(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        capture::Conversation conv;
        std::string error;
        if (!file || !capture::Parse(text.str(), conv, error)) {
            m_side.event("replay unreadable " + path + ": " + error);
            m_side.hang_up();
            return;
        }
        for (size_t i = 0; i < conv.messages.size(); ++i) {
            const capture::Message& m = conv.messages[i];
            if (m.direction == capture::Direction::to_program) {
                if (!expect_request(m)) return;
            } else if (m.direction == capture::Direction::from_program) {
                if (!send_reply(m, TalkedOn(conv, i))) return;
            }
        }
        // The library must say nothing more than it did: it only hangs up.
        std::string extra = receive(64);
        if (!extra.empty()) {
            differs(m_last_line, "end of the conversation", "nothing more", "bytes " + Hex(extra));
            return;
        }
        m_side.event("replay done");
    }

    // Whether the library still got requests through after message i: a reply that stopped short
    // then passed a bound, and the program had not gone away.
    static bool TalkedOn(const capture::Conversation& conv, size_t i) {
        for (size_t k = i + 1; k < conv.messages.size(); ++k)
            if (conv.messages[k].direction == capture::Direction::to_program &&
                !conv.messages[k].fields.empty())
                return true;
        return false;
    }

    // Reads one request and compares it field by field with the recorded one.
    bool expect_request(const capture::Message& m) {
        m_last_line = m.line;
        for (const capture::Field& want : m.fields) {
            capture::Field got;
            const size_t at = m_offset;
            if (!receive_field(want, got)) {
                differs(want.line, m.name + ", byte " + std::to_string(at), capture::Describe(want),
                        "end of file");
                return false;
            }
            // The login name and the device name differ between machines by nature.
            const bool any = want.kind == capture::Field::string && (m.name == "INIT" || m.name == "OPEN");
            if (!any && (got.value != want.value || got.length != want.length || got.data != want.data)) {
                differs(want.line, m.name + ", byte " + std::to_string(at), capture::Describe(want),
                        capture::Describe(got));
                return false;
            }
            m_last_line = want.line;
        }
        // The library could not send the rest when it was recorded: the program had gone, as it
        // has now.
        if (m.cut) return finish_cut(m.cut_line);
        return true;
    }

    bool receive_field(const capture::Field& want, capture::Field& got) {
        got.kind = want.kind;
        got.name = want.name;
        if (want.kind == capture::Field::word) {
            const std::string b = receive(4);
            if (b.size() != 4) return false;
            got.value = wire::getWord(reinterpret_cast<const unsigned char*>(b.data()));
            return true;
        }
        uint32_t n = want.length;
        if (want.kind == capture::Field::string) {
            const std::string b = receive(4);
            if (b.size() != 4) return false;
            n = got.length =
                static_cast<uint32_t>(wire::getWord(reinterpret_cast<const unsigned char*>(b.data())));
        } else {
            got.length = n;
        }
        if (n > kLongestField) return true; // reported as a difference by its length
        got.data = receive(n);
        return got.data.size() == n;
    }

    // Sends one reply as recorded. A START reply first gets the channel its records came from. A
    // reply that stopped short is sent as far as it went; the socket is then closed unless the
    // library went on talking to the recorded program.
    bool send_reply(const capture::Message& m, bool talked_on) {
        m_last_line = m.line;
        int port = -1;
        if (m.name == "START" && m.channel != capture::Message::Channel::none) port = replay_channel(m);
        std::string out;
        for (const capture::Field& f : m.fields) {
            if (f.kind == capture::Field::word) {
                // The channel's number is this peer's own, not the recorded program's.
                out += Word(port >= 0 && f.name == "port" ? port : f.value);
            } else {
                if (f.kind == capture::Field::string) out += Word(static_cast<int32_t>(f.length));
                out += f.data;
            }
        }
        m_side.send(out);
        if (m.cut && !talked_on) return finish_cut(m.cut_line);
        return true;
    }

    // The image records of one START as a channel: recorded bytes, or filler of their length.
    // The stream ends as the recorded one did: with its end marker, cut short, or still open
    // when the library gave it up.
    int replay_channel(const capture::Message& m) {
        wire::CMemorySink sink;
        bool hold = true;
        for (const capture::ImageEvent& e : m.image) {
            if (e.kind == capture::ImageEvent::record) {
                const std::string data = e.has_data ? e.data : std::string(e.read, kFiller);
                (void)wire::Encode(sink, wire::RecordHeader{e.length});
                (void)sink.doWrite(data.data(), data.size());
                if (e.read < e.length) break;
            } else {
                if (e.kind == capture::ImageEvent::end)
                    (void)wire::Encode(sink,
                                       wire::RecordHeader{wire::kEndMarker, static_cast<uint8_t>(e.status)});
                hold = false;
                break;
            }
        }
        return m_side.open_channel(std::string(sink.bytes().begin(), sink.bytes().end()), hold,
                                   m.channel == capture::Message::Channel::failed);
    }

    bool finish_cut(int line) {
        m_side.hang_up();
        m_side.event("replay cut at line " + std::to_string(line) + " as recorded");
        m_side.event("replay done");
        return false;
    }

    void differs(int line, const std::string& where, const std::string& recorded,
                 const std::string& received) {
        m_side.event("replay differs at line " + std::to_string(line) + " (" + where + "): recorded " +
                     recorded + ", received " + received);
        m_side.hang_up();
    }

    // Up to n bytes of the library's requests, counted for the offsets a difference names.
    std::string receive(size_t n) {
        std::string out = m_side.receive(n);
        m_offset += out.size();
        return out;
    }

    CProgramSide& m_side;
    size_t m_offset = 0; // bytes of requests received so far
    int m_last_line = 0;
};

} // namespace

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void Replay(const std::string& path, CProgramSide& side) { CReplay(side).run(path); }

} // namespace replay
