#include "proxy/open_device.h"

#include "log/log.h"

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

COpenDevice::COpenDevice(CSANE_Device* pdev, std::string name, UniqueFD fd, CBackendProcess&& process)
    : m_pdev(pdev), m_fd(std::move(fd)), m_pid(process.pid()), m_text(new char[wire::kTextSize]),
      m_name(std::move(name)), m_process(std::move(process)), m_socket(m_fd.get(), m_wait) {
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

SANE_Status COpenDevice::fail(const wire::DecodeResult& r) {
    if (r.code == wire::DecodeResult::Code::over_bound && std::strcmp(r.bound, "kTextSize") == 0)
        WriteLog("reply string length %lld exceeds %u bytes", static_cast<long long>(r.value),
                 wire::kTextSize);
    else if (r.code == wire::DecodeResult::Code::over_bound)
        WriteLog("reply refused: %lld is past %s (%lld)", static_cast<long long>(r.value), r.bound,
                 static_cast<long long>(r.limit));
    return fail();
}

SANE_Status COpenDevice::init() {
    // getlogin's static buffer is shared by every thread; two opens at once must not race on it.
    char user[LOGIN_NAME_MAX + 1];
    return init(::getlogin_r(user, sizeof user) == 0 ? user : nullptr);
}

SANE_Status COpenDevice::init(const char* user) {
    if (m_broken) return SANE_STATUS_IO_ERROR;
    wire::InitRequest request;
    if (user != nullptr) request.user = user;
    if (!send(request)) return SANE_STATUS_IO_ERROR;
    wire::InitReply reply;
    if (auto r = wire::Decode(link(), reply); !r) return fail(r);
    return StatusFromWire(reply.status);
}

SANE_Status COpenDevice::open() {
    if (m_broken) return SANE_STATUS_IO_ERROR;
    if (!send(wire::OpenRequest{m_name, true})) return SANE_STATUS_IO_ERROR;
    wire::OpenReply reply;
    if (auto r = wire::Decode(link(), reply); !r) return fail(r);
    return StatusFromWire(reply.status);
}

void COpenDevice::close() {
    WriteLog("COpenDevice::%s() start", "close");
    // The socket stays close's for good: a cancel from now on sends nothing, since the program
    // would take its request for part of CLOSE.
    claim_socket();
    // Sent even on a broken handle: the program may still be listening and should end cleanly.
    (void)wire::Encode(link(), wire::HandleRequest{wire::SANE_NET_CLOSE, 0});
    WriteLog("COpenDevice::%s() end", "close");
}

void COpenDevice::send_exit() { (void)wire::Encode(link(), wire::ExitRequest{}); }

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
