// Feeds arbitrary bytes to an open device as its backend program's replies and runs every
// exchange over them: nothing may crash, hang or end the process, whatever the program sends.
// Built as a libFuzzer target with clang (-DMQ4410_LIBFUZZER=ON), otherwise as a replay and
// mutation driver that CTest runs.
#include "proxy/open_device.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

namespace {

void Exercise(COpenDevice& dev) {
    (void)dev.init("fuzz");
    (void)dev.open();
    if (dev.get_option_descriptor(0) != nullptr) {
        for (int i = 0; i < dev.options().m_num && i < 64; ++i) {
            const SANE_Option_Descriptor* d = dev.get_option_descriptor(i);
            if (d == nullptr || d->size < 0 || d->size > 65536) continue;
            std::vector<SANE_Word> value(static_cast<size_t>(d->size) / sizeof(SANE_Word) + 1);
            SANE_Int info = 0;
            (void)dev.control_option(i, SANE_ACTION_GET_VALUE, value.data(), &info);
            (void)dev.control_option(i, SANE_ACTION_SET_VALUE, value.data(), &info);
            (void)dev.control_option(i, SANE_ACTION_SET_AUTO, nullptr, nullptr);
        }
    }
    SANE_Parameters p{};
    (void)dev.get_parameters(&p);
    (void)dev.start();
    unsigned char buf[256];
    int len = 0;
    (void)dev.read(buf, sizeof buf, &len);
    dev.cancel();
    dev.close();
    dev.send_exit();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    std::thread peer([fd = sv[1], data, size] {
        size_t off = 0;
        while (off < size) {
            ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        // Drain the requests until the device closes its end.
        char sink[4096];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::close(fd);
    });
    {
        COpenDevice dev(nullptr, "libusb:002:010", UniqueFD(sv[0]), CBackendProcess{});
        Exercise(dev);
    }
    peer.join();
    return 0;
}

#ifndef MQ4410_LIBFUZZER
namespace {

void PutWord(std::vector<uint8_t>& out, int32_t v) {
    unsigned char b[4];
    wire::putWord(b, v);
    out.insert(out.end(), b, b + 4);
}

void PutString(std::vector<uint8_t>& out, const char* s) {
    PutWord(out, static_cast<int32_t>(std::strlen(s) + 1));
    out.insert(out.end(), s, s + std::strlen(s) + 1);
}

// A well-formed conversation: INIT, OPEN, three descriptors (int range, string list, word list),
// control-option replies, parameters, start.
std::vector<uint8_t> Seed() {
    std::vector<uint8_t> s;
    PutWord(s, 0), PutWord(s, 0x1000001);           // INIT
    PutWord(s, 0), PutWord(s, 0), PutString(s, ""); // OPEN
    PutWord(s, 3);                                  // descriptors
    PutWord(s, 0), PutString(s, ""), PutString(s, "Number"), PutString(s, "count");
    PutWord(s, 1), PutWord(s, 0), PutWord(s, 4), PutWord(s, 4), PutWord(s, 1);
    PutWord(s, 0), PutWord(s, 0), PutWord(s, 100), PutWord(s, 1);
    PutWord(s, 0), PutString(s, "mode"), PutString(s, "Mode"), PutString(s, "");
    PutWord(s, 3), PutWord(s, 0), PutWord(s, 32), PutWord(s, 5), PutWord(s, 3);
    PutWord(s, 2), PutString(s, "Color"), PutString(s, "Gray");
    PutWord(s, 0), PutString(s, "resolution"), PutString(s, "Resolution"), PutString(s, "dpi");
    PutWord(s, 1), PutWord(s, 4), PutWord(s, 4), PutWord(s, 5), PutWord(s, 2);
    PutWord(s, 2), PutWord(s, 150), PutWord(s, 300);
    for (int i = 0; i < 9; ++i) {
        PutWord(s, 0), PutWord(s, 0), PutWord(s, 1), PutWord(s, 4), PutWord(s, 1), PutWord(s, 3),
            PutString(s, "");
        PutWord(s, 0), PutWord(s, 0), PutWord(s, 3), PutWord(s, 0), PutWord(s, 6);
        s.insert(s.end(), {'C', 'o', 'l', 'o', 'r', 0}), PutString(s, "");
    }
    PutWord(s, 0), PutWord(s, 1), PutWord(s, 1), PutWord(s, 300), PutWord(s, 100), PutWord(s, -1),
        PutWord(s, 8);
    PutWord(s, 0), PutWord(s, 0), PutWord(s, 0x1234), PutString(s, "");
    PutWord(s, 0);
    return s;
}

// Truncations, bit flips, inserted words and oversized lengths of the seed.
std::vector<uint8_t> Mutate(const std::vector<uint8_t>& seed, std::mt19937& rng) {
    std::vector<uint8_t> s = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
        size_t at = rng() % s.size();
        switch (rng() % 5) {
        case 0: s.resize(at); break;
        case 1: s[at] = static_cast<uint8_t>(s[at] ^ (1u << (rng() % 8))); break;
        case 2: s[at] = static_cast<uint8_t>(rng()); break;
        case 3: {
            static const int32_t words[] = {-1, 0, 1, 4096, 4097, 0x7fffffff, -2147483647 - 1, 65536};
            unsigned char b[4];
            wire::putWord(b, words[rng() % (sizeof words / sizeof words[0])]);
            size_t pos = at & ~size_t{3};
            for (size_t k = 0; k < 4 && pos + k < s.size(); ++k)
                s[pos + k] = b[k];
            break;
        }
        default: s.erase(s.begin() + static_cast<long>(at)); break;
        }
    }
    return s;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--generate") == 0) {
        std::mt19937 rng(12345);
        const std::vector<uint8_t> seed = Seed();
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        const long runs = std::strtol(argv[2], nullptr, 10);
        for (long i = 0; i < runs; ++i) {
            std::vector<uint8_t> input = Mutate(seed, rng);
            LLVMFuzzerTestOneInput(input.data(), input.size());
        }
        std::printf("%ld mutated conversations survived\n", runs);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    return 0;
}
#endif
