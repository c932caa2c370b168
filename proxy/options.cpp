#include "proxy/open_device.h"

#include "log/log.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

const char kZeros[512] = {};

// Sends n zero bytes without an allocation of the option's (untrusted) size.
bool WriteZeros(wire::Port fd, size_t n) {
    while (n > 0) {
        size_t chunk = n < sizeof kZeros ? n : sizeof kZeros;
        if (!wire::writeBytes(fd, kZeros, chunk)) return false;
        n -= chunk;
    }
    return true;
}

} // namespace

SANE_Status COpenDevice::fetch_descriptors() {
    const uint32_t epoch = m_ctl.cancels();
    CControlChannel::Exchange exchange(m_ctl, epoch);
    if (!exchange.ok()) return SANE_STATUS_IO_ERROR;
    const wire::Port fd = exchange.port();
    if (!wire::writeWord(fd, wire::SANE_NET_GET_OPTION_DESCRIPTORS) || !wire::writeWord(fd, 0))
        return exchange.fail();
    // A cancel from the moment the request is out makes this fetch fail, once its reply is in.
    const uint32_t sent = m_ctl.cancels();
    int32_t n = 0;
    if (!wire::readWord(fd, n)) return exchange.fail();
    if (n <= 0) return SANE_STATUS_EOF;
    const SANE_Status s = m_options.decode(exchange, n);
    if (s == SANE_STATUS_GOOD && (m_ctl.cancels() != sent || m_ctl.closing())) return SANE_STATUS_CANCELLED;
    return s;
}

const SANE_Option_Descriptor* COpenDevice::get_option_descriptor(int option) {
    if (m_options.empty()) {
        // A cancelled fetch gives null, as a failed one; its descriptors are kept if whole.
        if (fetch_descriptors() == SANE_STATUS_CANCELLED || m_options.empty()) return nullptr;
    }
    if (option >= m_options.m_num) {
        WriteLog("option(%d) >= m_num(%d)", option, m_options.m_num);
        return nullptr;
    }
    if (option < 0) return nullptr;
    return &m_options.m_desc[option];
}

SANE_Status COpenDevice::control_option(int option, SANE_Action action, void* value, SANE_Int* info) {
    // A null value is allowed for SET_AUTO only, as the SANE standard says.
    if (value == nullptr && action != SANE_ACTION_SET_AUTO) return SANE_STATUS_INVAL;
    if (m_options.empty()) {
        SANE_Status s = fetch_descriptors();
        if (s == SANE_STATUS_IO_ERROR || s == SANE_STATUS_CANCELLED) return s;
        if (m_options.empty()) return SANE_STATUS_EOF;
    }
    if (option < 0 || option >= m_options.m_num) return SANE_STATUS_INVAL;
    if (m_ctl.broken()) return SANE_STATUS_IO_ERROR;

    SANE_Option_Descriptor& d = m_options.m_desc[option];
    const SANE_Word type = RawEnum(d.type);
    const SANE_Int size = d.size;
    const bool set = action != SANE_ACTION_GET_VALUE;

    // A set that cannot be encoded for this descriptor is refused before anything goes out.
    if (set && IsWordType(type) && size != 4) return SANE_STATUS_INVAL;
    if (set && type == SANE_TYPE_STRING && size < 0) return SANE_STATUS_INVAL;

    // What of the caller's buffer may be written. A get has the option's whole size; a set of a
    // string only its own text: front-ends (scanimage, saned) pass a text just as long as the
    // value, often shorter than the option's size.
    size_t capacity = size > 0 ? static_cast<size_t>(size) : 0;
    size_t text_len = 0;
    if (set && type == SANE_TYPE_STRING) {
        text_len = value ? strnlen(static_cast<const char*>(value), capacity) : 0;
        capacity = value ? std::min(text_len + 1, capacity) : 0;
    }

    CControlChannel::Exchange exchange(m_ctl, m_ctl.cancels());
    if (!exchange.ok()) return SANE_STATUS_IO_ERROR;
    const wire::Port fd = exchange.port();
    if (!wire::writeWord(fd, wire::SANE_NET_CONTROL_OPTION) || !wire::writeWord(fd, 0) ||
        !wire::writeWord(fd, option) || !wire::writeWord(fd, action) || !wire::writeWord(fd, type) ||
        !wire::writeWord(fd, size) || !wire::writeWord(fd, set ? 1 : 0))
        return exchange.fail();
    if (set) {
        if (IsWordType(type)) {
            SANE_Word w = value ? *static_cast<const SANE_Word*>(value) : 0;
            if (!wire::writeWord(fd, w)) return exchange.fail();
        } else if (type == SANE_TYPE_STRING) {
            // The text up to its NUL and then zeros: never read past the caller's text.
            if (!wire::writeBytes(fd, value, text_len) ||
                !WriteZeros(fd, static_cast<size_t>(size) - text_len))
                return exchange.fail();
        }
    }

    // A cancel from the moment a get's request is out makes it fail, once its reply is in. A set
    // has reached the program by then and keeps its own status.
    const uint32_t sent = m_ctl.cancels();
    int32_t status = 0, infoword = 0, t = 0;
    if (!wire::readWord(fd, status) || !wire::readWord(fd, infoword) || !wire::readWord(fd, t))
        return exchange.fail();

    // The reply's value is staged and handed over only once the whole reply has arrived.
    std::vector<SANE_Word> words;
    std::vector<char> bytes;
    SANE_Int newsize = size;
    bool string_reply = false;
    try {
        if (IsWordType(t)) {
            int32_t count = 0;
            if (!wire::readWord(fd, newsize) || !wire::readWord(fd, count)) return exchange.fail();
            for (int32_t k = 0; k < count; ++k) {
                SANE_Word w = 0;
                if (!wire::readWord(fd, w)) return exchange.fail();
                if ((words.size() + 1) * sizeof(SANE_Word) <= capacity) words.push_back(w);
            }
        } else if (t == SANE_TYPE_STRING) {
            string_reply = true;
            int32_t ignored = 0, len = 0;
            if (!wire::readWord(fd, ignored) || !wire::readWord(fd, len)) return exchange.fail();
            size_t total = len > 0 ? static_cast<size_t>(len) : 0;
            size_t keep = total < capacity ? total : capacity;
            bytes.resize(keep);
            if (!wire::readBytes(fd, bytes.data(), keep) || !wire::skipBytes(fd, total - keep))
                return exchange.fail();
        } else {
            int32_t a = 0, b = 0;
            if (!wire::readWord(fd, a) || !wire::readWord(fd, b)) return exchange.fail();
        }
    } catch (const std::bad_alloc&) {
        return exchange.fail();
    }
    uint32_t reslen = 0;
    if (SANE_Status s = exchange.read_string(reslen); s != SANE_STATUS_GOOD) return s;
    if (!set && (m_ctl.cancels() != sent || m_ctl.closing())) return SANE_STATUS_CANCELLED;

    // A backend that refuses a value must not look like one that took it. Other actions keep
    // the reply whatever its status says.
    const bool refusable = action == SANE_ACTION_SET_VALUE || action == SANE_ACTION_SET_AUTO;
    if (refusable && status != 0) return StatusFromWire(status);

    SetRawEnum(d.type, t);
    if (IsWordType(t)) d.size = newsize;
    if (value != nullptr) {
        if (!words.empty()) std::memcpy(value, words.data(), words.size() * sizeof(SANE_Word));
        if (string_reply && !bytes.empty()) {
            // The text up to its NUL, always ended inside the buffer.
            const auto* nul = static_cast<const char*>(std::memchr(bytes.data(), '\0', bytes.size()));
            size_t n = nul ? static_cast<size_t>(nul - bytes.data()) : bytes.size();
            if (n >= capacity) n = capacity - 1;
            char* out = static_cast<char*>(value);
            std::memcpy(out, bytes.data(), n);
            out[n] = '\0';
        }
    }
    if (info != nullptr) *info = infoword;
    return SANE_STATUS_GOOD;
}
