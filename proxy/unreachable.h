// Why a backend program's descriptors are closed to this front-end: read only to explain an open
// of the image descriptor that failed with EACCES, never on a scan's way.
#pragma once

#include "proxy/backend_process.h"

#include <string>
#include <vector>

// The causes found, one sentence each: the program was made non-dumpable at its exec (split ids,
// a program or loader that may be run but not read, set-user-ID or set-group-ID bits, file
// capabilities), or it is another user's process. Empty when none was found.
std::vector<std::string> UnreachableCauses(const CBackendProcess& process);
