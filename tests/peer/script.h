// Scripts for the test peer (mq4410-peer), and the records it leaves behind.
//
// A case installs the peer as its backend program (testing_support::InstallBackend(PeerPath())),
// saves a script into its working folder, drives the library, and reads back what each peer
// received. Scripts are data: a list of steps that the peer runs in order.
//
//   peer::Script()
//       .handshake()                              // INIT and OPEN answered with status 0
//       .expect(msg::GetParametersRequest())      // waits for exactly this request
//       .write(msg::ParametersReply(0, params))
//       .save();                                  // ./peer.script, for every peer of the case
//
//   peer::Record r = peer::Peer(1);               // the first peer that started, once it is done
//   EXPECT_EQ(peer::Hex(r.input), peer::Hex(expected_bytes));
//
// A step that waits for a request names it with expect(bytes), the request as the library must
// send it, built with the byte builders of tests/support/messages.h. A request that differs (or
// a hang-up before its end) stops the script: the peer records both sides in hex, closes the
// socket, and Peer() fails the running test with that record. A case that may not read every
// record holds a SweepAtEnd (the fixtures of the suites do). read(n) stays for what no builder
// can give, a request that may or may not come, and where a case asserts the bytes itself from
// the record.
//
// Unless the script ends the session itself (close, exit, or a read that met end of file), the
// peer reads on after its last step until the library closes the socket, so the record always
// holds every byte that the library sent.
#pragma once

#include "tests/support/messages.h"

#include <sane/sane.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace peer {

// The byte builders of every suite (tests/support/messages.h), under the names the scripts use.
using msg::Bytes;
using msg::ImageStream;

// How a data channel's writer ends.
struct ChannelEnd {
    // Bytes of the stream written before the writer stops; -1 writes it all.
    long long after = -1;
    // After the last byte: false closes the write end (the reader sees end of file); true keeps
    // it open until the script ends (the reader waits for more).
    bool hold = false;
};

// What the peer does with a signal: ignore it, record it (event "signal <n>") and go on, or record
// it and then end by it.
enum class OnSignal { ignore, record, die };

class Script {
  public:
    // Reads as many bytes as request holds (waits for them: this is how a step waits for the
    // library's next request before answering) and compares them with it. A difference is
    // recorded as "expect differs at step <n>, byte <k> of <size>: expected <hex>, received
    // <hex>" and ends the script with the socket closed.
    Script& expect(const std::string& request);
    // Reads exactly n bytes from the socket, whatever they are.
    Script& read(size_t n);
    // Reads one string: its length word, then that many bytes.
    Script& read_string();
    // Reads until the library closes its end.
    Script& read_eof();
    // A program that is alive but has stopped answering: from here on it reads and records what
    // the library sends, answers nothing, and ends only once the library closes its end.
    Script& stop_answering() { return read_eof(); }
    // A program slow to end: it stops answering, and once the library has closed its end it takes
    // ms more before it exits.
    Script& slow_end(int ms) { return read_eof().sleep(ms); }
    // Writes bytes to the socket.
    Script& write(const std::string& bytes);
    Script& reply(std::initializer_list<int32_t> words);
    // Writes the first k bytes, then closes the socket: a reply cut short.
    Script& write_cut(const std::string& bytes, size_t k);
    // Closes the socket (descriptors 0 and 1); the peer runs on with the remaining steps.
    Script& close();
    // Ends the peer at once with this exit status.
    Script& exit(int status);
    Script& sleep(int ms);
    // Waits (up to 30 seconds) until a file of that name exists in the working folder: lets a
    // case hold a reply back until something on its own side has happened.
    Script& wait_file(const std::string& name);
    // A peer ends itself (exit status 99, event "watchdog") 60 seconds after it started, so that
    // a broken case leaves no process behind; this sets a new limit from now on.
    Script& lifetime(unsigned seconds);
    // From now on, treats signal sig as action says.
    Script& on_signal(int sig, OnSignal action);

    // Opens a pipe and writes the stream into it from a thread of its own, so that a full pipe
    // never holds up the replies. The read end stays open in the peer until drop_channel or the
    // end of the script; the library opens it through /proc.
    Script& channel(const std::string& stream, ChannelEnd end = {});
    // Writes the word of the last channel's descriptor number (the port of a START reply), even
    // after a drop.
    Script& port();
    // Closes the peer's read end of the last channel, so that /proc no longer reaches it by its
    // number (a channel the library has opened already stays readable).
    Script& drop_channel();

    // Plays the program's side of a capture file (a path from the working folder, or absolute):
    // answers each request with the recorded reply while the request matches the recorded one.
    // The record then holds "replay done", or "replay differs at line <n> (...)" with both sides
    // of the first difference. The last step of a script.
    Script& replay(const std::string& capture);

    // The usual exchanges, each waiting for its request first.
    // INIT: expects the procedure and version 0, then reads the user name string (it differs
    // between machines); replies status and a version code.
    Script& init(int32_t status = SANE_STATUS_GOOD);
    // OPEN: expects the procedure, then reads the device name string; replies status, handle 0
    // and the resource string.
    Script& open(int32_t status = SANE_STATUS_GOOD, const char* resource = "");
    Script& handshake() { return init().open(); }
    // START: expects the START request of handle 0; opens a channel with the stream, replies
    // status, its port, a byte-order word and an empty resource string.
    Script& start(const std::string& stream, int32_t status = SANE_STATUS_GOOD, ChannelEnd end = {});

    // Saves the script as ./peer.script (instance 0: every peer of the case) or ./peer.<n>.script
    // (only the n-th peer to start).
    void save(int instance = 0) const;

  private:
    std::string m_text;
};

// One open descriptor as a process saw it.
struct Descriptor {
    int fd = -1;
    bool open = false;
    std::string id;   // "<st_dev>:<st_ino>", comparable with DescriptorId()
    std::string type; // socket, pipe, file, chr, dir, other
    // For a socket, its domain and protocol: "unix-stream", "inet-tcp", "inet6-tcp", "inet-udp"...
    std::string socket;
    std::string link; // readlink of /proc/self/fd/<fd>
};

// What one peer saw, from its record files.
struct Record {
    int instance = 0;
    bool finished = false; // it reached the end of its script (or an exit step): the record is complete
    int pid = 0;
    int pgid = 0; // its process group
    // "uid R E S gid R E S": its real, effective and saved user and group ids.
    std::string ids;
    std::vector<std::string> argv;
    std::string input;    // every byte received on the socket
    bool eof = false;     // it saw end of file on the socket
    int exit_status = -1; // from an exit step, else -1
    Descriptor stdio[3];
    std::vector<Descriptor> inherited; // descriptors above 2 it started with
    std::vector<std::string> events;   // the event lines, e.g. "eof step 3", "channel 1 wrote 12 closed"
    std::string mismatch;              // the "expect differs ..." event, if an expect step met one

    bool has_event(std::string_view prefix) const;
    // It recorded that signal (see OnSignal).
    bool got_signal(int sig) const;
};

// The record of the n-th peer of the working folder; waits up to timeout_ms for it to finish.
// Peers are numbered in the order they started: one per open when the opens come one after the
// other (each open waits for its INIT reply). Programs launched back to back may start in either
// order: find those by pid. A record that holds a mismatch fails the running test (once).
Record Peer(int instance = 1, int timeout_ms = 5000);
// The record of the peer with this process ID (waits as Peer does); instance 0 if none.
Record PeerWithPid(int pid, int timeout_ms = 5000);
// Number of peers that have started in the working folder.
int PeerCount();
// Fails the running test for every peer of the working folder whose record holds a mismatch
// that Peer() has not reported yet.
void ReportMismatches();
// Calls ReportMismatches() when it goes, however the case ends: a case or fixture declares one
// after its folder (TestDir, LibraryCase), so that it runs before the folder is removed.
struct SweepAtEnd {
    SweepAtEnd() = default;
    SweepAtEnd(const SweepAtEnd&) = delete;
    SweepAtEnd& operator=(const SweepAtEnd&) = delete;
    ~SweepAtEnd() { ReportMismatches(); }
};

// "<st_dev>:<st_ino>" of one of the calling process's descriptors, "" when it is closed.
std::string DescriptorId(int fd);
// Bytes as spaced hex ("00 00 00 0A"), for readable assertion messages.
std::string Hex(const std::string& bytes);

} // namespace peer
