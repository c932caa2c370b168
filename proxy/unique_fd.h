// Move-only owner of one descriptor. A value of 0 or less holds nothing, so an owner never
// closes a descriptor it does not hold, nor the front-end's standard input.
#pragma once

#include <unistd.h>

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

    int get() const { return m_fd; }
    bool isValid() const { return m_fd > 0; }
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) {
        int old = std::exchange(m_fd, fd);
        if (old > 0) ::close(old);
    }

  private:
    int m_fd = -1;
};
