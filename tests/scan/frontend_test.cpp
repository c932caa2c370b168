// scanimage scanning from the scripted peer through SANE's dll backend: the file it writes holds
// exactly the bytes that the peer streamed, its read test passes, and a batch ends when the
// feeder reports no documents.
#include "tests/scan/scan_fixture.h"

#include <cstdio>
#include <fstream>

namespace scan_test {
namespace {

using peer::Bytes;
using peer::ImageStream;
using testing_support::ReadFile;

const SANE_Parameters kGray = {SANE_FRAME_GRAY, SANE_TRUE, 1000, 1000, 300, 8};

// scanimage asks for option 0 and reads its value, the number of options, twice before anything
// else.
peer::Script& OptionZero(peer::Script& s) {
    s.read(8).write(Descriptors({CountOption()}));
    for (int i = 0; i < 2; ++i)
        s.read(28).write(ControlWordsReply({1}));
    return s;
}

std::string OptionRequests() {
    const std::string get = ControlOptionRequest(0, SANE_ACTION_GET_VALUE, SANE_TYPE_INT, 4);
    return GetOptionDescriptorsRequest() + get + get;
}

// The image in records of uneven sizes, some larger than a pipe holds, and with empty set an empty
// one among them.
std::string Stream(const std::string& image, bool empty = true) {
    const size_t sizes[] = {1, empty ? 0u : 2u, 4093, 70000, 7, 100000, 333};
    ImageStream st;
    size_t pos = 0;
    for (size_t i = 0; pos < image.size(); ++i) {
        const size_t n = std::min(image.size() - pos, sizes[i % std::size(sizes)]);
        st.record(std::string_view(image).substr(pos, n));
        pos += n;
    }
    return st.end();
}

void ExpectPage(const std::string& path, const std::string& image) {
    const testing_support::Image p = testing_support::ReadPnm(path);
    EXPECT_EQ(p.magic, "P5") << path;
    EXPECT_EQ(p.width, kGray.pixels_per_line) << path;
    EXPECT_EQ(p.height, kGray.lines) << path;
    EXPECT_EQ(p.maxval, 255) << path;
    EXPECT_EQ(p.data.size(), image.size()) << path;
    EXPECT_TRUE(p.data == image) << path << " holds other pixel bytes";
}

class Scanimage : public ::testing::Test {
  protected:
    // Installs the peer with the script and runs scanimage on the device in the case's folder.
    int Run(const peer::Script& script, const std::string& args) {
        testing_support::FakeLsusbOneScanner();
        testing_support::InstallBackend(testing_support::PeerPath());
        script.save();
        const int rc = testing_support::Run(testing_support::FrontendEnv() +
                                            " scanimage -d mq4410:" + kDevice + " " + args + " 2> err.txt");
        m_err = ReadFile("err.txt");
        return rc;
    }
    // What the peer received after INIT and OPEN.
    static std::string Requests() {
        peer::Record r = peer::Peer(1);
        EXPECT_TRUE(r.finished);
        const size_t open = r.input.find(Bytes().string(kDevice).str());
        return open == std::string::npos ? std::string()
                                         : r.input.substr(open + Bytes().string(kDevice).size());
    }

    testing_support::TestDir m_dir;
    std::string m_err;
};

TEST_F(Scanimage, PnmFileHoldsTheStreamedBytes) {
    const std::string image = Pattern(1000 * 300, 41);
    peer::Script s;
    OptionZero(s.handshake()).start(Stream(image));
    Parameters(s, 0, kGray);
    Cancel(s);
    ASSERT_EQ(Run(s, "--format=pnm > out.pnm"), 0) << m_err;
    ExpectPage("out.pnm", image);
    EXPECT_EQ(peer::Hex(Requests()), peer::Hex(OptionRequests() + StartRequest() + GetParametersRequest() +
                                               CancelRequest() + CloseAndExit()));
}

// scanimage -T reads with buffers of one scan line, one byte, and sizes stepping up and down, and
// checks that no read returns more than asked. It also fails a read that returns no bytes, which
// an empty record gives, so this stream has none.
TEST_F(Scanimage, ReadTestPasses) {
    peer::Script s;
    OptionZero(s.handshake()).start(Stream(Pattern(1000 * 300, 42), false));
    Parameters(s, 0, kGray);
    Cancel(s);
    ASSERT_EQ(Run(s, "-T"), 0) << m_err;
    EXPECT_EQ(m_err.find("FAIL"), std::string::npos) << m_err;
    size_t passes = 0;
    for (size_t at = m_err.find("PASS"); at != std::string::npos; at = m_err.find("PASS", at + 1))
        ++passes;
    EXPECT_GE(passes, 10u) << m_err;
    EXPECT_NE(m_err.find("stepped read"), std::string::npos) << m_err;
    EXPECT_EQ(peer::Hex(Requests()), peer::Hex(OptionRequests() + StartRequest() + GetParametersRequest() +
                                               CancelRequest() + CloseAndExit()));
}

// A sheetfed scanner ends a batch by answering START with SANE_STATUS_NO_DOCS and no channel;
// scanimage then stops with the pages it has.
TEST_F(Scanimage, BatchEndsWhenTheFeederIsEmpty) {
    const std::string pages[] = {Pattern(1000 * 300, 1), Pattern(1000 * 300, 2)};
    peer::Script s;
    OptionZero(s.handshake());
    for (const auto& page : pages) {
        s.start(Stream(page));
        Parameters(s, 0, kGray);
    }
    StartWithoutChannel(s, SANE_STATUS_NO_DOCS, 0);
    Cancel(s);
    ASSERT_EQ(Run(s, "--batch=p%d.pnm --format=pnm"), 0) << m_err;
    ExpectPage("p1.pnm", pages[0]);
    ExpectPage("p2.pnm", pages[1]);
    EXPECT_FALSE(std::ifstream("p3.pnm").good());
    EXPECT_NE(m_err.find("Batch terminated, 2 pages scanned"), std::string::npos) << m_err;
    EXPECT_EQ(peer::Hex(Requests()),
              peer::Hex(OptionRequests() + StartRequest() + GetParametersRequest() + StartRequest() +
                        GetParametersRequest() + StartRequest() + CancelRequest() + CloseAndExit()));
}

} // namespace
} // namespace scan_test
