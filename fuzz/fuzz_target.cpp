// A libFuzzer target of one kind of input; READFERRY_FUZZ_ENTRY names the entry of
// fuzz_inputs.h it runs (set per target by fuzz/CMakeLists.txt).

#include "fuzz/fuzz_inputs.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    readferry_fuzz::READFERRY_FUZZ_ENTRY(data, size);
    return 0;
}
