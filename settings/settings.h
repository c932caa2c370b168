// The two build settings of a library flavour: where the backend programs live and where the log
// file goes. Each flavour compiles settings.cpp once with its own values.
#pragma once

// Root of the backend programs: <root>/<model>/orvixsc_backend<model>.
const char* BackendRoot();
// Directory of the log file.
const char* LogDirectory();
