// The tests' and fuzz harnesses' own seams into an open device: a program link over memory, and a
// read-only view of the parts a case checks. The product classes name these as friends only.
#pragma once

#include "codec/transport.h"
#include "codec/wire.h"
#include "proxy/open_device.h"

#include <poll.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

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

// A backend program in memory, for a handle over CMemoryLink: each request, once sent whole, is
// answered with the reply that `answer` gives for its procedure. The replies are the caller's;
// nothing here allocates, so heap-counted cases and the benches see only the library's own work.
class CAnsweringProgram final : public wire::CSource, public wire::CSink {
  public:
    explicit CAnsweringProgram(std::function<const std::string&(int32_t procedure)> answer)
        : m_answer(std::move(answer)) {}

    bool doWrite(const void* data, size_t n) override {
        const auto* b = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < n && m_have < 4; ++i)
            m_procedure[m_have++] = b[i];
        return true;
    }
    bool flush() override {
        if (m_have == 4) {
            m_reply = &m_answer(static_cast<int32_t>(wire::getWord(m_procedure)));
            m_at = 0;
        }
        m_have = 0;
        return true;
    }
    bool doRead(void* buf, size_t n) override {
        if (m_reply == nullptr || m_reply->size() - m_at < n) return false;
        std::memcpy(buf, m_reply->data() + m_at, n);
        m_at += n;
        return true;
    }

  private:
    std::function<const std::string&(int32_t)> m_answer;
    unsigned char m_procedure[4] = {};
    size_t m_have = 0;
    const std::string* m_reply = nullptr;
    size_t m_at = 0;
};

} // namespace testing_support
