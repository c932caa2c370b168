// What fetching the descriptors again costs: time per refresh for lists of 12 and 200 options,
// and the resident size after 100,000 refreshes of a program that puts a counter in every title.
// The handle talks to a program in memory that answers each request as it comes, so only the
// library's own work is timed. Run: mq4410-option-refresh [refreshes-for-rss]
#include "proxy/open_device.h"
#include "tests/support/device_probe.h"
#include "tests/support/messages.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// A list of n options: a mode with a string list, then integers with ranges; every title carries
// a six-digit counter at the places `counters` gets.
std::string List(int n, std::vector<size_t>& counters) {
    std::vector<msg::Bytes> descs = {
        msg::CountOption(), msg::StringList(msg::Desc("mode", "Scan mode 000000", "Selects the scan mode",
                                                      SANE_TYPE_STRING, SANE_UNIT_NONE, 16, 5),
                                            {"Color", "Gray", "Lineart"})};
    for (int i = 2; i < n; ++i) {
        const std::string name = "option-" + std::to_string(i);
        const std::string title = "Option " + std::to_string(i) + " pass 000000";
        const std::string text =
            "What option " + std::to_string(i) + " of the scanner does, in a sentence or two.";
        descs.push_back(msg::Range(
            msg::Desc(name.c_str(), title.c_str(), text.c_str(), SANE_TYPE_INT, SANE_UNIT_NONE, 4, 5), 0, 100,
            1));
    }
    std::string list = msg::Descriptors(descs);
    for (size_t at = list.find("000000"); at != std::string::npos; at = list.find("000000", at + 6))
        counters.push_back(at);
    return list;
}

long StatusField(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

struct Bench {
    explicit Bench(int options)
        : list(List(options, counters)), program([this](int32_t p) -> const std::string& {
              switch (p) {
              case msg::INIT: return init;
              case msg::OPEN: return open;
              case msg::GET_OPTION_DESCRIPTORS: {
                  char c[8];
                  std::snprintf(c, sizeof c, "%06d", fetches++ % 1000000);
                  for (size_t at : counters)
                      list.replace(at, 6, c);
                  return list;
              }
              case msg::CONTROL_OPTION: return changed;
              default: return nothing;
              }
          }),
          dev("libusb:002:010", testing_support::MemoryLink(program, program), CBackendProcess{}) {
        if (dev.init("user") != SANE_STATUS_GOOD || dev.open() != SANE_STATUS_GOOD ||
            dev.get_option_descriptor(1) == nullptr)
            std::abort();
    }
    ~Bench() { dev.close(); }
    void refresh() {
        char value[16] = "Gray";
        SANE_Int info = 0;
        if (dev.control_option(1, SANE_ACTION_SET_VALUE, value, &info) != SANE_STATUS_GOOD ||
            dev.get_option_descriptor(1) == nullptr)
            std::abort();
    }

    std::vector<size_t> counters;
    std::string list;
    int fetches = 0;
    const std::string init = msg::InitReply(), open = msg::OpenReply(), nothing;
    const std::string changed =
        msg::ControlStringReply(std::string("Gray\0", 5), 16, SANE_INFO_RELOAD_OPTIONS);
    testing_support::CAnsweringProgram program;
    COpenDevice dev;
};

double MicrosPerRefresh(int options, int times) {
    Bench b(options);
    for (int i = 0; i < 100; ++i)
        b.refresh();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < times; ++i)
        b.refresh();
    const std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - t0;
    return d.count() / times;
}

} // namespace

int main(int argc, char** argv) {
    const int times = argc > 1 ? std::atoi(argv[1]) : 100000;
    // The resident size first, before the timed runs have grown the heap.
    const long rss0 = StatusField("VmRSS:");
    {
        Bench b(12);
        for (int i = 0; i < times; ++i)
            b.refresh();
        std::printf("%d counter-in-title refreshes at 12 options: VmRSS %ld kB (%ld kB before the handle), "
                    "VmHWM %ld kB\n",
                    times, StatusField("VmRSS:"), rss0, StatusField("VmHWM:"));
    }
    for (int n : {12, 200})
        std::printf(
            "%d options: %.2f us per refresh (set with the reload bit, then the lookup that fetches)\n", n,
            MicrosPerRefresh(n, n == 12 ? 20000 : 2000));
    return 0;
}
