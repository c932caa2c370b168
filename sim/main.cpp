// mq4410-sim: a simulated Orvix mq-4410 backend program. The library starts it with the
// backend program's command line and talks to it over the socket on its standard input and
// output; it serves one device until EXIT or end of file.
#include "sim/server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

void usage() {
    std::fputs("usage: mq4410-sim is started by the mq4410 SANE backend as\n"
               "  -libusb libusb:BBB:DDD -name MODEL -bacend BACEND_NAME\n"
               "(the first of these is its argument zero), its standard input and output one socket.\n",
               stderr);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6 || std::strcmp(argv[0], "-libusb") != 0 || std::strcmp(argv[2], "-name") != 0 ||
        std::strcmp(argv[4], "-bacend") != 0) {
        usage();
        return 2;
    }
    // A peer that goes away shows as a failed write, not as the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    // The library starts us in a process group of our own, out of reach of a terminal's Ctrl-C
    // for the front-end, so SIGINT may end us as it ends most programs. MQ4410_SIM_SIGINT=ignore
    // makes it ignore SIGINT instead, as some programs do; the tests run both kinds.
    if (const char* v = std::getenv("MQ4410_SIM_SIGINT"); v != nullptr && std::strcmp(v, "ignore") == 0)
        std::signal(SIGINT, SIG_IGN);
    // No descriptors of our own are closed here: the library starts us with only the socket and
    // standard error, and a vendor program would not close what it was handed, so the tests see
    // what the library hands on.

    sim::CSimServer server(STDIN_FILENO, STDOUT_FILENO, argv[1]);
    server.run();
    return 0;
}
