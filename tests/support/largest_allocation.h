#pragma once
// The largest single allocation since the last reset, and all allocations together, for tests that a stated size never
// makes the code allocate at will. Only the test program of tests/readferry is built with it:
// in the sanitizer builds a hook of the sanitizer's allocator counts; otherwise it replaces
// the global operator new with one that counts and allocates as the standard one does.

#include <cstddef>

namespace readferry_test {

void reset_largest_allocation();
std::size_t largest_allocation();
// The bytes of every allocation since the last reset together (freed ones included).
std::size_t allocated_bytes();

}  // namespace readferry_test
