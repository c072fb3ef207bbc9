/*
 * Checks BGZF block handling: packing bytes into gzip members of at most 64 KiB each, writing them
 * while tracking file and virtual offsets, and reading blocks back, with an error text for each
 * kind of damage. Packed output is checked three ways: by walking the block headers and BSIZE
 * fields, by inflating with zlib's own gzip reader, and by reading back through read_BGZF_block.
 */
#include "bam/bgzf_utils.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace bgzf = keel::bgzf;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A seeded mt19937, so each seed always yields the same bytes and the expected block splits stay
// fixed.
Bytes random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

// Text that compresses about as well as SAM records do.
Bytes record_like_text(std::size_t count) {
    // The fixed seed 7 keeps the text, and so the expected block lengths, the same on every run.
    std::mt19937 random(7);
    std::string text;
    while (text.size() < count) {
        text += "read_" + std::to_string(random() % 100000) + "\t0\tchr1\t" + std::to_string(random() % 1000000) +
                "\t60\t100M\t*\t0\t0\t";
        for (int i = 0; i < 100; ++i) {
            text += "ACGT"[random() % 4];
        }
        text += '\n';
    }
    text.resize(count);
    return Bytes(text.begin(), text.end());
}

// Returns the little-endian unsigned value of width bytes starting at at.
std::uint32_t le(const Bytes& bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
    }
    return value;
}

// The input length of each block, found by walking the blocks by their BSIZE fields; checks
// each block's fixed header and that it fits 64 KiB.
std::vector<std::uint32_t> block_input_lengths(const Bytes& packed) {
    // The header bytes expected at the start of every block, ahead of the two-byte BSIZE at offset
    // 16.
    static const Bytes header = {0x1F, 0x8B, 0x08, 0x04, 0, 0, 0, 0, 0, 0xFF, 0x06, 0, 0x42, 0x43, 0x02, 0};
    std::vector<std::uint32_t> lengths;
    std::size_t at = 0;
    while (at < packed.size()) {
        EXPECT_TRUE(std::equal(header.begin(), header.end(), packed.begin() + static_cast<std::ptrdiff_t>(at)));
        // BSIZE is the block size minus one, so 65535 gives the 65536-byte maximum; the block's
        // last four bytes hold its input length.
        const std::size_t block_size = le(packed, at + 16, 2) + 1;
        EXPECT_LE(block_size, 65536u);
        EXPECT_LE(at + block_size, packed.size());
        lengths.push_back(le(packed, at + block_size - 4, 4));
        at += block_size;
    }
    EXPECT_EQ(at, packed.size());
    return lengths;
}

// The bytes of a series of gzip members, inflated by zlib's own gzip reader.
Bytes gunzip(const Bytes& packed) {
    Bytes out;
    z_stream stream{};
    // Window bits 15 + 16 make zlib expect a gzip wrapper. inflateReset after each member's end
    // lets the loop carry on into the next, so concatenated blocks inflate as one stream.
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    stream.next_in = const_cast<Bytef*>(packed.data());
    stream.avail_in = static_cast<uInt>(packed.size());
    std::uint8_t chunk[16384];
    while (stream.avail_in > 0) {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        const int result = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
        if (result == Z_STREAM_END) {
            inflateReset(&stream);
        } else if (result != Z_OK) {
            ADD_FAILURE() << "zlib could not inflate: " << result;
            break;
        }
    }
    inflateEnd(&stream);
    return out;
}

// Every block of the stream read back by read_BGZF_block.
Bytes read_all(const Bytes& packed) {
    std::istringstream in(std::string(packed.begin(), packed.end()));
    Bytes out;
    std::string error = "stale";
    // Each successful call appends one block's bytes to out; the empty error checked afterwards
    // tells a clean end from a failure.
    while (bgzf::read_BGZF_block(in, out, error)) {
    }
    EXPECT_EQ(error, "");
    return out;
}

}  // namespace

TEST(BgzfPack, blocks_hold_at_most_64k_of_input_and_decompress_to_it) {
    struct Case {
        std::string name;
        Bytes input;
        std::vector<std::uint32_t> lengths;
    };
    // A block takes at most 65536 input bytes. When deflate would not fit a full chunk into a
    // block, the chunk is halved, so 65536 random bytes go out as 32768 + 32768. Zeros split as
    // 65536 + 34464 = 100000, and empty input writes no block.
    const Case cases[] = {
        {"zeros", Bytes(100000, 0), {65536, 34464}},
        // Deflate makes random bytes larger, so a full chunk of them is halved.
        {"incompressible", random_bytes(65536, 1), {32768, 32768}},
        {"incompressible then more", random_bytes(100000, 2), {32768, 32768, 34464}},
        {"records", record_like_text(200000), {65536, 65536, 65536, 3392}},
        {"one byte", Bytes{42}, {1}},
        {"nothing", Bytes{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first byte must still be 9 afterwards, and both are stripped before the blocks are
        // examined.
        Bytes packed = {9, 9};  // packing appends
        std::string error;
        ASSERT_TRUE(bgzf::pack_BGZF_blocks(packed, c.input, error)) << error;
        ASSERT_EQ(packed[0], 9);
        packed.erase(packed.begin(), packed.begin() + 2);
        EXPECT_EQ(block_input_lengths(packed), c.lengths);
        EXPECT_EQ(gunzip(packed), c.input);
        EXPECT_EQ(read_all(packed), c.input);
    }
}

TEST(BgzfPack, block_fields_follow_the_layout) {
    Bytes packed;
    std::string error;
    const Bytes input = record_like_text(1000);
    ASSERT_TRUE(bgzf::pack_BGZF_blocks(packed, input, error));
    // With an 18-byte header and an 8-byte trailer, the deflate data is BSIZE + 1 - 26 = BSIZE -
    // 25 bytes; 1000 bytes of text fit in one block.
    const std::uint32_t deflate_length = le(packed, 16, 2) - 25;
    ASSERT_EQ(packed.size(), deflate_length + 26);
    // The trailer holds the CRC-32 of the uncompressed input, then its length, both little-endian.
    EXPECT_EQ(le(packed, 18 + deflate_length, 4), crc32(0, input.data(), static_cast<uInt>(input.size())));
    EXPECT_EQ(le(packed, 22 + deflate_length, 4), input.size());
}

// Writes start and end on block boundaries, so start and end are file offsets shifted left by 16
// with a zero in-block part. Offset advances by the bytes written, here to 1000 plus the packed
// size.
TEST(BgzfWrite, reports_virtual_offsets_and_advances_the_file_offset) {
    const Bytes input = random_bytes(65536, 3);  // two blocks
    Bytes packed;
    std::string error;
    ASSERT_TRUE(bgzf::pack_BGZF_blocks(packed, input, error));

    std::ostringstream out;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 1000;
    ASSERT_TRUE(bgzf::write_BGZF_blocks(out, input, start, end, offset, error)) << error;
    EXPECT_EQ(start, std::uint64_t{1000} << 16);
    EXPECT_EQ(offset, 1000 + packed.size());
    EXPECT_EQ(end, offset << 16);
    EXPECT_EQ(out.str(), std::string(packed.begin(), packed.end()));

    // Already packed blocks go out unchanged, with the same bookkeeping.
    ASSERT_TRUE(bgzf::write_packed_BGZF_blocks(out, packed, start, end, offset, error));
    EXPECT_EQ(start, (1000 + packed.size()) << 16);
    EXPECT_EQ(offset, 1000 + 2 * packed.size());
    EXPECT_EQ(end, offset << 16);
    EXPECT_EQ(out.str(), std::string(packed.begin(), packed.end()) + std::string(packed.begin(), packed.end()));

    // Nothing to write leaves the offset where it is.
    ASSERT_TRUE(bgzf::write_BGZF_blocks(out, Bytes{}, start, end, offset, error));
    // With no input nothing is written, so start and end collapse to the same virtual offset.
    EXPECT_EQ(start, end);
    EXPECT_EQ(end, offset << 16);
}

TEST(BgzfWrite, a_stream_that_refuses_bytes_is_reported) {
    std::ostringstream out;
    // badbit makes every write fail. Both writers must report it and leave offset at 0, even for
    // the ready-made end-of-file block.
    out.setstate(std::ios::badbit);
    std::uint64_t start = 0, end = 0, offset = 0;
    std::string error;
    EXPECT_FALSE(bgzf::write_BGZF_blocks(out, Bytes(10, 1), start, end, offset, error));
    EXPECT_EQ(error, "Could not write BGZF blocks to the output stream");
    EXPECT_EQ(offset, 0u);
    error.clear();
    EXPECT_FALSE(bgzf::write_packed_BGZF_blocks(out, bgzf::eof_block(), start, end, offset, error));
    EXPECT_EQ(error, "Could not write BGZF blocks to the output stream");
    EXPECT_EQ(offset, 0u);
}

TEST(BgzfRead, damaged_blocks_fail_with_their_texts) {
    const Bytes input = record_like_text(3000);
    Bytes block;
    std::string error;
    ASSERT_TRUE(bgzf::pack_BGZF_blocks(block, input, error));
    // The trailer is the last eight bytes: the CRC at trailer and the input length at trailer + 4.
    const std::size_t trailer = block.size() - 8;
    // set(at, value, width) returns a damage function that writes value little-endian over width
    // bytes starting at at.
    auto set = [](std::size_t at, std::uint32_t value, std::size_t width) {
        return [=](Bytes& bytes) {
            for (std::size_t i = 0; i < width; ++i) {
                bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
            }
        };
    };
    const std::uint32_t length = static_cast<std::uint32_t>(input.size());
    const std::string unzip = "BGZF block did not unzip correctly in file: ";
    struct Case {
        std::string name;
        std::function<void(Bytes&)> damage;
        std::string error;
    };
    // The empty stream is the only case with an empty error, matching a clean end. BSIZE below 25
    // cannot hold header and trailer, so it reports as over-sized. An input length over 65536 is
    // refused before inflating. A length off by one either way and damaged deflate data fail in
    // zlib: -5 is Z_BUF_ERROR and -3 is Z_DATA_ERROR.
    const Case cases[] = {
        {"nothing left", [](Bytes& b) { b.clear(); }, ""},
        {"a partial header", [](Bytes& b) { b.resize(10); }, "Encountered truncated BGZF block in file"},
        {"a header without data", [](Bytes& b) { b.resize(18); }, "Encountered truncated BGZF block in file"},
        {"a missing last byte", [](Bytes& b) { b.pop_back(); }, "Encountered truncated BGZF block in file"},
        {"not gzip", set(0, 0x1F8C, 2), "Encountered malformed BGZF header in file"},
        {"no extra field", set(3, 0, 1), "Encountered malformed BGZF header in file"},
        {"another extra length", set(10, 8, 2), "Encountered unknown sub fields in BGZF header in file"},
        {"another subfield", set(13, 'D', 1), "Encountered malformed BGZF subfield in file"},
        {"another subfield length", set(14, 4, 2), "Encountered malformed BGZF subfield in file"},
        {"BSIZE under 25", set(16, 24, 2), "Encountered over-sized BGZF block in file"},
        {"BSIZE of 0", set(16, 0, 2), "Encountered over-sized BGZF block in file"},
        {"a length over 64 KiB", set(trailer + 4, 65537, 4), "Arguments to decompress_data incorrect"},
        {"a length too long", set(trailer + 4, length + 1, 4), unzip + "Inflate did not produce expected amount of data"},
        {"a length too short", set(trailer + 4, length - 1, 4), unzip + "Inflate failed with error code -5"},
        {"damaged deflate data", set(18, 0xFFFFFFFF, 4), unzip + "Inflate failed with error code -3"},
        {"an altered CRC", set(trailer, le(block, trailer, 4) ^ 1u, 4), "CRC mismatch after decompressing BGZF block!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = block;
        c.damage(damaged);
        std::istringstream in(std::string(damaged.begin(), damaged.end()));
        // out starts non-empty to show that a failed read leaves it unchanged rather than partly
        // filled.
        Bytes out = {1, 2, 3};
        std::string message = "stale";
        EXPECT_FALSE(bgzf::read_BGZF_block(in, out, message));
        EXPECT_EQ(message, c.error);
        EXPECT_EQ(out, (Bytes{1, 2, 3}));
    }
}

// Each read appends one block. The end-of-file block reads successfully but adds nothing, and only
// the read after it returns false, with an empty error.
TEST(BgzfRead, blocks_are_appended_and_the_end_of_file_block_is_empty) {
    Bytes stream;
    std::string error;
    ASSERT_TRUE(bgzf::pack_BGZF_blocks(stream, Bytes{1, 2, 3}, error));
    ASSERT_TRUE(bgzf::pack_BGZF_blocks(stream, Bytes{4, 5}, error));
    stream.insert(stream.end(), bgzf::eof_block().begin(), bgzf::eof_block().end());
    EXPECT_EQ(gunzip(stream), (Bytes{1, 2, 3, 4, 5}));

    std::istringstream in(std::string(stream.begin(), stream.end()));
    Bytes out;
    ASSERT_TRUE(bgzf::read_BGZF_block(in, out, error));
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
    ASSERT_TRUE(bgzf::read_BGZF_block(in, out, error));
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5}));
    ASSERT_TRUE(bgzf::read_BGZF_block(in, out, error));  // the end-of-file block
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5}));
    error = "stale";
    EXPECT_FALSE(bgzf::read_BGZF_block(in, out, error));
    EXPECT_EQ(error, "");
}
