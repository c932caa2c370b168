// Helpers of the end-to-end cases: the simulated scanner installed in the case's folder, the
// pages that it must have sent, image files read back, and child processes watched until they
// are all gone.
#pragma once

#include "sim/pattern.h"
#include "tests/support/support.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

inline constexpr const char* kDevice = "mq4410:libusb:002:010";

// Prepares the case's folder for a front-end: fake lsusb with one mq-4410, the simulator as the
// backend program, dll.conf. Makes this process a child subreaper, so that a backend program
// that outlives its front-end becomes our child and AllChildrenGone can see it.
void InstallSimulator();

// The prefix of a shell command line that runs a front-end in its environment (dll.conf, the test
// flavour of the library).
std::string Env();

// The page the simulator sends for these settings; sizes in mm from the top-left corner.
sim::PageSettings Settings(sim::Mode mode, int dpi, double left, double top, double width, double height,
                           int page = 1, sim::Side side = sim::Side::front,
                           const std::string& device = "libusb:002:010");

// PNM files (tests/support).
using testing_support::Image;
using testing_support::ReadPnm;
uint64_t Checksum(const std::string& bytes);

// Runs a shell command line (exec'd, so the process ID is the command's) in a process group of
// its own, standard output and error going to the given files. Returns the process ID.
pid_t Spawn(const std::string& command, const std::string& out, const std::string& err);
// Waits up to timeout_ms for pid; true with its wait status when it ended.
bool WaitFor(pid_t pid, int timeout_ms, int& status);
// The simulators (argument zero "-libusb") that run with this process's working directory, and
// how many.
std::vector<pid_t> SimulatorsHere();
int SimulatorsRunningHere();
// Reaps every child (the subreaper's orphans included) within timeout_ms; false, after killing
// them, when some are still running then.
bool AllChildrenGone(int timeout_ms = 5000);
// The children of this process, running or waiting to be collected, found through /proc.
std::vector<pid_t> Children();

} // namespace e2e
