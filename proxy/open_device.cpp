#include "proxy/open_device.h"

#include "log/log.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

COpenDevice::COpenDevice(CSANE_Device* pdev, std::string name, UniqueFD fd, CBackendProcess&& process)
    : m_pdev(pdev), m_name(std::move(name)), m_ctl(std::move(fd)), m_process(std::move(process)) {}

COpenDevice::~COpenDevice() {
    // The channel first, then the socket (with the control channel): the program sees its socket
    // close; give it a moment to end, then collect it.
    m_image.close();
    m_ctl.close_socket();
    ReapOrPark(std::move(m_process));
}

SANE_Status COpenDevice::init() {
    // getlogin's static buffer is shared by every thread; two opens at once must not race on it.
    char user[LOGIN_NAME_MAX + 1];
    return init(::getlogin_r(user, sizeof user) == 0 ? user : nullptr);
}

SANE_Status COpenDevice::init(const char* user) {
    CControlChannel::Exchange exchange(m_ctl, m_ctl.cancels());
    if (!exchange.ok()) return SANE_STATUS_IO_ERROR;
    const wire::Port fd = exchange.port();
    if (!wire::writeWord(fd, wire::SANE_NET_INIT) || !wire::writeWord(fd, 0) || !wire::writeString(fd, user))
        return exchange.fail();
    int32_t status = 0, version = 0;
    if (!wire::readWord(fd, status) || !wire::readWord(fd, version)) return exchange.fail();
    return StatusFromWire(status);
}

SANE_Status COpenDevice::open() {
    CControlChannel::Exchange exchange(m_ctl, m_ctl.cancels());
    if (!exchange.ok()) return SANE_STATUS_IO_ERROR;
    const wire::Port fd = exchange.port();
    if (!wire::writeWord(fd, wire::SANE_NET_OPEN) || !wire::writeString(fd, m_name.c_str()))
        return exchange.fail();
    int32_t status = 0, handle = 0;
    if (!wire::readWord(fd, status) || !wire::readWord(fd, handle)) return exchange.fail();
    uint32_t len = 0;
    if (SANE_Status s = exchange.read_string(len); s != SANE_STATUS_GOOD) return s;
    return StatusFromWire(status);
}

void COpenDevice::close() {
    WriteLog("COpenDevice::%s() start", "close");
    // Sent even on a broken handle: the program may still be listening and should end cleanly.
    CControlChannel::Exchange exchange(m_ctl, m_ctl.close_epoch(), true);
    if (wire::writeWord(exchange.port(), wire::SANE_NET_CLOSE)) (void)wire::writeWord(exchange.port(), 0);
    WriteLog("COpenDevice::%s() end", "close");
}

void COpenDevice::send_exit() {
    CControlChannel::Exchange exchange(m_ctl, m_ctl.close_epoch(), true);
    (void)wire::writeWord(exchange.port(), wire::SANE_NET_EXIT);
}

SANE_Status OpenDevice(const DeviceLookup& device, COpenDevice** handle) {
    ReapPendingBackends();
    UniqueFD fd;
    CBackendProcess process;
    SANE_Status status = run_backend_process(device.model.c_str(), device.name.c_str(), fd, process);
    if (status != SANE_STATUS_GOOD) {
        WriteLog("run_backend_process() error");
        return status;
    }
    std::unique_ptr<COpenDevice> dev;
    try {
        dev = std::make_unique<COpenDevice>(device.record, device.name, std::move(fd), std::move(process));
    } catch (const std::bad_alloc&) {
        fd.reset();
        ReapOrPark(std::move(process));
        return SANE_STATUS_NO_MEM;
    }
    if (!dev->control().ready()) {
        WriteLog("eventfd() error %s", std::strerror(errno));
        dev->send_exit();
        return SANE_STATUS_NO_MEM;
    }
    status = dev->init();
    if (status != SANE_STATUS_GOOD) {
        WriteLog("opendev->init() error");
        return status;
    }
    status = dev->open();
    if (status != SANE_STATUS_GOOD) {
        WriteLog("sopendev->open() error");
        dev->send_exit();
        return status;
    }
    *handle = dev.release();
    return SANE_STATUS_GOOD;
}
