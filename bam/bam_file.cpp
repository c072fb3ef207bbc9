/*
 * Writes and reads BAM files. The writer encodes the header in memory and hands those bytes, then
 * each packed record and finally the end-of-file block, to the BGZF block writers, passing
 * m_file_offset to every call. The reader keeps a buffer of inflated bytes with a read position.
 * fill() inflates blocks until enough unread bytes exist; read_header() parses the magic, the text
 * and the references from them; next() cuts out one record at a time for BamRecord::deserialise.
 * next() needs a successful open(), because a failed header read drops the stream.
 */
#include "bam/bam_file.h"

#include "bam/bam_utils.h"
#include "bam/bgzf_utils.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace keel::bam {

namespace {

constexpr std::uint8_t bam_magic[4] = {'B', 'A', 'M', 1};
// The largest int32 as a uint64, so size_t counts can be checked against the layout's int32 fields
// without narrowing.
constexpr auto max_int32 = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Least significant byte first: 0x01020304 is appended as 04 03 02 01.
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// The uncompressed header: magic, l_text and text, n_ref and each reference's name and length.
bool encode_header(const AlignmentFileHeader& header, std::vector<std::uint8_t>& out, std::string& error) {
    // l_text and n_ref are int32 fields, so larger counts would read back as negative.
    if (header.text.size() > max_int32 || header.references.size() > max_int32) {
        error = "Cannot write BAM header: the header text or reference list is too large";
        return false;
    }
    // assign() discards anything already in `out`, so the magic is always the first four bytes.
    out.assign(std::begin(bam_magic), std::end(bam_magic));
    put_le32(out, static_cast<std::uint32_t>(header.text.size()));
    out.insert(out.end(), header.text.begin(), header.text.end());
    put_le32(out, static_cast<std::uint32_t>(header.references.size()));
    for (const RefSeq& reference : header.references) {
        // l_name counts the terminating zero, so a name of max_int32 characters would not fit. A
        // zero byte inside the name would cut it short when a reader takes it up to the first
        // zero.
        if (reference.name.empty() || reference.name.size() >= max_int32 ||
            reference.name.find('\0') != std::string::npos || reference.length > max_int32) {
            error = "Cannot write BAM header: invalid reference '" + reference.name + "'";
            return false;
        }
        // "chr1" gives l_name 5.
        put_le32(out, static_cast<std::uint32_t>(reference.name.size() + 1));
        out.insert(out.end(), reference.name.begin(), reference.name.end());
        out.push_back(0);
        put_le32(out, static_cast<std::uint32_t>(reference.length));
    }
    return true;
}

}  // namespace

BamFileWriter::~BamFileWriter() {
    std::string ignored;
    // Any close() error is discarded here.
    close(ignored);
}

bool BamFileWriter::open(const std::string& path, const AlignmentFileHeader& header, std::string& error) {
    std::string ignored;
    // Closing first finishes a previously open file with its end-of-file block before the stream
    // is reused.
    close(ignored);
    std::vector<std::uint8_t> encoded;
    // The header is encoded before the file is opened, so a header that does not fit leaves any
    // existing file untouched.
    if (!encode_header(header, encoded, error)) {
        return false;
    }
    m_out.open(path, std::ios::binary | std::ios::trunc);
    if (!m_out) {
        error = "Cannot open BAM file for writing: " + path;
        return false;
    }
    m_path = path;
    // Kept so that write() can check reference ids and write_sam_line() can resolve names.
    m_references = header.references;
    m_file_offset = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // The block range is not kept; only m_file_offset carries over between calls.
    return bgzf::write_BGZF_blocks(m_out, encoded, start, end, m_file_offset, error);
}

bool BamFileWriter::write(const BamRecord& record, std::string& error) {
    if (!m_out.is_open()) {
        error = "BAM file is not open";
        return false;
    }
    // With three references, ids -1, 0, 1 and 2 pass and 3 fails.
    auto listed = [this](std::int32_t id) {
        return id == -1 || (id >= 0 && static_cast<std::size_t>(id) < m_references.size());
    };
    if (!listed(record.ref_id) || !listed(record.next_ref_id)) {
        error = "Record " + record.read_name + " refers to a reference that is not in the BAM header";
        return false;
    }
    // The vector is reused, so its storage survives from one record to the next.
    m_packed.clear();
    BamRecordIndexFileInfo info;
    // info and key are outputs this writer does not use.
    std::uint64_t key = 0;
    if (!util::pack_bam_record_to_BGZF_blocks(m_packed, info, key, record, error)) {
        return false;
    }
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    return bgzf::write_packed_BGZF_blocks(m_out, m_packed, start, end, m_file_offset, error);
}

bool BamFileWriter::write_sam_line(const std::string& line, std::string& error) {
    BamRecord record;
    // The && stops after a failed parse, so nothing is written for a bad line.
    return util::parse_sam_line_to_bam_record(line, record, m_references, error) && write(record, error);
}

bool BamFileWriter::flush(std::string& error) {
    if (!m_out.is_open()) {
        error = "BAM file is not open";
        return false;
    }
    if (!m_out.flush()) {
        error = "Could not write BAM file " + m_path;
        return false;
    }
    return true;
}

bool BamFileWriter::close(std::string& error) {
    if (!m_out.is_open()) {
        return true;
    }
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // The stream is closed even when writing the end-of-file block fails, so the writer ends
    // closed either way.
    const bool written = bgzf::write_packed_BGZF_blocks(m_out, bgzf::eof_block(), start, end, m_file_offset, error);
    m_out.close();
    // fail() after close() also catches errors from the final flush. It is checked only when the
    // block write succeeded, so the first error is the one kept.
    if (written && m_out.fail()) {
        error = "Could not write BAM file " + m_path;
        return false;
    }
    return written;
}

bool BamFileReader::open(const std::string& path, std::string& error) {
    auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*file) {
        error = "Cannot open BAM file " + path;
        return false;
    }
    return open(std::move(file), error);
}

bool BamFileReader::open(std::unique_ptr<std::istream> stream, std::string& error) {
    // Replaces any earlier stream and resets all state, so nothing from a previous file remains.
    m_in = std::move(stream);
    m_buffer.clear();
    m_position = 0;
    m_last_block_empty = false;
    m_header = AlignmentFileHeader{};
    if (!read_header(error)) {
        // next() then says the file is not open instead of reading from the middle of it.
        m_in.reset();
        return false;
    }
    return true;
}

bool BamFileReader::fill(std::size_t count, std::string& error) {
    if (!m_in) {
        error = "BAM file is not open";
        return false;
    }
    // Drop what was read before, so the buffer holds at most a record and a block.
    if (m_position > 0 && m_buffer.size() - m_position < count) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_position));
        m_position = 0;
    }
    while (m_buffer.size() - m_position < count) {
        const std::size_t before = m_buffer.size();
        if (!bgzf::read_BGZF_block(*m_in, m_buffer, error)) {
            return false;
        }
        // True when the last block added no bytes, as the empty end-of-file block does; next()
        // uses it to tell a clean end from a truncated file.
        m_last_block_empty = m_buffer.size() == before;
    }
    return true;
}

bool BamFileReader::read_header(std::string& error) {
    // Sets the reason and returns false, so it can be returned directly.
    auto malformed = [&error] {
        error = "Malformed BAM header";
        return false;
    };
    // Takes a little-endian int32 from the buffer, which fill() made long enough.
    auto take_int32 = [this] {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= static_cast<std::uint32_t>(m_buffer[m_position++]) << (8 * i);
        }
        return static_cast<std::int32_t>(value);
    };
    // fill() leaves `error` empty at end of file, so a header cut short would otherwise look like
    // a clean end.
    auto fill_or_malformed = [&](std::size_t count) {
        if (fill(count, error)) {
            return true;
        }
        if (error.empty()) {
            malformed();
        }
        return false;
    };
    // Eight bytes: the magic and l_text.
    if (!fill_or_malformed(8)) {
        return false;
    }
    if (!std::equal(std::begin(bam_magic), std::end(bam_magic), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_position))) {
        error = "Not a BAM file: malformed magic";
        return false;
    }
    m_position += 4;
    const std::int32_t text_length = take_int32();
    if (text_length < 0) {
        return malformed();
    }
    // The text and the following n_ref are fetched together, so take_int32 has its bytes. A
    // text_length of 0 fetches 4.
    if (!fill_or_malformed(static_cast<std::size_t>(text_length) + 4)) {
        return false;
    }
    const auto* text = reinterpret_cast<const char*>(m_buffer.data() + m_position);
    // Some writers pad the text with zero bytes; the text ends at the first one.
    std::string header_text(text, static_cast<std::size_t>(text_length));
    // find() gives npos when there is no zero byte, and min then keeps the full length.
    header_text.resize(std::min(header_text.find('\0'), header_text.size()));
    m_position += static_cast<std::size_t>(text_length);
    const std::int32_t reference_count = take_int32();
    if (reference_count < 0) {
        return malformed();
    }
    RefSeqList references;
    for (std::int32_t i = 0; i < reference_count; ++i) {
        if (!fill_or_malformed(4)) {
            return false;
        }
        const std::int32_t name_length = take_int32();
        // The name and the four-byte l_ref after it.
        if (name_length < 1 || !fill_or_malformed(static_cast<std::size_t>(name_length) + 4)) {
            // A name length below 1 never reached fill(), so it gets malformed(). A failed fill
            // already set the reason.
            return error.empty() ? malformed() : false;
        }
        const auto* name = reinterpret_cast<const char*>(m_buffer.data() + m_position);
        // A zero last byte keeps std::string(name) within the buffer. An earlier zero byte only
        // shortens the name.
        if (name[name_length - 1] != '\0') {
            return malformed();
        }
        m_position += static_cast<std::size_t>(name_length);
        const std::int32_t length = take_int32();
        if (length < 0) {
            return malformed();
        }
        references.push_back(RefSeq{std::string(name), static_cast<std::uint64_t>(length)});
    }
    // The header is assigned only after every part has parsed.
    m_header.text = std::move(header_text);
    m_header.references = std::move(references);
    return true;
}

bool BamFileReader::next(BamRecord& record, std::string& error) {
    // Empty `error` means no more bytes came. Leftover bytes then mean a partial record, no
    // leftover after a non-empty last block means a missing end-of-file block, and otherwise
    // `error` stays empty as the normal end.
    if (!fill(4, error)) {
        if (!error.empty()) {
            return false;
        }
        if (m_buffer.size() != m_position) {
            error = "Truncated alignment record at the end of the BAM file";
        } else if (!m_last_block_empty) {
            error = "BAM file ends without its end-of-file block; it may be truncated";
        }
        return false;
    }
    std::uint32_t block_size = 0;
    for (int i = 0; i < 4; ++i) {
        block_size |= static_cast<std::uint32_t>(m_buffer[m_position + static_cast<std::size_t>(i)]) << (8 * i);
    }
    // block_size excludes its own four bytes: a block_size of 100 gives a record of 104 bytes.
    const std::size_t record_length = std::size_t{block_size} + 4;
    if (!fill(record_length, error)) {
        if (error.empty()) {
            error = "Truncated alignment record at the end of the BAM file";
        }
        return false;
    }
    // The cursor spans exactly this record, so deserialise cannot read into the next one.
    ByteCursor cursor(std::span<const std::uint8_t>(m_buffer.data() + m_position, record_length));
    if (!record.deserialise(cursor, m_header.references, error)) {
        return false;
    }
    // The position moves only on success; after a failure it stays at the record's start.
    m_position += record_length;
    return true;
}

}  // namespace keel::bam
