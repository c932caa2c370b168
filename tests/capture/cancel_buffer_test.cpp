// The cancel buffer on its own, through the capture's internal seam: a cancel that cannot keep its
// lines (the buffer taken, or too small for them) loses them whole, and the file says so.
#include "capture/capture.h"
#include "codec/codec.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

using wire::Direction;

std::string CaptureText(void (*session)(capture::CCapture&)) {
    fs::create_directory("cap");
    ::chmod("cap", 0700);
    ::setenv("SANE_MQ4410_CAPTURE", "cap", 1);
    {
        std::unique_ptr<capture::CCapture> c = capture::CCapture::Open("libusb:002:010", "mq-4410");
        ::unsetenv("SANE_MQ4410_CAPTURE");
        if (c == nullptr) return "no capture";
        session(*c);
    }
    for (const auto& e : fs::directory_iterator("cap"))
        return testing_support::ReadFile(e.path().string());
    return "no file";
}

// One CANCEL exchange, as the codec reports it.
void Cancel(capture::CCapture& c, const char* text = nullptr) {
    c.begin(Direction::request, "request");
    c.word(Direction::request, "procedure", 8);
    c.word(Direction::request, "handle", 0);
    if (text != nullptr)
        c.string(Direction::request, "text", static_cast<uint32_t>(std::strlen(text) + 1), text);
    c.end(Direction::request, true);
    c.begin(Direction::reply, "CANCEL reply");
    c.word(Direction::reply, "status", 0);
    c.end(Direction::reply, true);
}

// CANCEL through the codec into a fixed buffer, the capture observing.
bool EncodeCancel(capture::CCapture& c) {
    unsigned char buf[8];
    struct Sink final : wire::CSink {
        unsigned char* p;
        size_t n = 0;
        explicit Sink(unsigned char* b) : p(b) {}
        bool doWrite(const void* d, size_t k) override {
            if (n + k > 8) return false;
            std::memcpy(p + n, d, k);
            n += k;
            return true;
        }
    } sink(buf);
    return wire::Encode(wire::Link{nullptr, &sink, nullptr, &c},
                        wire::HandleRequest{wire::SANE_NET_CANCEL, 0}) &&
           sink.n == 8;
}

TEST(CaptureCancelBuffer, KeepsWholeCancelsAndCountsTheLostOnes) {
    struct Row {
        const char* name;
        void (*session)(capture::CCapture&);
        int cancels; // CANCEL lines kept: request and reply of each
        const char* lost;
    } rows[] = {
        {"one cancel",
         [](capture::CCapture& c) {
             const capture::CCapture::CCancelScope scope(&c);
             Cancel(c);
         },
         2, nullptr},
        // A second cancel while the first holds the buffer: only the first is kept.
        {"buffer taken",
         [](capture::CCapture& c) {
             const capture::CCapture::CCancelScope outer(&c);
             {
                 const capture::CCapture::CCancelScope inner(&c);
                 Cancel(c);
             }
             Cancel(c);
         },
         2, " - lost 1\n"},
        // A cancel's request as the library sends it at once: the codec's own encode into a stack
        // buffer, inside the scope; its reply is read later, outside it.
        {"request encoded into a stack buffer",
         [](capture::CCapture& c) {
             {
                 const capture::CCapture::CCancelScope scope(&c);
                 ASSERT_TRUE(EncodeCancel(c));
             }
             c.begin(Direction::reply, "CANCEL reply");
             c.word(Direction::reply, "status", 0);
             c.end(Direction::reply, true);
         },
         2, nullptr},
        // The socket could not take it at once: it is sent later, so nothing of it is kept now,
        // and no cancel is lost.
        {"request that did not go out",
         [](capture::CCapture& c) {
             capture::CCapture::CCancelScope scope(&c);
             ASSERT_TRUE(EncodeCancel(c));
             scope.discard();
         },
         0, nullptr},
        {"lines too long for the buffer",
         [](capture::CCapture& c) {
             const std::string text(3000, '\x01'); // four bytes a byte, escaped
             const capture::CCapture::CCancelScope scope(&c);
             Cancel(c, text.c_str());
         },
         0, " - lost 1\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::TestDir dir;
        const std::string text = CaptureText(row.session);
        size_t cancels = 0;
        for (size_t at = text.find(" CANCEL\n"); at != std::string::npos; at = text.find(" CANCEL\n", at + 1))
            ++cancels;
        EXPECT_EQ(cancels, static_cast<size_t>(row.cancels)) << text;
        if (row.cancels > 0) {
            EXPECT_NE(text.find(" >   word procedure 8\n"), std::string::npos) << text;
            EXPECT_NE(text.find(" >   word handle 0\n"), std::string::npos) << text;
        }
        if (row.lost != nullptr)
            EXPECT_NE(text.find(row.lost), std::string::npos) << text;
        else
            EXPECT_EQ(text.find(" lost "), std::string::npos) << text;
    }
}

} // namespace
