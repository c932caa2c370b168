#include "proxy/open_device.h"

#include "log/log.h"

#include <algorithm>
#include <cstring>
#include <new>

SANE_Status COpenDevice::fetch_descriptors() {
    CControlChannel::Exchange exchange(m_ctl);
    if (!exchange.ok()) return SANE_STATUS_IO_ERROR;
    if (!exchange.send(wire::HandleRequest{wire::SANE_NET_GET_OPTION_DESCRIPTORS, 0}))
        return SANE_STATUS_IO_ERROR;
    // A cancel from the moment the request is out makes this fetch fail, once its reply is in.
    const uint32_t sent = m_ctl.cancel_count();

    // Taken over only when the whole reply has arrived, so a program that dies mid-reply leaves
    // the cache empty.
    wire::DescriptorList list;
    try {
        if (auto r = wire::Decode(exchange.link(), list); !r) return exchange.fail(r);
        if (list.count <= 0) return SANE_STATUS_EOF;
        m_options.take(std::move(list.descriptors));
    } catch (const std::bad_alloc&) {
        WriteLog("out of memory for %d option descriptors", list.count);
        return exchange.fail();
    }
    if (m_ctl.cancelled_since(sent)) return SANE_STATUS_CANCELLED;
    return SANE_STATUS_GOOD;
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
    const SANE_Int size = m_options.size(option);
    const bool set = action != SANE_ACTION_GET_VALUE;

    // A set that cannot be encoded for this descriptor is refused before anything goes out.
    if (set && IsWordType(type) && size != 4) return SANE_STATUS_INVAL;
    if (set && type == SANE_TYPE_STRING && size < 0) return SANE_STATUS_INVAL;
    if (set && size > wire::kMaxOptionSize) {
        WriteLog("option %d: size %d is past kMaxOptionSize (%d)", option, size, wire::kMaxOptionSize);
        return SANE_STATUS_INVAL;
    }

    // What of the caller's buffer may be written. A get has the option's whole size; a set of a
    // string only its own text: front-ends (scanimage, saned) pass a text just as long as the
    // value, often shorter than the option's size.
    size_t capacity = d.size > 0 ? static_cast<size_t>(d.size) : 0;
    size_t text_len = 0;
    if (set && type == SANE_TYPE_STRING) {
        text_len = value ? strnlen(static_cast<const char*>(value), capacity) : 0;
        capacity = value ? std::min(text_len + 1, capacity) : 0;
    }

    CControlChannel::Exchange exchange(m_ctl);
    if (!exchange.ok()) return SANE_STATUS_IO_ERROR;
    wire::ControlRequest request;
    request.option = option;
    request.action = action;
    request.type = type;
    request.size = size;
    request.set_flag = set ? 1 : 0;
    if (set && IsWordType(type)) request.word = value ? *static_cast<const SANE_Word*>(value) : 0;
    if (set && type == SANE_TYPE_STRING) {
        request.text = static_cast<const char*>(value);
        request.text_len = text_len;
    }
    if (!exchange.send(request)) return SANE_STATUS_IO_ERROR;
    // A cancel from the moment a get's request is out makes it fail, once its reply is in. A set
    // has reached the program by then and keeps its own status.
    const uint32_t sent = m_ctl.cancel_count();

    // The reply's value is staged, no further than the caller's buffer takes it, and handed over
    // only once the whole reply has arrived.
    wire::ControlReply reply;
    try {
        if (auto r = wire::Decode(exchange.link(), reply, capacity); !r) return exchange.fail(r);
    } catch (const std::bad_alloc&) {
        return exchange.fail();
    }
    if (!set && m_ctl.cancelled_since(sent)) return SANE_STATUS_CANCELLED;

    // A backend that refuses a value must not look like one that took it. Other actions keep
    // the reply whatever its status says.
    const bool refusable = action == SANE_ACTION_SET_VALUE || action == SANE_ACTION_SET_AUTO;
    if (refusable && reply.status != 0) return StatusFromWire(reply.status);

    SetRawEnum(d.type, reply.type);
    if (IsWordType(reply.type)) {
        // The next request carries the size as received; the front-end is never promised more
        // than the buffers it has sized so far can take.
        m_options.size(option) = reply.size;
        if (reply.size > d.size)
            WriteLog("option %d: reply size %d cut to its capacity %d", option, reply.size, d.size);
        else
            d.size = reply.size > 0 ? reply.size : 0;
    }
    if (value != nullptr) {
        if (!reply.words.empty())
            std::memcpy(value, reply.words.data(), reply.words.size() * sizeof(SANE_Word));
        if (reply.type == SANE_TYPE_STRING && !reply.bytes.empty()) {
            // The text up to its NUL, always ended inside the buffer.
            const auto* nul =
                static_cast<const char*>(std::memchr(reply.bytes.data(), '\0', reply.bytes.size()));
            size_t n = nul ? static_cast<size_t>(nul - reply.bytes.data()) : reply.bytes.size();
            if (n >= capacity) n = capacity - 1;
            char* out = static_cast<char*>(value);
            std::memcpy(out, reply.bytes.data(), n);
            out[n] = '\0';
        }
    }
    if (info != nullptr) *info = reply.info;
    return SANE_STATUS_GOOD;
}
