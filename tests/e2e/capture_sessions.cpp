#include "tests/e2e/capture_sessions.h"

#include "sim/page_stream.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/messages.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace capture_sessions {

namespace {

using msg::Bytes;
using testing_support::Library;

constexpr char kDevice[] = "libusb:002:010";

std::vector<std::string> Files(const std::string& dir, const std::string& prefix, const std::string& ext) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && e.path().extension() == ext) out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void RemoveFiles(const std::string& prefix, const std::string& ext) {
    for (const std::string& f : Files(".", prefix, ext))
        fs::remove(f);
}

// ---- backends

void Simulator() { e2e::InstallSimulator(); }

// The peer with a script, in place of the simulator.
void Peer(const peer::Script& script) {
    e2e::InstallSimulator();
    testing_support::InstallBackend(testing_support::PeerPath());
    script.save();
}

// The option descriptors cut off in the middle: the program went away.
void DescriptorsCut() {
    const std::string reply = msg::Descriptors({msg::CountOption(), msg::CountOption()});
    Peer(peer::Script().handshake().read(8).write_cut(reply, reply.size() - 20));
}

// An OPEN reply whose resource string is longer than any reply string may be.
void ResourceTooLong() {
    Peer(peer::Script().init().read(4).read_string().reply({0, 0}).write(Bytes().string_of_length(4097)));
}

// An image channel that ends after two records, before its end marker.
void ChannelCut() {
    Peer(peer::Script().handshake().start(msg::ImageStream().record("abcdef").record("ghi")));
}

// A START reply whose port names no descriptor of the program.
void ChannelMissing() {
    Peer(peer::Script()
             .handshake()
             .read(8)
             .channel("")
             .drop_channel()
             .reply({SANE_STATUS_GOOD})
             .port()
             .write(Bytes().word(msg::kByteOrder).string("")));
}

// ---- front-ends

Outcome Batch() {
    RemoveFiles("page", ".pnm");
    Outcome o =
        Scanimage(std::string("-d mq4410:") + kDevice +
                  " --mode Gray --resolution 100 -l 0 -t 0 -x 20 -y 10 --sheets 2 --batch=page%d.pnm");
    o.pages = Files(".", "page", ".pnm");
    return o;
}

Outcome Listing() { return Scanimage(std::string("-d mq4410:") + kDevice + " -A"); }

// The library in this process: what each call gave, as text.
class CDriver {
  public:
    CDriver() {
        m_lib.init(nullptr, nullptr);
        note("open", m_lib.open(kDevice, &m_h));
    }
    ~CDriver() {
        if (m_h != nullptr) m_lib.close(m_h);
        m_lib.exit();
    }
    CDriver(const CDriver&) = delete;
    CDriver& operator=(const CDriver&) = delete;

    bool opened() const { return m_h != nullptr; }
    SANE_Status note(const std::string& what, SANE_Status s) {
        m_text += what + " " + m_lib.strstatus(s) + "; ";
        return s;
    }
    SANE_Status set_word(const char* name, SANE_Word value) {
        SANE_Int count = 0;
        if (m_lib.control_option(m_h, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD)
            return note(name, SANE_STATUS_INVAL);
        for (int i = 1; i < count; ++i) {
            const SANE_Option_Descriptor* d = m_lib.get_option_descriptor(m_h, i);
            if (d != nullptr && d->name != nullptr && std::strcmp(d->name, name) == 0)
                return note(name, m_lib.control_option(m_h, i, SANE_ACTION_SET_VALUE, &value, nullptr));
        }
        return note(name, SANE_STATUS_INVAL);
    }
    SANE_Status start() { return note("start", m_lib.start(m_h)); }
    SANE_Status read(int max_len) {
        std::vector<SANE_Byte> buf(static_cast<size_t>(max_len));
        SANE_Int len = 0;
        const SANE_Status s = m_lib.read(m_h, buf.data(), max_len, &len);
        return note("read " + std::to_string(len), s);
    }
    // Cancel as scanimage's Ctrl-C does: from a signal handler, between two reads.
    void cancel_from_signal_handler() {
        g_driver = this;
        struct sigaction sa {
        }, old{};
        sa.sa_handler = [](int) { g_driver->m_lib.cancel(g_driver->m_h); };
        ::sigaction(SIGUSR1, &sa, &old);
        ::raise(SIGUSR1);
        ::sigaction(SIGUSR1, &old, nullptr);
        m_text += "cancel from a signal handler; ";
    }
    Outcome outcome() {
        Outcome o;
        o.status = 0;
        o.out = m_text;
        return o;
    }

  private:
    static inline CDriver* g_driver = nullptr;
    Library m_lib;
    SANE_Handle m_h = nullptr;
    std::string m_text;
};

// The image records of one page, read one at a time until a call gives anything but GOOD.
Outcome ReadPage() {
    CDriver d;
    if (d.opened() && d.start() == SANE_STATUS_GOOD)
        while (d.read(4096) == SANE_STATUS_GOOD) {
        }
    return d.outcome();
}

Outcome StartOnly() {
    CDriver d;
    if (d.opened()) (void)d.start();
    return d.outcome();
}

// Two records of a page at 100 dpi, then Ctrl-C.
Outcome CancelledPage() {
    CDriver d;
    if (d.opened() && d.set_word("resolution", 100) == SANE_STATUS_GOOD && d.start() == SANE_STATUS_GOOD) {
        (void)d.read(1 << 20);
        (void)d.read(1 << 20);
        d.cancel_from_signal_handler();
        (void)d.read(1 << 20);
    }
    return d.outcome();
}

// ---- checks

void PagesOfTheBatch(const Outcome& o) {
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("Batch terminated, 2 pages scanned"), std::string::npos) << o.err;
    ASSERT_EQ(o.pages.size(), 2u);
    const SANE_Parameters p = sim::parameters_for(e2e::Settings(sim::Mode::gray, 100, 0, 0, 20, 10));
    for (const std::string& page : o.pages) {
        const testing_support::Image img = testing_support::ReadPnm(page);
        EXPECT_EQ(img.magic, "P5") << page;
        EXPECT_EQ(img.width, p.pixels_per_line) << page;
        EXPECT_EQ(img.height, p.lines) << page;
        EXPECT_EQ(img.data.size(), static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines))
            << page;
    }
}

void OptionsListed(const Outcome& o) {
    EXPECT_EQ(o.status, 0) << o.err;
    for (const char* line :
         {"    --mode Color|Gray|Lineart [Color]\n", "    --resolution 100|150|200|300|600dpi [150]\n",
          "    --sheets 0..50 (in steps of 1) [1]\n", "    -y 0..355.6mm [355.6]\n"})
        EXPECT_NE(o.out.find(line), std::string::npos) << line << " missing from\n" << o.out;
}

void CancelledAfterTwoRecords(const Outcome& o) {
    // Each record is as many whole lines as fit the simulator's record size.
    const SANE_Parameters p = sim::parameters_for(e2e::Settings(sim::Mode::color, 100, 0, 0, 215.9, 355.6));
    const size_t bpl = static_cast<size_t>(p.bytes_per_line);
    const std::string record = std::to_string(sim::kRecordBytes / bpl * bpl);
    EXPECT_EQ(o.out, "open Success; resolution Success; start Success; read " + record + " Success; read " +
                         record + " Success; cancel from a signal handler; read 0 Cancelled; ");
}

void DescriptorsRefused(const Outcome& o) {
    EXPECT_NE(o.status, 0);
    EXPECT_EQ(o.out, "");
}

void OpenFailed(const Outcome& o) {
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find("open of device mq4410:libusb:002:010 failed: Error during device I/O"),
              std::string::npos)
        << o.err;
}

void ChannelEndedEarly(const Outcome& o) {
    EXPECT_EQ(o.out, "open Success; start Success; read 6 Success; read 3 Success; read 0 I/O error; ");
}

void NoChannel(const Outcome& o) { EXPECT_EQ(o.out, "open Success; start I/O error; "); }

} // namespace

const std::vector<Session>& Sessions() {
    static const std::vector<Session> sessions = {
        {"scanimage-batch", Simulator, Batch, PagesOfTheBatch},
        {"options-listing", Simulator, Listing, OptionsListed},
        {"cancelled-page", Simulator, CancelledPage, CancelledAfterTwoRecords},
        {"descriptors-cut", DescriptorsCut, Listing, DescriptorsRefused},
        {"open-resource-too-long", ResourceTooLong, Listing, OpenFailed},
        {"image-channel-cut", ChannelCut, ReadPage, ChannelEndedEarly},
        {"image-channel-missing", ChannelMissing, StartOnly, NoChannel},
    };
    return sessions;
}

const Session* Find(const std::string& name) {
    for (const Session& s : Sessions())
        if (name == s.name) return &s;
    return nullptr;
}

Outcome Scanimage(const std::string& args) {
    Outcome o;
    o.status = testing_support::Run(e2e::Env() + " scanimage " + args + " > out.txt 2> err.txt");
    o.out = testing_support::ReadFile("out.txt");
    o.err = testing_support::ReadFile("err.txt");
    return o;
}

std::string Record(const Session& s, Outcome& outcome, bool data) {
    fs::remove_all("recording");
    fs::create_directory("recording");
    ::chmod("recording", 0700);
    s.install();
    ::setenv("SANE_MQ4410_CAPTURE", fs::absolute("recording").c_str(), 1);
    if (data) ::setenv("SANE_MQ4410_CAPTURE_DATA", "1", 1);
    outcome = s.run();
    ::unsetenv("SANE_MQ4410_CAPTURE");
    ::unsetenv("SANE_MQ4410_CAPTURE_DATA");
    s.check(outcome);
    const std::vector<std::string> made = Files("recording", "mq4410-", ".capture");
    EXPECT_EQ(made.size(), 1u) << "one open, one capture";
    if (made.size() != 1) return "";
    const std::string path = fs::absolute(std::string(s.name) + ".capture").string();
    fs::rename(made[0], path);
    return path;
}

peer::Record Replay(const Session& s, const std::string& capture, Outcome& outcome) {
    RemoveFiles("peer.", ".info");
    RemoveFiles("peer.", ".in");
    e2e::InstallSimulator();
    testing_support::InstallBackend(testing_support::PeerPath());
    peer::Script().replay(fs::absolute(capture).string()).save();
    outcome = s.run();
    s.check(outcome);
    return peer::Peer(1);
}

} // namespace capture_sessions
