// One page on its way to the library: a pipe whose read end the library opens through
// /proc/<pid>/fd/<port>, filled with image records by a writer thread so that the simulator
// keeps answering requests (CANCEL above all) while the library reads.
//
//   idle --start()--> streaming --writer done--> drained --stop()/start()--> idle / streaming
//                         \------------------stop()-------------------------/
//
// Both ends of the pipe stay open in the simulator until the next start or stop, so the
// library's open through /proc never races their close.
#pragma once

#include "base/unique_fd.h"
#include "sim/pattern.h"

#include <atomic>
#include <thread>

namespace sim {

// The largest record the writer sends: whole lines up to this size, and at least one line.
inline constexpr size_t kRecordBytes = 32 * 1024;

class CPageStream {
  public:
    CPageStream() = default;
    CPageStream(const CPageStream&) = delete;
    CPageStream& operator=(const CPageStream&) = delete;
    ~CPageStream() { stop(); }

    // Stops any page still streaming and starts this one. Returns the descriptor number for
    // the START reply, or -1 when no pipe or thread could be had.
    [[nodiscard]] int start(const PageSettings& settings);
    // Stops the writer where it is and closes both ends of the pipe.
    void stop();
    // Whether the writer is still sending records.
    bool streaming() const { return m_thread.joinable() && !m_done.load(); }

  private:
    static void run(const PageSettings& settings, int out, int stopfd, std::atomic<bool>& done);

    UniqueFD m_read;
    UniqueFD m_write;
    UniqueFD m_stop; // an eventfd that wakes the writer when it must give up
    std::thread m_thread;
    std::atomic<bool> m_done{true};
};

} // namespace sim
