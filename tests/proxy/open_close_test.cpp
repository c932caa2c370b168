// Open and close through the loaded library against the scripted peer: the exact bytes of INIT,
// OPEN, CLOSE and EXIT, the statuses a backend sends, malformed and cut replies, and what a failed
// open leaves behind (nothing).
#include "proxy/open_device.h"
#include "tests/proxy/proxy_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

using namespace proxy_support;
using peer::Hex;
using peer::Script;
using testing_support::Library;

namespace {

// A made-up handle that is only compared, never dereferenced. Failing opens start with it in the
// out argument, so a library that wrote null or a stale pointer there before giving up would be
// noticed.
SANE_Handle Sentinel() { return reinterpret_cast<SANE_Handle>(uintptr_t{0x5a5a5a5a}); }

std::string HandleLine(SANE_Handle h) {
    char buf[64];
    // The cast to unsigned keeps only the low 32 bits, matching the logged form: on a 64-bit
    // system a handle at 0x7f1234567890 gives "handle is 0x34567890".
    std::snprintf(buf, sizeof buf, "handle is 0x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)));
    return buf;
}

// True when want appears in have in this order (other lines may come between).
bool InOrder(const std::vector<std::string>& have, const std::vector<std::string>& want) {
    // i counts the wanted lines found so far, and each logged line can advance it by one at most.
    // A wanted string matches as a prefix, because rfind with position 0 looks only at the start
    // of the line. With have {"a1", "x", "b"} and want {"a", "b"}, i goes 1, 1, 2 and the result
    // is true.
    size_t i = 0;
    for (const auto& line : have)
        if (i < want.size() && line.rfind(want[i], 0) == 0) ++i;
    return i == want.size();
}

// An open reply whose resource string is cut short or too long.
const std::string kOpenReply = OpenReply(SANE_STATUS_GOOD, "res");

} // namespace

TEST(OpenClose, SessionBytesAndLogLines) {
    PeerCase c;
    // The script has to be saved after the case is set up and before the open, since the open is
    // what launches the program that plays it.
    Script().handshake().save();
    SANE_Handle h = nullptr;
    ASSERT_EQ(c.lib.open(kName, &h), SANE_STATUS_GOOD);
    ASSERT_NE(h, nullptr);
    // A fresh handle has no image channel to wait on, and asking sends nothing.
    SANE_Int fd = -7;
    // No descriptor can be -7, so finding it unchanged afterwards shows that the refused call left
    // the out argument alone.
    EXPECT_EQ(c.lib.get_select_fd(h, &fd), SANE_STATUS_INVAL);
    EXPECT_EQ(fd, -7);
    c.lib.close(h);

    // Programs are numbered from 1 in the order they are launched. The record is taken after
    // close, when the program has received everything it is going to get.
    peer::Record r = peer::Peer(1);
    ASSERT_TRUE(r.finished);
    // No login name in a container or CI: the INIT request is then 12 zero bytes.
    if (testing_support::LoginName() == nullptr) {
        EXPECT_EQ(Hex(InitRequest(testing_support::LoginName())), "00 00 00 00 00 00 00 00 00 00 00 00");
    }
    // The expected bytes are built from this process's own login name, so the comparison holds for
    // whichever user runs the tests. Comparing hex text keeps a mismatch readable.
    EXPECT_EQ(Hex(r.input), Hex(Handshake() + CloseAndExit()));
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(r.argv,
              (std::vector<std::string>{"-libusb", kName, "-name", kModel, "-bacend", "BACEND_NAME"}));
    EXPECT_TRUE(
        InOrder(c.messages(), {"sane_mq4410_open start", "run_backend_process(mq-4410, libusb:002:010, 0x",
                               "execl(./opt/mq4410/orvixsc_backendmq4410 -libusb libusb:002:010 -name "
                               "mq-4410 -backend BACEND_NAME NULL);",
                               HandleLine(h), "sane_mq4410_open end", log_lines::kBlank,
                               "sane_mq4410_close start", "COpenDevice::close() start",
                               "COpenDevice::close() end", "sane_mq4410_close end", log_lines::kBlank}))
        << testing_support::ReadLog();
}

// Takes the resource string to both ends of its allowed range: 4096 bytes is still accepted, while
// the 4097 row in FailedOpens is refused. The string's content must not change what the library
// sends afterwards.
TEST(OpenClose, ResourceStringsThatFit) {
    struct Row {
        const char* what;
        Bytes resource;
    } rows[] = {
        {"length 0", Bytes().string(nullptr)},
        {"empty", Bytes().string("")},
        {"length 4096", Bytes().string_of_length(4096)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PeerCase c;
        // The OPEN exchange is written out by hand so that the resource can be any bytes: take the
        // request word and the device name, answer with two zero words, then send the row's
        // string.
        Script().init().read(4).read_string().reply({0, 0}).write(row.resource).save();
        SANE_Handle h = nullptr;
        ASSERT_EQ(c.lib.open(kName, &h), SANE_STATUS_GOOD);
        c.lib.close(h);
        peer::Record r = peer::Peer(1);
        EXPECT_EQ(Hex(r.input), Hex(Handshake() + CloseAndExit()));
        EXPECT_TRUE(r.eof);
    }
}

// Every way an open can fail after the launch: the status it gives, its log line, what the
// program received, and nothing left behind.
TEST(OpenClose, FailedOpens) {
    struct Row {
        std::string what;
        Script script;
        // A plain integer and not SANE_Status, because rows such as 12345 and -3 lie outside the
        // enumeration and must still reach the caller unchanged.
        int32_t status;
        std::vector<std::string> lines; // in this order
        std::string input;              // everything the program received
        std::optional<bool> eof;        // unset where the program hung up itself
    };
    const std::string init = InitRequest(testing_support::LoginName());
    const std::string init_open = Handshake();
    // How far the session got decides what is sent on the way out. A refused INIT is followed by
    // nothing, while a refused OPEN or an oversized resource string is followed by EXIT without
    // CLOSE, as no device was opened. Where the program hangs up first, its input ends with the
    // last request it read. The -1 in the FFFFFFFF row is the string length, read as unsigned:
    // 4294967295.
    std::vector<Row> rows = {
        {"INIT status 11",
         Script().init(11),
         SANE_STATUS_ACCESS_DENIED,
         {"opendev->init() error"},
         init,
         true},
        {"INIT status 12345", Script().init(12345), 12345, {"opendev->init() error"}, init, true},
        {"INIT status -3", Script().init(-3), -3, {"opendev->init() error"}, init, true},
        {"OPEN status 3",
         Script().init().open(3),
         SANE_STATUS_DEVICE_BUSY,
         {"sopendev->open() error"},
         init_open + ExitRequest(),
         true},
        {"OPEN status 77",
         Script().init().open(77),
         77,
         {"sopendev->open() error"},
         init_open + ExitRequest(),
         true},
        {"resource 4097",
         Script().init().read(4).read_string().reply({0, 0}).write(Bytes().string_of_length(4097)),
         SANE_STATUS_IO_ERROR,
         {"reply string length 4097 exceeds 4096 bytes", "sopendev->open() error"},
         init_open + ExitRequest(),
         true},
        {"resource FFFFFFFF",
         Script().init().read(4).read_string().reply({0, 0, -1}),
         SANE_STATUS_IO_ERROR,
         {"reply string length 4294967295 exceeds 4096 bytes", "sopendev->open() error"},
         init_open + ExitRequest(),
         true},
        {"exit at once", Script().exit(0), SANE_STATUS_IO_ERROR, {"opendev->init() error"}, "", std::nullopt},
        {"exit before the INIT reply",
         Script().read(8).read_string().exit(1),
         SANE_STATUS_IO_ERROR,
         {"opendev->init() error"},
         init,
         std::nullopt},
        {"close before the OPEN reply",
         Script().init().read(4).read_string().close(),
         SANE_STATUS_IO_ERROR,
         {"sopendev->open() error"},
         init_open,
         std::nullopt},
    };
    // The cuts fall before the first byte, inside the first 4-byte word, exactly between words and
    // inside the second word. A reply that stops on a word boundary must fail just like one that
    // stops within a word.
    for (size_t k : std::initializer_list<size_t>{0, 1, 4, 7})
        rows.push_back({"INIT reply cut after " + std::to_string(k),
                        Script().read(8).read_string().write_cut(InitReply(SANE_STATUS_GOOD, 3), k),
                        SANE_STATUS_IO_ERROR,
                        {"opendev->init() error"},
                        init,
                        std::nullopt});
    // The reply is two words, the string's length word and its text. Cuts at 0, 4, 8 and 12 fall
    // on the edges of those parts, 3 and 11 inside a word, and 15 inside the text. At 12 the
    // length is known but none of the promised text arrives.
    for (size_t k : std::initializer_list<size_t>{0, 3, 4, 8, 11, 12, 15})
        rows.push_back({"OPEN reply cut after " + std::to_string(k),
                        Script().init().read(4).read_string().write_cut(kOpenReply, k),
                        SANE_STATUS_IO_ERROR,
                        {"sopendev->open() error"},
                        init_open,
                        std::nullopt});

    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        PeerCase c;
        row.script.save();
        // Taken once the library is loaded and initialised, so whatever it holds by then belongs
        // to the baseline and only what the open itself leaves behind shows up as a difference.
        const auto before = OpenDescriptors();
        SANE_Handle h = Sentinel();
        // The status as the plain word it travels as (it may lie outside the enumeration).
        EXPECT_EQ(RawEnum(c.lib.open(kName, &h)), row.status);
        EXPECT_EQ(h, Sentinel());
        EXPECT_EQ(OpenDescriptors(), before);
        // This also fails for a child that has ended but was not collected, so the failing open
        // has to wait for its program and not merely hang up on it.
        EXPECT_TRUE(NoChildren());

        peer::Record r = peer::Peer(1);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(Hex(r.input), Hex(row.input));
        if (row.eof) {
            EXPECT_EQ(r.eof, *row.eof);
        }
        auto m = c.messages();
        EXPECT_TRUE(InOrder(m, row.lines)) << testing_support::ReadLog();
        // With a single wanted string InOrder is a plain search for a line with that prefix, so
        // these two checks say that no line announces a success or a handle.
        EXPECT_FALSE(InOrder(m, {"sane_mq4410_open end"}));
        EXPECT_FALSE(InOrder(m, {"handle is"}));
    }
}

// A program that ends with status 127 before its INIT reply (what the dynamic loader gives when it
// cannot start a program) gets one line, right after the open's own, that names its loader and
// mq4410-check; any other end, or one after the reply, gets none.
TEST(OpenClose, ProgramEndedWith127BeforeItsInitReply) {
    // The fixed part of the line. The process id in front of it differs from run to run, so the
    // line is split at this length and the two halves are checked separately.
    const std::string tail =
        " exited with status 127 before its INIT reply: its loader could not start it (a "
        "missing shared library, usually); run mq4410-check";
    struct Row {
        std::string what;
        std::string program; // a file installed as the program; empty: the peer with the script
        Script script;
        int32_t status;
        std::string open_error; // the open's own line
        bool loader_line;
    };
    // The line needs both conditions, and the rows take them away one at a time: exit status 1
    // without a reply, then status 127 after a reply. In the last row INIT succeeded, so the
    // failure surfaces in the OPEN exchange and the error line is the other one.
    const std::vector<Row> rows = {
        {"a shared library missing", MQ4410_NEEDS_GONE_PATH, Script(), SANE_STATUS_IO_ERROR,
         "opendev->init() error", true},
        {"a script whose command is not found", "#!/bin/sh\nexit 127\n", Script(), SANE_STATUS_IO_ERROR,
         "opendev->init() error", true},
        {"127 after reading INIT", "", Script().read(8).read_string().exit(127), SANE_STATUS_IO_ERROR,
         "opendev->init() error", true},
        {"1 after reading INIT", "", Script().read(8).read_string().exit(1), SANE_STATUS_IO_ERROR,
         "opendev->init() error", false},
        {"127 after an INIT reply of status 11", "", Script().init(11).exit(127), SANE_STATUS_ACCESS_DENIED,
         "opendev->init() error", false},
        {"127 after the INIT reply", "", Script().init().exit(127), SANE_STATUS_IO_ERROR,
         "sopendev->open() error", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PeerCase c;
        // A value that starts with "#!" is the text of a script to write in place. Any other value
        // that is not empty is the path of a program to install.
        if (row.program.rfind("#!", 0) == 0) {
            // The installed peer is removed first so that the script becomes a new file at this
            // path and is not written into the peer.
            std::filesystem::remove("opt/mq4410/orvixsc_backendmq4410");
            testing_support::WriteFile("opt/mq4410/orvixsc_backendmq4410", row.program);
            ::chmod("opt/mq4410/orvixsc_backendmq4410", 0755);
        } else if (!row.program.empty()) {
            testing_support::InstallBackend(row.program);
        } else {
            row.script.save();
        }
        const auto before = OpenDescriptors();
        SANE_Handle h = Sentinel();
        EXPECT_EQ(RawEnum(c.lib.open(kName, &h)), row.status);
        EXPECT_EQ(OpenDescriptors(), before);
        EXPECT_TRUE(NoChildren());

        const auto m = c.messages();
        // Compares whole lines, unlike InOrder, because the position found here is the reference
        // for the adjacency check below.
        const auto error = std::find(m.begin(), m.end(), row.open_error);
        ASSERT_NE(error, m.end()) << testing_support::ReadLog();
        const auto loader = std::find_if(m.begin(), m.end(), [](const std::string& l) {
            return l.find("before its INIT reply") != std::string::npos;
        });
        if (!row.loader_line) {
            // The streamed text is evaluated only when the check fails. That is when loader points
            // at a real line, so the end iterator is never dereferenced.
            EXPECT_EQ(loader, m.end()) << *loader;
            continue;
        }
        ASSERT_NE(loader, m.end()) << testing_support::ReadLog();
        // Both iterators point into the same list, so a distance of 1 means that no other message
        // came between the two lines.
        EXPECT_EQ(loader - error, 1) << "not right after " << row.open_error;
        // Searches for the shorter text "INIT reply", so a second message about the reply in
        // different words would be counted too.
        EXPECT_EQ(
            std::count_if(m.begin(), m.end(),
                          [](const std::string& l) { return l.find("INIT reply") != std::string::npos; }),
            1);
        // Guards the subtractions below: the sizes are unsigned, and a line shorter than the tail
        // would wrap to a huge offset and make substr throw.
        ASSERT_GT(loader->size(), tail.size());
        EXPECT_EQ(loader->substr(loader->size() - tail.size()), tail);
        const std::string pid = loader->substr(0, loader->size() - tail.size());
        // Only the scripted peer records its process id. For the other programs there is nothing
        // to compare the number with, so just the words before it are checked.
        if (row.program.empty()) {
            EXPECT_EQ(pid, "backend process " + std::to_string(peer::Peer(1).pid));
        } else {
            EXPECT_EQ(pid.rfind("backend process ", 0), 0u) << pid;
        }
    }
}

// The program file exists but may not be executed, so the launch fails at execl, before any
// exchange. The open must report an I/O error and collect the child that could not become the
// program.
TEST(OpenClose, ProgramThatCannotRun) {
    PeerCase c;
    // copy_file without options fails when the target exists, so the installed program has to go
    // first. Working on a copy also keeps the mode change below away from the peer that other
    // cases use.
    std::filesystem::remove("opt/mq4410/orvixsc_backendmq4410");
    std::filesystem::copy_file(testing_support::PeerPath(), "opt/mq4410/orvixsc_backendmq4410");
    ::chmod("opt/mq4410/orvixsc_backendmq4410", 0644);
    const auto before = OpenDescriptors();
    SANE_Handle h = Sentinel();
    EXPECT_EQ(c.lib.open(kName, &h), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(h, Sentinel());
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(NoChildren());
    // No peer ever started, so there is no record to read and the log is the only account of the
    // failure.
    EXPECT_EQ(peer::PeerCount(), 0);
    // The first entry stops after the program's path, so the arguments that follow it are not
    // compared here.
    EXPECT_TRUE(InOrder(c.messages(), {"execl(./opt/mq4410/orvixsc_backendmq4410 ",
                                       "execl() error Permission denied", "run_backend_process() error"}));
}

TEST(OpenClose, SecondHandleOnTheSameNameIsUnaffected) {
    PeerCase c;
    // The number given to save picks the launch that plays the script: the first open gets the
    // plain handshake, the second also answers a parameters request.
    Script().handshake().save(1);
    Script()
        .handshake()
        .read(8)
        .write(ParametersReply(SANE_STATUS_GOOD, {SANE_FRAME_RGB, 1, 300, 100, -1, 8}))
        .save(2);
    SANE_Handle first = nullptr, second = nullptr;
    ASSERT_EQ(c.lib.open(kName, &first), SANE_STATUS_GOOD);
    ASSERT_EQ(c.lib.open(kName, &second), SANE_STATUS_GOOD);
    ASSERT_NE(first, second);
    c.lib.close(first);
    EXPECT_TRUE(peer::Peer(1).finished);
    // If closing the first handle had shut the wrong socket, the second program would have seen
    // its connection end by now.
    EXPECT_FALSE(peer::Peer(2, 0).eof);

    SANE_Parameters p{};
    ASSERT_EQ(c.lib.get_parameters(second, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.format, SANE_FRAME_RGB);
    EXPECT_EQ(p.bytes_per_line, 300);
    // The negative count has to survive the trip as a signed word.
    EXPECT_EQ(p.lines, -1);
    c.lib.close(second);

    const std::string session = Handshake();
    EXPECT_EQ(Hex(peer::Peer(1).input), Hex(session + CloseAndExit()));
    EXPECT_EQ(Hex(peer::Peer(2).input), Hex(session + GetParametersRequest() + CloseAndExit()));
}

// The library's own descriptors never reach a child: every one it holds is close-on-exec, and the
// program of one handle does not hold the socket of another.
TEST(OpenClose, LibraryDescriptorsAreCloseOnExec) {
    PeerCase c;
    // Saved without a number, this one script serves both launches below.
    Script().handshake().save();
    const auto before = OpenDescriptors();
    SANE_Handle first = nullptr, second = nullptr;
    ASSERT_EQ(c.lib.open(kName, &first), SANE_STATUS_GOOD);
    const auto with_one = OpenDescriptors();
    ASSERT_EQ(c.lib.open(kName, &second), SANE_STATUS_GOOD);
    const auto with_two = OpenDescriptors();

    // Identities are noted and not descriptor numbers, because the same number can mean a
    // different file in another process. They have to be taken while the first handle is still
    // open.
    std::vector<std::string> first_ids;
    for (const auto& [fd, cloexec] : with_one)
        if (!before.count(fd)) first_ids.push_back(peer::DescriptorId(fd));
    size_t added = 0;
    for (const auto& [fd, cloexec] : with_two) {
        if (before.count(fd)) continue;
        ++added;
        EXPECT_TRUE(cloexec) << "descriptor " << fd << " would leak into every child";
        // Numbers 0 to 2 are the standard streams, which a program takes over from its parent, so
        // a library descriptor must not land there.
        EXPECT_GT(fd, 2);
    }
    // Two open handles need at least one descriptor each. Without this check the loop could pass
    // having looked at nothing.
    EXPECT_GE(added, 2u);
    c.lib.close(first);
    c.lib.close(second);
    EXPECT_EQ(OpenDescriptors(), before);

    // The second program is the one to examine: it was launched while the first handle's socket
    // was open and so could have inherited it.
    peer::Record r = peer::Peer(2);
    ASSERT_TRUE(r.finished);
    // An empty list would let the loops below pass without comparing anything.
    ASSERT_FALSE(first_ids.empty());
    for (const auto& d : r.inherited)
        for (const auto& id : first_ids)
            EXPECT_NE(d.id, id) << d.fd << " " << d.link;
}

// A real front-end: scanimage opens the device by name, reads option 0 and closes it again.
TEST(OpenClose, ScanimageOpensAndCloses) {
    PeerCase c;
    // Descriptor 0 (the option count), then its value each of the two times scanimage asks.
    const Bytes descriptors = Descriptors({NoConstraint(Desc(
        nullptr, "Number of options", nullptr, SANE_TYPE_INT, SANE_UNIT_NONE, 4, SANE_CAP_SOFT_DETECT))});
    Script s;
    s.handshake().expect(GetOptionDescriptorsRequest()).write(descriptors);
    for (int i = 0; i < 2; ++i)
        s.expect(ControlOptionRequest(0, SANE_ACTION_GET_VALUE, SANE_TYPE_INT, 4))
            .write(ControlWordsReply({1}));
    s.save();

    std::string out;
    // With -n scanimage sets options but does not scan, so the script needs no START exchange. Its
    // error output is merged into out to explain a failed run.
    const std::string cmd = testing_support::FrontendEnv() + " scanimage -d mq4410:" + kName + " -n 2>&1";
    EXPECT_EQ(testing_support::Run(cmd, &out), 0) << out;
    peer::Record r = peer::Peer(1);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.eof);
    // The offset of the last 12 bytes is worked out by subtraction below, which would wrap on a
    // shorter input.
    ASSERT_GE(r.input.size(), 12u);
    // Only the parts that do not depend on scanimage's own process are compared: the first two
    // words of INIT, the OPEN request wherever it falls, and the closing 12 bytes.
    EXPECT_EQ(Hex(r.input.substr(0, 8)), "00 00 00 00 00 00 00 00");
    EXPECT_NE(r.input.find(OpenRequest(kName)), std::string::npos);
    EXPECT_EQ(Hex(r.input.substr(r.input.size() - 12)), Hex(CloseAndExit()));
}

// After a reply string over the limit the handle is given up: later exchanges fail at once without
// sending anything, and close still sends CLOSE and EXIT. A reply cut short hands the caller
// nothing of it.
TEST(OpenClose, BrokenHandleFailsAtOnceAndStillCloses) {
    PeerCase c;
    Script()
        .handshake()
        .read(8)
        .write(Bytes().words({SANE_STATUS_GOOD, 5, kByteOrder}).string_of_length(4097))
        .save(1);
    // Twelve bytes are three whole words, so the reply breaks off with some of the parameters
    // delivered and the rest missing. A library that filled the caller's structure while reading
    // would leave traces of them.
    Script()
        .handshake()
        .read(8)
        .write_cut(ParametersReply(SANE_STATUS_GOOD, {SANE_FRAME_RGB, 1, 300, 100, 10, 8}), 12)
        .save(2);
    const auto before = OpenDescriptors();
    SANE_Parameters sentinel;
    // Every byte gets a recognisable value, so the memcmp calls below notice a write to any field,
    // even one that stores zero.
    std::memset(&sentinel, 0x5a, sizeof sentinel);

    SANE_Handle h = nullptr;
    ASSERT_EQ(c.lib.open(kName, &h), SANE_STATUS_GOOD);
    EXPECT_EQ(c.lib.start(h), SANE_STATUS_IO_ERROR);
    EXPECT_TRUE(c.logged("reply string length 4097 exceeds 4096 bytes"));
    SANE_Parameters p = sentinel;
    EXPECT_EQ(c.lib.get_parameters(h, &p), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(std::memcmp(&p, &sentinel, sizeof p), 0);
    c.lib.close(h);
    peer::Record r = peer::Peer(1);
    // No parameters request appears between START and CLOSE, which proves that the second call
    // failed without touching the connection.
    EXPECT_EQ(Hex(r.input), Hex(Handshake() + StartRequest() + CloseAndExit()));
    EXPECT_TRUE(r.eof);

    ASSERT_EQ(c.lib.open(kName, &h), SANE_STATUS_GOOD);
    p = sentinel;
    EXPECT_EQ(c.lib.get_parameters(h, &p), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(std::memcmp(&p, &sentinel, sizeof p), 0);
    c.lib.close(h);
    // CLOSE and EXIT are absent because this program hung up after its cut reply and read nothing
    // more.
    EXPECT_EQ(Hex(peer::Peer(2).input), Hex(Handshake() + GetParametersRequest()));

    // Compared once after both sessions, so a descriptor or child left by either broken handle
    // would show here.
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(NoChildren());
}
