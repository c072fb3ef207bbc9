#pragma once
// The parts of the POD5 reader that tests and the fuzz target reach beyond
// open_signal_file(): reading from memory, and the signal codec alone.

#include "signal_files/signal_files.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ferry_files {

// A POD5 file already in memory; `name` stands for the file in errors.
std::unique_ptr<SignalFileReader> open_pod5_bytes(std::vector<std::uint8_t> bytes, const std::string& name,
                                                  std::string& error);

// One VBZ-compressed chunk (zstd over a 16-bit stream-VByte coding of zig-zag deltas) into
// exactly `samples` samples appended to `out`. Fails, leaving `out` as it was, when the chunk
// is damaged or holds any other number of samples.
bool decode_vbz_chunk(std::span<const std::uint8_t> chunk, std::uint32_t samples, std::vector<std::int16_t>& out,
                      std::string& error);

}  // namespace ferry_files
