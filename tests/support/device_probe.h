// The tests' and fuzz harnesses' own seams into an open device: a program link over memory, and a
// read-only view of the parts a case checks. The product classes name these as friends only.
#pragma once

#include "codec/transport.h"
#include "proxy/open_device.h"

#include <poll.h>

#include <memory>

// Reads the view of a COpenDevice's parts that its cases check.
struct COpenDeviceProbe {
    static const COptionCache& options(const COpenDevice& d) { return d.m_options; }
    static const CBackendProcess& process(const COpenDevice& d) { return d.m_process; }
};

struct COptionCacheProbe {
    static const CBlockStore& store(const COptionCache& c) { return c.m_store; }
};

namespace testing_support {

// The program as bytes in memory: replies come from a source, requests go to a sink, and nothing
// ever blocks. The channel's wait is still asked before every transfer, as over the socket, so a
// handle given up or closing stops here too. send_at_once writes through the sink, which may
// allocate: the product's socket link is the one that must not.
class CMemoryLink final : public CProgramLink {
  public:
    CMemoryLink(wire::CSource& in, wire::CSink& out) : m_in(in), m_out(out) {}

    int fd() const noexcept override { return -1; }
    bool doRead(void* buf, size_t n, wire::CWaitPolicy& wait) override {
        return !m_stopped && wait.await_ready(-1, POLLIN, wire::CWaitPolicy::Reason::first) &&
               m_in.doRead(buf, n);
    }
    bool doWrite(const void* data, size_t n, wire::CWaitPolicy& wait) override {
        return wait.await_ready(-1, POLLOUT, wire::CWaitPolicy::Reason::first) && m_out.doWrite(data, n);
    }
    bool flush() override { return m_out.flush(); }
    Sent send_at_once(const void* data, size_t n) noexcept override {
        return m_out.doWrite(data, n) && m_out.flush() ? Sent::whole : Sent::failed;
    }
    void stop_receiving() noexcept override { m_stopped = true; }
    void close() noexcept override {}

  private:
    wire::CSource& m_in;
    wire::CSink& m_out;
    bool m_stopped = false;
};

inline std::unique_ptr<CProgramLink> MemoryLink(wire::CSource& in, wire::CSink& out) {
    return std::make_unique<CMemoryLink>(in, out);
}

} // namespace testing_support
