// What the fuzz targets share: the library's two build settings pointed at a scratch folder of
// the fuzzing process, a stand-in process that holds the image channel, the split of an input
// into the program's replies and its image records, and one front-end session over a device.
#pragma once

#include "proxy/open_device.h"
#include "tests/support/device_probe.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace fuzz {

// Descriptor number at which the image channel's read end sits in the process that holds it;
// the START replies of the seeds name it as their port.
inline constexpr int kImageFd = 9;
// Bytes of one input that can go into a pipe without a reader: the default pipe capacity.
inline constexpr size_t kPipeBytes = 65536;

// A broken expectation: the message goes to stderr and the process aborts, which libFuzzer and
// the suite both take for a finding.
[[noreturn]] void Fail(const char* what);
inline void Expect(bool ok, const char* what) {
    if (!ok) Fail(what);
}

// The scratch folder of this process (made on first use, removed at exit): the log directory and
// the backend root of the fuzz builds.
const std::string& ScratchDir();
// Switches the library's log on for the rest of the process (the log file must exist before the
// library's first log line decides), and empties it, so that a long run does not fill the disk.
void FreshLog();

// One input of the conversation targets: a big-endian length word, that many bytes of replies on
// the control socket, and the rest as the image channel's record stream. An input shorter than
// the word is all replies.
struct Conversation {
    const uint8_t* replies = nullptr;
    size_t replies_size = 0;
    const uint8_t* image = nullptr;
    size_t image_size = 0;
};
Conversation Split(const uint8_t* data, size_t size);

// A pipe whose write end has taken the bytes (up to kPipeBytes) and is closed, so a reader gets
// them and then end of file. Returns the read end, or an invalid descriptor.
UniqueFD FilledPipe(const uint8_t* data, size_t size);

// A process beside the fuzzer, with nothing open but /dev/null and its own socket: it keeps the
// last descriptor handed to it at kImageFd, so the library opens the image channel through /proc
// as it opens a real program's. It is not the fuzzer's child, so a device that ends takes it for
// collected at once (the library collects only its own children, and signals only through a
// pidfd, which the holder's process record does not have). It ends with the fuzzer's socket.
class CChannelHolder {
  public:
    static CChannelHolder& instance();
    int pid() const { return m_pid; }
    // The process record a device is given, so that it opens the channel in the holder.
    CBackendProcess process() const { return CBackendProcess(m_pid, UniqueFD()); }
    // Hands fd over; the holder keeps it at kImageFd until the next one. False if it is gone.
    bool hold(const UniqueFD& fd);

  private:
    CChannelHolder();
    int m_pid = -1;
    UniqueFD m_socket;
};

// Where a session is, for code that records what the program answered.
enum class Phase { before_descriptors, after_descriptors, before_start, after_start };

// One front-end session, the order scanimage and saned use: INIT, OPEN, the descriptors, a get,
// a set and an automatic set of every option, the parameters, START, reads until the page ends
// (bounded), cancel, close and EXIT.
void Exercise(COpenDevice& dev, const std::function<void(Phase)>& mark = {});

// Read lengths a session cycles through: whole records, single bytes, more than a record, none.
inline constexpr int kReadLengths[] = {256, 1, 4096, 0, 7};
// Reads one session makes at most, so that zero-length records cannot keep it going.
inline constexpr int kMaxReads = 64;

} // namespace fuzz
