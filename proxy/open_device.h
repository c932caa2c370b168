// The device proxy: everything behind one open handle. Each COpenDevice is the library's side of
// one running backend program, reached through a socket pair; image data comes through one of
// the program's own descriptors, opened through /proc.
#pragma once

#include "codec/codec.h"
#include "codec/unique_fd.h"
#include "devices/devices.h"
#include "proxy/control_channel.h"
#include "proxy/image_channel.h"
#include "proxy/option_cache.h"
#include "proxy/sane_words.h"

#include <sane/sane.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The root of the backend programs, a build setting (backend/settings.cpp).
const char* BackendRoot();

// One backend process started by the library. It is reaped through its pidfd, never by a bare pid
// that may by now belong to another child of the front-end; only when no pidfd could be had (or
// the kernel cannot wait on one) does it fall back to the pid. A moved-from object holds no pid,
// so that fallback never runs for a process that another object now owns.
class CBackendProcess {
  public:
    CBackendProcess() = default;
    CBackendProcess(int pid, UniqueFD pidfd) : m_pid(pid), m_pidfd(std::move(pidfd)) {}
    CBackendProcess(CBackendProcess&& other) noexcept { *this = std::move(other); }
    CBackendProcess& operator=(CBackendProcess&& other) noexcept {
        if (this != &other) {
            m_pid = std::exchange(other.m_pid, 0);
            m_pidfd = std::move(other.m_pidfd);
            m_pid_collected = std::exchange(other.m_pid_collected, false);
        }
        return *this;
    }

    int pid() const { return m_pid; }
    // Waits up to timeout_ms for the process to end and collects it; true once it is gone.
    bool reap(int timeout_ms);

  private:
    bool reap_by_pid(int timeout_ms);

    int m_pid = 0;
    UniqueFD m_pidfd;
    bool m_pid_collected = false;
};

// Waits about a second for a process that was told to end; one that is still running then is
// kept on a list and collected later, without blocking, by ReapPendingBackends().
void ReapOrPark(CBackendProcess process) noexcept;
void ReapPendingBackends();
// Number of processes on that list (for tests).
size_t PendingBackendCount();

// Model normalisation for the program path: the text after the first "w/", or else the model
// without its dashes. At most 63 characters.
std::string NormaliseModel(const char* model);

// Starts the backend program of a model for one device, its standard input and output both the
// child's end of a socket pair. fd receives the library's end.
[[nodiscard]] SANE_Status run_backend_process(const char* model, const char* name, UniqueFD& fd,
                                              CBackendProcess& process);

/*
 * One open handle: the control channel (the socket and the cancels), the image channel, the
 * option cache and the backend process, each a unit of its own whose header says which state may
 * be touched from which context and who may close each descriptor.
 *
 *   open:  Launched -> Constructed --INIT ok--> Initialised --OPEN ok--> Open
 *   close: Open --CLOSE, EXIT--> Destroyed
 *   Any transfer that comes up short, a reply string over 4096 bytes, or a reply that does not
 *   come within its bound after a cancel gives the handle up: its socket stops receiving and every
 *   later exchange fails at once, but close still runs.
 *
 * Data channel: None --start--> Open --end marker--> Ended; a read or start that finds its scan
 * cancelled closes it.
 *
 * Contexts: the calls come one at a time, on any thread; cancel comes from any thread or from a
 * signal handler at any moment, and only records, wakes and sends (CControlChannel::cancel);
 * close runs once no other call is inside (the entry layer's handle shell sees to that).
 */
class COpenDevice {
  public:
    // The process is taken over last, so a constructor that runs out of memory leaves it with the
    // caller to collect.
    COpenDevice(CSANE_Device* pdev, std::string name, UniqueFD fd, CBackendProcess&& process);
    COpenDevice(const COpenDevice&) = delete;
    COpenDevice& operator=(const COpenDevice&) = delete;
    ~COpenDevice();

    SANE_Status init();
    // INIT with a given user name: the seam for tests, since getlogin() often gives nothing.
    SANE_Status init(const char* user);
    SANE_Status open();
    // close's cancel: every wait inside the handle gives up at once; nothing is sent.
    void interrupt() { m_ctl.interrupt_for_close(); }
    void close();
    void send_exit();

    const SANE_Option_Descriptor* get_option_descriptor(int option);
    SANE_Status control_option(int option, SANE_Action action, void* value, SANE_Int* info);

    SANE_Status get_parameters(SANE_Parameters* params);
    SANE_Status start();
    SANE_Status read(unsigned char* buf, int max_len, int* len);
    // May run in a signal handler: async-signal-safe, and its log lines never wait for the lock.
    void cancel();
    SANE_Status get_select_fd(int* fd);

    bool broken() const { return m_ctl.broken(); }
    const CControlChannel& control() const { return m_ctl; }
    const CImageChannel& image() const { return m_image; }
    const COptionCache& options() const { return m_options; }
    const CBackendProcess& process() const { return m_process; }

    CSANE_Device* m_pdev = nullptr;

  private:
    // The GET_OPTION_DESCRIPTORS exchange; fills the cache on success.
    SANE_Status fetch_descriptors();

    std::string m_name;
    CControlChannel m_ctl;
    CImageChannel m_image;
    COptionCache m_options;
    CBackendProcess m_process;
};

// open: launches the backend program of a looked-up device and runs INIT and OPEN. On success
// *handle receives the new device; on failure nothing is left behind.
[[nodiscard]] SANE_Status OpenDevice(const DeviceLookup& device, COpenDevice** handle);
