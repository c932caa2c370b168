#include "capture/capture.h"

#include "log/log.h"
#include "base/unique_fd.h"
#include "codec/wire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace capture {

namespace {

static_assert(std::atomic<int>::is_always_lock_free);

// The line buffer of the calling thread's side: a message of the largest kind (an option
// descriptor list) passes through it in a few writes.
constexpr size_t kBufferSize = 64 * 1024;
// Files of one process in one second are told apart by a sequence number; this many tries before
// giving up on a directory full of our own names.
constexpr int kNameTries = 1000;

std::atomic<unsigned> g_sequence{0};

int64_t Micros(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The directory as the capture needs it: ours and writable by no one else, so nobody can plant or
// swap a file under us. Returns its descriptor, or -1 with the reason.
UniqueFD OpenDirectory(const char* path, const char*& why) {
    UniqueFD dir = AboveStdio(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.owns()) {
        why = std::strerror(errno);
        return UniqueFD();
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) {
        why = std::strerror(errno);
        return UniqueFD();
    }
    if (st.st_uid != ::geteuid()) {
        why = "the directory belongs to another user";
        return UniqueFD();
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "others may write to the directory";
        return UniqueFD();
    }
    return dir;
}

// Image bytes go into the file too only when asked for with exactly "1".
bool WithData() {
    const char* data = ::secure_getenv(kDataVariable);
    return data != nullptr && std::strcmp(data, "1") == 0;
}

struct tm UtcNow() {
    const time_t now = std::time(nullptr);
    struct tm utc {};
    ::gmtime_r(&now, &utc);
    return utc;
}

// Room for "mq4410-<stamp>-<pid>-<sequence>.capture".
constexpr size_t kNameSize = 96;

// A new file of ours in the directory, its name in `name`: made with O_EXCL under a name that
// no other capture of this process uses, never through a link someone planted. Invalid, with
// the reason, when none could be made.
UniqueFD OpenNewFile(int dir, const struct tm& utc, char (&name)[kNameSize], const char*& why) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    for (int i = 0; i < kNameTries; ++i) {
        std::snprintf(name, sizeof name, "mq4410-%s-%d-%u.capture", stamp, static_cast<int>(::getpid()),
                      g_sequence.fetch_add(1));
        UniqueFD file =
            AboveStdio(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.owns()) return file;
        if (errno != EEXIST) break;
    }
    why = std::strerror(errno);
    return UniqueFD();
}

// The one log line of a capture that cannot be made; the handle goes on without one.
std::nullptr_t Dropped(const char* path, const char* why) {
    WriteLog("capture dropped: %s: %s", path, why);
    return nullptr;
}

// A header token: device and model names carry no spaces, but make sure.
void Token(CText& t, const char* s) {
    for (; s != nullptr && *s != '\0'; ++s)
        t.ch(*s == ' ' || *s == '\n' ? '_' : *s);
}

} // namespace

std::unique_ptr<CCapture> CCapture::Open(const char* device, const char* model) noexcept {
    const char* path = ::secure_getenv(kDirectoryVariable);
    if (path == nullptr || path[0] == '\0') return nullptr;

    const char* why = nullptr;
    UniqueFD dir = OpenDirectory(path, why);
    if (!dir.owns()) return Dropped(path, why);
    const struct tm utc = UtcNow();
    char name[kNameSize];
    UniqueFD file = OpenNewFile(dir.get(), utc, name, why);
    if (!file.owns()) return Dropped(path, why);
    std::unique_ptr<CCapture> capture = Make(WithData(), path, name, why);
    if (capture == nullptr) {
        ::unlinkat(dir.get(), name, 0);
        return Dropped(path, why);
    }
    capture->m_fd = file.release();
    capture->write_header(device, model, utc);
    if (capture->m_dropped) return nullptr;
    WriteLog("capture %s", capture->m_path);
    return capture;
}

std::unique_ptr<CCapture> CCapture::Make(bool data, const char* directory, const char* name,
                                         const char*& why) noexcept {
    std::unique_ptr<CCapture> capture(new (std::nothrow) CCapture(data));
    if (capture == nullptr || capture->m_buf == nullptr) {
        why = "out of memory";
        return nullptr;
    }
    if (std::snprintf(capture->m_path, sizeof capture->m_path, "%s/%s", directory, name) >=
        static_cast<int>(sizeof capture->m_path)) {
        why = "the path is too long";
        return nullptr;
    }
    return capture;
}

void CCapture::write_header(const char* device, const char* model, const struct tm& utc) noexcept {
    char started[40];
    std::strftime(started, sizeof started, "%Y-%m-%dT%H:%M:%SZ", &utc);
    CText& t = m_out;
    t.text("# The conversation of one mq4410 handle with its backend program.\n"
           "# <seconds> <direction: > to the program, < from it, - the library's note> <field>\n");
    t.text(kMagic).ch(' ').number(kFormatVersion).text(" device ");
    Token(t, device);
    t.text(" model ");
    Token(t, model);
    t.text(" started ").text(started).text(" data ").text(m_data ? "yes" : "no").ch('\n');
    flush();
}

CCapture::CCapture(bool data) noexcept
    : m_data(data), m_t0(Micros(CLOCK_MONOTONIC)), m_buf(new (std::nothrow) char[kBufferSize]),
      m_out(m_buf.get(), m_buf ? kBufferSize : 0, &CCapture::Spill, this),
      m_cancel(m_cancel_buf, kCancelBufferSize) {}

CCapture::~CCapture() {
    image_stop();
    flush_cancels();
    flush();
    if (m_fd > 0) ::close(m_fd);
}

int64_t CCapture::now() const noexcept { return Micros(CLOCK_MONOTONIC) - m_t0; }

bool CCapture::Spill(void* self, const char* data, size_t n) {
    return static_cast<CCapture*>(self)->write_out(data, n);
}

bool CCapture::write_out(const char* data, size_t n) noexcept {
    if (m_dropped) return false;
    while (n > 0) {
        const ssize_t w = ::write(m_fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            drop(w < 0 ? std::strerror(errno) : "nothing written");
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void CCapture::drop(const char* why) noexcept {
    if (m_dropped) return;
    m_dropped = true;
    WriteLog("capture dropped: %s: %s", m_path, why);
    ::close(m_fd);
    m_fd = -1;
}

void CCapture::flush() noexcept {
    if (!m_dropped && m_out.size() > 0) (void)write_out(m_out.data(), m_out.size());
    m_out.clear();
}

void CCapture::flush_cancels() noexcept {
    int expected = kFree;
    if (!m_cancel_state.compare_exchange_strong(expected, kClaimed)) return;
    if (m_cancel.size() > 0) {
        m_out.text(m_cancel.data(), m_cancel.size());
        m_cancel.clear();
    }
    const int lost = m_cancels_lost.exchange(0);
    m_cancel_state.store(kFree);
    if (lost > 0) m_out.seconds(now()).text(" - lost ").number(lost).ch('\n');
}

CText* CCapture::line(Direction d, bool field, bool socket) noexcept {
    CText* t = &m_out;
    // Only the socket's fields can belong to a cancel; the image channel and the notes are always
    // the calling thread's, even while a cancel runs on another.
    switch (socket ? m_in_cancel.load() : 0) {
    case 1: t = &m_cancel; break;
    case 2: return nullptr;
    default:
        if (m_dropped) return nullptr;
        flush_cancels();
        break;
    }
    t->seconds(now()).ch(' ').ch(static_cast<char>(d)).text(field ? "   " : " ");
    return t;
}

void CCapture::finish(CText& t) noexcept {
    t.ch('\n');
    // The calling thread's lines go out at the end of each message; a big one in pieces.
    if (&t == &m_out && m_out.size() > kBufferSize / 2) flush();
}

namespace {

// A field name as one token ("set flag" -> set_flag).
void Name(CText& t, const char* name) {
    for (; name != nullptr && *name != '\0'; ++name)
        t.ch(*name == ' ' ? '_' : *name);
}

// A message line from the codec's name for a layout: "START reply" -> START. A request named by
// its layout alone ("request") is named by its procedure word instead, when it has one.
void MessageLine(CText& t, const char* message) {
    size_t n = std::strlen(message);
    for (const char* suffix : {" request", " reply"}) {
        const size_t k = std::strlen(suffix);
        if (n >= k && std::strcmp(message + n - k, suffix) == 0) {
            n -= k;
            break;
        }
    }
    if (n == 0 || std::strcmp(message, "request") == 0) {
        t.text("REQUEST");
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const char c = message[i];
        t.ch(c == ' ' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
    }
}

} // namespace

void CCapture::begin(wire::Direction dir, const char* message) noexcept {
    if (dir == wire::Direction::image) return;
    if (dir == wire::Direction::request) {
        // Named by its procedure word, which is its first field.
        m_pending = message;
        return;
    }
    if (CText* t = line(Side(dir), false, true)) {
        MessageLine(*t, message);
        finish(*t);
    }
}

void CCapture::write_pending(int32_t procedure) noexcept {
    const char* message = m_pending;
    if (message == nullptr) return;
    m_pending = nullptr;
    if (CText* t = line(Direction::to_program, false, true)) {
        if (procedure >= 0) {
            char buf[16];
            t->text(MessageName(procedure, buf));
        } else {
            MessageLine(*t, message);
        }
        finish(*t);
    }
}

CText* CCapture::field_line(wire::Direction dir, int32_t procedure) noexcept {
    write_pending(procedure);
    return line(Side(dir), true, true);
}

void CCapture::word(wire::Direction dir, const char* name, int32_t value) noexcept {
    if (dir == wire::Direction::image) {
        if (static_cast<uint32_t>(value) != wire::kEndMarker) image_header(static_cast<uint32_t>(value));
        return;
    }
    const bool procedure = m_pending != nullptr && std::strcmp(name, "procedure") == 0 && value >= 0;
    if (CText* t = field_line(dir, procedure ? value : -1)) {
        t->text("word ");
        Name(*t, name);
        t->ch(' ').number(value);
        finish(*t);
    }
}

void CCapture::string(wire::Direction dir, const char* name, uint32_t len, const char* text) noexcept {
    if (CText* t = field_line(dir, -1)) {
        t->text("string ");
        Name(*t, name);
        t->ch(' ').number(len).ch(' ');
        // The bytes without the NUL that ends them, which the length implies; none when they were
        // never read.
        const size_t shown = text != nullptr && len > 0 ? len - 1 : 0;
        t->quoted(text, shown);
        finish(*t);
    }
}

void CCapture::bytes(wire::Direction dir, const char* name, const void* data, size_t n) noexcept {
    if (dir == wire::Direction::image) {
        if (std::strcmp(name, "status") == 0 && n == 1)
            image_end(*static_cast<const unsigned char*>(data));
        else
            image_bytes(data, n);
        return;
    }
    if (CText* t = field_line(dir, -1)) {
        t->text("bytes ");
        Name(*t, name);
        t->ch(' ').number(static_cast<int64_t>(n)).ch(' ').quoted(data, n);
        finish(*t);
    }
}

void CCapture::end(wire::Direction dir, bool ok) noexcept {
    // A channel that ends early is told by the library, which knows a cancel from a cut.
    if (dir == wire::Direction::image) return;
    write_pending(-1);
    if (!ok) {
        if (CText* t = line(Side(dir), true, true)) {
            t->text("short");
            finish(*t);
        }
    }
    if (m_in_cancel.load() == 0) flush();
}

void CCapture::channel(bool opened) noexcept {
    m_channel_live = opened;
    if (CText* t = line(Direction::note, false, false)) {
        t->text(opened ? "channel open" : "channel failed");
        finish(*t);
        flush();
    }
}

void CCapture::record_line(bool partial) noexcept {
    if (m_carry_len > 0) data_line(m_carry, m_carry_len);
    m_carry_len = 0;
    if (CText* t = line(Direction::from_program, false, false)) {
        t->text("image record ").number(m_record_length).text(" fnv1a64 ").hex(m_sum, 16);
        if (partial) t->text(" partial ").number(m_record_read);
        finish(*t);
    }
    m_record_open = false;
}

void CCapture::data_line(const unsigned char* p, size_t n) noexcept {
    if (CText* t = line(Direction::from_program, false, false)) {
        t->text("image data ").hex_bytes(p, n);
        finish(*t);
    }
}

void CCapture::image_header(uint32_t length) noexcept {
    image_stop();
    m_record_open = true;
    m_record_length = length;
    m_record_read = 0;
    m_sum = kChecksumStart;
    if (length == 0) record_line(false);
}

void CCapture::image_bytes(const void* data, size_t n) noexcept {
    if (!m_record_open || n == 0) return;
    m_sum = Checksum(m_sum, data, n);
    m_record_read += static_cast<uint32_t>(n);
    if (m_data) {
        const auto* p = static_cast<const unsigned char*>(data);
        while (n > 0) {
            const size_t take = n < kDataPerLine - m_carry_len ? n : kDataPerLine - m_carry_len;
            std::memcpy(m_carry + m_carry_len, p, take);
            m_carry_len += take;
            p += take;
            n -= take;
            if (m_carry_len == kDataPerLine) {
                data_line(m_carry, m_carry_len);
                m_carry_len = 0;
            }
        }
    }
    if (m_record_read >= m_record_length) {
        record_line(false);
        flush();
    }
}

void CCapture::image_end(int status) noexcept {
    image_stop();
    m_channel_live = false;
    if (CText* t = line(Direction::from_program, false, false)) {
        t->text("image end ").number(status);
        finish(*t);
        flush();
    }
}

void CCapture::image_cut() noexcept {
    // Only a channel that is still live can end early: after its end marker the read's status is
    // the program's.
    if (!m_channel_live) return;
    m_channel_live = false;
    image_stop();
    if (CText* t = line(Direction::from_program, false, false)) {
        t->text("image cut");
        finish(*t);
        flush();
    }
}

void CCapture::image_stop() noexcept {
    if (m_record_open) record_line(true);
}

CCapture::CCancelScope::CCancelScope(CCapture* capture) noexcept : m_capture(capture) {
    if (m_capture == nullptr) return;
    int expected = kFree;
    m_claimed = m_capture->m_cancel_state.compare_exchange_strong(expected, kClaimed);
    m_start = m_claimed ? m_capture->m_cancel.size() : 0;
    m_previous = m_capture->m_in_cancel.exchange(m_claimed ? 1 : 2);
}

CCapture::CCancelScope::~CCancelScope() {
    if (m_capture == nullptr) return;
    if (m_discard) {
        if (m_claimed) m_capture->m_cancel.truncate(m_start);
    } else if (!m_claimed || m_capture->m_cancel.overflowed()) {
        // Half a cancel would read as a broken exchange: keep none of it.
        if (m_claimed) m_capture->m_cancel.truncate(m_start);
        m_capture->m_cancels_lost.fetch_add(1);
    }
    m_capture->m_in_cancel.store(m_previous);
    if (m_claimed) m_capture->m_cancel_state.store(kFree);
}

} // namespace capture
