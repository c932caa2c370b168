// The exported entry points: each writes its start line, makes its first checks, hands the work
// to the registry or to the handle's COpenDevice, writes its end line. No exception leaves here.
#include "backend/main.h"

#include "backend/handle_shell.h"
#include "devices/devices.h"
#include "log/log.h"
#include "proxy/open_device.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

int sanei_debug_mq4410 = 0;

namespace {

COrvixDevices g_devices(ModelTable());

// How long close waits for the other calls inside a handle to leave after its cancel: each wait
// in there then ends within kCancelWakeBound; the rest is room for a loaded machine.
constexpr std::chrono::milliseconds kCloseWaitBound = kCancelWakeBound + std::chrono::seconds(2);

CHandleShell* Shell(SANE_Handle h) { return static_cast<CHandleShell*>(h); }

// One call inside an open handle, from its first check to its return. On a handle whose close has
// begun the device is null: the call logs that and returns at once without touching it.
class CInside {
  public:
    CInside(SANE_Handle h, const char* fn, bool from_handler = false)
        : m_shell(Shell(h)), m_dev(m_shell->enter()) {
        if (m_dev != nullptr) return;
        if (from_handler)
            WriteLogNoWait("%s: handle 0x%x is closed", fn, Low32(h));
        else
            WriteLog("%s: handle 0x%x is closed", fn, Low32(h));
    }
    ~CInside() {
        if (m_dev != nullptr) m_shell->leave();
    }
    CInside(const CInside&) = delete;
    CInside& operator=(const CInside&) = delete;
    COpenDevice* operator->() const { return m_dev; }
    explicit operator bool() const { return m_dev != nullptr; }

  private:
    CHandleShell* m_shell;
    COpenDevice* m_dev;
};

// The one place that turns a failure escaping the C++ layers into a status.
template <typename F> SANE_Status Guard(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        WriteLog("out of memory");
        return SANE_STATUS_NO_MEM;
    } catch (...) {
        WriteLog("internal error");
        return SANE_STATUS_IO_ERROR;
    }
}

} // namespace

extern "C" {

SANE_Status sane_mq4410_init(SANE_Int* version_code, SANE_Auth_Callback) {
    WriteLog_init("mq4410");
    WriteLog("%s start", "sane_mq4410_init");
    if (version_code != nullptr) *version_code = SANE_VERSION_CODE(1, 0, 1);
    WriteLog("%s end\r\n", "sane_mq4410_init");
    return SANE_STATUS_GOOD;
}

void sane_mq4410_exit(void) {
    WriteLog("%s start", "sane_mq4410_exit");
    g_devices.empty();
    // After exit the library may be unloaded and never asked to check on them again: the parked
    // programs are ended here, within kKillBound + kCollectBound.
    EndParkedBackends();
    WriteLog("%s end\r\n\r\n", "sane_mq4410_exit");
    WriteLog_uninit();
}

SANE_Status sane_mq4410_get_devices(const SANE_Device*** device_list, SANE_Bool) {
    WriteLog("%s start", "sane_mq4410_get_devices");
    if (device_list == nullptr) {
        WriteLog("device_list is NULL");
        WriteLog("%s end\r\n", "sane_mq4410_get_devices");
        return SANE_STATUS_INVAL;
    }
    ReapPendingBackends();
    SANE_Status s = Guard([&] {
        *device_list = g_devices.get_devices();
        return SANE_STATUS_GOOD;
    });
    WriteLog("%s end\r\n", "sane_mq4410_get_devices");
    return s;
}

SANE_Status sane_mq4410_open(SANE_String_Const devicename, SANE_Handle* handle) {
    WriteLog("%s start", "sane_mq4410_open");
    if (devicename == nullptr || handle == nullptr) return SANE_STATUS_INVAL;
    return Guard([&] {
        DeviceLookup device = g_devices.lookup(devicename);
        if (device.status != SANE_STATUS_GOOD) return device.status;
        (void)SweepClosedShells();
        // The shell first, so that no device is left without one.
        auto shell = std::make_unique<CHandleShell>();
        COpenDevice* dev = nullptr;
        SANE_Status s = OpenDevice(device, &dev);
        if (s != SANE_STATUS_GOOD) return s;
        shell->attach(dev);
        *handle = shell.release();
        WriteLog("handle is 0x%x", Low32(*handle));
        WriteLog("%s end\r\n", "sane_mq4410_open");
        return SANE_STATUS_GOOD;
    });
}

void sane_mq4410_close(SANE_Handle handle) {
    WriteLog("%s start", "sane_mq4410_close");
    if (handle == nullptr) return;
    CHandleShell* shell = Shell(handle);
    if (!shell->begin_close()) {
        WriteLog("%s: handle 0x%x is closed", "sane_mq4410_close", Low32(handle));
        return;
    }
    // Whatever is under way in other threads ends now; once they have left, the device is ours.
    if (!CloseDevice(shell->device(), [&] { return shell->wait_idle(kCloseWaitBound); })) {
        WriteLog("handle 0x%x still in use %d s after its close; left allocated", Low32(handle),
                 static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kCloseWaitBound).count()));
    }
    shell->mark_closed();
    RetireShell(shell);
    ReapPendingBackends();
    WriteLog("%s end\r\n", "sane_mq4410_close");
}

const SANE_Option_Descriptor* sane_mq4410_get_option_descriptor(SANE_Handle handle, SANE_Int option) {
    const char* fn = "sane_mq4410_get_option_descriptor";
    WriteLog("%s(0x%x, %d) start", fn, Low32(handle), option);
    if (handle == nullptr) return nullptr;
    CInside dev(handle, fn);
    if (!dev) return nullptr;
    const SANE_Option_Descriptor* d = nullptr;
    (void)Guard([&] {
        d = dev->get_option_descriptor(option);
        return SANE_STATUS_GOOD;
    });
    if (d != nullptr && IsLogMode()) dev->dump_descriptor(option);
    WriteLog("%s() end\r\n", fn);
    return d;
}

SANE_Status sane_mq4410_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action, void* value,
                                       SANE_Int* info) {
    const char* fn = "sane_mq4410_control_option";
    WriteLog("%s(0x%x, %d, %s, 0x%x, 0x%x) start", fn, Low32(handle), option,
             action == SANE_ACTION_GET_VALUE ? "get" : "set", Low32(value), Low32(info));
    if (handle == nullptr) return SANE_STATUS_INVAL;
    CInside dev(handle, fn);
    if (!dev) return SANE_STATUS_INVAL;
    SANE_Status s = Guard([&] { return dev->control_option(option, action, value, info); });
    if (IsLogMode() && value != nullptr) {
        // Only what the call itself wrote, read by the type the caller was shown: the descriptor
        // may have changed under the caller's buffer since it sized it. No lookup: the log
        // changes nothing on the wire.
        const COpenDevice::WrittenValue& w = dev->written();
        if (IsWordType(w.type) && w.bytes >= sizeof(SANE_Word)) {
            SANE_Word first;
            std::memcpy(&first, value, sizeof first);
            WriteLog("value is %d", first);
        } else if (w.type == SANE_TYPE_STRING && w.bytes > 0) {
            const auto* text = static_cast<const char*>(value);
            WriteLog("value is %.*s", static_cast<int>(strnlen(text, w.bytes)), text);
        }
    }
    WriteLog("%s() end\r\n", fn);
    return s;
}

SANE_Status sane_mq4410_get_parameters(SANE_Handle handle, SANE_Parameters* params) {
    WriteLog("%s start", "sane_mq4410_get_parameters");
    if (handle == nullptr || params == nullptr) return SANE_STATUS_INVAL;
    CInside dev(handle, "sane_mq4410_get_parameters");
    if (!dev) return SANE_STATUS_INVAL;
    SANE_Status s = Guard([&] { return dev->get_parameters(params); });
    WriteLog("%s end\r\n", "sane_mq4410_get_parameters");
    return s;
}

SANE_Status sane_mq4410_start(SANE_Handle handle) {
    WriteLog("%s start", "sane_mq4410_start");
    if (handle == nullptr) return SANE_STATUS_INVAL;
    CInside dev(handle, "sane_mq4410_start");
    if (!dev) return SANE_STATUS_INVAL;
    SANE_Status s = Guard([&] { return dev->start(); });
    WriteLog("%s end", "sane_mq4410_start");
    return s;
}

SANE_Status sane_mq4410_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max_length, SANE_Int* length) {
    WriteLog("%s start", "sane_mq4410_read");
    if (handle == nullptr) return SANE_STATUS_INVAL;
    if (data == nullptr && max_length > 0) {
        if (length != nullptr) *length = 0;
        return SANE_STATUS_INVAL;
    }
    CInside dev(handle, "sane_mq4410_read");
    // A worker thread that was inside read as its handle closed reads on: its scan is over.
    if (!dev) {
        if (length != nullptr) *length = 0;
        return SANE_STATUS_CANCELLED;
    }
    SANE_Status s = dev->read(data, max_length, length);
    WriteLog("%s end", "sane_mq4410_read");
    return s;
}

void sane_mq4410_cancel(SANE_Handle handle) {
    // A signal handler's caller must find errno as it left it.
    const int saved = errno;
    WriteLogNoWait("%s start", "sane_mq4410_cancel");
    if (handle != nullptr) {
        // A cancel that begins once close has begun does nothing.
        if (CInside dev(handle, "sane_mq4410_cancel", true); dev) {
            dev->cancel();
            WriteLogNoWait("%s end\r\n", "sane_mq4410_cancel");
        }
    }
    errno = saved;
}

SANE_Status sane_mq4410_set_io_mode(SANE_Handle, SANE_Bool non_blocking) {
    WriteLog("%s start", "sane_mq4410_set_io_mode");
    if (non_blocking) return SANE_STATUS_UNSUPPORTED;
    WriteLog("%s end\r\n", "sane_mq4410_set_io_mode");
    return SANE_STATUS_GOOD;
}

SANE_Status sane_mq4410_get_select_fd(SANE_Handle handle, SANE_Int* fd) {
    WriteLog("%s start", "sane_mq4410_get_select_fd");
    if (handle == nullptr || fd == nullptr) return SANE_STATUS_INVAL;
    CInside dev(handle, "sane_mq4410_get_select_fd");
    if (!dev) return SANE_STATUS_INVAL;
    SANE_Status s = dev->get_select_fd(fd);
    WriteLog("%s end\r\n", "sane_mq4410_get_select_fd");
    return s;
}

SANE_String_Const sane_strstatus(SANE_Status status) {
    static const char* const texts[] = {"Success",      "Not supported", "Cancelled",     "Busy",
                                        "Invalid data", "End of file",   "Jammed",        "No documents",
                                        "Cover open",   "I/O error",     "Out of memory", "Access denied"};
    const auto code = static_cast<unsigned>(status);
    return code < sizeof texts / sizeof texts[0] ? texts[code] : "Unknown error";
}

} // extern "C"
