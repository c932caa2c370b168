// Writes the seed corpora of the fuzz targets from the simulated scanner's own conversation:
// runs the targets' front-end session against mq4410-sim through a relay that records every
// reply, and copies the first records of its image channel.
//
//   mq4410-fuzz-seeds SIMULATOR OUTPUT-FOLDER
//
// OUTPUT-FOLDER/reply, /codec, /entry and /entry-log get the whole conversation, /dump the descriptor reply,
// /image the record stream. The START reply's port is rewritten to the descriptor at which the targets keep
// their own image channel.
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Bytes = std::vector<unsigned char>;

// Payload bytes of the image seed: a few records, so that the seed stays small.
constexpr size_t kImageBudget = 3000;

[[noreturn]] void Die(const char* what) {
    std::perror(what);
    std::exit(1);
}

void Save(const std::string& dir, const char* name, const Bytes& bytes) {
    ::mkdir(dir.c_str(), 0755);
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) Die(dir.c_str());
}

// Forwards requests from the library to the simulator and replies back, recording the replies.
class CRelay {
  public:
    CRelay(int library, int simulator) : m_lib(library), m_sim(simulator) {
        m_thread = std::thread([this] { run(); });
    }
    ~CRelay() { m_thread.join(); }
    Bytes replies() {
        std::lock_guard lock(m_mutex);
        return m_replies;
    }

  private:
    void run() {
        bool lib_open = true;
        for (;;) {
            pollfd fds[2] = {{lib_open ? m_lib : -1, POLLIN, 0}, {m_sim, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            char buf[65536];
            if (fds[0].revents != 0) {
                const ssize_t n = ::read(m_lib, buf, sizeof buf);
                if (n <= 0) {
                    lib_open = false;
                    ::shutdown(m_sim, SHUT_WR);
                } else if (!wire::CFdTransport(m_sim).doWrite(buf, static_cast<size_t>(n))) {
                    return;
                }
            }
            if (fds[1].revents != 0) {
                const ssize_t n = ::read(m_sim, buf, sizeof buf);
                if (n <= 0) return;
                {
                    std::lock_guard lock(m_mutex);
                    m_replies.insert(m_replies.end(), buf, buf + n);
                }
                if (!wire::CFdTransport(m_lib).doWrite(buf, static_cast<size_t>(n))) return;
            }
        }
    }

    int m_lib;
    int m_sim;
    std::mutex m_mutex;
    Bytes m_replies;
    std::thread m_thread;
};

// Copies whole records from the channel until the budget is spent (the last one cut to fit),
// then ends the stream with the end marker and SANE_STATUS_EOF, as the program ends a page.
Bytes CopyRecords(int fd) {
    wire::CFdTransport in(fd);
    wire::CMemorySink out;
    size_t budget = kImageBudget;
    wire::RecordHeader h;
    while (budget > 0 && wire::Decode(in, h).ok() && !h.end()) {
        Bytes payload(h.length);
        if (!wire::DecodeRecordData(in, payload.data(), payload.size()).ok()) break;
        const uint32_t take = h.length < budget ? h.length : static_cast<uint32_t>(budget);
        if (!wire::Encode(out, wire::RecordHeader{take}) || !out.doWrite(payload.data(), take)) break;
        budget -= take;
    }
    (void)wire::Encode(out, wire::RecordHeader{wire::kEndMarker, SANE_STATUS_EOF});
    return out.bytes();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SIMULATOR OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    const std::string out = argv[2];
    ::mkdir(out.c_str(), 0755);

    int lib[2], sim[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lib) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sim) != 0)
        Die("socketpair");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sim[1], 0);
    posix_spawn_file_actions_adddup2(&actions, sim[1], 1);
    char a0[] = "-libusb", a1[] = "libusb:002:010", a2[] = "-name", a3[] = "mq-4410", a4[] = "-bacend",
         a5[] = "BACEND_NAME";
    char* args[] = {a0, a1, a2, a3, a4, a5, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[1], &actions, nullptr, args, environ) != 0) Die(argv[1]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sim[1]);

    Bytes image, replies;
    size_t descriptors_from = 0, descriptors_to = 0, start_at = 0;
    {
        CRelay relay(lib[1], sim[0]);
        {
            // The device collects the simulator when it is done with it.
            COpenDevice dev("libusb:002:010", std::make_unique<CSocketLink>(UniqueFD(lib[0])),
                            CBackendProcess(pid, UniqueFD()));
            fuzz::Exercise(dev, [&](fuzz::Phase phase) {
                const size_t recorded = relay.replies().size();
                switch (phase) {
                case fuzz::Phase::before_descriptors: descriptors_from = recorded; break;
                case fuzz::Phase::after_descriptors: descriptors_to = recorded; break;
                case fuzz::Phase::before_start: start_at = recorded; break;
                case fuzz::Phase::after_start: {
                    const Bytes r = relay.replies();
                    if (r.size() < start_at + 8) Die("no START reply");
                    const int32_t port = wire::getWord(r.data() + start_at + 4);
                    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(port);
                    UniqueFD channel(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                    if (!channel.owns()) Die(path.c_str());
                    image = CopyRecords(channel.get());
                    break;
                }
                }
            });
        }
        // The relay ends with the simulator, which ends with the EXIT request.
        replies = relay.replies();
    }
    ::close(lib[1]);
    ::close(sim[0]);
    if (descriptors_to <= descriptors_from || start_at + 8 > replies.size() || image.size() <= 5)
        Die("the session left no descriptors, START reply or image");

    unsigned char port[4];
    wire::putWord(port, fuzz::kImageFd);
    std::copy(port, port + 4, replies.begin() + static_cast<long>(start_at) + 4);
    Bytes conversation(4);
    wire::putWord(conversation.data(), static_cast<int32_t>(replies.size()));
    conversation.insert(conversation.end(), replies.begin(), replies.end());
    conversation.insert(conversation.end(), image.begin(), image.end());
    Save(out + "/reply", "sim-session", conversation);
    Save(out + "/codec", "sim-session", conversation);
    Save(out + "/entry", "sim-session", conversation);
    Save(out + "/entry-log", "sim-session", conversation);
    Save(out + "/dump", "sim-descriptors",
         Bytes(replies.begin() + static_cast<long>(descriptors_from),
               replies.begin() + static_cast<long>(descriptors_to)));
    Bytes records = {0, 0xff};
    records.insert(records.end(), image.begin(), image.end());
    Save(out + "/image", "sim-page", records);
    return 0;
}
