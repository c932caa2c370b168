// The launch of a backend program: where the program of a model lives, and its start as a child
// whose standard input and output are the child's end of a socket pair (launch.cpp). What becomes
// of the process after that is backend_process.h's.
#pragma once

#include "base/unique_fd.h"
#include "proxy/backend_process.h"

#include <sane/sane.h>

#include <array>
#include <string>

// Model normalisation for the program path: the text after the first "w/", or else the model
// without its dashes. At most 63 characters.
std::string NormaliseModel(const char* model);

// The backend program paths of a model under root, in the launch's order: the first is run when
// it holds a regular file that can be read, the second otherwise. mq4410-check reports the same.
std::array<std::string, 2> BackendProgramPaths(const char* model, const char* root);

// Starts the backend program of a model for one device, its standard input and output both the
// child's end of a socket pair, with its real, effective and saved ids the front-end's effective
// ones. fd receives the library's end; process a pidfd only when it surely names the program.
[[nodiscard]] SANE_Status run_backend_process(const char* model, const char* name, UniqueFD& fd,
                                              CBackendProcess& process);

// Tests only: called with the child's pid once the child is made and before its pidfd is
// confirmed, so that a case can collect it and hand its pid to another process meanwhile, as a
// front-end that collects its own children may. Null (the default) for none.
void SetAfterSpawnHook(void (*hook)(int pid));
