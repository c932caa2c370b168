// A front-end's value buffer of exactly the size it asks for, ending where an inaccessible page
// begins: a write past it, or a read of a word it does not hold, ends the case at once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace testing_support {

// What every byte around and in the buffer holds before the library writes into it.
inline constexpr unsigned char kFill = 0xA5;

class CGuardedBuffer {
  public:
    explicit CGuardedBuffer(size_t size) : m_size(size) {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t body = (size + page - 1) / page * page;
        m_length = body + page;
        m_base = static_cast<unsigned char*>(::mmap(nullptr, m_length, PROT_READ | PROT_WRITE,
                                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        if (m_base == MAP_FAILED) throw std::bad_alloc();
        ::mprotect(m_base + body, page, PROT_NONE);
        m_data = m_base + body - size;
        // Only the start of a huge buffer is filled, so that it stays unbacked.
        std::memset(m_base, kFill, body - size + checked());
    }
    ~CGuardedBuffer() { ::munmap(m_base, m_length); }
    CGuardedBuffer(const CGuardedBuffer&) = delete;
    CGuardedBuffer& operator=(const CGuardedBuffer&) = delete;

    unsigned char* data() { return m_data; }
    // The bytes checked for changes: the buffer's first MiB.
    size_t checked() const { return m_size < (1u << 20) ? m_size : (1u << 20); }
    // True when nothing before the buffer and nothing of it from `from` on has changed.
    bool untouched_from(size_t from) const {
        for (const unsigned char* p = m_base; p < m_data; ++p)
            if (*p != kFill) return false;
        for (size_t i = from; i < checked(); ++i)
            if (m_data[i] != kFill) return false;
        return true;
    }

  private:
    size_t m_size;
    size_t m_length = 0;
    unsigned char* m_base = nullptr;
    unsigned char* m_data = nullptr;
};

} // namespace testing_support
