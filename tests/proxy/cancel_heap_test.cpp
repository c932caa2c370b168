// A cancel allocates nothing, since it may run in a signal handler: not when it sends CANCEL at
// once on a real socket, with a capture recording it, nor when the socket cannot take the request
// and it is left to the next exchange (and then no line of it is captured).
#include "capture/capture.h"
#include "proxy/open_device.h"
#include "tests/support/counting_heap.h"
#include "tests/support/messages.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(CancelHeap, ACancelAllocatesNothingWhetherItsRequestGoesOutOrWaits) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "socket full" : "socket free");
        testing_support::TestDir dir;
        fs::create_directory("cap");
        ::chmod("cap", 0700);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        const UniqueFD program(sv[1]);
        std::string received;
        {
            COpenDevice dev("libusb:002:010", std::make_unique<CSocketLink>(UniqueFD(sv[0])),
                            CBackendProcess{});
            ::setenv(capture::kDirectoryVariable, "cap", 1);
            dev.capture(capture::CCapture::Open("libusb:002:010", "mq-4410"));
            ::unsetenv(capture::kDirectoryVariable);
            size_t filled = 0;
            if (full) {
                // Our end is non-blocking: write until the program's side holds all it can.
                const std::vector<char> block(4096, 'x');
                for (ssize_t r; (r = ::send(sv[0], block.data(), block.size(), MSG_DONTWAIT)) > 0;)
                    filled += static_cast<size_t>(r);
                ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
            }
            const long long live = heap::ResetPeak();
            for (int i = 0; i < 3; ++i)
                dev.cancel();
            EXPECT_EQ(heap::Peak(), live) << "a cancel allocated";
            EXPECT_EQ(heap::Live(), live);
            EXPECT_FALSE(dev.broken());
            // What the program has been sent, past what filled its side.
            char buf[4096];
            for (ssize_t r; (r = ::recv(program.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;)
                received.append(buf, static_cast<size_t>(r));
            ASSERT_GE(received.size(), filled);
            received.erase(0, filled);
        }
        const std::string cancels = msg::CancelRequest() + msg::CancelRequest() + msg::CancelRequest();
        // Full, the cancels wait for the next exchange, which never comes here.
        EXPECT_EQ(received, full ? std::string() : cancels);
        std::string text;
        for (const auto& e : fs::directory_iterator("cap"))
            text = testing_support::ReadFile(e.path().string());
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(Count(text, " CANCEL\n"), full ? 0u : 3u) << text;
        EXPECT_EQ(Count(text, " >   word procedure 8\n"), full ? 0u : 3u) << text;
        EXPECT_EQ(text.find(" lost "), std::string::npos) << text;
    }
}

} // namespace
