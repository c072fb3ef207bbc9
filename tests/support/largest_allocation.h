#pragma once
// The largest single allocation through the global operator new since the last reset. The
// support library replaces the global operator new (largest_allocation.cpp) for every test
// program linked with it; the replacement only counts, and allocates as the standard one does.

#include <cstddef>

namespace readferry_test {

void reset_largest_allocation();
std::size_t largest_allocation();

}  // namespace readferry_test
