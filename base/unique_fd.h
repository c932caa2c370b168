// Move-only owner of one descriptor. A value of 0 or less holds nothing, so an owner never
// closes a descriptor it does not hold, nor the front-end's standard input. The number is a
// lock-free atomic, so that a context that only reads it (a cancel in a signal handler sending on
// the socket) never sees half a write; closing and replacing stay with the owner alone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <utility>

class UniqueFD {
  public:
    UniqueFD() = default;
    explicit UniqueFD(int fd) : m_fd(fd) {}
    UniqueFD(const UniqueFD&) = delete;
    UniqueFD& operator=(const UniqueFD&) = delete;
    UniqueFD(UniqueFD&& other) noexcept : m_fd(other.release()) {}
    UniqueFD& operator=(UniqueFD&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFD() { reset(); }

    int get() const { return m_fd.load(); }
    // Whether it holds a descriptor: one above 0, since 0 and -1 both mean none.
    bool owns() const { return m_fd.load() > 0; }
    [[nodiscard]] int release() { return m_fd.exchange(-1); }
    void reset(int fd = -1) {
        const int old = m_fd.exchange(fd);
        if (old > 0) ::close(old);
    }

  private:
    static_assert(std::atomic<int>::is_always_lock_free);
    std::atomic<int> m_fd{-1};
};

// Takes over a new descriptor (or -1), moved above 2 so that a front-end with its standard
// descriptors closed never ends up with one of ours on 0, 1 or 2. Keeps close-on-exec.
inline UniqueFD AboveStdio(int fd) {
    if (fd < 0 || fd > 2) return UniqueFD(fd);
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return UniqueFD(moved);
}
