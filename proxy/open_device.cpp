#include "proxy/open_device.h"

#include "log/log.h"

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <new>

using wire::StringResult;

COpenDevice::COpenDevice(CSANE_Device* pdev, std::string name, UniqueFD fd, CBackendProcess&& process)
    : m_pdev(pdev), m_fd(std::move(fd)), m_pid(process.pid()), m_text(new char[wire::kTextSize]),
      m_name(std::move(name)), m_process(std::move(process)) {
    m_text[0] = '\0';
}

COpenDevice::~COpenDevice() {
    m_fd.reset();
    m_datafd.reset();
    m_desc = nullptr;
    m_num = 0;
    m_cache = COptionCache{};
    // The program has seen its socket close; give it a moment to end, then collect it.
    ReapOrPark(std::move(m_process));
}

SANE_Status COpenDevice::fail() {
    if (!m_broken) {
        m_broken = true;
        // Nothing more can be read in step with the program, so stop receiving altogether.
        ::shutdown(m_fd.get(), SHUT_RD);
    }
    return SANE_STATUS_IO_ERROR;
}

SANE_Status COpenDevice::read_string(uint32_t& len) {
    StringResult r = wire::readString(m_fd.get(), m_text.get(), len);
    if (r == StringResult::too_long)
        WriteLog("reply string length %u exceeds %u bytes", len, wire::kTextSize);
    return r == StringResult::ok ? SANE_STATUS_GOOD : fail();
}

SANE_Status COpenDevice::init() {
    // getlogin's static buffer is shared by every thread; two opens at once must not race on it.
    char user[LOGIN_NAME_MAX + 1];
    return init(::getlogin_r(user, sizeof user) == 0 ? user : nullptr);
}

SANE_Status COpenDevice::init(const char* user) {
    if (m_broken) return SANE_STATUS_IO_ERROR;
    int fd = m_fd.get();
    if (!wire::writeWord(fd, wire::SANE_NET_INIT) || !wire::writeWord(fd, 0) || !wire::writeString(fd, user))
        return fail();
    int32_t status = 0, version = 0;
    if (!wire::readWord(fd, status) || !wire::readWord(fd, version)) return fail();
    return StatusFromWire(status);
}

SANE_Status COpenDevice::open() {
    if (m_broken) return SANE_STATUS_IO_ERROR;
    int fd = m_fd.get();
    if (!wire::writeWord(fd, wire::SANE_NET_OPEN) || !wire::writeString(fd, m_name.c_str())) return fail();
    int32_t status = 0, handle = 0;
    if (!wire::readWord(fd, status) || !wire::readWord(fd, handle)) return fail();
    uint32_t len = 0;
    if (SANE_Status s = read_string(len); s != SANE_STATUS_GOOD) return s;
    return StatusFromWire(status);
}

void COpenDevice::close() {
    WriteLog("COpenDevice::%s() start", "close");
    // The socket stays close's for good: a cancel from now on sends nothing, since the program
    // would take its request for part of CLOSE.
    claim_socket();
    // Sent even on a broken handle: the program may still be listening and should end cleanly.
    if (wire::writeWord(m_fd.get(), wire::SANE_NET_CLOSE)) (void)wire::writeWord(m_fd.get(), 0);
    WriteLog("COpenDevice::%s() end", "close");
}

void COpenDevice::send_exit() { (void)wire::writeWord(m_fd.get(), wire::SANE_NET_EXIT); }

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
    dev->m_capture = capture::CCapture::Open(device.name.c_str(), device.model.c_str());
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
