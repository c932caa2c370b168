#include "proxy/open_device.h"

#include "log/log.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

SANE_Status COpenDevice::get_parameters(SANE_Parameters* params) {
    WriteLog("COpenDevice::%s() start", "get_parameters");
    if (m_broken) return SANE_STATUS_IO_ERROR;
    Exchange exchange(*this);
    if (!send(wire::HandleRequest{wire::SANE_NET_GET_PARAMETERS, 0})) return SANE_STATUS_IO_ERROR;
    // The status word is read and not used: a backend may flag its estimates before a scan.
    wire::ParametersReply reply;
    if (auto r = wire::Decode(link(), reply); !r) return fail(r);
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
    m_left = 0;
    if (m_broken) return SANE_STATUS_IO_ERROR;
    unsigned cancels = 0;
    int32_t port = 0;
    SANE_Status result = SANE_STATUS_GOOD;
    {
        // Ends with the block: the cancels that came in meanwhile run before the check below.
        Exchange exchange(*this);
        cancels = m_cancels.load();
        if (!send(wire::HandleRequest{wire::SANE_NET_START, 0})) return SANE_STATUS_IO_ERROR;
        wire::StartReply reply;
        if (auto r = wire::Decode(link(), reply); !r) return fail(r);
        port = reply.port;
        result = open_channel(reply.status, port);
    }
    // Cancelled while the program prepared the page (Ctrl-C as the sheet feeds): the cancel, held
    // or run at the very end of the exchange, has told it to stop and closed the channel.
    if (m_cancels.load() != cancels) {
        m_datafd.reset();
        return SANE_STATUS_CANCELLED;
    }
    if (port > 0 && m_datafd.isValid()) WriteLog("COpenDevice::%s() end", "start");
    return result;
}

SANE_Status COpenDevice::open_channel(int32_t status, int32_t port) {
    // No channel: a sheetfed scanner says why (no documents, jammed, cover open).
    if (port <= 0) return status != 0 ? StatusFromWire(status) : SANE_STATUS_IO_ERROR;

    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", m_pid, port);
    m_datafd.reset();
    UniqueFD data = AboveStdio(::open(path, O_RDONLY | O_CLOEXEC));
    if (!data.isValid()) return SANE_STATUS_IO_ERROR;
    m_datafd = std::move(data);
    m_cancelled = false;
    if (!m_eof.isValid()) m_eof = AboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return StatusFromWire(status);
}

SANE_Status COpenDevice::channel_failed() {
    m_datafd.reset();
    m_left = 0;
    m_reading = false;
    if (m_cancelled.exchange(false)) return SANE_STATUS_CANCELLED;
    WriteLog("image channel ended before its end marker");
    return SANE_STATUS_IO_ERROR;
}

SANE_Status COpenDevice::read(unsigned char* buf, int max_len, int* len) {
    WriteLog("COpenDevice::%s() start", "read");
    if (len != nullptr) *len = 0;
    // Marked before the channel is looked at: a cancel from a signal handler at any later point
    // then swaps the channel instead of closing it under this read.
    m_reading = true;
    if (!m_datafd.isValid()) {
        m_reading = false;
        return SANE_STATUS_CANCELLED;
    }
    wire::CFdTransport channel(m_datafd.get(), m_wait);
    if (m_left == 0) {
        wire::RecordHeader header;
        if (!wire::Decode(channel, header, m_observer)) return channel_failed();
        if (header.end()) {
            m_datafd.reset();
            m_reading = false;
            if (m_cancelled.exchange(false)) return SANE_STATUS_CANCELLED;
            return StatusFromWire(header.status);
        }
        m_left = header.length;
    }
    const int64_t want = max_len > 0 ? max_len : 0;
    const int64_t n = m_left < want ? m_left : want;
    if (!wire::DecodeRecordData(channel, buf, static_cast<size_t>(n), m_observer)) return channel_failed();
    // A cancel from a signal handler came in while this read was under way.
    if (m_cancelled.exchange(false)) {
        m_datafd.reset();
        m_left = 0;
        m_reading = false;
        return SANE_STATUS_CANCELLED;
    }
    m_reading = false;
    m_left -= n;
    if (len != nullptr) *len = static_cast<int>(n);
    WriteLog("COpenDevice::%s() end", "read");
    return SANE_STATUS_GOOD;
}

void COpenDevice::claim_socket() {
    // Only a cancel on another thread can own it here; one from a signal handler on this thread
    // has given it up before this code runs on.
    while (m_socket_owned.exchange(true))
        ::sched_yield();
}

void COpenDevice::run_pending_cancels() {
    for (;;) {
        while (m_pending_cancels.load() > 0) {
            m_pending_cancels.fetch_sub(1);
            cancel_now();
        }
        m_socket_owned.store(false);
        // A cancel that came in just before the socket was given up found it owned: take the
        // socket back and run it, unless that cancel has since run itself.
        if (m_pending_cancels.load() == 0 || m_socket_owned.exchange(true)) return;
    }
}

// May run in a signal handler (scanimage cancels from its SIGINT handler): only async-signal-safe
// calls here, and log lines that never wait for the lock.
void COpenDevice::cancel() {
    WriteLogNoWait("COpenDevice::%s() start", "cancel");
    m_pending_cancels.fetch_add(1);
    if (!m_socket_owned.exchange(true)) run_pending_cancels();
    WriteLogNoWait("COpenDevice::%s() end", "cancel");
}

void COpenDevice::cancel_now() {
    m_cancels.fetch_add(1);
    if (!m_broken) {
        wire::CancelReply reply;
        if (!wire::Encode(link(), wire::HandleRequest{wire::SANE_NET_CANCEL, 0}) ||
            !wire::Decode(link(), reply)) {
            m_broken = true;
            ::shutdown(m_fd.get(), SHUT_RD);
        }
    }
    if (m_reading && m_datafd.isValid()) {
        // A read is blocked on the channel: swap it for an empty one under the same number, so
        // the read wakes up at end of file and no other open can take the number meanwhile.
        if (m_eof.isValid()) ::dup3(m_eof.get(), m_datafd.get(), O_CLOEXEC);
        m_cancelled = true;
    } else {
        m_datafd.reset();
    }
    m_left = 0;
}

SANE_Status COpenDevice::get_select_fd(int* fd) {
    WriteLog("COpenDevice::%s() start", "get_select_fd");
    // Without a channel there is nothing to wait on; 0 would be the front-end's own stdin.
    SANE_Status status = SANE_STATUS_INVAL;
    if (m_datafd.isValid()) {
        *fd = m_datafd.get();
        status = SANE_STATUS_GOOD;
    }
    WriteLog("COpenDevice::%s() end", "get_select_fd");
    return status;
}
