// The setting that most library cases share: a fresh folder that the case works in, the log on,
// a fake lsusb, perhaps a backend program, and the cwd flavour of the library loaded through
// the real dynamic loader and initialised. A case names only what it does differently:
//
//   LibraryCase c(CaseSetup().lsusb({kFirst, kSecond}).counting_lsusb());
//   c.lib.open("libusb:003:002", &h);
#pragma once

#include "tests/support/support.h"

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

inline constexpr char kRootHubLine[] = "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub";
inline constexpr char kScannerLine[] = "Bus 002 Device 010: ID 7e3a:2b07 Orvix mq-4410";
// The name under which the library lists kScannerLine.
inline constexpr char kDeviceName[] = "libusb:002:010";

// What a case sets up before the library loads; each setter names one difference from the usual.
struct CaseSetup {
    // The log file exists before the library's first line (the decision holds for the process).
    bool m_log = true;
    // What the fake lsusb prints.
    std::vector<std::string> m_lsusb = {kRootHubLine, kScannerLine};
    // Every run of the fake lsusb adds a line to ./bin/runs (LsusbRuns()).
    bool m_count_lsusb = false;
    // The program installed as the backend program; none when empty.
    std::string m_backend;
    // sane_init is called once the library is loaded.
    bool m_init = true;

    CaseSetup& log(bool on) { return m_log = on, *this; }
    CaseSetup& lsusb(std::vector<std::string> lines) { return m_lsusb = std::move(lines), *this; }
    CaseSetup& counting_lsusb() { return m_count_lsusb = true, *this; }
    CaseSetup& backend(std::string program) { return m_backend = std::move(program), *this; }
    CaseSetup& peer() { return backend(PeerPath()); }
    CaseSetup& no_init() { return m_init = false, *this; }
};

// The setting's files and environment in the current folder: the log file, the fake lsusb, the
// backend program. For a fixture that loads the library itself.
void PrepareCase(const CaseSetup& setup);

class LibraryCase {
  public:
    explicit LibraryCase(const CaseSetup& setup = {});

    TestDir dir;

  private:
    // Runs between the folder and the library: the library must find them at its first line.
    struct Prepared {
        explicit Prepared(const CaseSetup& setup);
    } m_prepared;

  public:
    Library lib;
};

} // namespace testing_support
