// The open device over memory instead of a socket, as a fuzz harness drives it: replies come from
// a byte span, requests land in a byte vector, and the bytes are the ones a program would see.
#include "proxy/open_device.h"
#include "tests/support/device_probe.h"
#include "tests/peer/script.h"
#include "tests/support/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct MemoryDevice {
    explicit MemoryDevice(const std::string& replies)
        : bytes(replies), in(bytes.data(), bytes.size()),
          dev("libusb:002:010", testing_support::MemoryLink(in, out), CBackendProcess{}) {}
    std::string sent() const { return std::string(out.bytes().begin(), out.bytes().end()); }

    std::string bytes;
    wire::CMemorySource in;
    wire::CMemorySink out;
    COpenDevice dev;
};

msg::Bytes Options() {
    return msg::Descriptors({msg::CountOption(), msg::WordList(msg::Desc("resolution", "Resolution", "",
                                                                         SANE_TYPE_INT, SANE_UNIT_DPI, 4, 5),
                                                               {2, 150, 300})});
}

} // namespace

// A whole session: every exchange reads its reply from memory and writes its request there.
TEST(MemoryLink, ASessionRunsWithoutASocket) {
    const SANE_Parameters params{SANE_FRAME_GRAY, SANE_TRUE, 100, 100, 50, 8};
    MemoryDevice m(msg::InitReply() + msg::OpenReply() + Options() + msg::ControlWordsReply({300}) +
                   msg::ParametersReply(SANE_STATUS_GOOD, params) + msg::StartReply(SANE_STATUS_GOOD, 0) +
                   msg::CancelReply() + msg::ParametersReply(SANE_STATUS_GOOD, params));
    ASSERT_EQ(m.dev.init("user"), SANE_STATUS_GOOD);
    ASSERT_EQ(m.dev.open(), SANE_STATUS_GOOD);
    const SANE_Option_Descriptor* d = m.dev.get_option_descriptor(1);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "resolution");
    SANE_Word value = 0;
    EXPECT_EQ(m.dev.control_option(1, SANE_ACTION_GET_VALUE, &value, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(value, 300);
    SANE_Parameters p{};
    EXPECT_EQ(m.dev.get_parameters(&p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.bytes_per_line, 100);
    // Port 0: no channel to open.
    EXPECT_EQ(m.dev.start(), SANE_STATUS_IO_ERROR);
    // cancel does not wait for its reply: the next exchange reads it first.
    m.dev.cancel();
    EXPECT_EQ(m.dev.get_parameters(&p), SANE_STATUS_GOOD);
    m.dev.close();
    m.dev.send_exit();
    EXPECT_FALSE(m.dev.broken());
    EXPECT_EQ(m.in.left(), 0u);
    EXPECT_EQ(peer::Hex(m.sent()),
              peer::Hex(msg::InitRequest("user") + msg::OpenRequest("libusb:002:010") +
                        msg::GetOptionDescriptorsRequest() +
                        msg::ControlOptionRequest(1, SANE_ACTION_GET_VALUE, SANE_TYPE_INT, 4) +
                        msg::GetParametersRequest() + msg::StartRequest() + msg::CancelRequest() +
                        msg::GetParametersRequest() + msg::CloseAndExit()));
}

// Replies that end early give the handle up at the first field that is missing.
TEST(MemoryLink, RepliesThatEndEarlyGiveTheHandleUp) {
    const std::string replies = msg::InitReply() + msg::OpenReply() + Options().str();
    for (size_t k = msg::InitReply().size() + msg::OpenReply().size(); k < replies.size(); k += 7) {
        SCOPED_TRACE("replies cut after " + std::to_string(k) + " bytes");
        MemoryDevice m(replies.substr(0, k));
        ASSERT_EQ(m.dev.init("user"), SANE_STATUS_GOOD);
        ASSERT_EQ(m.dev.open(), SANE_STATUS_GOOD);
        EXPECT_EQ(m.dev.get_option_descriptor(0), nullptr);
        EXPECT_TRUE(m.dev.broken());
        EXPECT_EQ(COpenDeviceProbe::options(m.dev).count(), 0);
    }
}
