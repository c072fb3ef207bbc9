// Every input through every kind of input the library reads from outside (wire_fuzz_smoke
// runs this entry point on its mutated inputs).

#include "fuzz/fuzz_inputs.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    readferry_fuzz::reply_frame(data, size);
    readferry_fuzz::called_reads(data, size);
    readferry_fuzz::connection_text(data, size);
    readferry_fuzz::server_state(data, size);
    readferry_fuzz::sam_line(data, size);
    readferry_fuzz::alignment_file(data, size);
    readferry_fuzz::pod5_file(data, size);
    return 0;
}
