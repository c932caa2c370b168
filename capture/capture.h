// Capture of one handle's conversation with its backend program, for bug reports: with
// SANE_MQ4410_CAPTURE naming a directory, each open handle writes every field of every request and
// reply, and its image records, to a new file there (format.h). Off, it is a null pointer.
//
// The directory must belong to the effective user and be writable by no one else; each file is
// created new (O_EXCL, O_NOFOLLOW, mode 0600). A capture that cannot be written is dropped with one
// log line: it never changes what the library does.
//
// Who may touch what:
//   - The handle's calling thread (open, the exchanges, read, close): everything but the cancel
//     buffer. It alone writes the file, and writes out what cancels left in the cancel buffer
//     before each line of its own.
//   - cancel, from any thread or a signal handler: only the cancel buffer, claimed with
//     m_cancel_state for the length of a CCancelScope. It never waits: a cancel that finds the
//     buffer claimed loses its lines, and the file says how many cancels were lost. No allocation,
//     no lock, only async-signal-safe calls on that path.
#pragma once

#include "capture/format.h"
#include "codec/observer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace capture {

// The environment settings; read with secure_getenv, so a set-user-ID front-end ignores them.
inline constexpr char kDirectoryVariable[] = "SANE_MQ4410_CAPTURE";
inline constexpr char kDataVariable[] = "SANE_MQ4410_CAPTURE_DATA";

class CCapture final : public wire::CFieldObserver {
  public:
    // Null when capture is off, or when no file can be made (then with one log line).
    static std::unique_ptr<CCapture> Open(const char* device, const char* model) noexcept;
    ~CCapture() override;
    CCapture(const CCapture&) = delete;
    CCapture& operator=(const CCapture&) = delete;

    // Every field the codec moves on the socket and the data channel, in order.
    void begin(wire::Direction dir, const char* message) noexcept override;
    void word(wire::Direction dir, const char* name, int32_t value) noexcept override;
    void string(wire::Direction dir, const char* name, uint32_t len, const char* text) noexcept override;
    void bytes(wire::Direction dir, const char* name, const void* data, size_t n) noexcept override;
    void end(wire::Direction dir, bool ok) noexcept override;

    // What became of START's channel.
    void channel(bool opened) noexcept;
    // The channel ended before its end marker (nothing when it has had its end marker).
    void image_cut() noexcept;
    // The library gave the channel up (cancel, a new start): a record read only in part is noted.
    void image_stop() noexcept;

    // While one lives, the socket's fields go to the cancel buffer: the CANCEL exchange, which may
    // run in a signal handler or on another thread, is captured through it.
    class CCancelScope {
      public:
        explicit CCancelScope(CCapture* capture) noexcept;
        ~CCancelScope();
        CCancelScope(const CCancelScope&) = delete;
        CCancelScope& operator=(const CCancelScope&) = delete;
        // What the scope recorded did not go out (a request the socket could not take at once):
        // none of its lines is kept, and no cancel counts as lost.
        void discard() noexcept { m_discard = true; }

      private:
        CCapture* m_capture;
        size_t m_start = 0;
        bool m_claimed = false;
        bool m_discard = false;
        int m_previous = 0;
    };

  private:
    explicit CCapture(bool data) noexcept;
    // The object for a file just made: null when memory or the path's room runs out, with why.
    static std::unique_ptr<CCapture> Make(bool data, const char* directory, const char* name,
                                          const char*& why) noexcept;
    // The file's first lines: what it is, the device and model, when it started, data or not.
    void write_header(const char* device, const char* model, const struct tm& utc) noexcept;
    static bool Spill(void* self, const char* data, size_t n);
    bool write_out(const char* data, size_t n) noexcept;
    void drop(const char* why) noexcept;
    // The buffer a line goes to, with its time and direction written; null when it is to be dropped.
    // Socket lines go to the cancel buffer while a cancel runs.
    CText* line(Direction d, bool field, bool socket) noexcept;
    // A request's line, which waits for its procedure word (-1: none came).
    void write_pending(int32_t procedure) noexcept;
    // A field's line, after its request's line if that is still to come.
    CText* field_line(wire::Direction dir, int32_t procedure) noexcept;
    static Direction Side(wire::Direction dir) {
        return dir == wire::Direction::request ? Direction::to_program : Direction::from_program;
    }
    void image_header(uint32_t length) noexcept;
    void image_bytes(const void* data, size_t n) noexcept;
    void image_end(int status) noexcept;
    void finish(CText& t) noexcept;
    void flush() noexcept;
    void flush_cancels() noexcept;
    void record_line(bool partial) noexcept;
    void data_line(const unsigned char* p, size_t n) noexcept;
    int64_t now() const noexcept;

    int m_fd = -1;
    bool m_data;
    // The file's path, for the log line that drops it.
    char m_path[4096] = "";
    bool m_dropped = false;
    int64_t m_t0 = 0;
    std::unique_ptr<char[]> m_buf;
    CText m_out;

    // A request's begin, written with its first field (by its procedure word) or its end.
    const char* m_pending = nullptr;

    // START's channel is open and has not had its end marker.
    bool m_channel_live = false;
    // The current image record.
    bool m_record_open = false;
    uint32_t m_record_length = 0;
    uint32_t m_record_read = 0;
    uint64_t m_sum = kChecksumStart;
    unsigned char m_carry[kDataPerLine] = {};
    size_t m_carry_len = 0;

    // The cancel buffer (see the top of this file).
    static constexpr size_t kCancelBufferSize = 8192;
    enum { kFree = 0, kClaimed = 1 };
    std::atomic<int> m_cancel_state{kFree};
    // 0: no cancel under way; 1: a cancel's lines go to the buffer; 2: they are dropped.
    std::atomic<int> m_in_cancel{0};
    std::atomic<int> m_cancels_lost{0};
    char m_cancel_buf[kCancelBufferSize];
    CText m_cancel;
};

} // namespace capture
