#include "proxy/open_device.h"

#include "log/log.h"

#include <algorithm>
#include <cstring>
#include <new>

SANE_Status COpenDevice::fetch_descriptors() {
    // A refresh that does not end with a list taken leaves the cache stale: the program has
    // changed its options, so the next call that needs them asks again.
    const bool refresh = !m_options.empty();
    CControlChannel::Exchange exchange(m_ctl);
    if (!exchange.ok()) return SANE_STATUS_IO_ERROR;
    if (!exchange.send(wire::HandleRequest{wire::SANE_NET_GET_OPTION_DESCRIPTORS, 0}))
        return SANE_STATUS_IO_ERROR;
    // A cancel from the moment the request is out makes this fetch fail, once its reply is in.
    const uint32_t sent = m_ctl.cancel_count();

    // Taken over only when the whole reply has arrived, so a program that dies mid-reply leaves
    // the cache as it was: empty, or the last good descriptors.
    wire::DescriptorList list;
    try {
        if (auto r = wire::Decode(exchange.link(), list); !r) return exchange.fail(r);
        if (list.count <= 0) {
            if (refresh) WriteLog("descriptors refused (count %d): the last ones stay", list.count);
            return SANE_STATUS_EOF;
        }
        // A first fetch keeps a whole list that a cancel overtook; a refresh keeps the last one.
        if (refresh && m_ctl.cancelled_since(sent)) return SANE_STATUS_CANCELLED;
        if (refresh) WriteLog("descriptors fetched again: %d", list.count);
        m_options.take(std::move(list.descriptors));
    } catch (const std::bad_alloc&) {
        WriteLog("out of memory for %d option descriptors", list.count);
        return exchange.fail();
    }
    if (m_ctl.cancelled_since(sent)) return SANE_STATUS_CANCELLED;
    return SANE_STATUS_GOOD;
}

SANE_Status COpenDevice::current_descriptors() {
    if (!m_options.empty() && !m_options.stale()) return SANE_STATUS_GOOD;
    return fetch_descriptors();
}

const SANE_Option_Descriptor* COpenDevice::look_up(int option) const {
    if (option >= m_options.count()) {
        WriteLog("option(%d) >= m_num(%d)", option, m_options.count());
        return nullptr;
    }
    return m_options.descriptor(option);
}

const SANE_Option_Descriptor* COpenDevice::get_option_descriptor(int option) {
    // A failed or cancelled first fetch gives null. A failed refresh keeps the last descriptors,
    // and this lookup already answers from them: front-ends (xsane) read what a lookup returns
    // without a check for null.
    const bool first = m_options.empty();
    if (current_descriptors() != SANE_STATUS_GOOD && first) return nullptr;
    const SANE_Option_Descriptor* d = look_up(option);
    if (d != nullptr) m_options.looked_up(option);
    return d;
}

SANE_Status COpenDevice::check_control(ControlCall& call) {
    // A null value is allowed for SET_AUTO only, as the SANE standard says.
    if (call.value == nullptr && call.action != SANE_ACTION_SET_AUTO) return SANE_STATUS_INVAL;
    // The request carries the option's type and size: a refresh that is due comes first.
    if (SANE_Status s = current_descriptors(); s != SANE_STATUS_GOOD) return s;
    const int option = call.option;
    if (option < 0 || option >= m_options.count()) return SANE_STATUS_INVAL;
    if (option >= m_options.listed()) {
        WriteLog("option %d is past the %d options now listed", option, m_options.listed());
        return SANE_STATUS_INVAL;
    }
    if (m_ctl.broken()) return SANE_STATUS_IO_ERROR;

    call.type = RawEnum(m_options.descriptor(option)->type);
    call.size = m_options.request_size(option);
    call.set = call.action != SANE_ACTION_GET_VALUE;
    // A set that cannot be encoded for this descriptor is refused before anything goes out.
    if (call.set && IsWordType(call.type) && call.size != 4) return SANE_STATUS_INVAL;
    if (call.set && call.type == SANE_TYPE_STRING && call.size < 0) return SANE_STATUS_INVAL;
    if (call.set && call.size > wire::kMaxOptionSize) {
        WriteLog("option %d: size %d is past kMaxOptionSize (%d)", option, call.size, wire::kMaxOptionSize);
        return SANE_STATUS_INVAL;
    }

    // What of the caller's buffer may be read and written. A get has the option's capacity; a set
    // of a string only its own text: front-ends (scanimage, saned) pass a text just as long as the
    // value, often shorter than the option's size. SET_AUTO reads nothing of the caller's.
    call.capacity = call.value ? m_options.capacity(option) : 0;
    call.shown_type = m_options.shown_type(option);
    if (call.action == SANE_ACTION_SET_VALUE && IsWordType(call.type) && call.capacity < sizeof(SANE_Word)) {
        WriteLog("option %d: a set reads a word, but the buffer the front-end was shown holds %zu bytes",
                 option, call.capacity);
        return SANE_STATUS_INVAL;
    }
    if (call.action == SANE_ACTION_SET_VALUE && call.type == SANE_TYPE_STRING) {
        call.text_len = strnlen(static_cast<const char*>(call.value), call.capacity);
        call.capacity = std::min(call.text_len + 1, call.capacity);
    }
    return SANE_STATUS_GOOD;
}

SANE_Status COpenDevice::run_control(const ControlCall& call, wire::ControlReply& reply) {
    CControlChannel::Exchange exchange(m_ctl);
    if (!exchange.ok()) return SANE_STATUS_IO_ERROR;
    wire::ControlRequest request;
    request.option = call.option;
    request.action = call.action;
    request.type = call.type;
    request.size = call.size;
    request.set_flag = call.set ? 1 : 0;
    // SET_AUTO sends the value fields the encoding needs, but none of the caller's bytes.
    if (call.action == SANE_ACTION_SET_VALUE && IsWordType(call.type))
        std::memcpy(&request.word, call.value, sizeof request.word);
    if (call.action == SANE_ACTION_SET_VALUE && call.type == SANE_TYPE_STRING) {
        request.text = static_cast<const char*>(call.value);
        request.text_len = call.text_len;
    }
    if (!exchange.send(request)) return SANE_STATUS_IO_ERROR;
    // A cancel from the moment a get's request is out makes it fail, once its reply is in. A set
    // has reached the program by then and keeps its own status.
    const uint32_t sent = m_ctl.cancel_count();

    // The reply's value is staged, no further than the caller's buffer takes it, and handed over
    // only once the whole reply has arrived.
    try {
        if (auto r = wire::Decode(exchange.link(), reply, call.capacity); !r) return exchange.fail(r);
    } catch (const std::bad_alloc&) {
        return exchange.fail();
    }
    if (!call.set && m_ctl.cancelled_since(sent)) return SANE_STATUS_CANCELLED;
    return SANE_STATUS_GOOD;
}

SANE_Status COpenDevice::apply_control(const ControlCall& call, const wire::ControlReply& reply,
                                       SANE_Int* info) {
    // A refusal carries no value: the caller's buffer, its info and the descriptor stay as they
    // were, as SANE's net backend leaves them.
    if (reply.status != SANE_STATUS_GOOD) {
        WriteLog("option %d: the program refused the %s with status %d", call.option,
                 call.action == SANE_ACTION_GET_VALUE ? "get" : "set", reply.status);
        return StatusFromWire(reply.status);
    }
    m_options.rewrite(call.option, reply.type, IsWordType(reply.type), reply.size);
    // The decoder kept no more than call.capacity; the copy keeps to it on its own all the same.
    auto* out = static_cast<unsigned char*>(call.value);
    if (out != nullptr && !reply.words.empty()) {
        const size_t n = std::min(reply.words.size() * sizeof(SANE_Word),
                                  call.capacity / sizeof(SANE_Word) * sizeof(SANE_Word));
        std::memcpy(out, reply.words.data(), n);
        m_written = {call.shown_type, n};
    }
    if (out != nullptr && reply.type == SANE_TYPE_STRING && !reply.bytes.empty() && call.capacity > 0) {
        // The text up to its NUL, always ended inside the buffer.
        const auto* nul = static_cast<const char*>(std::memchr(reply.bytes.data(), '\0', reply.bytes.size()));
        const size_t n = std::min(nul ? static_cast<size_t>(nul - reply.bytes.data()) : reply.bytes.size(),
                                  call.capacity - 1);
        std::memcpy(out, reply.bytes.data(), n);
        out[n] = '\0';
        m_written = {call.shown_type, n + 1};
    }
    if (info != nullptr) *info = reply.info;
    // The front-end reads the descriptors again; the next call that needs them fetches them.
    if ((reply.info & SANE_INFO_RELOAD_OPTIONS) != 0) m_options.mark_stale();
    return SANE_STATUS_GOOD;
}

SANE_Status COpenDevice::control_option(int option, SANE_Action action, void* value, SANE_Int* info) {
    m_written = {};
    ControlCall call;
    call.option = option;
    call.action = action;
    call.value = value;
    if (SANE_Status s = check_control(call); s != SANE_STATUS_GOOD) return s;
    wire::ControlReply reply;
    if (SANE_Status s = run_control(call, reply); s != SANE_STATUS_GOOD) return s;
    return apply_control(call, reply, info);
}
