// The option descriptors: an arbitrary GET_OPTION_DESCRIPTORS reply, then every descriptor that
// was kept written out to the log field by field, as the log does for a front-end.
#include "fuzz/fuzz_support.h"

#include "log/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FreshLog();

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    UniqueFD program(sv[1]);
    // The whole reply goes in before the request is read; what the socket cannot take is cut,
    // and the end of file after it ends the reply.
    if (::fcntl(program.get(), F_SETFL, O_NONBLOCK) != 0) return 0;
    size_t off = 0;
    while (off < size) {
        const ssize_t n = ::send(program.get(), data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::shutdown(program.get(), SHUT_WR);

    COpenDevice dev(nullptr, "libusb:002:010", UniqueFD(sv[0]), CBackendProcess{});
    if (dev.get_option_descriptor(0) == nullptr) return 0;
    fuzz::Expect(dev.m_num > 0, "a kept descriptor list is not empty");
    for (int i = -1; i <= dev.m_num; ++i) {
        const SANE_Option_Descriptor* d = dev.get_option_descriptor(i);
        fuzz::Expect((d != nullptr) == (i >= 0 && i < dev.m_num),
                     "descriptors exist for 0 to m_num - 1 only");
        if (d != nullptr) DumpDescriptor(*d);
    }
    return 0;
}
