/*
 * Moves bytes over one non-blocking socket: transfers wait through the caller's policy, while a
 * cancel's send makes a single attempt.
 */
#include "proxy/program_link.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

CSocketLink::CSocketLink(UniqueFD fd) : m_fd(std::move(fd)) {
    const int flags = ::fcntl(m_fd.get(), F_GETFL);
    // If the flags can't be read, nothing is set: or-ing into -1 would turn on every bit.
    if (flags >= 0) (void)::fcntl(m_fd.get(), F_SETFL, flags | O_NONBLOCK);
}

bool CSocketLink::doRead(void* buf, size_t n, wire::CWaitPolicy& wait) {
    wire::CFdTransport socket(m_fd.get(), &wait);
    return m_ahead.doRead(socket, buf, n);
}

bool CSocketLink::doWrite(const void* data, size_t n, wire::CWaitPolicy& wait) {
    return wire::CFdTransport(m_fd.get(), &wait).doWrite(data, n);
}

CProgramLink::Sent CSocketLink::send_at_once(const void* data, size_t n) noexcept {
    const ssize_t r = ::send(m_fd.get(), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r == static_cast<ssize_t>(n)) return Sent::whole;
    // An interrupted send counts here too, as no byte has left.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Sent::would_block;
    return r < 0 ? Sent::failed : Sent::partly;
}

// The sending side stays open.
void CSocketLink::stop_receiving() noexcept { ::shutdown(m_fd.get(), SHUT_RD); }
