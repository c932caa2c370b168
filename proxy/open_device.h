// The device proxy: everything behind one open handle. Each COpenDevice is the library's side of
// one running backend program, reached through a socket pair; image data comes through one of
// the program's own descriptors, opened through /proc.
#pragma once

#include "devices/devices.h"
#include "codec/codec.h"
#include "codec/unique_fd.h"
#include "proxy/backend_process.h"

#include <sane/sane.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Model normalisation for the program path: the text after the first "w/", or else the model
// without its dashes. At most 63 characters.
std::string NormaliseModel(const char* model);

// The backend program paths of a model under root, in the launch's order: the first is run when
// it can be read (FileExists), the second otherwise, untested. mq4410-check reports the same.
std::array<std::string, 2> BackendProgramPaths(const char* model, const char* root);

// Starts the backend program of a model for one device, its standard input and output both the
// child's end of a socket pair. fd receives the library's end.
[[nodiscard]] SANE_Status run_backend_process(const char* model, const char* name, UniqueFD& fd,
                                              CBackendProcess& process);

// The option descriptor cache: the descriptors as they were received, and the SANE descriptors
// that the front-end gets, which point into them. Everything stays at the same address for the
// life of the handle.
struct COptionCache {
    std::vector<wire::Descriptor> received;
    std::vector<SANE_Option_Descriptor> descs;
    // Per descriptor: the size word the next request carries (the last one received). The
    // published size is the capacity the library honours: the smallest size seen since the fetch,
    // so a front-end's buffer sized from any descriptor it has read is never overrun.
    std::vector<SANE_Int> sizes;
    // Per descriptor: the published constraint lists (empty for the other constraints), ended by
    // 0 and null as SANE keeps them.
    std::vector<std::vector<SANE_Word>> word_lists;
    std::vector<std::vector<SANE_String_Const>> string_lists;
};

// Builds the published descriptors of a cache whose received ones are complete.
void Publish(COptionCache& cache);

/*
 * One open handle.
 *
 *   open:  Launched -> Constructed --INIT ok--> Initialised --OPEN ok--> Open
 *   close: Open --CLOSE, EXIT--> Destroyed
 *   Any transfer that comes up short, or a reply past one of the codec's bounds (a string over
 *   4096 bytes, a count or size past its kMax... constant), marks the handle broken:
 *   its socket stops receiving and every later exchange fails at once, but close still runs.
 *
 * Data channel: None --start--> Open --end marker--> Ended; cancel returns to None from any state.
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
    void close();
    void send_exit();

    const SANE_Option_Descriptor* get_option_descriptor(int option);
    // Writes the dump of a cached descriptor into the log.
    void dump_descriptor(int option) const;
    SANE_Status control_option(int option, SANE_Action action, void* value, SANE_Int* info);

    SANE_Status get_parameters(SANE_Parameters* params);
    SANE_Status start();
    SANE_Status read(unsigned char* buf, int max_len, int* len);
    void cancel();
    SANE_Status get_select_fd(int* fd);

    bool broken() const { return m_broken; }
    // Runs the exchanges over other transports than the socket (a harness over memory). The
    // image channel stays the descriptor that start opens.
    void use_transport(wire::CSource& in, wire::CSink& out) {
        m_in = &in;
        m_out = &out;
    }

    CSANE_Device* m_pdev = nullptr;
    UniqueFD m_fd;
    UniqueFD m_datafd;
    int m_pid = 0;
    int64_t m_left = 0;
    SANE_Option_Descriptor* m_desc = nullptr;
    int m_num = 0;
    std::unique_ptr<char[]> m_text;

  private:
    // Turns a failed transfer into SANE_STATUS_IO_ERROR and gives the connection up.
    SANE_Status fail();
    // The same for a decode that failed; a bound that a reply passed is named in the log.
    SANE_Status fail(const wire::DecodeResult& r);
    // The socket's ends as the codec sees them: requests out, replies in, strings into m_text.
    wire::Link link() { return wire::Link{m_in, m_out, m_text.get(), m_observer}; }
    // Sends one request; a transfer that comes up short gives the connection up.
    template <typename Request> [[nodiscard]] bool send(const Request& request) {
        if (wire::Encode(link(), request)) return true;
        (void)fail();
        return false;
    }
    // The GET_OPTION_DESCRIPTORS exchange; fills the cache on success.
    SANE_Status fetch_descriptors();
    SANE_Status channel_failed();
    // The part of start after its reply: opens the channel that the port word names.
    SANE_Status open_channel(int32_t status, int32_t port);

    // The socket is owned by one party at a time: an exchange, close, or a cancel, which may run
    // in a signal handler that interrupted one of them. A cancel that finds the socket owned is
    // counted, and the owner runs it when its own reply is complete, one whole CANCEL exchange per
    // cancel, so that no request or reply ever falls between another's fields.
    class Exchange {
      public:
        explicit Exchange(COpenDevice& dev) : m_dev(dev) { m_dev.claim_socket(); }
        // Runs the cancels that came in meanwhile and gives the socket up.
        ~Exchange() { m_dev.run_pending_cancels(); }
        Exchange(const Exchange&) = delete;
        Exchange& operator=(const Exchange&) = delete;

      private:
        COpenDevice& m_dev;
    };
    void claim_socket();
    // Run by the socket's owner: the cancels counted so far, then the socket is given up.
    void run_pending_cancels();
    // The work of one cancel: the CANCEL exchange and the data channel.
    void cancel_now();

    std::string m_name;
    CBackendProcess m_process;
    // Every transfer on the socket and on the data channel goes through these: m_wait (none:
    // plain blocking transfers) is where a transfer waits, m_observer (none) sees every field.
    wire::CWaitPolicy* m_wait = nullptr;
    wire::CFieldObserver* m_observer = nullptr;
    wire::CFdTransport m_socket{-1};
    wire::CSource* m_in = &m_socket;
    wire::CSink* m_out = &m_socket;
    // Set from cancel as well, which may run in a signal handler.
    std::atomic<bool> m_broken{false};
    COptionCache m_cache;
    // read and a cancel from a signal handler share the data channel: while a read is under
    // way, cancel swaps the channel for an empty one instead of closing it.
    std::atomic<bool> m_reading{false};
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_socket_owned{false};
    std::atomic<int> m_pending_cancels{0};
    // Cancels run so far; tells start whether one came in while it ran.
    std::atomic<unsigned> m_cancels{0};
    // Reads at end of file; a cancel puts it in place of a channel that a read is blocked on, so
    // it never has to open anything itself.
    UniqueFD m_eof;
};

// open: launches the backend program of a looked-up device and runs INIT and OPEN. On success
// *handle receives the new device; on failure nothing is left behind.
[[nodiscard]] SANE_Status OpenDevice(const DeviceLookup& device, COpenDevice** handle);

// A backend may send any word for a descriptor's type, unit or constraint type, and the cache
// keeps it as received. Such values lie outside the enumerations, so those fields are only ever
// written and read as raw words.
template <typename E> SANE_Word RawEnum(const E& field) {
    static_assert(sizeof(E) == sizeof(SANE_Word));
    SANE_Word w;
    std::memcpy(&w, &field, sizeof w);
    return w;
}
template <typename E> void SetRawEnum(E& field, SANE_Word w) {
    static_assert(sizeof(E) == sizeof(SANE_Word));
    std::memcpy(&field, &w, sizeof w);
}

// The types whose values are words: SANE_TYPE_BOOL, SANE_TYPE_INT and SANE_TYPE_FIXED.
inline bool IsWordType(SANE_Word type) { return static_cast<unsigned>(type) <= SANE_TYPE_FIXED; }

// A status from the backend program reaches the front-end unchanged, even outside 0 to 11.
inline SANE_Status StatusFromWire(int32_t word) {
    SANE_Status s;
    SetRawEnum(s, word);
    return s;
}

// Name of a type, unit or constraint for the descriptor dump.
const char* TypeName(SANE_Word type);
const char* UnitName(SANE_Word unit);
// The descriptor dump: the published texts, type, unit and cap, with the size word and the
// constraint as they were received.
void DumpDescriptor(const SANE_Option_Descriptor& d, const wire::Descriptor& received, SANE_Int size);
