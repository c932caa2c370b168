// Helpers of the option cases: descriptor replies and control-option replies in the wire
// encoding, and one session of the loaded library against the scripted peer, which hands back
// the bytes that the library sent between its handshake and its close.
#pragma once

#include "proxy/open_device.h"
#include "tests/peer/script.h"
#include "tests/support/library_case.h"
#include "tests/support/log_lines.h"
#include "tests/support/messages.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sane/sane.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace options_support {

using Lines = std::vector<std::string>;

// The byte builders: descriptor layout, requests and replies.
using namespace msg;

// The bytes before the close that ends a session; a failure when the close is missing.
inline std::string WithoutClose(std::string in) {
    const std::string tail = CloseAndExit();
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
class Session : public testing_support::LibraryCase {
  public:
    explicit Session(bool log = false)
        : LibraryCase(testing_support::CaseSetup().log(log).peer().no_init()) {}
    ~Session() {
        if (h != nullptr) lib.close(h);
        lib.exit();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Saves the script (which begins with the handshake, see Steps()) and opens the device.
    void open(const peer::Script& script) {
        script.save();
        ASSERT_EQ(lib.init(nullptr, nullptr), SANE_STATUS_GOOD);
        ASSERT_EQ(lib.open(testing_support::kDeviceName, &h), SANE_STATUS_GOOD);
        ASSERT_NE(h, nullptr);
    }

    // Closes the handle and gives everything the peer received after the handshake.
    std::string received() {
        if (h != nullptr) lib.close(h);
        h = nullptr;
        peer::Record r = peer::Peer(1);
        EXPECT_TRUE(r.finished) << "the peer did not finish its script";
        return r.input.substr(HandshakeLength(r.input));
    }
    // Likewise, for a peer that stayed to the end: what came between the handshake and the close.
    std::string sent() { return WithoutClose(received()); }

    const SANE_Option_Descriptor* desc(int option) { return lib.get_option_descriptor(h, option); }
    SANE_Status control(int option, SANE_Action action, void* value, SANE_Int* info = nullptr) {
        return lib.control_option(h, option, action, value, info);
    }

    SANE_Handle h = nullptr;

  private:
    // After the close above, before the folder goes.
    peer::SweepAtEnd m_sweep;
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
