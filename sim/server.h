// The simulated backend program's side of the socket: reads each request, answers it in the
// layout that the library reads, and keeps the state of one simulated mq-4410.
#pragma once

#include "codec/codec.h"
#include "sim/options.h"
#include "sim/page_stream.h"

#include <sane/sane.h>

#include <string>

namespace sim {

class CSimServer {
  public:
    // in and out are the two ends the requests come from and the replies go to (for the
    // backend program both are its socket, on descriptors 0 and 1); device is the -libusb name.
    CSimServer(int in, int out, std::string device);

    // Serves requests until EXIT or end of file.
    void run();

  private:
    // Each handler reads the rest of its request and writes its reply; false ends the session.
    bool on_init();
    bool on_open();
    bool on_close();
    bool on_get_option_descriptors();
    bool on_control_option();
    bool on_get_parameters();
    bool on_start();
    bool on_cancel();

    // Reads the handle word of a request; true in valid when a device is open and the word is 0.
    [[nodiscard]] bool read_handle(bool& valid);
    // The value part of a CONTROL_OPTION reply for a known option.
    void put_option_value(wire::ControlReply& reply, int option) const;

    // Requests come in field by field; each reply is gathered and goes out in one write.
    wire::CFdTransport m_in;
    wire::CFdTransport m_out;
    wire::CGatherSink m_gather{m_out};
    wire::Link m_link;
    std::string m_device;
    bool m_initialised = false;
    bool m_open = false;
    COptionValues m_values;
    CPageStream m_stream;
    int m_pages = 0;             // sides served since open
    bool m_back_pending = false; // duplex: the sheet whose front was served is still in the path
    char m_text[wire::kTextSize];
    char m_value[wire::kTextSize];
};

} // namespace sim
