/*
 * Tests the BAM reader and writer end to end. Records are written through BamFileWriter into a
 * temporary file, or built as raw BGZF bytes, then read back through BamFileReader from a path or
 * an in-memory stream. The helpers at the top supply one header and three SAM lines, and let tests
 * pack, join and end byte sequences by hand. The reader's contract, checked throughout, is that
 * next returns false both at a clean end, with an empty error, and on damage, with a message, so
 * callers must look at the error to tell the two apart.
 */
#include "bam/bam_file.h"

#include "bam/bam_utils.h"
#include "bam/bgzf_utils.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using keel::bam::AlignmentFileHeader;
using keel::bam::BamFileReader;
using keel::bam::BamFileWriter;
using keel::bam::BamRecord;
using readferry_test::TempDir;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The two @SQ lines make chr1 reference 0 and chr2 reference 1; the @HD and @PG lines must come
// back unchanged in the header text but add no references.
const std::string header_text = "@HD\tVN:1.6\tSO:unknown\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n@PG\tID:x\n";

// Parsed afresh on each call, with the parse checked here, so a bad header fails whichever test
// asks for it.
AlignmentFileHeader test_header() {
    AlignmentFileHeader header;
    std::string error;
    EXPECT_TRUE(AlignmentFileHeader::from_text(header_text, header, error)) << error;
    return header;
}

// m1 is mapped with a mate on the same reference and a TLEN of 14, m2 is on the reverse strand
// with soft clipping and no qualities, and u1 is unmapped with a B array among its optional
// fields.
const std::vector<std::string> lines = {
    "m1\t0\tchr1\t10\t60\t4M\t=\t20\t14\tACGT\t!!!!\tNM:i:0",
    "m2\t16\tchr2\t1\t3\t2S2M\t*\t0\t0\tACGT\t*\tXZ:Z:text",
    "u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGTN\t+++++\tMM:Z:C+m.,0;\tML:B:C,200\tMN:i:5",
};

// Always writes to the name out.bam, so a second call in one TempDir replaces the first file.
// Steps are checked with EXPECT, so the caller still gets the path when a write fails.
std::string write_file(const TempDir& dir, const std::vector<std::string>& records) {
    const std::string path = dir.file("out.bam");
    BamFileWriter writer;
    std::string error;
    EXPECT_TRUE(writer.open(path, test_header(), error)) << error;
    for (const std::string& line : records) {
        EXPECT_TRUE(writer.write_sam_line(line, error)) << error;
    }
    EXPECT_TRUE(writer.close(error)) << error;
    return path;
}

// The SAM lines of every record of a BAM file, and the reader's last error.
std::pair<std::vector<std::string>, std::string> read_lines(std::unique_ptr<std::istream> in) {
    BamFileReader reader;
    std::string error;
    std::vector<std::string> result;
    if (!reader.open(std::move(in), error)) {
        return {result, error};
    }
    BamRecord record;
    // Records read before a failure are kept, so a caller can check both how far reading got and
    // why it stopped.
    while (reader.next(record, error)) {
        result.push_back(record.sam_line);
    }
    return {result, error};
}

// Lets hand-built or damaged byte sequences reach the reader without a file.
std::unique_ptr<std::istream> stream_of(const Bytes& bytes) {
    return std::make_unique<std::istringstream>(std::string(bytes.begin(), bytes.end()));
}

Bytes file_bytes(const std::string& path) {
    const std::string text = readferry_test::read_file(path);
    return Bytes(text.begin(), text.end());
}

// Produces BGZF blocks with no end-of-file block; with_eof adds that separately, so a test can
// leave it off.
Bytes packed(const Bytes& input) {
    Bytes out;
    std::string error;
    EXPECT_TRUE(keel::bgzf::pack_BGZF_blocks(out, input, error)) << error;
    return out;
}

Bytes join(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

Bytes with_eof(Bytes bytes) {
    bytes.insert(bytes.end(), keel::bgzf::eof_block().begin(), keel::bgzf::eof_block().end());
    return bytes;
}

// An uncompressed header of no text and no references.
Bytes bare_header() { return {'B', 'A', 'M', 1, 0, 0, 0, 0, 0, 0, 0, 0}; }

}  // namespace

TEST(AlignmentFileHeader, references_come_from_the_sq_lines) {
    const AlignmentFileHeader header = test_header();
    EXPECT_EQ(header.text, header_text);
    ASSERT_EQ(header.references.size(), 2u);
    EXPECT_EQ(header.references[0].name, "chr1");
    EXPECT_EQ(header.references[0].length, 1000u);
    EXPECT_EQ(header.references[1].name, "chr2");
    EXPECT_EQ(header.references[1].length, 500u);

    // Each line lacks SN or LN, or has an LN that is not a plain non-negative number. The expected
    // message quotes the line without its newline, e.g. "@SQ\tLN:5" for "@SQ\tLN:5\n".
    for (const std::string bad : {"@SQ\tLN:5\n", "@SQ\tSN:a\n", "@SQ\tSN:a\tLN:5x\n", "@SQ\tSN:a\tLN:-5\n"}) {
        AlignmentFileHeader parsed = header;
        std::string error;
        EXPECT_FALSE(AlignmentFileHeader::from_text(bad, parsed, error)) << bad;
        EXPECT_EQ(error, "Malformed @SQ line in SAM header: " + bad.substr(0, bad.size() - 1));
        // A failed parse leaves the output header's two earlier references in place.
        EXPECT_EQ(parsed.references.size(), 2u);
    }
}

TEST(BamFile, records_written_are_read_back_in_order) {
    TempDir dir;
    const std::string path = write_file(dir, lines);

    BamFileReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(path, error)) << error;
    EXPECT_EQ(reader.header().text, header_text);
    ASSERT_EQ(reader.header().references.size(), 2u);
    EXPECT_EQ(reader.header().references[1].name, "chr2");
    EXPECT_EQ(reader.header().references[1].length, 500u);
    BamRecord record;
    for (const std::string& line : lines) {
        ASSERT_TRUE(reader.next(record, error)) << error;
        // TLEN is always written back as 0 in SAM text; the record keeps its value.
        std::string expected = line;
        if (line.rfind("m1", 0) == 0) {
            // "\t14\t" is four characters, so the TLEN field becomes "\t0\t" in the expected text
            // while the record still holds 14.
            expected.replace(expected.find("\t14\t"), 4, "\t0\t");
            EXPECT_EQ(record.tlen, 14);
        }
        EXPECT_EQ(record.sam_line, expected);
    }
    // Seeding "stale" shows that next clears the error at a clean end.
    error = "stale";
    EXPECT_FALSE(reader.next(record, error));
    EXPECT_EQ(error, "");

    // The file ends in the end-of-file block.
    const Bytes bytes = file_bytes(path);
    ASSERT_GE(bytes.size(), 28u);
    // The last 28 bytes are compared with eof_block, hence the size check above.
    EXPECT_TRUE(std::equal(keel::bgzf::eof_block().begin(), keel::bgzf::eof_block().end(), bytes.end() - 28));
}

TEST(BamFile, flushed_records_are_readable_before_close) {
    // What a process that is killed after a flush leaves behind: whole records and no
    // end-of-file block. The reader gets every flushed record, then reports the missing end.
    TempDir dir;
    const std::string path = dir.file("open.bam");
    BamFileWriter writer;
    std::string error;
    // Flushing before open fails.
    EXPECT_FALSE(writer.flush(error));
    ASSERT_TRUE(writer.open(path, test_header(), error)) << error;
    ASSERT_TRUE(writer.write_sam_line(lines[0], error)) << error;
    ASSERT_TRUE(writer.write_sam_line(lines[2], error)) << error;
    ASSERT_TRUE(writer.flush(error)) << error;

    // A separate stream reads the file while the writer still holds it, so only what flush pushed
    // out is visible.
    const auto [records, reader_error] = read_lines(std::make_unique<std::ifstream>(path, std::ios::binary));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], lines[2]);
    // The error is non-empty because only close writes the end-of-file block.
    EXPECT_NE(reader_error, "");
    EXPECT_TRUE(writer.close(error)) << error;
}

TEST(BamFile, each_record_starts_a_block) {
    TempDir dir;
    const std::string path = dir.file("blocks.bam");
    BamFileWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(path, test_header(), error));
    std::vector<std::uint64_t> starts;
    for (const std::string& line : lines) {
        // The offset before each write is where that record's block begins; the loop below seeks
        // straight to these offsets.
        starts.push_back(writer.file_offset());
        ASSERT_TRUE(writer.write_sam_line(line, error)) << error;
    }
    ASSERT_TRUE(writer.close(error));

    // A block read from each start holds exactly that record.
    std::ifstream in(path, std::ios::binary);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        in.seekg(static_cast<std::streamoff>(starts[i]));
        Bytes block;
        ASSERT_TRUE(keel::bgzf::read_BGZF_block(in, block, error)) << error;
        keel::bam::ByteCursor cursor(block);
        BamRecord record;
        ASSERT_TRUE(record.deserialise(cursor, test_header().references, error)) << error;
        // Nothing left after one record shows the block holds exactly that record.
        EXPECT_EQ(cursor.remaining(), 0u);
        // All three names are two characters, so the first two characters of each line are its
        // name.
        EXPECT_EQ(record.read_name, lines[i].substr(0, 2));
    }
}

TEST(BamFile, records_the_file_cannot_hold_are_refused_before_writing) {
    TempDir dir;
    BamFileWriter writer;
    std::string error;
    BamRecord record;
    EXPECT_FALSE(writer.write(record, error));
    EXPECT_EQ(error, "BAM file is not open");

    ASSERT_TRUE(writer.open(dir.file("refused.bam"), test_header(), error));
    // Kept to show at the end that refused writes added nothing to the file.
    const std::uint64_t size = writer.file_offset();
    EXPECT_FALSE(writer.write_sam_line("bad\t0\t*", error));
    EXPECT_EQ(error, "Malformed SAM line detected");
    std::string parse_error;
    ASSERT_TRUE(keel::bam::util::parse_sam_line_to_bam_record(lines[0], record, test_header().references, parse_error));
    // Valid ids here are 0 and 1, so 2 is one past the end.
    record.ref_id = 2;  // the header has two references
    EXPECT_FALSE(writer.write(record, error));
    EXPECT_EQ(error, "Record m1 refers to a reference that is not in the BAM header");
    record.ref_id = 0;
    // One below -1, the id of an unmapped mate.
    record.next_ref_id = -2;
    EXPECT_FALSE(writer.write(record, error));
    record.next_ref_id = 0;
    record.qual.pop_back();
    EXPECT_FALSE(writer.write(record, error));
    EXPECT_EQ(error, "Cannot serialise alignment record: quality data does not match l_seq");
    EXPECT_EQ(writer.file_offset(), size);
    ASSERT_TRUE(writer.close(error));

    AlignmentFileHeader bad_header;
    // A reference with an empty name makes open fail.
    bad_header.references.push_back({"", 5});
    EXPECT_FALSE(writer.open(dir.file("bad.bam"), bad_header, error));
    EXPECT_EQ(error, "Cannot write BAM header: invalid reference ''");
    EXPECT_FALSE(writer.open(dir.file("no/such/folder.bam"), test_header(), error));
    EXPECT_EQ(error, "Cannot open BAM file for writing: " + dir.file("no/such/folder.bam"));
}

TEST(BamFile, damaged_files_are_reported) {
    TempDir dir;
    const Bytes whole = file_bytes(write_file(dir, lines));
    // Drops the 28-byte end-of-file block.
    const Bytes without_eof(whole.begin(), whole.end() - 28);
    Bytes record_bytes;
    std::string error;
    BamRecord record;
    // u1 is unmapped, so it parses with an empty reference list.
    ASSERT_TRUE(keel::bam::util::parse_sam_line_to_bam_record(lines[2], record, {}, error));
    ASSERT_TRUE(record.serialise(record_bytes, error));
    const Bytes half_record(record_bytes.begin(), record_bytes.begin() + 20);
    Bytes short_header = bare_header();
    // The bare header is twelve bytes, magic, text length and reference count, so ten bytes end
    // inside the reference count.
    short_header.resize(10);
    Bytes negative_text = bare_header();
    // Byte 7 is the high byte of the little-endian text length, so its top bit makes that length
    // negative.
    negative_text[7] = 0x80;
    struct Case {
        std::string name;
        Bytes bytes;
        std::size_t records;
        std::string error;
    };
    // Each written record has its own block, so cutting 40 bytes removes the 28-byte end-of-file
    // block and 12 bytes of the third record's block, leaving two readable records. Without the
    // end-of-file block all three are read before the missing end is reported.
    const Case cases[] = {
        {"empty", {}, 0, "Malformed BAM header"},
        {"not BGZF", Bytes(header_text.begin(), header_text.end()), 0, "Encountered malformed BGZF header in file"},
        {"not BAM", with_eof(packed(Bytes{'B', 'A', 'I', 1, 0, 0, 0, 0})), 0, "Not a BAM file: malformed magic"},
        {"a negative text length", with_eof(packed(negative_text)), 0, "Malformed BAM header"},
        {"a header cut short", with_eof(packed(short_header)), 0,
         "Malformed BAM header"},
        {"no end-of-file block", without_eof, 3, "BAM file ends without its end-of-file block; it may be truncated"},
        {"a block cut short", Bytes(whole.begin(), whole.end() - 40), 2, "Encountered truncated BGZF block in file"},
        {"a record cut short", with_eof(join(packed(bare_header()), packed(half_record))), 0,
         "Truncated alignment record at the end of the BAM file"},
        {"a record length cut short", with_eof(join(packed(bare_header()), packed(Bytes{1, 0}))), 0,
         "Truncated alignment record at the end of the BAM file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [records, message] = read_lines(stream_of(c.bytes));
        EXPECT_EQ(records.size(), c.records);
        EXPECT_EQ(message, c.error);
    }

    // A reader whose file could not be opened reads nothing.
    BamFileReader reader;
    EXPECT_FALSE(reader.next(record, error));
    EXPECT_EQ(error, "BAM file is not open");
    // A reader whose open failed on a damaged header refuses next just like one never opened.
    EXPECT_FALSE(reader.open(stream_of(with_eof(packed(negative_text))), error));
    EXPECT_FALSE(reader.next(record, error));
    EXPECT_EQ(error, "BAM file is not open");
    EXPECT_FALSE(reader.open(dir.file("missing.bam"), error));
    EXPECT_EQ(error, "Cannot open BAM file " + dir.file("missing.bam"));
}
