/*
 * Drives the real library against a scripted peer and gathers what both sides saw. A case opens a
 * handle, reads through it, then closes it to get the requests the peer received. The handle is
 * shared state: null means nothing is left to close. The free functions append one request and its
 * reply to a script, so their call order is the order the peer expects.
 */
#include "tests/scan/scan_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <vector>

namespace scan_test {

namespace {

std::string Link(const std::string& path) {
    char buf[256] = {};
    // readlink adds no NUL, so the length comes from n; a failed call gives "".
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

} // namespace

ScanCase::~ScanCase() {
    if (m_h != nullptr) m_lib.close(m_h);
    m_lib.exit();
}

void ScanCase::Open(const peer::Script& script, bool log) {
    testing_support::PrepareCase(testing_support::CaseSetup().log(log).peer());
    script.save();
    // A failed ASSERT returns from Open only; the calling test body carries on.
    ASSERT_EQ(m_lib.init(nullptr, nullptr), SANE_STATUS_GOOD);
    ASSERT_EQ(m_lib.open(kDevice, &m_h), SANE_STATUS_GOOD);
    ASSERT_NE(m_h, nullptr);
}

std::string ScanCase::CloseAndRequests() {
    if (m_h != nullptr) m_lib.close(m_h);
    // Keeps the destructor from closing the same handle again.
    m_h = nullptr;
    peer::Record r = peer::Peer(1);
    EXPECT_TRUE(r.finished) << "the peer did not reach the end of its script";
    return r.input.substr(msg::HandshakeLength(r.input));
}

ReadResult ScanCase::Read(SANE_Int max_len) {
    // A max_len of 0 or less still gets one real byte to point at.
    std::string buf(max_len > 0 ? static_cast<size_t>(max_len) : 1, '\xA5');
    ReadResult r;
    r.status = m_lib.read(m_h, reinterpret_cast<SANE_Byte*>(buf.data()), max_len, &r.len);
    // A length left at -1 or above max_len yields no bytes, so the copy stays inside buf.
    if (r.len > 0 && r.len <= max_len) r.bytes = buf.substr(0, static_cast<size_t>(r.len));
    return r;
}

ReadResult ScanCase::ReadToEnd(SANE_Int max_len, int calls) {
    std::string image;
    ReadResult r;
    for (int i = 0; i < calls; ++i) {
        r = Read(max_len);
        if (r.status != SANE_STATUS_GOOD) break;
        EXPECT_LE(r.len, max_len);
        image += r.bytes;
    }
    // Status and len stay those of the last read; a GOOD status means calls ran out first.
    r.bytes = image;
    return r;
}

int ScanCase::ChannelPort(int n) {
    // The space after the number keeps channel 1 from matching "channel 10 fd ".
    const std::string prefix = "channel " + std::to_string(n) + " fd ";
    for (const auto& e : PeerNow().events)
        if (e.rfind(prefix, 0) == 0) return std::stoi(e.substr(prefix.size()));
    return -1;
}

std::string ScanCase::PeerLink(int port) {
    return Link("/proc/" + std::to_string(PeerNow().pid) + "/fd/" + std::to_string(port));
}

std::string ScanCase::OwnLink(int fd) { return Link("/proc/self/fd/" + std::to_string(fd)); }

int ScanCase::OpenDescriptorCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    // If the directory cannot be opened, the result is -1.
    return n - 1; // the directory's own descriptor
}

peer::Script& Parameters(peer::Script& s, int32_t status, const SANE_Parameters& p) {
    return s.expect(msg::GetParametersRequest()).write(msg::ParametersReply(status, p));
}

peer::Script& StartWithoutChannel(peer::Script& s, int32_t status, int32_t port) {
    return s.expect(msg::StartRequest()).write(msg::StartReply(status, port));
}

peer::Script& Cancel(peer::Script& s, int32_t reply) {
    return s.expect(msg::CancelRequest()).write(msg::CancelReply(reply));
}

std::string Pattern(size_t n, unsigned seed) {
    std::string out(n, '\0');
    // Seed 0 starts at 1, because xorshift never leaves a zero state.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

} // namespace scan_test
