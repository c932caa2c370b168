#include "proxy/open_device.h"

#include "log/log.h"

SANE_Status COpenDevice::get_parameters(SANE_Parameters* params) {
    WriteLog("COpenDevice::%s() start", "get_parameters");
    CControlChannel::Exchange exchange(m_ctl);
    if (!exchange.ok()) return SANE_STATUS_IO_ERROR;
    if (!exchange.send(wire::HandleRequest{wire::SANE_NET_GET_PARAMETERS, 0})) return SANE_STATUS_IO_ERROR;
    // The status word is read and not used: a backend may flag its estimates before a scan.
    wire::ParametersReply reply;
    if (auto r = wire::Decode(exchange.link(), reply); !r) return exchange.fail(r);
    SetRawEnum(params->format, reply.format);
    params->last_frame = reply.last_frame;
    params->bytes_per_line = reply.bytes_per_line;
    params->pixels_per_line = reply.pixels_per_line;
    params->lines = reply.lines;
    params->depth = reply.depth;
    WriteLog("COpenDevice::%s() end", "get_parameters");
    return SANE_STATUS_GOOD;
}

SANE_Status COpenDevice::start() {
    WriteLog("COpenDevice::%s() start", "start");
    if (m_capture) m_capture->image_stop();
    // A new start ends the earlier channel whatever its reply: one that gives no channel (no
    // documents, a jam) must not leave the last page's open.
    m_image.close();
    uint32_t epoch = 0;
    int32_t status = 0, port = 0;
    {
        // Ends with the block: the cancels that came in meanwhile go out before the check below.
        CControlChannel::Exchange exchange(m_ctl);
        // A cancel from here on cancels this start; one before went out ahead of START.
        epoch = exchange.epoch();
        if (!exchange.ok()) return exchange.cancelled() ? SANE_STATUS_CANCELLED : SANE_STATUS_IO_ERROR;
        if (!exchange.send(wire::HandleRequest{wire::SANE_NET_START, 0}))
            return exchange.cancelled() ? SANE_STATUS_CANCELLED : SANE_STATUS_IO_ERROR;
        wire::StartReply reply;
        if (auto r = wire::Decode(exchange.link(), reply); !r) {
            const SANE_Status s = exchange.fail(r);
            return exchange.cancelled() ? SANE_STATUS_CANCELLED : s;
        }
        status = reply.status;
        port = reply.port;
    }
    // Cancelled while the program prepared the page (Ctrl-C as the sheet feeds): it has been told
    // to stop, so a channel would give nothing.
    if (m_ctl.cancelled_since(epoch)) return SANE_STATUS_CANCELLED;
    // No channel: a sheetfed scanner says why (no documents, jammed, cover open).
    if (port <= 0) return status != 0 ? StatusFromWire(status) : SANE_STATUS_IO_ERROR;
    const SANE_Status opened = m_image.open(m_process, port, epoch);
    if (m_capture) m_capture->channel(opened == SANE_STATUS_GOOD);
    // A cancel that lands from here on may have had the program close the channel already.
    if (opened != SANE_STATUS_GOOD)
        return m_ctl.cancelled_since(epoch) ? SANE_STATUS_CANCELLED : SANE_STATUS_IO_ERROR;
    WriteLog("COpenDevice::%s() end", "start");
    return StatusFromWire(status);
}

SANE_Status COpenDevice::read(unsigned char* buf, int max_len, int* len) {
    WriteLog("COpenDevice::%s() start", "read");
    if (len != nullptr) *len = 0;
    const SANE_Status s = m_image.read(buf, max_len, len, m_ctl);
    // The capture sees the records; whether the channel was given up or ended early only the
    // library knows.
    if (m_capture && s == SANE_STATUS_CANCELLED) m_capture->image_stop();
    if (m_capture && s == SANE_STATUS_IO_ERROR && !m_image.is_open()) m_capture->image_cut();
    if (s == SANE_STATUS_GOOD) WriteLog("COpenDevice::%s() end", "read");
    return s;
}

// May run in a signal handler (scanimage cancels from its SIGINT handler): only async-signal-safe
// calls here, and log lines that never wait for the lock.
void COpenDevice::cancel() {
    WriteLogNoWait("COpenDevice::%s() start", "cancel");
    m_ctl.cancel(true);
    WriteLogNoWait("COpenDevice::%s() end", "cancel");
}

SANE_Status COpenDevice::get_select_fd(int* fd) {
    WriteLog("COpenDevice::%s() start", "get_select_fd");
    // Without a channel there is nothing to wait on; 0 would be the front-end's own stdin. Nor on
    // the channel of a cancelled scan, which the next read closes: the program has stopped it.
    SANE_Status status = SANE_STATUS_INVAL;
    if (m_image.is_open() && !m_image.cancelled(m_ctl)) {
        *fd = m_image.fd();
        status = SANE_STATUS_GOOD;
    }
    WriteLog("COpenDevice::%s() end", "get_select_fd");
    return status;
}
