// The image channel of one handle: the descriptor of the backend program's that start opens
// through /proc, and the record stream that read takes from it.
//
//  - m_datafd: opened, closed and replaced by start and read only (and by the destructor). cancel
//    never touches it: it wakes a read that waits on it through the control channel's wake
//    descriptor, and the read then closes it itself.
//  - m_left: bytes of the current record not yet delivered; read's alone, from 0 to the record's
//    length.
//  - m_epoch: the handle's cancel count when start opened the channel. A read finds its scan
//    cancelled once the count has moved since.
// All of it belongs to the handle's calls, which come one at a time.
#pragma once

#include "proxy/backend_process.h"
#include "proxy/control_channel.h"
#include "base/unique_fd.h"

#include <sane/sane.h>

#include <cstdint>

class CImageChannel {
  public:
    // Opens the program's descriptor port (start): SANE_STATUS_GOOD, or SANE_STATUS_IO_ERROR with
    // no channel and a log line, which for EACCES names what makes the program unreachable. Any
    // earlier channel is closed first.
    SANE_Status open(const CBackendProcess& process, int port, uint32_t epoch);
    void close();
    bool is_open() const { return m_datafd.owns(); }
    // Whether the scan on the open channel has been cancelled since start opened it.
    bool cancelled(const CControlChannel& cancels) const { return cancels.cancel_count() != m_epoch; }
    int fd() const { return m_datafd.get(); }

    // One read call: at most one record header and bytes of one record. Waits only in poll, on the
    // channel and the wake descriptor of cancels.
    SANE_Status read(unsigned char* buf, int max_len, int* len, CControlChannel& cancels);

  private:
    UniqueFD m_datafd;
    int64_t m_left = 0;
    uint32_t m_epoch = 0;
};
