#pragma once
// What the library reads from outside, one entry per kind of input. Each libFuzzer target
// runs one of them; wire_fuzz_smoke runs all of them on every input. An entry never fails
// on bad input: it must report it cleanly, and the sanitizers and aborts find the rest.

#include <cstddef>
#include <cstdint>

namespace readferry_fuzz {

// A frame as a reply from a server: verification, classification and the reply readers.
void reply_frame(const std::uint8_t* data, std::size_t size);
// A reply to a pull (a called read or a batch) through the read decoder against four reads
// in flight (tags 1 to 4), and the SAM records of what it accepts. The input is a little-endian 32-bit
// length, that many bytes of the reply, and then the frame served for every next-block
// request (at most three per input).
void called_reads(const std::uint8_t* data, std::size_t size);
// Connection strings, the CONNECTED text and key=value lists.
void connection_text(const std::uint8_t* data, std::size_t size);
// The server's internal state (JSON).
void server_state(const std::uint8_t* data, std::size_t size);
// One SAM record: parsing, binary form, sorting key, BGZF packing.
void sam_line(const std::uint8_t* data, std::size_t size);
// BGZF blocks, binary BAM records, whole BAM files and BAI index files.
void alignment_file(const std::uint8_t* data, std::size_t size);
// A POD5 file: every read of it, and the input as one VBZ-compressed signal chunk.
void pod5_file(const std::uint8_t* data, std::size_t size);

}  // namespace readferry_fuzz
