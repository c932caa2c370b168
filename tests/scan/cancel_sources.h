// The places a cancel comes from, as front-ends send them: another thread, or a signal handler on
// the blocked thread, installed with SA_RESTART or without. A CCanceller cancels one handle of the
// loaded library from one of them, once the thread that calls into the library blocks, or just
// before its next wait begins.
//
// The programs that use it export poll() and epoll_wait(): the library's waits then come through
// here first, which is how a cancel lands just before one begins.
#pragma once

#include "tests/support/support.h"

#include <sane/sane.h>

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace cancel_sources {

enum class Source { thread, handler_restart, handler };
inline constexpr Source kSources[] = {Source::thread, Source::handler_restart, Source::handler};
const char* Name(Source s);

// Cancels made so far by every CCanceller of the process, from any source.
int Cancels();

class CCanceller {
  public:
    // Aimed at the calling thread: the one that will block in the library.
    CCanceller(testing_support::Library& lib, SANE_Handle h, Source source);
    ~CCanceller();
    CCanceller(const CCanceller&) = delete;
    CCanceller& operator=(const CCanceller&) = delete;

    // From a helper thread: once the calling thread blocks waiting for fd (-1: anything), one
    // cancel from the source. seen_blocked() then tells whether it was seen blocked. A call that
    // waits more than once names its wait by received: the requests the program (the case's first
    // peer) must have received before that wait begins.
    void when_blocked(int fd = -1, std::string received = {});
    // One cancel from the source at the calling thread's next wait in the library, just before it
    // begins (its next epoll_wait, or poll of two descriptors: what it waits for and the wake
    // descriptor).
    void before_next_wait();
    // Waits for the helper of when_blocked.
    void join();
    bool seen_blocked() const { return m_seen_blocked.load(); }
    // When the last cancel was made.
    std::chrono::steady_clock::time_point last_cancel() const;
    // One cancel now: on_target when the calling thread is the one aimed at.
    void fire(bool on_target);

  private:
    testing_support::Library& m_lib;
    SANE_Handle m_handle;
    Source m_source;
    pid_t m_tid;
    pthread_t m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_seen_blocked{false};
    std::thread m_helper;
};

// Creates the file once more than cancels_before cancels have been made (waiting up to 10 s): lets a
// scripted program hold a reply back until the library has been cancelled. Joined when it goes.
std::jthread TouchAfterCancel(const std::string& name, int cancels_before);

// Whether process pid has ended and been collected, within timeout_ms.
bool Gone(pid_t pid, int timeout_ms);

} // namespace cancel_sources
