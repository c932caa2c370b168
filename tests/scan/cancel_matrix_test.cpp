// Cancel from every place a front-end sends one (another thread, a signal handler with SA_RESTART,
// one without) of everything a cancel can interrupt (a read blocked on the channel, start waiting
// for its reply, the descriptor fetch, a control get), while the call waits or just before its
// wait begins. The call ends with SANE_STATUS_CANCELLED (the fetch with null), every request and
// reply stays in step, and the handle then scans a whole page.
#include "tests/scan/cancel_sources.h"
#include "tests/scan/scan_fixture.h"

#include <tuple>

namespace scan_test {
namespace {

using cancel_sources::CCanceller;
using cancel_sources::Source;

enum class Call { read, start, fetch, control_get };
enum class When { blocked, before_wait };

const char* Name(Call c) {
    switch (c) {
    case Call::read: return "Read";
    case Call::start: return "Start";
    case Call::fetch: return "Fetch";
    case Call::control_get: return "ControlGet";
    }
    return "?";
}

const std::string& FirstPage() {
    static const std::string page = Pattern(100, 1);
    return page;
}
const std::string& NextPage() {
    static const std::string page = Pattern(3000, 7);
    return page;
}

// The session up to the interrupted call, whose reply the program holds back until the cancel has
// been made; then the CANCEL exchange and the next page.
peer::Script ScriptFor(Call c) {
    peer::Script s;
    s.handshake();
    switch (c) {
    case Call::read:
        // Part of a record, then nothing: the second read waits on the channel.
        s.start(ImageStream().record(FirstPage()).end(), SANE_STATUS_GOOD, peer::ChannelEnd{4 + 10, true});
        break;
    case Call::start:
        s.read(8).wait_file("go").channel(ImageStream().record("page").end()).reply({SANE_STATUS_GOOD});
        s.port().write(Bytes().word(kByteOrder).string(""));
        break;
    case Call::fetch: s.read(8).wait_file("go").write(Descriptors({CountOption()})); break;
    case Call::control_get:
        s.read(8).write(Descriptors({CountOption()}));
        s.read(ControlOptionRequest(0, SANE_ACTION_GET_VALUE, SANE_TYPE_INT, 4).size())
            .wait_file("go")
            .write(ControlWordsReply({1}));
        break;
    }
    Cancel(s);
    s.start(ImageStream().record(NextPage()).end());
    return s;
}

// What the program must have received after the handshake: the interrupted call's request, the
// cancel's, the next page's START, and the close.
std::string Requests(Call c) {
    std::string first;
    switch (c) {
    case Call::read:
    case Call::start: first = StartRequest(); break;
    case Call::fetch: first = GetOptionDescriptorsRequest(); break;
    case Call::control_get:
        first =
            GetOptionDescriptorsRequest() + ControlOptionRequest(0, SANE_ACTION_GET_VALUE, SANE_TYPE_INT, 4);
        break;
    }
    return first + CancelRequest() + StartRequest() + CloseAndExit();
}

class CancelMatrix : public ScanCase, public ::testing::WithParamInterface<std::tuple<Call, Source, When>> {};

TEST_P(CancelMatrix, CancelledThenAWholePage) {
    const auto [call, source, when] = GetParam();
    Open(ScriptFor(call));
    testing_support::Watchdog watchdog(60);

    SANE_Int fd = -1;
    if (call == Call::control_get) {
        ASSERT_NE(m_lib.get_option_descriptor(m_h, 0), nullptr);
    }
    if (call == Call::read) {
        ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
        ASSERT_EQ(m_lib.get_select_fd(m_h, &fd), SANE_STATUS_GOOD);
        ASSERT_EQ(Read(10).bytes, FirstPage().substr(0, 10));
    }

    const int before = cancel_sources::Cancels();
    std::jthread go;
    if (call != Call::read) go = cancel_sources::TouchAfterCancel("go", before);
    CCanceller canceller(m_lib, m_h, source);
    if (when == When::blocked)
        canceller.when_blocked(fd);
    else
        canceller.before_next_wait();
    switch (call) {
    case Call::read: {
        const ReadResult r = Read(10);
        EXPECT_EQ(r.status, SANE_STATUS_CANCELLED);
        EXPECT_EQ(r.len, 0);
        break;
    }
    case Call::start: EXPECT_EQ(m_lib.start(m_h), SANE_STATUS_CANCELLED); break;
    case Call::fetch: EXPECT_EQ(m_lib.get_option_descriptor(m_h, 0), nullptr); break;
    case Call::control_get: {
        SANE_Word value = 4242;
        EXPECT_EQ(m_lib.control_option(m_h, 0, SANE_ACTION_GET_VALUE, &value, nullptr),
                  SANE_STATUS_CANCELLED);
        EXPECT_EQ(value, 4242) << "a cancelled get wrote the value";
        break;
    }
    }
    canceller.join();
    EXPECT_EQ(cancel_sources::Cancels(), before + 1);
    if (when == When::blocked) {
        EXPECT_TRUE(canceller.seen_blocked()) << "the call never waited";
    }
    SANE_Int select = 4242;
    EXPECT_EQ(m_lib.get_select_fd(m_h, &select), SANE_STATUS_INVAL);

    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    const ReadResult r = ReadToEnd(1000);
    EXPECT_EQ(r.status, SANE_STATUS_EOF);
    EXPECT_TRUE(r.bytes == NextPage()) << "the next page came " << r.bytes.size() << " bytes long";
    // A fetch that was cancelled once its reply was whole keeps it.
    if (call == Call::fetch) {
        EXPECT_NE(m_lib.get_option_descriptor(m_h, 0), nullptr);
    }
    EXPECT_EQ(peer::Hex(CloseAndRequests()), peer::Hex(Requests(call)));
}

INSTANTIATE_TEST_SUITE_P(Scan, CancelMatrix,
                         ::testing::Combine(::testing::Values(Call::read, Call::start, Call::fetch,
                                                              Call::control_get),
                                            ::testing::ValuesIn(cancel_sources::kSources),
                                            ::testing::Values(When::blocked, When::before_wait)),
                         [](const auto& i) {
                             return std::string(Name(std::get<0>(i.param))) +
                                    cancel_sources::Name(std::get<1>(i.param)) +
                                    (std::get<2>(i.param) == When::blocked ? "Blocked" : "BeforeTheWait");
                         });

} // namespace
} // namespace scan_test
