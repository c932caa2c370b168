#include "sim/server.h"

#include <utility>

namespace sim {

namespace {

// Byte-order word of a START reply, as SANE's network protocol marks a little-endian host.
constexpr int32_t kByteOrder = 0x1234;

} // namespace

CSimServer::CSimServer(int in, int out, std::string device)
    : m_in(in), m_out(out), m_device(std::move(device)) {}

void CSimServer::run() {
    for (;;) {
        int32_t procedure = 0;
        if (!wire::readWord(m_in, procedure)) break;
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
            go_on = wire::Writer(m_out).word(SANE_STATUS_UNSUPPORTED).send();
            break;
        }
        if (!go_on) break;
    }
    m_stream.stop();
}

bool CSimServer::read_text(std::string& text, bool& fits) {
    uint32_t len = 0;
    switch (wire::readString(m_in, m_text, len)) {
    case wire::StringResult::ok:
        text.assign(m_text);
        fits = true;
        return true;
    case wire::StringResult::too_long:
        text.clear();
        fits = false;
        return wire::skipBytes(m_in, len);
    case wire::StringResult::short_transfer: break;
    }
    return false;
}

bool CSimServer::read_handle(bool& valid) {
    int32_t handle = -1;
    if (!wire::readWord(m_in, handle)) return false;
    valid = m_open && handle == 0;
    return true;
}

bool CSimServer::on_init() {
    int32_t version = 0;
    std::string user;
    bool fits = false;
    if (!wire::readWord(m_in, version) || !read_text(user, fits)) return false;
    m_initialised = true;
    return wire::Writer(m_out).word(SANE_STATUS_GOOD).word(SANE_VERSION_CODE(1, 0, 3)).send();
}

bool CSimServer::on_open() {
    std::string name;
    bool fits = false;
    if (!read_text(name, fits)) return false;
    SANE_Status status = SANE_STATUS_GOOD;
    if (!m_initialised || !fits || name != m_device)
        status = SANE_STATUS_INVAL;
    else if (m_open)
        status = SANE_STATUS_DEVICE_BUSY;
    if (status == SANE_STATUS_GOOD) {
        m_open = true;
        m_values = COptionValues{};
        m_pages = 0;
        m_back_pending = false;
    }
    return wire::Writer(m_out).word(status).word(0).string(nullptr).send();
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

void CSimServer::write_descriptor(wire::Writer& out, const OptionDesc& d) {
    out.word(0).string(d.name).string(d.title).string(d.desc);
    out.word(d.type).word(d.unit).word(d.size).word(d.cap).word(d.constraint_type);
    switch (d.constraint_type) {
    case SANE_CONSTRAINT_RANGE: out.word(0).word(d.range.min).word(d.range.max).word(d.range.quant); break;
    case SANE_CONSTRAINT_WORD_LIST:
        out.word(static_cast<int32_t>(d.words.size()));
        for (SANE_Word w : d.words)
            out.word(w);
        break;
    case SANE_CONSTRAINT_STRING_LIST:
        out.word(static_cast<int32_t>(d.strings.size()));
        for (const char* s : d.strings)
            out.string(s);
        break;
    case SANE_CONSTRAINT_NONE: break;
    }
}

bool CSimServer::on_get_option_descriptors() {
    bool valid = false;
    if (!read_handle(valid)) return false;
    // The reply has no status word: a count of 0 is how the library learns of a refusal.
    wire::Writer out(m_out);
    if (!valid) return out.word(0).send();
    const auto& descs = option_descriptors();
    out.word(static_cast<int32_t>(descs.size()));
    for (const OptionDesc& d : descs)
        write_descriptor(out, d);
    return out.send();
}

bool CSimServer::read_value(SANE_Word type, SANE_Word size, SANE_Word& word, size_t& bytes) {
    bytes = 0;
    switch (type) {
    case SANE_TYPE_BOOL:
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED: return wire::readWord(m_in, word);
    case SANE_TYPE_STRING:
        if (size <= 0) return true;
        if (static_cast<size_t>(size) > sizeof m_value)
            return wire::skipBytes(m_in, static_cast<size_t>(size));
        bytes = static_cast<size_t>(size);
        return wire::readBytes(m_in, m_value, bytes);
    default: return true;
    }
}

void CSimServer::write_option_value(wire::Writer& out, int option) {
    const OptionDesc& d = option_descriptors()[static_cast<size_t>(option)];
    switch (d.type) {
    case SANE_TYPE_BOOL:
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED: out.word(d.size).word(1).word(m_values.word(option)); return;
    case SANE_TYPE_STRING: {
        // The text and its NUL, no more: saned hands the backend a buffer only as long as the
        // value its client sent, not the option's size, and the library copies what comes.
        const std::string text = m_values.text(option);
        const auto len = static_cast<int32_t>(text.size() + 1);
        out.word(d.size).word(len).bytes(text.c_str(), text.size() + 1);
        return;
    }
    default: out.word(0).word(0); return;
    }
}

bool CSimServer::on_control_option() {
    bool valid = false;
    int32_t option = 0, action = 0, type = 0, size = 0, set_flag = 0;
    if (!read_handle(valid) || !wire::readWord(m_in, option) || !wire::readWord(m_in, action) ||
        !wire::readWord(m_in, type) || !wire::readWord(m_in, size) || !wire::readWord(m_in, set_flag))
        return false;
    SANE_Word word = 0;
    size_t bytes = 0;
    if (action != SANE_ACTION_GET_VALUE && !read_value(type, size, word, bytes)) return false;

    const auto& descs = option_descriptors();
    const bool known = option >= 0 && option < static_cast<int32_t>(descs.size());
    SetResult result{SANE_STATUS_GOOD, 0};
    if (!valid || !known || type != descs[static_cast<size_t>(option)].type) {
        result.status = SANE_STATUS_INVAL;
    } else {
        const OptionDesc& d = descs[static_cast<size_t>(option)];
        if (action == SANE_ACTION_GET_VALUE) {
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

    wire::Writer out(m_out);
    out.word(result.status).word(result.info);
    if (known) {
        out.word(descs[static_cast<size_t>(option)].type);
        write_option_value(out, option);
    } else {
        // No such option: the request's own type, and no value.
        const bool words = type >= SANE_TYPE_BOOL && type <= SANE_TYPE_FIXED;
        out.word(type).word(words ? size : 0).word(0);
    }
    return out.string(nullptr).send();
}

bool CSimServer::on_get_parameters() {
    bool valid = false;
    if (!read_handle(valid)) return false;
    const SANE_Parameters p = valid ? parameters_for(m_values.page_settings()) : SANE_Parameters{};
    return wire::Writer(m_out)
        .word(valid ? SANE_STATUS_GOOD : SANE_STATUS_INVAL)
        .word(p.format)
        .word(p.last_frame)
        .word(p.bytes_per_line)
        .word(p.pixels_per_line)
        .word(p.lines)
        .word(p.depth)
        .send();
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
    return wire::Writer(m_out).word(status).word(port).word(kByteOrder).string(nullptr).send();
}

bool CSimServer::on_cancel() {
    bool valid = false;
    if (!read_handle(valid)) return false;
    if (valid) {
        m_stream.stop();
        // A cancelled job ejects the sheet, so a pending back side is never served.
        m_back_pending = false;
    }
    return wire::Writer(m_out).word(valid ? SANE_STATUS_GOOD : SANE_STATUS_INVAL).send();
}

} // namespace sim
