// Measures the library's costs through the real loader against the simulated scanner: an open
// and close cycle, an option round trip, and image throughput for several buffer sizes; beside
// them, the simulator's own rate, its page read straight from its pipe without the library; then
// the read path alone against a program that streams ready-made 32 KiB records faster than the
// library reads them. Run from an empty folder: it sets up its own fake lsusb, backend link and
// no log file. With --read-path only the last part runs; with --option-get only a loop of gets of
// option 0, timed per get with the CPU time of both sides.
#include "codec/codec.h"
#include "sim/options.h"

#include <sane/sane.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <typename T> T Sym(void* lib, const char* name) {
    void* p = ::dlsym(lib, name);
    if (p == nullptr) {
        std::fprintf(stderr, "missing %s\n", name);
        std::exit(1);
    }
    return reinterpret_cast<T>(p);
}

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The simulator's side of the pipe: one session spoken in raw words, a page started at 600 dpi
// in colour and read in 1 MiB pieces until its end marker. Returns the page's bytes and seconds,
// or 0 bytes when the session failed.
struct Rate {
    double bytes = 0;
    double seconds = 0;
};

bool SendWords(int fd, std::initializer_list<int32_t> words) {
    for (int32_t w : words) {
        const unsigned char b[4] = {static_cast<unsigned char>(w >> 24), static_cast<unsigned char>(w >> 16),
                                    static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w)};
        if (::write(fd, b, 4) != 4) return false;
    }
    return true;
}

bool ReadAll(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

int32_t Word(int fd) {
    unsigned char b[4] = {};
    if (!ReadAll(fd, b, 4)) return -1;
    return static_cast<int32_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
}

// A reply string: its length word and its bytes, dropped.
void SkipString(int fd) {
    std::vector<unsigned char> s(static_cast<size_t>(std::max(Word(fd), 0)));
    ReadAll(fd, s.data(), s.size());
}

Rate SimulatorRate(const char* simulator) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(sv[1], 0);
        ::dup2(sv[1], 1);
        ::execl(simulator, "-libusb", "libusb:002:010", "-name", "mq-4410", "-bacend", "BACEND_NAME",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(sv[1]);
    const int fd = sv[0];
    Rate rate;
    // INIT with no user name, OPEN, the resolution, START.
    const char name[] = "libusb:002:010";
    bool ok = pid > 0 && SendWords(fd, {0, 0, 0}) && Word(fd) == SANE_STATUS_GOOD && Word(fd) >= 0 &&
              SendWords(fd, {2, sizeof name}) && ::write(fd, name, sizeof name) == sizeof name &&
              Word(fd) == SANE_STATUS_GOOD && Word(fd) >= 0;
    if (ok) SkipString(fd);
    ok = ok && SendWords(fd, {5, 0, sim::OPT_RESOLUTION, SANE_ACTION_SET_VALUE, SANE_TYPE_INT, 4, 1, 600}) &&
         Word(fd) == SANE_STATUS_GOOD;
    if (ok) {
        for (int i = 0; i < 5; ++i) // info, type, size, count, value
            Word(fd);
        SkipString(fd);
    }
    const auto t0 = Clock::now();
    int32_t port = -1;
    ok =
        ok && SendWords(fd, {7, 0}) && Word(fd) == SANE_STATUS_GOOD && (port = Word(fd)) > 0 && Word(fd) >= 0;
    if (ok) SkipString(fd);
    const int data = ok ? ::open(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(port)).c_str(),
                                 O_RDONLY | O_CLOEXEC)
                        : -1;
    if (data >= 0) {
        // Walks the records as the library reads them, up to the end marker.
        std::vector<unsigned char> buf;
        uint64_t total = 0;
        bool end = false;
        wire::CFdTransport channel(data);
        wire::CReadAhead ahead;
        wire::CReadAheadSource in(ahead, channel);
        for (;;) {
            wire::RecordHeader h;
            if (!wire::Decode(in, h).ok()) break;
            if ((end = h.end())) break;
            buf.resize(h.length);
            if (!wire::DecodeRecordData(in, buf.data(), buf.size()).ok()) break;
            total += h.length;
        }
        rate.seconds = Seconds(t0);
        rate.bytes = end ? static_cast<double>(total) : 0;
        ::close(data);
    }
    SendWords(fd, {10});
    ::close(fd);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return rate;
}

double ThreadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Makes the program the backend that the next open starts.
void LinkBackend(const char* program) {
    namespace fs = std::filesystem;
    fs::create_directories("opt/mq4410");
    std::error_code ec;
    fs::remove("opt/mq4410/orvixsc_backendmq4410", ec);
    fs::create_symlink(fs::absolute(program), "opt/mq4410/orvixsc_backendmq4410");
}

// The CPU seconds of a process's main thread, from the scheduler's own count in nanoseconds
// (finer than the clock ticks of /proc/PID/stat); -1 when it cannot be read.
double ProcessCpuSeconds(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char stat[128] = {};
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    unsigned long long ns = 0;
    if (n <= 0 || std::sscanf(stat, "%llu", &ns) != 1) return -1;
    return static_cast<double>(ns) / 1e9;
}

double SelfCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The children of this process (the backend program of the one open handle).
std::vector<pid_t> Children() {
    std::vector<pid_t> pids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;)
            pids.push_back(pid);
    }
    return pids;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const bool read_path_only = argc == 5 && std::strcmp(argv[4], "--read-path") == 0;
    const bool option_get_only = argc == 5 && std::strcmp(argv[4], "--option-get") == 0;
    if (argc != 4 && !read_path_only && !option_get_only) {
        std::fprintf(
            stderr,
            "usage: %s <cwd-flavour library> <simulator> <stream peer> [--read-path | --option-get]\n",
            argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    fs::create_directories("bin");
    std::ofstream("bin/lsusb") << "#!/bin/sh\necho 'Bus 002 Device 010: ID 7e3a:2b07 Orvix mq-4410'\n";
    ::chmod("bin/lsusb", 0755);
    ::setenv("PATH", (fs::absolute("bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    LinkBackend(argv[2]);

    void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 1;
    }
    auto init = Sym<SANE_Status (*)(SANE_Int*, SANE_Auth_Callback)>(lib, "sane_mq4410_init");
    auto open = Sym<SANE_Status (*)(SANE_String_Const, SANE_Handle*)>(lib, "sane_mq4410_open");
    auto close = Sym<void (*)(SANE_Handle)>(lib, "sane_mq4410_close");
    auto getopt = Sym<const SANE_Option_Descriptor* (*)(SANE_Handle, SANE_Int)>(
        lib, "sane_mq4410_get_option_descriptor");
    auto control = Sym<SANE_Status (*)(SANE_Handle, SANE_Int, SANE_Action, void*, SANE_Int*)>(
        lib, "sane_mq4410_control_option");
    auto start = Sym<SANE_Status (*)(SANE_Handle)>(lib, "sane_mq4410_start");
    auto read = Sym<SANE_Status (*)(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*)>(lib, "sane_mq4410_read");
    auto cancel = Sym<void (*)(SANE_Handle)>(lib, "sane_mq4410_cancel");

    init(nullptr, nullptr);
    if (option_get_only) {
        // One round trip after another, the program's reply awaited each time: the time per get
        // is the library's wait and wake-up as much as its bytes. The CPU time says whether a
        // waiting call costs any.
        SANE_Handle h = nullptr;
        if (open("libusb:002:010", &h) != SANE_STATUS_GOOD) return 1;
        SANE_Int count = 0;
        if (control(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return 1;
        const std::vector<pid_t> program = Children();
        if (program.size() != 1) {
            std::fprintf(stderr, "expected one backend program, found %zu\n", program.size());
            return 1;
        }
        const int gets = 2000;
        const double self0 = SelfCpuSeconds(), prog0 = ProcessCpuSeconds(program[0]);
        const auto t0 = Clock::now();
        for (int i = 0; i < gets; ++i)
            if (control(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return 1;
        const double secs = Seconds(t0);
        const double self = SelfCpuSeconds() - self0, prog = ProcessCpuSeconds(program[0]) - prog0;
        std::printf("option 0 get: %.1f us per get; CPU per get: front-end %.1f us, program %.1f us\n",
                    secs * 1e6 / gets, self * 1e6 / gets, prog0 < 0 ? -1.0 : prog * 1e6 / gets);
        close(h);
        return 0;
    }
    if (!read_path_only) {
        const int cycles = 50;
        auto t0 = Clock::now();
        for (int i = 0; i < cycles; ++i) {
            SANE_Handle h = nullptr;
            if (open("libusb:002:010", &h) != SANE_STATUS_GOOD) return 1;
            close(h);
        }
        std::printf("open+close: %.2f ms per cycle (incl. process start and exit)\n",
                    Seconds(t0) * 1000 / cycles);

        SANE_Handle h = nullptr;
        if (open("libusb:002:010", &h) != SANE_STATUS_GOOD) return 1;
        int resolution = -1, sheets = -1;
        SANE_Int count = 0;
        control(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr);
        for (int i = 1; i < count; ++i) {
            const SANE_Option_Descriptor* d = getopt(h, i);
            if (d && d->name && std::strcmp(d->name, "resolution") == 0) resolution = i;
            if (d && d->name && std::strcmp(d->name, "sheets") == 0) sheets = i;
        }
        if (resolution < 0 || sheets < 0) {
            std::fprintf(stderr, "the simulator offers no resolution or sheets option\n");
            return 1;
        }
        const int gets = 2000;
        t0 = Clock::now();
        for (int i = 0; i < gets; ++i) {
            SANE_Word v = 0;
            control(h, resolution, SANE_ACTION_GET_VALUE, &v, nullptr);
        }
        std::printf("control_option get: %.1f us per call\n", Seconds(t0) * 1e6 / gets);

        SANE_Word dpi = 600, many = 50;
        control(h, resolution, SANE_ACTION_SET_VALUE, &dpi, nullptr);
        std::vector<SANE_Byte> buf(1 << 20);
        for (int size : {4096, 32768, 1 << 20}) {
            control(h, sheets, SANE_ACTION_SET_VALUE, &many, nullptr);
            t0 = Clock::now();
            if (start(h) != SANE_STATUS_GOOD) return 1;
            long long total = 0;
            SANE_Int len = 0;
            SANE_Status s;
            while ((s = read(h, buf.data(), size, &len)) == SANE_STATUS_GOOD)
                total += len;
            double secs = Seconds(t0);
            std::printf("page at 600 dpi colour, %7d-byte reads: %.1f MB in %.3f s = %.0f MB/s (%s)\n", size,
                        static_cast<double>(total) / 1e6, secs, static_cast<double>(total) / 1e6 / secs,
                        s == SANE_STATUS_EOF ? "EOF" : "other status");
        }
        cancel(h);
        close(h);

        const Rate sim = SimulatorRate(argv[2]);
        if (sim.bytes == 0) {
            std::fprintf(stderr, "the simulator did not stream its page\n");
            return 1;
        }
        std::printf(
            "simulator alone, page at 600 dpi colour straight from its pipe: %.1f MB in %.3f s = %.0f MB/s\n",
            sim.bytes / 1e6, sim.seconds, sim.bytes / 1e6 / sim.seconds);
    }

    // The read path: 32 KiB reads of 32 KiB records that are always waiting in the pipe, so
    // every call is one header and one data transfer and nothing else. Median of several pages.
    LinkBackend(argv[3]);
    constexpr int kRecords = 32768, kPages = 9;
    ::setenv("MQ4410_BENCH_RECORDS", std::to_string(kRecords).c_str(), 1);
    SANE_Handle s = nullptr;
    if (open("libusb:002:010", &s) != SANE_STATUS_GOOD) return 1;
    std::vector<SANE_Byte> record(32768);
    std::vector<double> rates, cpu_ns;
    for (int page = 0; page < kPages; ++page) {
        if (start(s) != SANE_STATUS_GOOD) return 1;
        const auto t = Clock::now();
        const double c = ThreadCpuSeconds();
        long long total = 0;
        SANE_Int len = 0;
        while (read(s, record.data(), static_cast<SANE_Int>(record.size()), &len) == SANE_STATUS_GOOD)
            total += len;
        const double secs = Seconds(t), cpu = ThreadCpuSeconds() - c;
        if (total != static_cast<long long>(kRecords) * 32768) return 1;
        rates.push_back(static_cast<double>(total) / 1e6 / secs);
        cpu_ns.push_back(cpu * 1e9 / kRecords);
    }
    close(s);
    std::printf("read path, 32 KiB records read 32 KiB at a time: %.0f MB/s, %.0f ns of the reading "
                "thread's CPU per record (median of %d pages of %d records)\n",
                Median(rates), Median(cpu_ns), kPages, kRecords);
    return 0;
}
