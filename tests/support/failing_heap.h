// A heap that runs out on purpose, by a replacement of the global operator new and delete: a
// program that compiles failing_heap.cpp in can make one allocation of its own thread fail, to
// walk a piece of code through every place where memory may run out.
#pragma once

namespace heap {

// The next n allocations of this thread succeed, the one after them throws std::bad_alloc, and
// those after that succeed again.
void FailAfter(long n);
// No allocation of this thread fails.
void FailNone();

} // namespace heap
