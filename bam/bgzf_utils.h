#pragma once
// BGZF, the blocked gzip of BAM files: bytes packed into gzip members of at most 64 KiB that
// can be found and inflated one at a time, and read back block by block.
//
// Failures return false with the reason in `error`; output written before a failure must
// not be used.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace keel::bgzf {

// Most input bytes in one block.
inline constexpr std::size_t max_block_input = 65536;
// Most deflate bytes in one block, so that a whole block (26 more bytes) fits 64 KiB.
inline constexpr std::size_t max_block_deflate = 65510;

// The empty block that ends every BGZF file (28 bytes).
std::span<const std::uint8_t> eof_block();

// Appends the input packed as BGZF blocks (no end-of-file block). Empty input appends
// nothing. Chunks of up to 64 KiB are compressed at zlib's default level; a chunk whose
// compressed form does not fit one block is halved until it does.
bool pack_BGZF_blocks(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> input, std::string& error);

// Writes the input as BGZF blocks (the same blocks as pack_BGZF_blocks) to `out`.
// `file_offset` is the stream's offset on entry and is advanced by every byte written;
// the virtual offsets (file offset << 16) of the first block and of the end are reported.
// Fails also when the stream refuses the bytes.
bool write_BGZF_blocks(std::ostream& out, std::span<const std::uint8_t> input, std::uint64_t& start_virtual_offset,
                       std::uint64_t& end_virtual_offset, std::uint64_t& file_offset, std::string& error);

// Writes blocks packed before (by pack_BGZF_blocks) unchanged, with the same offset
// bookkeeping as write_BGZF_blocks. Fails only when the stream refuses the bytes.
bool write_packed_BGZF_blocks(std::ostream& out, std::span<const std::uint8_t> packed,
                              std::uint64_t& start_virtual_offset, std::uint64_t& end_virtual_offset,
                              std::uint64_t& file_offset, std::string& error);

// Reads one block and appends its bytes to `out`. At the end of the stream (no byte left
// where a block would start) returns false with `error` emptied; a malformed, truncated or
// damaged block returns false with the reason.
bool read_BGZF_block(std::istream& in, std::vector<std::uint8_t>& out, std::string& error);

}  // namespace keel::bgzf
