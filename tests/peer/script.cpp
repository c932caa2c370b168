#include "tests/peer/script.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace peer {

namespace {

// Goes through unsigned char because plain char may be signed, and a byte such as 0xF0 would then
// give a negative table index. The bytes 00 0A become "00 0A" spaced and "000A" unspaced; scripts
// need the unspaced form to stay one word.
std::string ToHex(std::string_view bytes, bool spaced) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (spaced && !out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A file that does not exist yields an empty string rather than an error, which lets ReadRecord
// poll for a record that has not appeared yet.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// "<fd> <dev:ino> <type> <socket kind> <link>" or "<fd> closed".
Descriptor ParseDescriptor(std::istringstream& in) {
    Descriptor d;
    std::string id;
    in >> d.fd >> id;
    if (id == "closed") return d;
    d.open = true;
    d.id = id;
    in >> d.type >> d.socket;
    // A lone dash holds the place of an empty socket kind, so that the link after it is not read
    // into the wrong field.
    if (d.socket == "-") d.socket.clear();
    // Takes the rest of the line, since a link target may contain spaces.
    std::getline(in >> std::ws, d.link);
    return d;
}

// Fails the running test with the record's mismatch, once per record of a working folder (the
// folders are unique, so their path tells the records of different cases apart).
void Report(const Record& r) {
    if (r.mismatch.empty()) return;
    // Shared by every call in the process, hence the lock: Peer and a later ReportMismatches may
    // both meet the same record.
    static std::mutex mutex;
    static std::set<std::string> reported;
    char cwd[4096] = {};
    const std::string key = std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + " " +
                            std::to_string(r.instance) + " " + std::to_string(r.pid);
    {
        std::lock_guard lock(mutex);
        if (!reported.insert(key).second) return;
    }
    ADD_FAILURE() << "peer " << r.instance
                  << " got a request other than the one its script expects: " << r.mismatch;
}

} // namespace

Script& Script::expect(const std::string& request) {
    // An empty request adds no step at all, so the peer does not wait at this point.
    if (!request.empty()) m_text += "expect " + ToHex(request, false) + "\n";
    return *this;
}

Script& Script::read(size_t n) {
    m_text += "read " + std::to_string(n) + "\n";
    return *this;
}

Script& Script::read_string() {
    m_text += "read_string\n";
    return *this;
}

Script& Script::read_eof() {
    m_text += "read_eof\n";
    return *this;
}

Script& Script::write(const std::string& bytes) {
    if (!bytes.empty()) m_text += "write " + ToHex(bytes, false) + "\n";
    return *this;
}

Script& Script::reply(std::initializer_list<int32_t> words) { return write(Bytes().words(words)); }

// A k beyond the end writes all the bytes, and a k of 0 leaves only the close, because write skips
// empty input.
Script& Script::write_cut(const std::string& bytes, size_t k) { return write(bytes.substr(0, k)).close(); }

Script& Script::close() {
    m_text += "close\n";
    return *this;
}

Script& Script::exit(int status) {
    m_text += "exit " + std::to_string(status) + "\n";
    return *this;
}

Script& Script::sleep(int ms) {
    m_text += "sleep " + std::to_string(ms) + "\n";
    return *this;
}

Script& Script::wait_file(const std::string& name) {
    m_text += "wait_file " + name + "\n";
    return *this;
}

Script& Script::lifetime(unsigned seconds) {
    m_text += "lifetime " + std::to_string(seconds) + "\n";
    return *this;
}

Script& Script::on_signal(int sig, OnSignal action) {
    const char* name = action == OnSignal::ignore ? "ignore" : action == OnSignal::record ? "record" : "die";
    m_text += "signal " + std::to_string(sig) + " " + name + "\n";
    return *this;
}

Script& Script::channel(const std::string& stream, ChannelEnd end) {
    // An empty stream is written as a dash to keep the word count fixed. The bytes 01 02 with
    // after 1 and hold true give "channel 0102 1 1".
    m_text += "channel " + (stream.empty() ? std::string("-") : ToHex(stream, false)) + " " +
              std::to_string(end.after) + " " + (end.hold ? "1" : "0") + "\n";
    return *this;
}

Script& Script::replay(const std::string& capture) {
    m_text += "replay " + capture + "\n";
    return *this;
}

Script& Script::port() {
    m_text += "port\n";
    return *this;
}

Script& Script::drop_channel() {
    m_text += "drop_channel\n";
    return *this;
}

// The user and the device name differ between machines and cases: only the words are compared.
Script& Script::init(int32_t status) {
    return expect(Bytes().words({msg::INIT, 0})).read_string().write(msg::InitReply(status));
}

Script& Script::open(int32_t status, const char* resource) {
    return expect(Bytes().word(msg::OPEN)).read_string().write(msg::OpenReply(status, resource));
}

// The channel step must precede port, which writes the number of the last channel opened.
Script& Script::start(const std::string& stream, int32_t status, ChannelEnd end) {
    // The port word is the channel's descriptor number, known only to the peer: it writes it itself.
    return expect(msg::StartRequest())
        .channel(stream, end)
        .reply({status})
        .port()
        .write(Bytes().word(msg::kByteOrder).string(""));
}

void Script::save(int instance) const {
    std::string path = instance == 0 ? "peer.script" : "peer." + std::to_string(instance) + ".script";
    // Written aside and renamed, so a peer starting meanwhile never reads half a script.
    std::string tmp = path + ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename makes the file
        // visible under its final name.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << m_text;
        if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + tmp);
}

bool Record::has_event(std::string_view prefix) const {
    for (const auto& e : events)
        if (std::string_view(e).substr(0, prefix.size()) == prefix) return true;
    return false;
}

// Compares whole lines: a prefix test for signal 1 would also accept "signal 15".
bool Record::got_signal(int sig) const {
    const std::string line = "signal " + std::to_string(sig);
    return std::find(events.begin(), events.end(), line) != events.end();
}

namespace {

Record ReadRecord(int instance, int timeout_ms) {
    const std::string base = "peer." + std::to_string(instance);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string info;
    for (;;) {
        info = ReadAll(base + ".info");
        bool done = info.size() >= 4 && (info.rfind("\nend\n") == info.size() - 5 || info == "end\n");
        if (done || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Record r;
    r.instance = instance;
    r.input = ReadAll(base + ".in");
    std::istringstream lines(info);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "pid") {
            in >> r.pid;
        } else if (key == "pgid") {
            in >> r.pgid;
        } else if (key == "ids") {
            std::getline(in >> std::ws, r.ids);
        } else if (key == "arg") {
            size_t i = 0;
            in >> i;
            std::string text;
            // The argument is the rest of the line after one space (it may itself hold spaces).
            std::getline(in, text);
            if (!text.empty() && text[0] == ' ') text.erase(0, 1);
            r.argv.resize(std::max(r.argv.size(), i + 1));
            r.argv[i] = text;
        } else if (key == "fd") {
            Descriptor d = ParseDescriptor(in);
            if (d.fd >= 0 && d.fd <= 2) r.stdio[d.fd] = d;
        } else if (key == "inherited") {
            r.inherited.push_back(ParseDescriptor(in));
        } else if (key == "end") {
            r.finished = true;
        } else {
            r.events.push_back(line);
            if (key == "eof") r.eof = true;
            if (key == "exit") in >> r.exit_status;
            if (line.rfind("expect differs", 0) == 0) r.mismatch = line;
        }
    }
    return r;
}

} // namespace

Record Peer(int instance, int timeout_ms) {
    Record r = ReadRecord(instance, timeout_ms);
    Report(r);
    return r;
}

// Scans with ReadRecord, not Peer, so that looking through other peers' records reports none of
// their mismatches.
Record PeerWithPid(int pid, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const int n = PeerCount();
        for (int i = 1; i <= n; ++i) {
            Record r = ReadRecord(i, 0);
            if (r.pid == pid) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // Waiting for the match to finish uses only what is left of the same deadline:
                // found after 1200 ms of 5000, it gets about 3800 ms more. The clamp keeps a late
                // find from passing a negative timeout.
                return Peer(i, std::max(0, static_cast<int>(left.count())));
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Counts upwards from 1 and stops at the first missing number, so a gap would hide the records
// after it.
int PeerCount() {
    int n = 0;
    while (Exists("peer." + std::to_string(n + 1) + ".info"))
        ++n;
    return n;
}

// Takes each record as it is now, without waiting for peers still running.
void ReportMismatches() {
    const int n = PeerCount();
    for (int i = 1; i <= n; ++i)
        Report(ReadRecord(i, 0));
}

std::string DescriptorId(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string Hex(const std::string& bytes) { return ToHex(bytes, true); }

} // namespace peer
