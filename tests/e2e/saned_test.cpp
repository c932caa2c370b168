// Network sharing: saned serves the library, and scanimage scans through SANE's net backend.
// Both run in a private network namespace of this case, so saned listens on nothing but that
// namespace's loopback (its client takes no port, so the usual one must be free: it is, there).
#include "base/unique_fd.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A listening TCP socket on 127.0.0.1 at the SANE port, close-on-exec.
UniqueFD ListenOnSanePort() {
    UniqueFD s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.owns()) return s;
    const int on = 1;
    (void)::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(6566);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s.get(), 4) != 0)
        s.reset();
    return s;
}

// saned lives in sbin, which a non-login PATH may lack.
std::string SanedProgram() {
    return std::filesystem::exists("/usr/sbin/saned") ? "/usr/sbin/saned" : "saned";
}

// Plays systemd's part for Debian's saned.socket (Accept=yes) and saned@.service: accepts one
// connection on the listening socket and starts saned for it with the connection on descriptor 3,
// LISTEN_FDS=1 and LISTEN_PID set to saned's own process ID (the shell's $$, which exec keeps),
// standard input /dev/null. Returns saned's pid, or -1 when no client came within 10 s.
pid_t SocketActivatedSaned(int listening) {
    pollfd p{listening, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return -1;
    // Not close-on-exec: the shell hands it on as descriptor 3.
    const UniqueFD conn(::accept(listening, nullptr, nullptr));
    if (!conn.owns()) return -1;
    const std::string n = std::to_string(conn.get());
    return e2e::Spawn("env LISTEN_FDS=1 LISTEN_PID=$$ " + testing_support::FrontendEnv() + " " +
                          SanedProgram() + " -e 3<&" + n + " " + n + "<&-",
                      "activated.out", "activated.err");
}

// The socket inodes among a process's descriptors.
std::set<std::string> SocketInodes(pid_t pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string link = std::filesystem::read_symlink(e.path(), ec).string();
        if (link.rfind("socket:[", 0) == 0) out.insert(link.substr(8, link.size() - 9));
    }
    return out;
}

// The inodes of the TCP sockets (IPv4 and IPv6) of a process's network namespace, from its
// /proc/<pid>/net/tcp and tcp6: the tenth field of each line after the header.
std::set<std::string> TcpInodes(pid_t pid) {
    std::set<std::string> out;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string f;
            for (int i = 0; i < 10 && fields >> f; ++i) {
            }
            if (fields) out.insert(f);
        }
    }
    return out;
}

// Ends a process group on every way out of the case, so that a failed assertion leaves no saned.
struct GroupGuard {
    pid_t pgid;
    ~GroupGuard() {
        if (pgid <= 0) return;
        ::kill(-pgid, SIGKILL);
        while (::waitpid(pgid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
};

// A client that opens the scanner through the net backend and then waits at its batch prompt,
// which reads a fifo: end of file there (end()) ends it without a scan.
struct HeldClient {
    UniqueFD prompt;
    pid_t pid = -1;
    explicit HeldClient(const std::string& client) {
        std::filesystem::remove("prompt.fifo");
        if (::mkfifo("prompt.fifo", 0600) != 0) return;
        // Read and write, so that this open does not wait for the reader.
        prompt.reset(::open("prompt.fifo", O_RDWR | O_CLOEXEC));
        pid = e2e::Spawn("env " + client + " -d net:127.0.0.1:mq4410:libusb:002:010" +
                             " --batch=held%d.pnm --batch-count=1 --batch-prompt < prompt.fifo",
                         "held.out", "held.err");
    }
    // True once the client has ended.
    bool end() {
        prompt.reset();
        int status = 0;
        return pid > 0 && e2e::WaitFor(std::exchange(pid, -1), 10000, status);
    }
    ~HeldClient() {
        if (pid > 0) GroupGuard{pid};
    }
};

// The one backend program running for this case (the held client's) holds none of saned's TCP
// sockets: its listening ones, or the client's connection. They are all in the namespace's table,
// which a held one would match by its inode.
void ExpectProgramHoldsNoTcpSocket() {
    std::vector<pid_t> programs;
    const auto seen_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((programs = e2e::SimulatorsHere()).empty() && std::chrono::steady_clock::now() < seen_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(programs.size(), 1u) << testing_support::ReadFile("held.err");
    for (const pid_t backend : programs) {
        const std::set<std::string> sockets = SocketInodes(backend);
        const std::set<std::string> tcp = TcpInodes(backend);
        // Its end of the socket pair at least; and saned's sockets in the table.
        EXPECT_FALSE(sockets.empty());
        EXPECT_FALSE(tcp.empty());
        for (const auto& inode : sockets)
            EXPECT_EQ(tcp.count(inode), 0u) << "the backend program holds TCP socket " << inode;
    }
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

// A standalone saned with these options, serving 127.0.0.1 only, once it listens; and the client's
// configuration beside it: the net backend alone, pointed at the loopback. Gives saned's pid and
// the client's scanimage command.
pid_t StandaloneSaned(const std::string& options, std::string& client) {
    std::ofstream("sane.d/saned.conf") << "127.0.0.1\n";
    const pid_t saned = e2e::Spawn(e2e::Env() + " " + SanedProgram() + " -l -e " + options + " -b 127.0.0.1",
                                   "saned.out", "saned.err");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Listening() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::filesystem::create_directories("client.d");
    std::ofstream("client.d/dll.conf") << "net\n";
    std::ofstream("client.d/net.conf") << "127.0.0.1\n";
    client = "SANE_CONFIG_DIR=client.d scanimage";
    return saned;
}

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
    std::string client;
    const pid_t saned = StandaloneSaned("", client);
    const GroupGuard guard{saned};
    std::string listing;
    const int listed = testing_support::Run(client + " -L 2>&1", &listing);

    // While a client holds the scanner open, its backend program holds no TCP socket.
    {
        HeldClient held(client);
        ASSERT_GT(held.pid, 0);
        ExpectProgramHoldsNoTcpSocket();
        EXPECT_TRUE(held.end()) << "the held client did not end";
    }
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

    // saned as Debian's saned.socket starts it, one process per connection with the connection on
    // descriptor 3, not close-on-exec: the backend program holds no TCP socket either, and saned
    // ends with its client.
    {
        const UniqueFD listening = ListenOnSanePort();
        ASSERT_TRUE(listening.owns()) << std::strerror(errno);
        HeldClient held(client);
        ASSERT_GT(held.pid, 0);
        const pid_t activated = SocketActivatedSaned(listening.get());
        const GroupGuard activated_guard{activated};
        ASSERT_GT(activated, 0) << testing_support::ReadFile("held.err");
        ExpectProgramHoldsNoTcpSocket();
        EXPECT_TRUE(held.end()) << "the held client did not end";
        int activated_status = 0;
        EXPECT_TRUE(e2e::WaitFor(activated, 10000, activated_status)) << "saned did not end with its client";
        EXPECT_EQ(e2e::SimulatorsRunningHere(), 0);
        EXPECT_EQ(testing_support::ReadFile("held.err").find("rror"), std::string::npos)
            << testing_support::ReadFile("held.err") << testing_support::ReadFile("activated.err");
    }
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

// The lines of a process's /proc status that name its ids and capabilities.
std::vector<std::string> IdLines(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        for (const char* key : {"Uid:", "Gid:", "Groups:", "CapPrm:", "CapEff:"})
            if (line.rfind(key, 0) == 0) out.push_back(line);
    return out;
}

// saned standalone with -u saned keeps its real uid 0 and takes saned's as its effective ids. The
// backend program it starts runs with all its ids saned's and no capability, and two pages come
// through the network.
TEST(Saned, StandaloneAsSanedUserScansTwoPages) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start saned -u saned";
    if (::unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "no private network namespace (" << std::strerror(errno) << ")";
    ASSERT_TRUE(LoopbackUp());
    const passwd* user = ::getpwnam("saned");
    if (user == nullptr) GTEST_SKIP() << "no saned user (Debian's sane-utils makes it)";
    const unsigned uid = user->pw_uid, gid = user->pw_gid;

    testing_support::TestDir dir;
    e2e::InstallSimulator();
    // saned's user reads the program and the configuration here.
    ASSERT_EQ(::chmod(".", 0755), 0);
    std::string client;
    const pid_t saned = StandaloneSaned("-u saned", client);
    const GroupGuard guard{saned};
    const std::string device = " -d net:127.0.0.1:mq4410:libusb:002:010";

    {
        HeldClient held(client);
        ASSERT_GT(held.pid, 0);
        std::vector<pid_t> programs;
        const auto seen_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((programs = e2e::SimulatorsHere()).empty() && std::chrono::steady_clock::now() < seen_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(programs.size(), 1u)
            << testing_support::ReadFile("held.err") << testing_support::ReadFile("saned.err");
        const std::vector<std::string> lines = IdLines(programs[0]);
        std::string shown;
        for (const auto& l : lines)
            shown += l + "\n";
        std::printf("backend program under saned -u saned:\n%s", shown.c_str());
        const std::string u = std::to_string(uid), g = std::to_string(gid);
        EXPECT_NE(shown.find("Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n"), std::string::npos)
            << shown;
        EXPECT_NE(shown.find("Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g + "\n"), std::string::npos)
            << shown;
        EXPECT_NE(shown.find("CapPrm:\t0000000000000000\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("CapEff:\t0000000000000000\n"), std::string::npos) << shown;
        EXPECT_TRUE(held.end()) << "the held client did not end";
    }
    const int scanned =
        testing_support::Run(client + device +
                             " --source 'ADF Front' --sheets 2 --mode Gray --resolution 100 -x 30 -y 20"
                             " --batch=page%d.pnm > net.out 2> net.err");
    const std::string log = testing_support::ReadFile("net.err") + testing_support::ReadFile("saned.err");
    ASSERT_EQ(scanned, 0) << log;
    EXPECT_NE(log.find("Batch terminated, 2 pages scanned"), std::string::npos) << log;
    for (int page = 1; page <= 2; ++page) {
        SCOPED_TRACE(page);
        const e2e::Image img = e2e::ReadPnm("page" + std::to_string(page) + ".pnm");
        EXPECT_EQ(e2e::Checksum(img.data),
                  sim::page_checksum(e2e::Settings(sim::Mode::gray, 100, 0, 0, 30, 20, page)))
            << log;
    }
    ::kill(saned, SIGTERM);
    int status = 0;
    EXPECT_TRUE(e2e::WaitFor(saned, 10000, status)) << "saned did not stop";
    ::kill(-saned, SIGKILL);
    EXPECT_TRUE(e2e::AllChildrenGone());
}

} // namespace
