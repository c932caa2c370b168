// The sessions that tests/captures/ keeps captures of: each one a backend program to record
// against (the simulator, or the scripted peer with a malformed reply), a front-end run (scanimage,
// or the library driven in this process) and what that run must give, recorded or replayed alike.
// A capture is named after its session: tests/captures/<name>.capture.
//
// Recording: the front-end runs with SANE_MQ4410_CAPTURE set. Replaying: the scripted peer plays
// the capture while the same front-end runs again. With MQ4410_RECORD_CAPTURES naming a directory,
// the case that records every session also keeps its captures there:
//
//   MQ4410_RECORD_CAPTURES=$PWD/tests/captures build/tests/e2e/mq4410-e2e --gtest_filter='*EverySession*'
#pragma once

#include "tools/replay/capture_file.h"
#include "tests/peer/script.h"

#include <string>
#include <vector>

namespace capture_sessions {

// What one front-end run gave: for scanimage its exit status, its output and the pages it wrote;
// for a run in this process the calls and their statuses as text.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> pages; // paths
};

struct Session {
    const char* name;
    // Installs, in the case's folder, the backend program to record against.
    void (*install)();
    // Runs the front-end there.
    Outcome (*run)();
    // Checks a run's outcome against the conversation it had, the one just recorded or the one
    // replayed: lengths and statuses, never pixels, and nothing that only the simulator of the
    // day decides.
    void (*check)(const Outcome&, const capture::Conversation&);
};

const std::vector<Session>& Sessions();
// The session of that name, or null.
const Session* Find(const std::string& name);

// The capture at path, parsed (a test failure when it does not parse).
capture::Conversation Parsed(const std::string& path);

// Records one session in the case's folder; the path of its capture, or "" (with a test failure).
std::string Record(const Session& s, Outcome& outcome, bool data = false);
// Plays a capture with the peer while the session's front-end runs again; the peer's record.
peer::Record Replay(const Session& s, const std::string& capture, Outcome& outcome);

// Runs scanimage with these arguments in the case's folder.
Outcome Scanimage(const std::string& args);

} // namespace capture_sessions
