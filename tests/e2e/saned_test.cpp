// Network sharing: saned serves the library, and scanimage scans through SANE's net backend.
// Both run in a private network namespace of this case, so saned listens on nothing but that
// namespace's loopback (its client takes no port, so the usual one must be free: it is, there).
#include "tests/e2e/e2e_support.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// Brings up the loopback interface of the current network namespace.
bool LoopbackUp() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
}

// Whether something accepts connections on 127.0.0.1 at the SANE port.
bool Listening() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(6566);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

// Ends a process group on every way out of the case, so that a failed assertion leaves no saned.
struct GroupGuard {
    pid_t pgid;
    ~GroupGuard() {
        ::kill(-pgid, SIGKILL);
        while (::waitpid(pgid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
};

TEST(Saned, NetScanGivesTheSameBytesAsTheDirectScan) {
    if (::unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "no private network namespace (" << std::strerror(errno)
                     << "): saned is not started, since it must listen on nothing but a private loopback";
    ASSERT_TRUE(LoopbackUp());

    testing_support::TestDir dir;
    e2e::InstallSimulator();
    const std::string settings = " --mode Gray --resolution 150 -x 40 -y 30";
    ASSERT_EQ(testing_support::Run(e2e::Env() + " scanimage -d " + e2e::kDevice + settings + " > direct.pnm"),
              0);

    // saned: the library through dll.conf, clients from 127.0.0.1 only.
    std::ofstream("sane.d/saned.conf") << "127.0.0.1\n";
    // saned lives in sbin, which a non-login PATH may lack.
    const char* program = std::filesystem::exists("/usr/sbin/saned") ? "/usr/sbin/saned" : "saned";
    const pid_t saned =
        e2e::Spawn(e2e::Env() + " " + program + " -l -e -b 127.0.0.1", "saned.out", "saned.err");
    const GroupGuard guard{saned};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Listening() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // The client: the net backend alone, pointed at the loopback.
    std::filesystem::create_directories("client.d");
    std::ofstream("client.d/dll.conf") << "net\n";
    std::ofstream("client.d/net.conf") << "127.0.0.1\n";
    const std::string client = "SANE_CONFIG_DIR=client.d scanimage";
    std::string listing;
    const int listed = testing_support::Run(client + " -L 2>&1", &listing);
    const int scanned = testing_support::Run(client + " -d net:127.0.0.1:mq4410:libusb:002:010" + settings +
                                             " > net.pnm 2> net.err");

    // Every backend program that saned's connections started has ended with its connection.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (e2e::SimulatorsRunningHere() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(e2e::SimulatorsRunningHere(), 0);

    // saned by its pid, then whatever helpers it left in its process group (its mDNS publisher).
    ::kill(saned, SIGTERM);
    int status = 0;
    EXPECT_TRUE(e2e::WaitFor(saned, 10000, status)) << "saned did not stop";
    ::kill(-saned, SIGKILL);
    const std::string log = testing_support::ReadFile("saned.err");
    EXPECT_EQ(listed, 0) << listing << log;
    EXPECT_NE(listing.find("`net:127.0.0.1:mq4410:libusb:002:010'"), std::string::npos) << listing << log;
    ASSERT_EQ(scanned, 0) << testing_support::ReadFile("net.err") << log;

    const std::string direct = testing_support::ReadFile("direct.pnm");
    const std::string net = testing_support::ReadFile("net.pnm");
    EXPECT_EQ(net, direct) << "the net backend delivered other bytes";
    const e2e::Image img = e2e::ReadPnm("net.pnm");
    EXPECT_EQ(e2e::Checksum(img.data), sim::page_checksum(e2e::Settings(sim::Mode::gray, 150, 0, 0, 40, 30)));
    EXPECT_TRUE(e2e::AllChildrenGone());
}

} // namespace
