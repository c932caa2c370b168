// The exported entry points: a whole front-end session through sane_mq4410_*, the scanner found
// by a real lsusb run, its backend program a real child (fake_backend) that answers with the
// fuzz input's replies and offers its image records on a real pipe. Built twice, with the log on
// (MQ4410_FUZZ_LOG=1) and off, since every entry point logs what it received.
#include "backend/main.h"
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void WriteFile(const std::string& path, const void* data, size_t size, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    fuzz::Expect(fd >= 0, "scratch file opened");
    const bool ok = size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    fuzz::Expect(ok, "scratch file written");
}

// The scratch folder as a machine with one scanner: lsusb lists it, the backend root holds the
// fake program. The conversation file is rewritten for every input.
const std::string& Setup() {
    static const std::string conversation = [] {
        const std::string& dir = fuzz::ScratchDir();
        fuzz::Expect(::mkdir((dir + "/bin").c_str(), 0700) == 0 &&
                         ::mkdir((dir + "/opt").c_str(), 0700) == 0 &&
                         ::mkdir((dir + "/opt/mq4410").c_str(), 0700) == 0,
                     "scratch folders made");
        const char lsusb[] = "#!/bin/sh\necho 'Bus 002 Device 010: ID 7e3a:2b07 Orvix mq-4410'\n";
        WriteFile(dir + "/bin/lsusb", lsusb, sizeof lsusb - 1, 0700);
        fuzz::Expect(::symlink(MQ4410_FAKE_BACKEND, (dir + "/opt/mq4410/orvixsc_backendmq4410").c_str()) == 0,
                     "backend program linked");
        const char* path = std::getenv("PATH");
        const std::string search = dir + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin");
        const std::string file = dir + "/conversation";
        fuzz::Expect(::setenv("PATH", search.c_str(), 1) == 0 &&
                         ::setenv("MQ4410_FUZZ_CONVERSATION", file.c_str(), 1) == 0,
                     "environment set");
        return file;
    }();
    return conversation;
}

void Options(SANE_Handle h) {
    for (SANE_Int i = 0; i < 64; ++i) {
        const SANE_Option_Descriptor* d = sane_mq4410_get_option_descriptor(h, i);
        if (d == nullptr) break;
        if (d->size < 0 || d->size > 65536) continue;
        std::vector<SANE_Word> value(static_cast<size_t>(d->size) / sizeof(SANE_Word) + 1);
        SANE_Int info = 0;
        (void)sane_mq4410_control_option(h, i, SANE_ACTION_GET_VALUE, value.data(), &info);
        (void)sane_mq4410_control_option(h, i, SANE_ACTION_SET_VALUE, value.data(), &info);
        (void)sane_mq4410_control_option(h, i, SANE_ACTION_SET_AUTO, nullptr, nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WriteFile(Setup(), data, size, 0600);
    if (MQ4410_FUZZ_LOG) fuzz::FreshLog();

    SANE_Int version = 0;
    fuzz::Expect(sane_mq4410_init(&version, nullptr) == SANE_STATUS_GOOD, "init succeeds");
    const SANE_Device** list = nullptr;
    fuzz::Expect(sane_mq4410_get_devices(&list, SANE_FALSE) == SANE_STATUS_GOOD && list != nullptr &&
                     list[0] != nullptr,
                 "lsusb lists the scanner");
    SANE_Handle h = nullptr;
    if (sane_mq4410_open(list[0]->name, &h) == SANE_STATUS_GOOD) {
        Options(h);
        SANE_Parameters p{};
        (void)sane_mq4410_get_parameters(h, &p);
        if (sane_mq4410_start(h) == SANE_STATUS_GOOD) {
            SANE_Int fd = -1;
            (void)sane_mq4410_get_select_fd(h, &fd);
            (void)sane_mq4410_set_io_mode(h, SANE_FALSE);
        }
        SANE_Byte buf[4096];
        for (int i = 0; i < fuzz::kMaxReads; ++i) {
            SANE_Int len = 0;
            const int want = fuzz::kReadLengths[static_cast<size_t>(i) % std::size(fuzz::kReadLengths)];
            const SANE_Status s = sane_mq4410_read(h, buf, want, &len);
            fuzz::Expect(len >= 0 && len <= want, "a read returns at most what was asked for");
            if (s != SANE_STATUS_GOOD) break;
        }
        sane_mq4410_cancel(h);
        sane_mq4410_close(h);
    }
    sane_mq4410_exit();
    return 0;
}
