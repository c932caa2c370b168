// The two build settings of a library flavour: where the backend programs live and where the log
// file goes. Each flavour compiles settings.cpp once with its own values.
#pragma once

// Root of the backend programs: <root>/<model>/orvixsc_backend<model>.
const char* BackendRoot();
// Directory of the log file.
const char* LogDirectory();
// The cancel bounds of a test flavour, in milliseconds, from MQ4410_TEST_CANCEL_BOUNDS_MS
// ("wake,reply"), so that cases of a program that stops answering need not wait 5 s and 10 s.
// False where the real bounds hold: always in the installed flavour.
bool TestCancelBounds(long long& wake_ms, long long& reply_ms);
