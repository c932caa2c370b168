/*
 * Holds a fixed table of capture sessions and runs them in two ways. Record installs a session's
 * backend, runs its front-end with the capture variable set, moves the one file made to a name of
 * its own and hands the parsed file to the session's check. Replay puts the scripted peer in place
 * of that backend, feeds it the capture and applies the same front-end and check again. Files are
 * made under relative names, so both must run in the case's folder, and a replay there must not
 * see what the recording left.
 */
#include "tests/e2e/capture_sessions.h"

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

// A directory that cannot be opened gives an empty list, because the iterator reports through ec
// instead of throwing.
std::vector<std::string> Files(const std::string& dir, const std::string& prefix, const std::string& ext) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && e.path().extension() == ext) out.push_back(e.path().string());
    }
    // Directory order is unspecified, while PagesOfTheBatch pairs page i with channel i. The order
    // is textual: page1 comes before page2, but page10 would too.
    std::sort(out.begin(), out.end());
    return out;
}

// Works on the current directory only. The list is complete before the first removal, so the
// iteration never runs over a changing directory.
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
    // Two descriptors are built in full so that the cut, 20 bytes before the end, falls inside a
    // reply that is otherwise well formed.
    const std::string reply = msg::Descriptors({msg::CountOption(), msg::CountOption()});
    Peer(peer::Script()
             .handshake()
             .expect(msg::GetOptionDescriptorsRequest())
             .write_cut(reply, reply.size() - 20));
}

// An OPEN reply whose resource string is longer than any reply string may be.
void ResourceTooLong() {
    Peer(peer::Script()
             .init()
             .expect(msg::OpenRequest(kDevice))
             .reply({0, 0})
             .write(Bytes().string_of_length(4097)));
}

// An image channel that ends after two records, before its end marker.
void ChannelCut() {
    // The records are 6 and 3 bytes long, the very lengths that ChannelEndedEarly expects in its
    // text.
    Peer(peer::Script().handshake().start(msg::ImageStream().record("abcdef").record("ghi")));
}

// A START reply whose port names no descriptor of the program.
void ChannelMissing() {
    Peer(peer::Script()
             .handshake()
             .expect(msg::StartRequest())
             .channel("")
             .drop_channel()
             .reply({SANE_STATUS_GOOD})
             .port()
             .write(Bytes().word(msg::kByteOrder).string("")));
}

// ---- front-ends

Outcome Batch() {
    // Recording and replaying share a folder, so pages of the first run would otherwise be counted
    // as pages of the second.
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
    // The open is noted whether it succeeds or not. After a failure the handle is expected to stay
    // null, which opened() tests and the destructor relies on.
    CDriver() {
        m_lib.init(nullptr, nullptr);
        note("open", m_lib.open(kDevice, &m_h));
    }
    // Close comes before exit, as SANE requires. The front-end functions build their Outcome
    // before this runs, so closing adds nothing to the text.
    ~CDriver() {
        if (m_h != nullptr) m_lib.close(m_h);
        m_lib.exit();
    }
    // A copy would close the same handle a second time.
    CDriver(const CDriver&) = delete;
    CDriver& operator=(const CDriver&) = delete;

    bool opened() const { return m_h != nullptr; }
    // Adds one entry such as "start Success; " and passes the status through, so that calls can be
    // noted and chained in one condition. The checks compare this text exactly, spaces included.
    SANE_Status note(const std::string& what, SANE_Status s) {
        m_text += what + " " + m_lib.strstatus(s) + "; ";
        return s;
    }
    // Finds the option by name, as its number is the backend's choice. Every path adds exactly one
    // entry under that name, with Invalid argument when the count cannot be read or no option
    // matches.
    SANE_Status set_word(const char* name, SANE_Word value) {
        SANE_Int count = 0;
        if (m_lib.control_option(m_h, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD)
            return note(name, SANE_STATUS_INVAL);
        // Option 0 is the count itself, and the count includes it, so the named options run from 1
        // to count - 1.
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
        // The call stands in its own statement so that len is final before it is put into the
        // text. It starts at 0, which gives "read 0 ..." if a failing call leaves it alone.
        const SANE_Status s = m_lib.read(m_h, buf.data(), max_len, &len);
        return note("read " + std::to_string(len), s);
    }
    // Cancel as scanimage's Ctrl-C does: from a signal handler, between two reads.
    void cancel_from_signal_handler() {
        // A signal handler takes no context, so the driver reaches it through this static pointer,
        // set before the signal is raised.
        g_driver = this;
        struct sigaction sa {
        }, old{};
        // Without captures the lambda converts to a plain function pointer. It calls cancel
        // directly and not through note(), since building strings may allocate, which is not
        // allowed in a signal handler.
        sa.sa_handler = [](int) { g_driver->m_lib.cancel(g_driver->m_h); };
        ::sigaction(SIGUSR1, &sa, &old);
        ::raise(SIGUSR1);
        ::sigaction(SIGUSR1, &old, nullptr);
        // raise() returns only after the handler has run in this thread, so the text keeps the
        // true order of calls.
        m_text += "cancel from a signal handler; ";
    }
    Outcome outcome() {
        Outcome o;
        // No process ran, so there is no exit status; what went wrong shows in the text.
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
    // Each step runs only if the one before it succeeded, so the text ends at the first failure.
    // The large buffers let a read return a whole record.
    if (d.opened() && d.set_word("resolution", 100) == SANE_STATUS_GOOD && d.start() == SANE_STATUS_GOOD) {
        (void)d.read(1 << 20);
        (void)d.read(1 << 20);
        d.cancel_from_signal_handler();
        (void)d.read(1 << 20);
    }
    return d.outcome();
}

// ---- checks

// The START replies whose channel opened, in order.
std::vector<const capture::Message*> Channels(const capture::Conversation& c) {
    // The pointers lead into c.messages, so the conversation must outlive the result and stay
    // unchanged.
    std::vector<const capture::Message*> out;
    for (const capture::Message& m : c.messages)
        if (m.name == "START" && m.channel == capture::Message::Channel::open) out.push_back(&m);
    return out;
}

// The image bytes that one channel carried before its end marker.
size_t PageBytes(const capture::Message& start) {
    size_t n = 0;
    for (const capture::ImageEvent& e : start.image)
        if (e.kind == capture::ImageEvent::record) n += e.read;
    return n;
}

void PagesOfTheBatch(const Outcome& o, const capture::Conversation& c) {
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("Batch terminated, 2 pages scanned"), std::string::npos) << o.err;
    // The two size assertions below return from this function on failure, which keeps the loop's
    // index valid for both lists.
    const std::vector<const capture::Message*> channels = Channels(c);
    ASSERT_EQ(o.pages.size(), 2u);
    ASSERT_EQ(channels.size(), 2u);
    for (size_t i = 0; i < o.pages.size(); ++i) {
        // P5 is binary grey with one byte per pixel here, hence width times height as the expected
        // size.
        const testing_support::Image img = testing_support::ReadPnm(o.pages[i]);
        EXPECT_EQ(img.magic, "P5") << o.pages[i];
        EXPECT_GT(img.width, 0) << o.pages[i];
        EXPECT_EQ(img.data.size(), static_cast<size_t>(img.width) * static_cast<size_t>(img.height))
            << o.pages[i];
        // Every byte of the page came through the channel, and nothing else.
        EXPECT_EQ(img.data.size(), PageBytes(*channels[i])) << o.pages[i];
    }
}

// Each option that the program described is listed, by the switch scanimage gives it.
void OptionsListed(const Outcome& o, const capture::Conversation& c) {
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("All options specific to device `mq4410:libusb:002:010':"), std::string::npos)
        << o.out;
    int listed = 0;
    for (const capture::Message& m : c.messages) {
        if (m.direction != capture::Direction::from_program || m.name != "GET_OPTION_DESCRIPTORS") continue;
        std::string name;
        for (const capture::Field& f : m.fields) {
            // An option's name is kept until its type field comes by, so this relies on name
            // preceding type. c_str() ends the name at its first NUL byte.
            if (f.kind == capture::Field::string && f.name == "name") name = f.data.c_str();
            if (f.kind != capture::Field::word || f.name != "type") continue;
            // The count option has no name, and groups are headings.
            if (name.empty() || f.value == SANE_TYPE_GROUP) continue;
            // scanimage has short switches for the four scan area corners; another name, such as
            // resolution, becomes --resolution.
            const std::string flag = name == "tl-x"   ? "-l"
                                     : name == "tl-y" ? "-t"
                                     : name == "br-x" ? "-x"
                                     : name == "br-y" ? "-y"
                                                      : "--" + name;
            // The spaces around the switch keep it from matching inside a longer one or in running
            // text.
            EXPECT_NE(o.out.find("    " + flag + " "), std::string::npos) << flag << " missing from\n"
                                                                          << o.out;
            ++listed;
        }
    }
    // Without this a capture with no descriptors would pass, as the loop would check nothing.
    EXPECT_GT(listed, 0);
}

void CancelledAfterTwoRecords(const Outcome& o, const capture::Conversation& c) {
    const std::vector<const capture::Message*> channels = Channels(c);
    ASSERT_EQ(channels.size(), 1u);
    ASSERT_GE(channels[0]->image.size(), 2u);
    // The record lengths come from the capture, because the expected text must hold whatever sizes
    // the backend chose.
    const std::string first = std::to_string(channels[0]->image[0].read);
    const std::string second = std::to_string(channels[0]->image[1].read);
    EXPECT_EQ(o.out, "open Success; resolution Success; start Success; read " + first + " Success; read " +
                         second + " Success; cancel from a signal handler; read 0 Cancelled; ");
    // The cancel ran in a signal handler; its request is there all the same (its reply is read
    // only by a later call that holds the socket, and close reads nothing).
    int cancels = 0;
    // The direction is tested too, so a captured reply to the cancel is not counted as a second
    // one.
    for (const capture::Message& m : c.messages)
        cancels += m.name == "CANCEL" && m.direction == capture::Direction::to_program ? 1 : 0;
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(c.lost, 0);
}

void DescriptorsRefused(const Outcome& o, const capture::Conversation&) {
    EXPECT_NE(o.status, 0);
    EXPECT_EQ(o.out, "");
}

void OpenFailed(const Outcome& o, const capture::Conversation&) {
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find("open of device mq4410:libusb:002:010 failed: Error during device I/O"),
              std::string::npos)
        << o.err;
}

void ChannelEndedEarly(const Outcome& o, const capture::Conversation&) {
    EXPECT_EQ(o.out, "open Success; start Success; read 6 Success; read 3 Success; read 0 I/O error; ");
}

// The failed start ends the run, so no read may appear in the text.
void NoChannel(const Outcome& o, const capture::Conversation&) {
    EXPECT_EQ(o.out, "open Success; start I/O error; ");
}

} // namespace

// Built at the first call and never changed, so pointers from Find stay valid. Each name is also
// the file name of the capture, so renaming a session orphans its kept capture.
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

// A parse failure is reported without stopping the caller, which still gets a conversation to
// check.
capture::Conversation Parsed(const std::string& path) {
    capture::Conversation c;
    std::string error;
    EXPECT_TRUE(capture::Parse(testing_support::ReadFile(path), c, error)) << path << ": " << error;
    return c;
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
    // Starting from an empty directory is what makes the count of exactly one capture below
    // meaningful.
    fs::remove_all("recording");
    fs::create_directory("recording");
    ::chmod("recording", 0700);
    s.install();
    ::setenv("SANE_MQ4410_CAPTURE", fs::absolute("recording").c_str(), 1);
    if (data) ::setenv("SANE_MQ4410_CAPTURE_DATA", "1", 1);
    outcome = s.run();
    peer::ReportMismatches();
    ::unsetenv("SANE_MQ4410_CAPTURE");
    ::unsetenv("SANE_MQ4410_CAPTURE_DATA");
    const std::vector<std::string> made = Files("recording", "mq4410-", ".capture");
    EXPECT_EQ(made.size(), 1u) << "one open, one capture";
    if (made.size() != 1) return "";
    // Moved out of the directory, since the next recording in this folder deletes it.
    const std::string path = fs::absolute(std::string(s.name) + ".capture").string();
    fs::rename(made[0], path);
    s.check(outcome, Parsed(path));
    return path;
}

peer::Record Replay(const Session& s, const std::string& capture, Outcome& outcome) {
    // A session such as descriptors-cut already ran a peer while recording, and its files must not
    // be taken for this run's record.
    RemoveFiles("peer.", ".info");
    RemoveFiles("peer.", ".in");
    e2e::InstallSimulator();
    testing_support::InstallBackend(testing_support::PeerPath());
    // The session's own install is not called: the capture takes the place of its script or of the
    // simulator.
    peer::Script().replay(fs::absolute(capture).string()).save();
    outcome = s.run();
    s.check(outcome, Parsed(capture));
    return peer::Peer(1);
}

} // namespace capture_sessions
