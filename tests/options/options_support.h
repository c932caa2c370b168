// Helpers of the option cases: descriptor replies and control-option replies in the wire
// encoding, and one session of the loaded library against the scripted peer, which hands back
// the bytes that the library sent between its handshake and its close.
#pragma once

#include "proxy/open_device.h"
#include "codec/wire.h"
#include "tests/log/log_lines.h"
#include "tests/peer/script.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sane/sane.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace options_support {

using peer::Bytes;
using Lines = std::vector<std::string>;

// One descriptor of a GET_OPTION_DESCRIPTORS reply: the pointer flag, the three texts, the five
// words; the constraint's own fields follow through one of the constraint helpers below.
inline Bytes Desc(const char* name, const char* title, const char* desc, int32_t type, int32_t unit,
                  int32_t size, int32_t cap) {
    return Bytes().word(0).string(name).string(title).string(desc).words({type, unit, size, cap});
}
inline Bytes NoConstraint(const Bytes& d) { return Bytes(d).word(SANE_CONSTRAINT_NONE); }
inline Bytes Range(const Bytes& d, int32_t min, int32_t max, int32_t quant) {
    return Bytes(d).words({SANE_CONSTRAINT_RANGE, 0, min, max, quant});
}
inline Bytes WordList(const Bytes& d, const std::vector<int32_t>& words) {
    return Bytes(d).word(SANE_CONSTRAINT_WORD_LIST).word_array(words);
}
inline Bytes StringList(const Bytes& d, const std::vector<const char*>& texts) {
    return Bytes(d).word(SANE_CONSTRAINT_STRING_LIST).string_array(texts);
}
// The whole reply: the count word, then the descriptors.
inline Bytes Descriptors(const std::vector<Bytes>& descs) {
    Bytes b;
    b.word(static_cast<int32_t>(descs.size()));
    for (const auto& d : descs)
        b.append(d);
    return b;
}

// The option-count option that every backend puts first.
inline Bytes CountOption() {
    return NoConstraint(Desc("", "Number of options",
                             "Read-only option that specifies how many options a "
                             "specific device supports.",
                             SANE_TYPE_INT, SANE_UNIT_NONE, 4, SANE_CAP_SOFT_DETECT));
}

// Requests as the library must send them.
inline std::string FetchRequest() { return Bytes().words({wire::SANE_NET_GET_OPTION_DESCRIPTORS, 0}); }
inline std::string ControlRequest(int32_t option, int32_t action, int32_t type, int32_t size) {
    return Bytes().words({wire::SANE_NET_CONTROL_OPTION, 0, option, action, type, size,
                          action == SANE_ACTION_GET_VALUE ? 0 : 1});
}

// Replies: a word value (status, info, type, size, the word array, the resource string) and a
// string value (status, info, type 3, the value size, then the value's length word and bytes).
inline Bytes WordReply(const std::vector<int32_t>& words, int32_t type = SANE_TYPE_INT, int32_t size = 4,
                       int32_t info = 0, int32_t status = SANE_STATUS_GOOD, const char* resource = "") {
    return Bytes().words({status, info, type, size}).word_array(words).string(resource);
}
inline Bytes StringReply(const std::string& bytes, int32_t size, int32_t info = 0,
                         int32_t status = SANE_STATUS_GOOD, const char* resource = "") {
    return Bytes()
        .words({status, info, SANE_TYPE_STRING, size, static_cast<int32_t>(bytes.size())})
        .raw(bytes)
        .string(resource);
}

// The handshake that precedes everything else on the socket, and the close that ends it.
inline size_t HandshakeLength(const std::string& in) {
    auto length_at = [&](size_t at) -> size_t {
        if (in.size() < at + 4) return in.size();
        return 4 +
               static_cast<uint32_t>(wire::getWord(reinterpret_cast<const unsigned char*>(in.data() + at)));
    };
    size_t pos = 8; // INIT: procedure number, version code, then the user name
    pos += length_at(pos);
    pos += 4; // OPEN: procedure number, then the device name
    pos += length_at(pos);
    return std::min(pos, in.size());
}
inline const std::string& CloseBytes() {
    static const std::string b = Bytes().words({wire::SANE_NET_CLOSE, 0, wire::SANE_NET_EXIT});
    return b;
}

// The bytes before the close that ends a session; a failure when the close is missing.
inline std::string WithoutClose(std::string in) {
    const std::string& tail = CloseBytes();
    if (in.size() >= tail.size() && in.compare(in.size() - tail.size(), tail.size(), tail) == 0)
        in.resize(in.size() - tail.size());
    else
        ADD_FAILURE() << "the session did not end with CLOSE and EXIT: " << peer::Hex(in);
    return in;
}

// What the n-th peer of the case received between the handshake and the close.
inline std::string SentTo(int instance = 1) {
    peer::Record r = peer::Peer(instance);
    EXPECT_TRUE(r.finished) << "the peer did not finish its script";
    return WithoutClose(r.input.substr(HandshakeLength(r.input)));
}

// A peer script that answers the handshake; a case adds its own steps.
inline peer::Script Steps() { return peer::Script().handshake(); }

// One open handle on the scripted peer. The log, when wanted, is switched on before the library
// writes its first line (the decision holds for the process).
class Session {
  public:
    explicit Session(bool log = false) {
        testing_support::FakeLsusbOneScanner();
        testing_support::InstallBackend(testing_support::PeerPath());
        if (log) testing_support::EnableLog();
        lib = std::make_unique<testing_support::Library>();
    }
    ~Session() {
        if (h != nullptr) lib->close(h);
        lib->exit();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Saves the script (which begins with the handshake, see Steps()) and opens the device.
    void open(const peer::Script& script) {
        script.save();
        ASSERT_EQ(lib->init(nullptr, nullptr), SANE_STATUS_GOOD);
        ASSERT_EQ(lib->open("libusb:002:010", &h), SANE_STATUS_GOOD);
        ASSERT_NE(h, nullptr);
    }

    // Closes the handle and gives everything the peer received after the handshake.
    std::string received() {
        if (h != nullptr) lib->close(h);
        h = nullptr;
        peer::Record r = peer::Peer(1);
        EXPECT_TRUE(r.finished) << "the peer did not finish its script";
        return r.input.substr(HandshakeLength(r.input));
    }
    // Likewise, for a peer that stayed to the end: what came between the handshake and the close.
    std::string sent() { return WithoutClose(received()); }

    const SANE_Option_Descriptor* desc(int option) { return lib->get_option_descriptor(h, option); }
    SANE_Status control(int option, SANE_Action action, void* value, SANE_Int* info = nullptr) {
        return lib->control_option(h, option, action, value, info);
    }

    testing_support::TestDir dir;
    std::unique_ptr<testing_support::Library> lib;
    SANE_Handle h = nullptr;
};

using log_lines::Has;
using log_lines::Low32;

// The log's messages, in order.
inline Lines LogMessages() { return log_lines::Messages(testing_support::ReadLog()); }

// True when the lines hold `want` as one unbroken run.
inline bool HasRun(const Lines& lines, const Lines& want) {
    return std::search(lines.begin(), lines.end(), want.begin(), want.end()) != lines.end();
}

} // namespace options_support
