#pragma once
// BAM files: a writer that turns a header and records into a file the standard tools
// open, and a reader that walks such a file record by record.
//
// Both report failures as false with the reason in `error`, like the rest of this folder.

#include "bam/alignment_file_header.h"
#include "bam/bam_record.h"

#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace keel::bam {

// Writes the magic, the header text and the reference list, then every record in BGZF
// blocks of its own (so each record starts a block, at a virtual offset with in-block
// offset 0), and the empty end-of-file block on close. Movable, not copyable.
class BamFileWriter {
public:
    BamFileWriter() = default;
    BamFileWriter(BamFileWriter&&) = default;
    BamFileWriter& operator=(BamFileWriter&&) = default;
    BamFileWriter(const BamFileWriter&) = delete;
    BamFileWriter& operator=(const BamFileWriter&) = delete;
    // Closes an open file; a failure is lost then, so call close() to learn of it.
    ~BamFileWriter();

    // Creates (or truncates) the file and writes the header. Fails when the file cannot be
    // written or the header does not fit the BAM layout.
    bool open(const std::string& path, const AlignmentFileHeader& header, std::string& error);
    // Appends one record. Fails before writing anything for a record whose references are
    // not in the header or that the BAM layout cannot hold.
    bool write(const BamRecord& record, std::string& error);
    // Appends the record of one SAM line, parsed against the header's references.
    bool write_sam_line(const std::string& line, std::string& error);
    // Hands every record written so far to the operating system, so that a reader finds
    // them even if the process ends before close(). Fails when the file is not open or the
    // write failed.
    bool flush(std::string& error);
    // Writes the end-of-file block and closes the file; closing a closed writer succeeds.
    bool close(std::string& error);

    bool is_open() const { return m_out.is_open(); }
    // File offset of the next block (the file's size so far).
    std::uint64_t file_offset() const { return m_file_offset; }

private:
    std::ofstream m_out;
    std::string m_path;
    RefSeqList m_references;
    std::uint64_t m_file_offset = 0;
    std::vector<std::uint8_t> m_packed;
};

// Reads a BAM file written by this library or any other BAM writer.
class BamFileReader {
public:
    // Opens the file and reads its header. Fails for a file that cannot be opened, is not
    // BGZF, or does not start with a well-formed BAM header.
    bool open(const std::string& path, std::string& error);
    // The same for BAM bytes from a stream (which the reader then owns).
    bool open(std::unique_ptr<std::istream> stream, std::string& error);

    // The header read by open().
    const AlignmentFileHeader& header() const { return m_header; }

    // Reads the next record into `record`. At the end of the file returns false with
    // `error` emptied; a damaged or truncated file (one that ends inside a record or
    // without the end-of-file block) returns false with the reason.
    bool next(BamRecord& record, std::string& error);

private:
    // Makes at least `count` unread bytes available, inflating blocks as needed. False
    // with `error` emptied when the file ends first, false with the reason on damage.
    bool fill(std::size_t count, std::string& error);
    bool read_header(std::string& error);

    std::unique_ptr<std::istream> m_in;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_position = 0;
    bool m_last_block_empty = false;
    AlignmentFileHeader m_header;
};

}  // namespace keel::bam
