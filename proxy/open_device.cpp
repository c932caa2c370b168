#include "proxy/open_device.h"

#include "log/log.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

COpenDevice::COpenDevice(std::string name, std::unique_ptr<CProgramLink> link, CBackendProcess&& process)
    : m_name(std::move(name)), m_ctl(std::move(link)), m_process(std::move(process)) {}

COpenDevice::~COpenDevice() { (void)end_program(); }

CProcessEnd COpenDevice::end_program() noexcept {
    // The channel first, then the socket (with the control channel): the program sees its socket
    // close; give it a moment to end, then collect it. A second call finds nothing left to do.
    m_image.close();
    m_ctl.close_socket();
    return ReapOrPark(std::move(m_process));
}

void COpenDevice::end_without_init_reply() {
    // The status that the dynamic loader exits with when it cannot start a program (a shared
    // library missing, usually); a shell gives it for a command it cannot find.
    constexpr int kLoaderFailed = 127;
    const int pid = m_process.pid();
    const CProcessEnd end = end_program();
    if (end.collected && end.code == CLD_EXITED && end.status == kLoaderFailed)
        WriteLog("backend process %d exited with status 127 before its INIT reply: its loader could not "
                 "start it (a missing shared library, usually); run mq4410-check",
                 pid);
}

SANE_Status COpenDevice::init() {
    // getlogin's static buffer is shared by every thread; two opens at once must not race on it.
    char user[LOGIN_NAME_MAX + 1];
    return init(::getlogin_r(user, sizeof user) == 0 ? user : nullptr);
}

SANE_Status COpenDevice::init(const char* user) {
    CControlChannel::Exchange exchange(m_ctl);
    if (!exchange.ok()) return SANE_STATUS_IO_ERROR;
    wire::InitRequest request;
    if (user != nullptr) request.user = user;
    if (!exchange.send(request)) return SANE_STATUS_IO_ERROR;
    wire::InitReply reply;
    if (auto r = wire::Decode(exchange.link(), reply); !r) return exchange.fail(r);
    return StatusFromWire(reply.status);
}

SANE_Status COpenDevice::open() {
    CControlChannel::Exchange exchange(m_ctl);
    if (!exchange.ok()) return SANE_STATUS_IO_ERROR;
    if (!exchange.send(wire::OpenRequest{m_name, true})) return SANE_STATUS_IO_ERROR;
    wire::OpenReply reply;
    if (auto r = wire::Decode(exchange.link(), reply); !r) return exchange.fail(r);
    return StatusFromWire(reply.status);
}

void COpenDevice::close() {
    WriteLog("COpenDevice::%s() start", "close");
    // Sent even on a broken handle: the program may still be listening and should end cleanly.
    CControlChannel::Exchange exchange(m_ctl, CControlChannel::Exchange::ForClose{});
    (void)wire::Encode(exchange.link(), wire::HandleRequest{wire::SANE_NET_CLOSE, 0});
    WriteLog("COpenDevice::%s() end", "close");
}

void COpenDevice::send_exit() {
    CControlChannel::Exchange exchange(m_ctl, CControlChannel::Exchange::ForClose{});
    (void)wire::Encode(exchange.link(), wire::ExitRequest{});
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
        auto link = std::make_unique<CSocketLink>(std::move(fd));
        dev = std::make_unique<COpenDevice>(device.name, std::move(link), std::move(process));
    } catch (const std::bad_alloc&) {
        fd.reset();
        ReapOrPark(std::move(process));
        return SANE_STATUS_NO_MEM;
    }
    int error = 0;
    if (const char* call = dev->setup_error(error)) {
        WriteLog("%s error %s", call, std::strerror(error));
        dev->send_exit();
        return SANE_STATUS_NO_MEM;
    }
    dev->capture(capture::CCapture::Open(device.name.c_str(), device.model.c_str()));
    status = dev->init();
    if (status != SANE_STATUS_GOOD) {
        WriteLog("opendev->init() error");
        // No reply at all (a status reply leaves the handle whole): the program may never have run.
        if (dev->broken()) dev->end_without_init_reply();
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
