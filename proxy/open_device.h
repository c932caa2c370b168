// The device proxy: everything behind one open handle. Each COpenDevice is the library's side of
// one running backend program, reached through a socket pair; image data comes through one of
// the program's own descriptors, opened through /proc.
#pragma once

#include "codec/codec.h"
#include "base/unique_fd.h"
#include "devices/devices.h"
#include "proxy/backend_process.h"
#include "proxy/control_channel.h"
#include "proxy/image_channel.h"
#include "proxy/launch.h"
#include "proxy/option_cache.h"
#include "base/sane_words.h"

#include <sane/sane.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
 *
 * Where the operations live, one concern a file:
 *   open_device.cpp  construction, init, open, close, EXIT and the program's end; OpenDevice
 *   options.cpp      the descriptors (fetch, lookup) and control_option's three steps
 *   scan.cpp         get_parameters, start, read, cancel, get_select_fd
 */
class COpenDevice {
  public:
    // link: the library's end of the socket pair (CSocketLink), not null. The process is taken
    // over last, so a constructor that runs out of memory leaves it with the caller to collect.
    COpenDevice(std::string name, std::unique_ptr<CProgramLink> link, CBackendProcess&& process);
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
    // open's way out when INIT got no reply: ends the handle's side of the program now and, once
    // it is collected, says so in the log when it exited with the status of a loader that could
    // not start it.
    void end_without_init_reply();

    // The front-end's lookup: fetches the descriptors when there are none yet or a control reply
    // asked for them again, and counts as the front-end having seen the option's size.
    const SANE_Option_Descriptor* get_option_descriptor(int option);
    // Writes the dump of a cached descriptor into the log.
    void dump_descriptor(int option) const { m_options.dump(option); }
    SANE_Status control_option(int option, SANE_Action action, void* value, SANE_Int* info);
    // What the last control_option wrote into the caller's buffer: bytes from its start, and the
    // type the caller was shown. Nothing, for a refused call.
    struct WrittenValue {
        SANE_Word type = -1;
        size_t bytes = 0;
    };
    const WrittenValue& written() const { return m_written; }

    SANE_Status get_parameters(SANE_Parameters* params);
    SANE_Status start();
    SANE_Status read(unsigned char* buf, int max_len, int* len);
    // May run in a signal handler: async-signal-safe, and its log lines never wait for the lock.
    void cancel();
    SANE_Status get_select_fd(int* fd);

    bool broken() const { return m_ctl.broken(); }
    // Null when the handle could be set up; else the call that failed, with its errno.
    const char* setup_error(int& error) const { return m_ctl.setup_error(error); }
    // Records every field of this handle's conversation from now on (null: none).
    void capture(std::unique_ptr<capture::CCapture> c) {
        m_capture = std::move(c);
        m_ctl.capture(m_capture.get());
    }

  private:
    // The tests' own view of the parts (defined in tests/ only).
    friend struct COpenDeviceProbe;

    // Closes the image channel and the socket, so the program sees end of file, and collects it
    // (or parks it, see ReapOrPark).
    CProcessEnd end_program() noexcept;
    // The GET_OPTION_DESCRIPTORS exchange; fills the cache on success, or writes a later list
    // into it. Failed, refused or cancelled, a later fetch leaves the last good list in place.
    SANE_Status fetch_descriptors();
    // Fetches when there are no descriptors yet or they were asked for again.
    SANE_Status current_descriptors();
    // The descriptor in the option's slot, with the log line for a number past the slots.
    const SANE_Option_Descriptor* look_up(int option) const;

    // One control_option call, as its three steps see it: check the request, run the exchange,
    // apply the reply.
    struct ControlCall {
        int option = 0;
        SANE_Action action = SANE_ACTION_GET_VALUE;
        void* value = nullptr;
        bool set = false;
        // What the request carries: the cached type and the last size received.
        SANE_Word type = 0;
        SANE_Int size = 0;
        // The type the caller's last lookup showed it.
        SANE_Word shown_type = 0;
        // Bytes of the caller's buffer that the call may read or write, and a set string's length.
        size_t capacity = 0;
        size_t text_len = 0;
    };
    SANE_Status check_control(ControlCall& call);
    SANE_Status run_control(const ControlCall& call, wire::ControlReply& reply);
    SANE_Status apply_control(const ControlCall& call, const wire::ControlReply& reply, SANE_Int* info);

    std::string m_name;
    // The capture of this handle's conversation; null unless SANE_MQ4410_CAPTURE is set. It
    // outlives the control channel, which points to it.
    std::unique_ptr<capture::CCapture> m_capture;
    CControlChannel m_ctl;
    CImageChannel m_image;
    COptionCache m_options;
    WrittenValue m_written;
    CBackendProcess m_process;
};

// open: launches the backend program of a looked-up device and runs INIT and OPEN. On success
// *handle receives the new device; on failure nothing is left behind.
[[nodiscard]] SANE_Status OpenDevice(const DeviceLookup& device, COpenDevice** handle);

// close: every wait inside the device ends at once; once idle() says that the calls still inside
// have left, CLOSE and EXIT go out and the device is freed. False when idle() gave up: a call is
// still inside, so the device is left allocated.
template <typename Idle> [[nodiscard]] bool CloseDevice(COpenDevice* dev, Idle&& idle) {
    dev->interrupt();
    if (!idle()) return false;
    dev->close();
    dev->send_exit();
    delete dev;
    return true;
}
