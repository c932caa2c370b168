// One open handle on the scripted test peer, through the real library: the case scripts what the
// backend program answers, drives the scan calls and reads back what the peer received.
#pragma once

#include "tests/peer/script.h"
#include "tests/support/library_case.h"
#include "tests/support/messages.h"

#include <gtest/gtest.h>

#include <sane/sane.h>

#include <string>

namespace scan_test {

using namespace msg;

inline constexpr const char* kDevice = testing_support::kDeviceName;

// What one read call gave.
struct ReadResult {
    SANE_Status status = SANE_STATUS_GOOD;
    SANE_Int len = -1;
    std::string bytes;
};

class ScanCase : public ::testing::Test {
  protected:
    ~ScanCase() override;

    // Installs the peer with this script (which must begin with the handshake) and opens the
    // device. With log set, the log file exists before the library's first line.
    void Open(const peer::Script& script, bool log = false);
    // Closes the handle and returns what the peer received after the INIT and OPEN requests.
    std::string CloseAndRequests();

    ReadResult Read(SANE_Int max_len);
    // Reads until a status other than SANE_STATUS_GOOD, at most calls times; the image bytes
    // delivered and the final read.
    ReadResult ReadToEnd(SANE_Int max_len, int calls = 100000);

    // The record of the peer while it still runs (pid and events so far).
    static peer::Record PeerNow() { return peer::Peer(1, 0); }
    // The descriptor number that the peer gave its n-th channel, from its events.
    static int ChannelPort(int n);
    // "pipe:[inode]" of a descriptor of the peer, "" when it has none there.
    static std::string PeerLink(int port);
    // "pipe:[inode]" of one of our own descriptors.
    static std::string OwnLink(int fd);
    static int OpenDescriptorCount();

    testing_support::TestDir m_dir;
    testing_support::Library m_lib;
    SANE_Handle m_h = nullptr;
    // After the close in the destructor, before the folder goes.
    peer::SweepAtEnd m_sweep;
};

// Reply to GET_PARAMETERS: the status word and the six parameter words.
peer::Script& Parameters(peer::Script& s, int32_t status, const SANE_Parameters& p);
// START answered with a status and a port word that names no channel.
peer::Script& StartWithoutChannel(peer::Script& s, int32_t status, int32_t port);
// CANCEL answered with one word.
peer::Script& Cancel(peer::Script& s, int32_t reply = 0);

// Deterministic bytes, different for each seed.
std::string Pattern(size_t n, unsigned seed);

} // namespace scan_test
