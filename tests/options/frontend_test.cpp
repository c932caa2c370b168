// Options under real front-ends: scanimage and python-sane load the library through SANE's dll
// backend, list the options of a scripted peer with a realistic descriptor set, and set options
// from their own command line or code; the peer's record shows the bytes that arrived.
#include "tests/options/options_support.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace options_support;
using testing_support::FrontendEnv;

namespace {

constexpr int32_t kFix = 65536;
constexpr int32_t kSelectable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;

// Options as a scanner backend offers them: two groups, string lists, a word list, ranges of an
// int and of a fixed option with automatic setting, a bool and a button.
enum : int32_t {
    kCount,
    kModeGroup,
    kMode,
    kResolution,
    kSource,
    kEnhancementGroup,
    kBrightness,
    kSheets,
    kPreview,
    kCalibrate,
    kOptions
};

Bytes Scanner() {
    return Descriptors({
        CountOption(),
        NoConstraint(Desc("", "Scan Mode", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0)),
        StringList(Desc("mode", "Scan mode", "Selects the scan mode (e.g., lineart, monochrome, or color).",
                        SANE_TYPE_STRING, SANE_UNIT_NONE, 16, kSelectable),
                   {"Color", "Gray", "Lineart"}),
        WordList(Desc("resolution", "Scan resolution", "Sets the resolution of the scanned image.",
                      SANE_TYPE_INT, SANE_UNIT_DPI, 4, kSelectable),
                 {3, 150, 300, 600}),
        StringList(Desc("source", "Scan source", "Selects the scan source (such as a document-feeder).",
                        SANE_TYPE_STRING, SANE_UNIT_NONE, 16, kSelectable),
                   {"ADF Front", "ADF Duplex"}),
        NoConstraint(Desc("", "Enhancement", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0)),
        Range(Desc("brightness", "Brightness", "Controls the brightness of the acquired image.",
                   SANE_TYPE_FIXED, SANE_UNIT_PERCENT, 4, kSelectable | SANE_CAP_AUTOMATIC),
              -100 * kFix, 100 * kFix, kFix),
        Range(Desc("sheets", "Sheets", "Number of sheets in the feeder.", SANE_TYPE_INT, SANE_UNIT_NONE, 4,
                   kSelectable),
              1, 50, 1),
        NoConstraint(Desc("preview", "Preview", "Request a preview-quality scan.", SANE_TYPE_BOOL,
                          SANE_UNIT_NONE, 4, kSelectable)),
        NoConstraint(Desc("calibrate", "Calibrate", "Runs a calibration.", SANE_TYPE_BUTTON, SANE_UNIT_NONE,
                          0, kSelectable)),
    });
}

std::string Get(int32_t option, int32_t type, int32_t size) {
    return ControlOptionRequest(option, SANE_ACTION_GET_VALUE, type, size);
}
std::string Set(int32_t option, int32_t type, int32_t size, SANE_Action action = SANE_ACTION_SET_VALUE) {
    return ControlOptionRequest(option, action, type, size);
}
// A string option's value as a set carries it: the text, then zeros up to the option's size.
std::string Padded(const std::string& text, size_t size) {
    return text + std::string(size - text.size(), '\0');
}
std::string Text(const char* t) { return std::string(t) + '\0'; }

// The handshake, the fetch, and the two gets of the option count that front-ends start with.
peer::Script Counted(int count_gets) {
    peer::Script s = Steps().read(8).write(Scanner());
    for (int i = 0; i < count_gets; ++i)
        s.read(28).write(ControlWordsReply({kOptions}));
    return s;
}

int Frontend(const std::string& command, std::string* out) {
    return testing_support::Run(FrontendEnv() + " " + command, out);
}

class FrontendCase {
  public:
    FrontendCase() {
        testing_support::FakeLsusbOneScanner();
        testing_support::InstallBackend(testing_support::PeerPath());
    }
    testing_support::TestDir dir;
    peer::SweepAtEnd sweep;
};

} // namespace

// scanimage -A reads the option count, fetches every descriptor once and gets every readable
// value, and prints each option with its constraint and current value.
TEST(OptionsFrontend, ScanimageListsEveryOptionWithItsConstraint) {
    FrontendCase c;
    Counted(2)
        .read(28)
        .write(ControlStringReply(Text("Color"), 16))
        .read(28)
        .write(ControlWordsReply({300}))
        .read(28)
        .write(ControlStringReply(Text("ADF Front"), 16))
        .read(28)
        .write(ControlWordsReply({25 * kFix + kFix / 2}, SANE_TYPE_FIXED))
        .read(28)
        .write(ControlWordsReply({10}))
        .read(28)
        .write(ControlWordsReply({SANE_TRUE}, SANE_TYPE_BOOL))
        .save();
    std::string out;
    ASSERT_EQ(Frontend("scanimage -d mq4410:libusb:002:010 -A 2>err.txt", &out), 0)
        << out << testing_support::ReadFile("err.txt");
    EXPECT_EQ(out, "\n"
                   "All options specific to device `mq4410:libusb:002:010':\n"
                   "  Scan Mode:\n"
                   "    --mode Color|Gray|Lineart [Color]\n"
                   "        Selects the scan mode (e.g., lineart, monochrome, or color).\n"
                   "    --resolution 150|300|600dpi [300]\n"
                   "        Sets the resolution of the scanned image.\n"
                   "    --source ADF Front|ADF Duplex [ADF Front]\n"
                   "        Selects the scan source (such as a document-feeder).\n"
                   "  Enhancement:\n"
                   "    --brightness auto|-100..100% (in steps of 1) [25.5]\n"
                   "        Controls the brightness of the acquired image.\n"
                   "    --sheets 1..50 (in steps of 1) [10]\n"
                   "        Number of sheets in the feeder.\n"
                   "    --preview[=(yes|no)] [yes]\n"
                   "        Request a preview-quality scan.\n"
                   "    --calibrate\n"
                   "        Runs a calibration.\n"
                   "\n");
    const std::string count = Get(kCount, SANE_TYPE_INT, 4);
    EXPECT_EQ(peer::Hex(SentTo()),
              peer::Hex(GetOptionDescriptorsRequest() + count + count + Get(kMode, SANE_TYPE_STRING, 16) +
                        Get(kResolution, SANE_TYPE_INT, 4) + Get(kSource, SANE_TYPE_STRING, 16) +
                        Get(kBrightness, SANE_TYPE_FIXED, 4) + Get(kSheets, SANE_TYPE_INT, 4) +
                        Get(kPreview, SANE_TYPE_BOOL, 4)));
}

// Options set on scanimage's command line reach the peer as set requests: a string from the
// command-line text itself (shorter than the option), padded with zeros; a word; "auto" as
// SET_AUTO without a value; a button as seven words alone; a bool. The info word and value of a reply travel
// back: scanimage reports the rounding.
TEST(OptionsFrontend, ScanimageSetsOptionsFromItsCommandLine) {
    FrontendCase c;
    Counted(2)
        .read(28 + 16)
        .write(ControlStringReply(Text("Gray"), 16))
        .read(32)
        .write(ControlWordsReply({300}, SANE_TYPE_INT, 4, SANE_INFO_INEXACT))
        .read(32)
        .write(ControlWordsReply({0}, SANE_TYPE_FIXED))
        .read(28 + 16)
        .write(ControlStringReply(Text("ADF Duplex"), 16))
        .read(28)
        .write(ControlWordsReply({}, SANE_TYPE_BUTTON, 0))
        .read(32)
        .write(ControlWordsReply({SANE_TRUE}, SANE_TYPE_BOOL))
        .save();
    std::string out;
    const int status = Frontend("scanimage -d mq4410:libusb:002:010 -n --mode Gray --resolution 500 "
                                "--brightness auto --source 'ADF Duplex' --calibrate --preview=yes 2>&1",
                                &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rounded value of resolution from 500 to 300"), std::string::npos) << out;

    const std::string count = Get(kCount, SANE_TYPE_INT, 4);
    EXPECT_EQ(peer::Hex(SentTo()),
              peer::Hex(GetOptionDescriptorsRequest() + count + count + Set(kMode, SANE_TYPE_STRING, 16) +
                        Padded("Gray", 16) + Set(kResolution, SANE_TYPE_INT, 4) + Bytes().word(500).str() +
                        Set(kBrightness, SANE_TYPE_FIXED, 4, SANE_ACTION_SET_AUTO) + Bytes().word(0).str() +
                        Set(kSource, SANE_TYPE_STRING, 16) + Padded("ADF Duplex", 16) +
                        Set(kCalibrate, SANE_TYPE_BUTTON, 0) + Set(kPreview, SANE_TYPE_BOOL, 4) +
                        Bytes().word(SANE_TRUE).str()));
}

// A value that the backend refuses is reported to scanimage as refused, and scanimage fails.
TEST(OptionsFrontend, ScanimageReportsARefusedValue) {
    FrontendCase c;
    Counted(2).read(32).write(ControlWordsReply({40}, SANE_TYPE_INT, 4, 0, SANE_STATUS_INVAL)).save();
    std::string out;
    EXPECT_NE(Frontend("scanimage -d mq4410:libusb:002:010 -n --sheets 40 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("setting of option --sheets failed (Invalid argument)"), std::string::npos) << out;
    const std::string count = Get(kCount, SANE_TYPE_INT, 4);
    EXPECT_EQ(peer::Hex(SentTo()), peer::Hex(GetOptionDescriptorsRequest() + count + count +
                                             Set(kSheets, SANE_TYPE_INT, 4) + Bytes().word(40).str()));
}

// python-sane lists the options with their constraints, reads and sets a string, an int and a
// fixed option.
TEST(OptionsFrontend, PythonSaneReadsAndSetsOptions) {
    FrontendCase c;
    Steps()
        .read(8)
        .write(Scanner())
        .read(28)
        .write(ControlStringReply(Text("Color"), 16))
        .read(28 + 16)
        .write(ControlStringReply(Text("Lineart"), 16))
        .read(28)
        .write(ControlWordsReply({300}))
        .read(32)
        .write(ControlWordsReply({150}))
        .read(32)
        .write(ControlWordsReply({-12 * kFix - kFix / 2}, SANE_TYPE_FIXED))
        .read(28)
        .write(ControlWordsReply({-12 * kFix - kFix / 2}, SANE_TYPE_FIXED))
        .save();
    std::ofstream("options.py") << "import sane\n"
                                   "sane.init()\n"
                                   "dev = sane.open('mq4410:libusb:002:010')\n"
                                   "print(sorted(dev.opt.keys()))\n"
                                   "print(dev['mode'].constraint, dev['resolution'].constraint, "
                                   "dev['brightness'].constraint, dev['sheets'].constraint)\n"
                                   "print(dev.mode)\n"
                                   "dev.mode = 'Lineart'\n"
                                   "print(dev.resolution)\n"
                                   "dev.resolution = 150\n"
                                   "dev.brightness = -12.5\n"
                                   "print(dev.brightness)\n"
                                   "dev.close()\n";
    std::string out;
    ASSERT_EQ(Frontend("/usr/bin/python3 options.py 2>&1", &out), 0) << out;
    EXPECT_EQ(out, "['', 'brightness', 'calibrate', 'mode', 'preview', 'resolution', 'sheets', 'source']\n"
                   "['Color', 'Gray', 'Lineart'] [150, 300, 600] (-100.0, 100.0, 1.0) (1, 50, 1)\n"
                   "Color\n"
                   "300\n"
                   "-12.5\n");
    EXPECT_EQ(peer::Hex(SentTo()),
              peer::Hex(GetOptionDescriptorsRequest() + Get(kMode, SANE_TYPE_STRING, 16) +
                        Set(kMode, SANE_TYPE_STRING, 16) + Padded("Lineart", 16) +
                        Get(kResolution, SANE_TYPE_INT, 4) + Set(kResolution, SANE_TYPE_INT, 4) +
                        Bytes().word(150).str() + Set(kBrightness, SANE_TYPE_FIXED, 4) +
                        Bytes().word(-12 * kFix - kFix / 2).str() + Get(kBrightness, SANE_TYPE_FIXED, 4)));
}

// A range constraint whose pointer flag says no range follows: python-sane's get_options() follows
// the range pointer of every range constraint, so the option reaches it with no constraint.
TEST(OptionsFrontend, PythonSaneListsAFlaggedRangeAsNoConstraint) {
    FrontendCase c;
    Steps()
        .read(8)
        .write(Descriptors({
            CountOption(),
            Desc("brightness", "Brightness", "Lighter or darker", SANE_TYPE_INT, SANE_UNIT_PERCENT, 4,
                 kSelectable)
                .words({SANE_CONSTRAINT_RANGE, 1}),
            Range(Desc("sheets", "Sheets", "In the feeder", SANE_TYPE_INT, SANE_UNIT_NONE, 4, kSelectable), 1,
                  50, 1),
        }))
        .save();
    std::ofstream("options.py") << "import sane\n"
                                   "sane.init()\n"
                                   "dev = sane.open('mq4410:libusb:002:010')\n"
                                   "for o in dev.get_options(): print(o)\n"
                                   "dev.close()\n";
    std::string out;
    ASSERT_EQ(Frontend("/usr/bin/python3 options.py 2>&1", &out), 0) << out;
    EXPECT_EQ(out,
              "(0, '', 'Number of options', 'Read-only option that specifies how many options a specific "
              "device supports.', 1, 0, 4, 4, None)\n"
              "(1, 'brightness', 'Brightness', 'Lighter or darker', 1, 5, 4, 5, None)\n"
              "(2, 'sheets', 'Sheets', 'In the feeder', 1, 0, 4, 5, (1, 50, 1))\n");
    EXPECT_EQ(peer::Hex(SentTo()), peer::Hex(GetOptionDescriptorsRequest()));
}

// A word list whose first word claims 40 values where 2 follow: scanimage -A lists the two and
// nothing it would have read past them.
TEST(OptionsFrontend, ScanimageListsOnlyTheStoredWordsOfALyingList) {
    FrontendCase c;
    Steps()
        .expect(GetOptionDescriptorsRequest())
        .write(Descriptors({
            CountOption(),
            WordList(Desc("resolution", "Scan resolution", "Sets the resolution.", SANE_TYPE_INT,
                          SANE_UNIT_DPI, 4, kSelectable),
                     {40, 150, 300}),
            WordList(Desc("depth", "Depth", "Bits per sample.", SANE_TYPE_INT, SANE_UNIT_BIT, 4, kSelectable),
                     {-3, 8}),
        }))
        .expect(Get(kCount, SANE_TYPE_INT, 4))
        .write(ControlWordsReply({3}))
        .expect(Get(kCount, SANE_TYPE_INT, 4))
        .write(ControlWordsReply({3}))
        .expect(Get(1, SANE_TYPE_INT, 4))
        .write(ControlWordsReply({300}))
        .expect(Get(2, SANE_TYPE_INT, 4))
        .write(ControlWordsReply({8}))
        .save();
    std::string out;
    ASSERT_EQ(Frontend("scanimage -d mq4410:libusb:002:010 -A 2>err.txt", &out), 0)
        << out << testing_support::ReadFile("err.txt");
    // The list with a negative first word holds no values.
    EXPECT_EQ(out, "\n"
                   "All options specific to device `mq4410:libusb:002:010':\n"
                   "    --resolution 150|300dpi [300]\n"
                   "        Sets the resolution.\n"
                   "    --depth {no_wordlist}bit [8]\n"
                   "        Bits per sample.\n"
                   "\n");
}

// An int option of size 4 whose replies claim size 40 and up to ten words: python-sane gets back
// exactly the first word each reply wrote, and the descriptor it lists keeps size 4, the buffer
// it has sized, while the requests carry the size as received.
TEST(OptionsFrontend, PythonSaneGetsOnlyWhatAReplyWroteWhenItsSizeTriedToGrow) {
    FrontendCase c;
    Steps()
        .read(8)
        .write(Descriptors({
            CountOption(),
            NoConstraint(Desc("level", "Level", "A level.", SANE_TYPE_INT, SANE_UNIT_NONE, 4, kSelectable)),
        }))
        .read(28)
        .write(ControlWordsReply({5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, SANE_TYPE_INT, 40))
        .read(28)
        .write(ControlWordsReply({21}, SANE_TYPE_INT, 40))
        .read(28)
        .write(ControlWordsReply({31, 32, 33, 34, 35, 36, 37, 38, 39, 40}, SANE_TYPE_INT, 40))
        .save();
    std::ofstream("options.py") << "import sane\n"
                                   "sane.init()\n"
                                   "dev = sane.open('mq4410:libusb:002:010')\n"
                                   "print(dev.level)\n"
                                   "print(dev.level)\n"
                                   "print(dev.level, dev.get_options()[1])\n"
                                   "dev.close()\n";
    std::string out;
    ASSERT_EQ(Frontend("/usr/bin/python3 options.py 2>&1", &out), 0) << out;
    EXPECT_EQ(out, "5\n21\n31 (1, 'level', 'Level', 'A level.', 1, 0, 4, 5, None)\n");
    EXPECT_EQ(peer::Hex(SentTo()), peer::Hex(GetOptionDescriptorsRequest() + Get(1, SANE_TYPE_INT, 4) +
                                             Get(1, SANE_TYPE_INT, 40) + Get(1, SANE_TYPE_INT, 40)));
}
