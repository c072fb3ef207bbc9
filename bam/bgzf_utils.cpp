/*
 * Compresses bytes into BGZF blocks (gzip members carrying a BC extra field) and reads such blocks
 * back one at a time. for_each_block cuts the input into chunks and deflates each with
 * compress_data, halving any chunk whose output is too large. It then frames each chunk with the
 * header, BSIZE, CRC-32 and length. pack_BGZF_blocks appends the blocks to a vector, while
 * write_BGZF_blocks streams them and advances the caller's file offset, from which the virtual
 * offsets are derived. read_BGZF_block checks a block's header, inflates it with decompress_data,
 * verifies the CRC and appends the result to the caller's buffer.
 */
#include "bam/bgzf_utils.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace keel::bgzf {

namespace {

// gzip magic, deflate, FEXTRA, mtime 0, XFL 0, OS 255 (unknown), XLEN 6, subfield "BC" of length 2.
constexpr std::array<std::uint8_t, 16> block_header = {0x1F, 0x8B, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00,
                                                       0x00, 0xFF, 0x06, 0x00, 0x42, 0x43, 0x02, 0x00};
// Header, BSIZE, CRC-32 and input length around the deflate data.
constexpr std::size_t block_overhead = 26;
// The 16 header bytes plus the two-byte BSIZE, which is everything read before the deflate data;
// read_BGZF_block reads exactly this many bytes first.
constexpr std::size_t header_length = 18;

// The fixed 28-byte block returned as-is by eof_block; it carries no data and is written after the
// last data block to mark the end of a BGZF file.
constexpr std::array<std::uint8_t, 28> empty_block = {0x1F, 0x8B, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF,
                                                      0x06, 0x00, 0x42, 0x43, 0x02, 0x00, 0x1B, 0x00, 0x03, 0x00,
                                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// done means the output is in `compressed`; does_not_fit makes for_each_block retry with half the
// chunk; failed leaves a message in error.
enum class Compression { done, does_not_fit, failed };

// Raw deflate of one chunk in a single call into a 64 KiB buffer. Output that does not fit
// the buffer is reported as such (the caller halves the chunk), not as an error: deflate
// makes incompressible data slightly larger, so a full 64 KiB chunk of it can never fit.
Compression compress_data(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>& compressed,
                          std::string& error) {
    if (length > max_block_input || data == nullptr) {
        error = "Arguments to compress_data incorrect";
        return Compression::failed;
    }
    z_stream stream{};
    // A windowBits of -15 gives raw deflate with a 32 KiB window and no zlib header or trailer,
    // because the BGZF block supplies its own framing and CRC.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        error = "Could not initialize stream deflate";
        return Compression::failed;
    }
    // Room for at most max_block_input bytes of output; avail_out reaching 0 is the sign that
    // deflate wanted more space.
    compressed.resize(max_block_input);
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(length);
    stream.next_out = compressed.data();
    stream.avail_out = static_cast<uInt>(compressed.size());
    const int result = deflate(&stream, Z_FINISH);
    const bool buffer_full = stream.avail_out == 0;
    const std::size_t produced = stream.total_out;
    // The stream is ended before the results are examined, so it is released on every path. Its
    // result is checked only after a finished deflate, because deflateEnd reports Z_DATA_ERROR for
    // a stream freed before finishing, as in the does_not_fit case.
    const int end_result = deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        if ((result == Z_OK || result == Z_BUF_ERROR) && buffer_full) {
            return Compression::does_not_fit;
        }
        error = "Deflate failed with error code " + std::to_string(result);
        return Compression::failed;
    }
    if (end_result != Z_OK) {
        error = "Deflate end failed with error code " + std::to_string(end_result);
        return Compression::failed;
    }
    compressed.resize(produced);
    return Compression::done;
}

// Little-endian, lowest byte first, `width` bytes; width 2 keeps only the low 16 bits, so
// put_le(out, 125, 2) appends 0x7D, 0x00.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// The inverse of put_le, for widths of up to four bytes.
std::uint32_t get_le(const std::uint8_t* bytes, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    }
    return value;
}

// Calls `emit` with each block of the input in turn (the block's bytes, valid during the
// call); stops at the first failure.
template <typename Emit>
bool for_each_block(std::span<const std::uint8_t> input, std::string& error, Emit&& emit) {
    std::vector<std::uint8_t> compressed;
    std::vector<std::uint8_t> block;
    std::size_t done = 0;
    // An empty input runs no iteration, emits no block and returns true.
    while (done < input.size()) {
        std::size_t chunk = std::min(input.size() - done, max_block_input);
        for (;;) {
            const Compression result = compress_data(input.data() + done, chunk, compressed, error);
            if (result == Compression::failed) {
                return false;
            }
            // A finished deflate can still exceed max_block_deflate, and that also halves the
            // chunk. For example, a full chunk of incompressible bytes drops to a half, then a
            // quarter, until its output fits.
            if (result == Compression::done && compressed.size() <= max_block_deflate) {
                break;
            }
            // A chunk of one byte always fits, so this ends.
            chunk /= 2;
        }
        block.assign(block_header.begin(), block_header.end());
        // BSIZE is the total block size minus one. 100 deflate bytes make a 126-byte block stored
        // as 125, which read_BGZF_block turns back into 100 by subtracting 25.
        put_le(block, static_cast<std::uint32_t>(compressed.size() + block_overhead - 1), 2);
        block.insert(block.end(), compressed.begin(), compressed.end());
        // The CRC and the trailing length describe the uncompressed chunk, not the deflate data.
        // Only the chunk that fit is consumed, so `done` advances by the possibly halved length.
        const auto crc = crc32(crc32(0L, Z_NULL, 0), input.data() + done, static_cast<uInt>(chunk));
        put_le(block, static_cast<std::uint32_t>(crc), 4);
        put_le(block, static_cast<std::uint32_t>(chunk), 4);
        if (!emit(block)) {
            return false;
        }
        done += chunk;
    }
    return true;
}

// The stream's state after the write decides success, so a stream that was already failed also
// reports an error.
bool write_bytes(std::ostream& out, std::span<const std::uint8_t> bytes, std::string& error) {
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        error = "Could not write BGZF blocks to the output stream";
        return false;
    }
    return true;
}

// Inflates one block's deflate data into `out` (exactly `out_length` bytes of room) and
// returns the number of bytes produced; 0 with the reason in `error` when inflate fails.
std::size_t decompress_data(const std::uint8_t* in, std::size_t in_length, std::uint8_t* out, std::size_t out_length,
                            std::string& error) {
    if (out_length > max_block_input) {
        error = "Arguments to decompress_data incorrect";
        return 0;
    }
    z_stream stream{};
    // A windowBits of -15 means raw inflate, matching the raw deflate of compress_data.
    if (inflateInit2(&stream, -15) != Z_OK) {
        error = "Could not initialize stream inflate";
        return 0;
    }
    // inflate refuses a null output pointer even when there is no room to write.
    std::uint8_t no_room = 0;
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = static_cast<uInt>(in_length);
    stream.next_out = out_length == 0 ? &no_room : out;
    stream.avail_out = static_cast<uInt>(out_length);
    const int result = inflate(&stream, Z_FINISH);
    const std::size_t produced = stream.total_out;
    const bool room_left = stream.avail_out != 0;
    inflateEnd(&stream);
    // With no room, inflate's result is not checked, so a block whose stored length is 0 succeeds
    // with 0 bytes produced.
    if (out_length != 0 && result != Z_STREAM_END) {
        error = "Inflate failed with error code " + std::to_string(result);
        return 0;
    }
    // If the stream ended before filling the buffer, the short count is still returned, with error
    // set; read_BGZF_block rejects it by comparing the count with the expected length.
    if (room_left) {
        error = "Inflate did not produce expected amount of data";
    }
    return produced;
}

}  // namespace

std::span<const std::uint8_t> eof_block() { return empty_block; }

// On failure, out keeps any blocks appended before the chunk that failed.
bool pack_BGZF_blocks(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> input, std::string& error) {
    return for_each_block(input, error, [&out](const std::vector<std::uint8_t>& block) {
        out.insert(out.end(), block.begin(), block.end());
        return true;
    });
}

bool write_BGZF_blocks(std::ostream& out, std::span<const std::uint8_t> input, std::uint64_t& start_virtual_offset,
                       std::uint64_t& end_virtual_offset, std::uint64_t& file_offset, std::string& error) {
    // Each call starts a new block, so the in-block part of the virtual offsets is 0; a file
    // offset of 1000 gives a start of 1000 << 16 = 65536000.
    start_virtual_offset = file_offset << 16;
    const bool written = for_each_block(input, error, [&](const std::vector<std::uint8_t>& block) {
        if (!write_bytes(out, block, error)) {
            return false;
        }
        file_offset += block.size();
        return true;
    });
    // After a failed write, file_offset and end_virtual_offset cover only the blocks already
    // written.
    end_virtual_offset = file_offset << 16;
    return written;
}

bool write_packed_BGZF_blocks(std::ostream& out, std::span<const std::uint8_t> packed,
                              std::uint64_t& start_virtual_offset, std::uint64_t& end_virtual_offset,
                              std::uint64_t& file_offset, std::string& error) {
    // `packed` must already be whole BGZF blocks, such as the output of pack_BGZF_blocks; they are
    // written in one piece and the offsets move by their total size.
    start_virtual_offset = file_offset << 16;
    if (!write_bytes(out, packed, error)) {
        // On failure file_offset is left unchanged and the end offset equals the start.
        end_virtual_offset = start_virtual_offset;
        return false;
    }
    file_offset += packed.size();
    end_virtual_offset = file_offset << 16;
    return true;
}

bool read_BGZF_block(std::istream& in, std::vector<std::uint8_t>& out, std::string& error) {
    const char* const truncated = "Encountered truncated BGZF block in file";
    std::array<std::uint8_t, header_length> header{};
    in.read(reinterpret_cast<char*>(header.data()), header.size());
    // Reading no bytes at all is the clean end of input; error is cleared so the caller can tell
    // this apart from damage.
    if (in.gcount() == 0) {
        error.clear();
        return false;
    }
    // A partial block at the end is damage, not the end of the file.
    if (static_cast<std::size_t>(in.gcount()) != header.size()) {
        error = truncated;
        return false;
    }
    if (header[0] != 0x1F || header[1] != 0x8B || header[2] != 0x08 || header[3] != 0x04) {
        error = "Encountered malformed BGZF header in file";
        return false;
    }
    // XLEN, at bytes 10 and 11, must be 6, which is room for exactly the one BC subfield.
    if (get_le(&header[10], 2) != 6) {
        error = "Encountered unknown sub fields in BGZF header in file";
        return false;
    }
    if (header[12] != 'B' || header[13] != 'C' || get_le(&header[14], 2) != 2) {
        error = "Encountered malformed BGZF subfield in file";
        return false;
    }
    // Unsigned on purpose: a BSIZE under 25 wraps around and is caught as over-sized.
    const std::uint32_t deflate_length = get_le(&header[16], 2) - std::uint32_t{25};
    if (deflate_length > max_block_input) {
        error = "Encountered over-sized BGZF block in file";
        return false;
    }
    // The body is the deflate data followed by the four-byte CRC-32 and the four-byte uncompressed
    // length.
    std::vector<std::uint8_t> body(deflate_length + 8);
    in.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size()));
    if (static_cast<std::size_t>(in.gcount()) != body.size()) {
        error = truncated;
        return false;
    }
    const std::uint32_t expected_crc = get_le(&body[deflate_length], 4);
    const std::uint32_t length = get_le(&body[deflate_length + 4], 4);
    // Checked before resizing out, so a damaged length field cannot grow the buffer by more than
    // one block.
    if (length > max_block_input) {
        error = "Arguments to decompress_data incorrect";
        return false;
    }
    // Appends after the existing contents, and every failure below shrinks out back to old_size,
    // so earlier blocks survive.
    const std::size_t old_size = out.size();
    out.resize(old_size + length);
    std::string inflate_error;
    const std::size_t produced = decompress_data(body.data(), deflate_length, out.data() + old_size, length, inflate_error);
    if (produced != length) {
        out.resize(old_size);
        error = "BGZF block did not unzip correctly in file: " + inflate_error;
        return false;
    }
    // The CRC covers the decompressed bytes, matching what for_each_block stores when writing.
    const auto crc = crc32(crc32(0L, Z_NULL, 0), out.data() + old_size, static_cast<uInt>(length));
    if (static_cast<std::uint32_t>(crc) != expected_crc) {
        out.resize(old_size);
        error = "CRC mismatch after decompressing BGZF block!";
        return false;
    }
    return true;
}

}  // namespace keel::bgzf
