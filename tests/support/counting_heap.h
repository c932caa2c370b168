// The heap in use, counted by a replacement of the global operator new and delete: a program
// that compiles counting_heap.cpp in sees every allocation of its own and of the library code
// linked into it or loaded by it, in bytes as malloc hands them out.
#pragma once

namespace heap {

// Bytes in use now.
long long Live();
// The most in use since the last ResetPeak (or the start).
long long Peak();
// Starts a new peak from what is in use now, and gives that.
long long ResetPeak();

} // namespace heap
