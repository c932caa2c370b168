#include "sim/server.h"

#include <utility>

namespace sim {

namespace {

// Byte-order word of a START reply, as SANE's network protocol marks a little-endian host.
constexpr int32_t kByteOrder = 0x1234;

} // namespace

CSimServer::CSimServer(int in, int out, std::string device)
    : m_in(in), m_out(out), m_link{&m_in, &m_gather, m_text, nullptr}, m_device(std::move(device)) {}

void CSimServer::run() {
    for (;;) {
        int32_t procedure = 0;
        if (!wire::DecodeProcedure(m_link, procedure)) break;
        bool go_on = true;
        switch (procedure) {
        case wire::SANE_NET_INIT: go_on = on_init(); break;
        case wire::SANE_NET_OPEN: go_on = on_open(); break;
        case wire::SANE_NET_CLOSE: go_on = on_close(); break;
        case wire::SANE_NET_GET_OPTION_DESCRIPTORS: go_on = on_get_option_descriptors(); break;
        case wire::SANE_NET_CONTROL_OPTION: go_on = on_control_option(); break;
        case wire::SANE_NET_GET_PARAMETERS: go_on = on_get_parameters(); break;
        case wire::SANE_NET_START: go_on = on_start(); break;
        case wire::SANE_NET_CANCEL: go_on = on_cancel(); break;
        case wire::SANE_NET_EXIT: go_on = false; break;
        default:
            // A request this program does not serve (GET_DEVICES, AUTHORIZE or garbage): its
            // layout is unknown, so the answer is a bare status word.
            go_on = wire::Encode(m_link, wire::StatusReply{SANE_STATUS_UNSUPPORTED});
            break;
        }
        if (!go_on) break;
    }
    m_stream.stop();
}

bool CSimServer::read_handle(bool& valid) {
    wire::HandleRequest request;
    if (!wire::Decode(m_link, request)) return false;
    valid = m_open && request.handle == 0;
    return true;
}

bool CSimServer::on_init() {
    wire::InitRequest request;
    if (!wire::Decode(m_link, request)) return false;
    m_initialised = true;
    return wire::Encode(m_link, wire::InitReply{SANE_STATUS_GOOD, SANE_VERSION_CODE(1, 0, 3)});
}

bool CSimServer::on_open() {
    wire::OpenRequest request;
    if (!wire::Decode(m_link, request)) return false;
    SANE_Status status = SANE_STATUS_GOOD;
    if (!m_initialised || !request.name_fits || request.name.value_or("") != m_device)
        status = SANE_STATUS_INVAL;
    else if (m_open)
        status = SANE_STATUS_DEVICE_BUSY;
    if (status == SANE_STATUS_GOOD) {
        m_open = true;
        m_values = COptionValues{};
        m_pages = 0;
        m_back_pending = false;
    }
    return wire::Encode(m_link, wire::OpenReply{status, 0, std::nullopt});
}

bool CSimServer::on_close() {
    bool valid = false;
    if (!read_handle(valid)) return false;
    if (valid) {
        m_stream.stop();
        m_open = false;
    }
    return true;
}

namespace {

std::optional<std::string> Text(const char* t) {
    if (t == nullptr) return std::nullopt;
    return std::string(t);
}

wire::Descriptor ToWire(const OptionDesc& d) {
    wire::Descriptor w;
    w.name = Text(d.name);
    w.title = Text(d.title);
    w.desc = Text(d.desc);
    w.type = d.type;
    w.unit = d.unit;
    w.size = d.size;
    w.cap = d.cap;
    w.constraint_type = d.constraint_type;
    w.range = d.range;
    w.words = d.words;
    for (const char* s : d.strings)
        w.strings.push_back(Text(s));
    return w;
}

} // namespace

bool CSimServer::on_get_option_descriptors() {
    bool valid = false;
    if (!read_handle(valid)) return false;
    // The reply has no status word: a count of 0 is how the library learns of a refusal.
    wire::DescriptorList list;
    if (valid) {
        for (int i = 0; i < NUM_OPTIONS; ++i)
            list.descriptors.push_back(ToWire(m_values.descriptor(i)));
        list.count = static_cast<int32_t>(list.descriptors.size());
    }
    return wire::Encode(m_link, list);
}

void CSimServer::put_option_value(wire::ControlReply& reply, int option) const {
    const OptionDesc& d = option_descriptors()[static_cast<size_t>(option)];
    reply.size = d.size;
    switch (d.type) {
    case SANE_TYPE_BOOL:
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED: reply.words = {m_values.word(option)}; return;
    case SANE_TYPE_STRING: {
        // The text and its NUL, no more: saned hands the backend a buffer only as long as the
        // value its client sent, not the option's size, and the library copies what comes.
        const std::string text = m_values.text(option);
        reply.bytes.assign(text.c_str(), text.size() + 1);
        return;
    }
    default: reply.size = 0; return;
    }
}

bool CSimServer::on_control_option() {
    wire::ControlRequest request;
    size_t bytes = 0;
    if (!wire::Decode(m_link, request, m_value, sizeof m_value, bytes)) return false;
    const int32_t option = request.option, action = request.action, type = request.type, size = request.size;
    const bool valid = m_open && request.handle == 0;
    const SANE_Word word = request.word;

    const auto& descs = option_descriptors();
    const bool known = option >= 0 && option < static_cast<int32_t>(descs.size());
    SetResult result{SANE_STATUS_GOOD, 0};
    if (!valid || !known || type != descs[static_cast<size_t>(option)].type) {
        result.status = SANE_STATUS_INVAL;
    } else {
        const OptionDesc& d = descs[static_cast<size_t>(option)];
        if (!m_values.active(option)) {
            // As SANE backends answer for an inactive option, a get as well as a set.
            result.status = SANE_STATUS_INVAL;
        } else if (action == SANE_ACTION_GET_VALUE) {
            if (d.type == SANE_TYPE_GROUP || d.type == SANE_TYPE_BUTTON) result.status = SANE_STATUS_INVAL;
        } else if (action != SANE_ACTION_SET_VALUE || (d.cap & SANE_CAP_SOFT_SELECT) == 0) {
            // No option here can be set automatically, and only settable ones can be set.
            result.status = SANE_STATUS_INVAL;
        } else if (m_stream.streaming()) {
            result.status = SANE_STATUS_DEVICE_BUSY;
        } else if (d.type == SANE_TYPE_STRING) {
            result = m_values.set_text(option, m_value, bytes);
        } else if (size != static_cast<int32_t>(sizeof(SANE_Word))) {
            result.status = SANE_STATUS_INVAL;
        } else {
            result = m_values.set_word(option, word);
            if (result.status == SANE_STATUS_GOOD && option == OPT_SHEETS) m_back_pending = false;
        }
    }

    wire::ControlReply reply;
    reply.status = result.status;
    reply.info = result.info;
    if (known) {
        reply.type = descs[static_cast<size_t>(option)].type;
        put_option_value(reply, option);
    } else {
        // No such option: the request's own type, and no value.
        reply.type = type;
        reply.size = IsWordType(type) ? size : 0;
    }
    return wire::Encode(m_link, reply);
}

bool CSimServer::on_get_parameters() {
    bool valid = false;
    if (!read_handle(valid)) return false;
    const SANE_Parameters p = valid ? parameters_for(m_values.page_settings()) : SANE_Parameters{};
    return wire::Encode(m_link, wire::ParametersReply{valid ? SANE_STATUS_GOOD : SANE_STATUS_INVAL, p.format,
                                                      p.last_frame, p.bytes_per_line, p.pixels_per_line,
                                                      p.lines, p.depth});
}

bool CSimServer::on_start() {
    bool valid = false;
    if (!read_handle(valid)) return false;
    SANE_Status status = SANE_STATUS_GOOD;
    int port = 0;
    if (!valid) {
        status = SANE_STATUS_INVAL;
    } else {
        m_stream.stop();
        PageSettings settings = m_values.page_settings();
        const SANE_Parameters params = parameters_for(settings);
        if (params.pixels_per_line <= 0 || params.lines <= 0) {
            status = SANE_STATUS_INVAL; // an empty scan area
        } else if (!m_back_pending && m_values.sheets() == 0) {
            status = SANE_STATUS_NO_DOCS;
            // As a person would on seeing the feeder empty: the next start has sheets again.
            m_values.refill();
        } else {
            if (m_back_pending) {
                settings.side = Side::back;
                m_back_pending = false;
            } else {
                // The sheet leaves the feeder when its front is drawn in.
                m_values.take_sheet();
                m_back_pending = m_values.duplex();
            }
            settings.page = ++m_pages;
            settings.device = m_device;
            port = m_stream.start(settings);
            if (port < 0) {
                port = 0;
                status = SANE_STATUS_NO_MEM;
            }
        }
    }
    return wire::Encode(m_link, wire::StartReply{status, port, kByteOrder, std::nullopt});
}

bool CSimServer::on_cancel() {
    bool valid = false;
    if (!read_handle(valid)) return false;
    if (valid) {
        m_stream.stop();
        // A cancelled job ejects the sheet, so a pending back side is never served.
        m_back_pending = false;
    }
    return wire::Encode(m_link, wire::CancelReply{valid ? SANE_STATUS_GOOD : SANE_STATUS_INVAL});
}

} // namespace sim
