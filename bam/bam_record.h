#pragma once
// One alignment record in memory, with the fields of a BAM alignment record, and the
// reference sequences of an alignment header that its reference ids point into; the
// record's binary BAM form and what an index writer needs to know of it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace keel::bam {

// One reference sequence of an alignment header; records refer to it by its position in
// the header's list.
struct RefSeq {
    std::string name;
    std::uint64_t length = 0;
};

using RefSeqList = std::vector<RefSeq>;

// The value of a 'B' optional field: `count` elements of the subtype, packed little-endian.
struct AuxNumericalArray {
    char subtype = 'C';  // c, C, s, S, i, I or f
    std::uint32_t count = 0;
    std::vector<std::uint8_t> data;  // count * element width bytes

    // Bytes of one element of a subtype (1, 2 or 4); 0 for an unknown subtype.
    static std::size_t element_width(char subtype);
};

// One optional field. The value's alternative follows the type: 'A' char; 'i' (and the
// binary integer types c, C, s, S, I) int32; 'f' float; 'Z' and 'H' text; 'B' array.
// An 'I' value is the bit pattern of the unsigned number, so that values above the int32
// range survive a BAM round trip.
struct AuxData {
    std::string tag;  // two characters
    char type = 'Z';
    std::variant<char, std::int32_t, float, std::string, AuxNumericalArray> value;
};

// A read position over bytes it does not own. Reading past the end throws
// std::runtime_error "Hit end of buffer while extracting data" and leaves the position.
class ByteCursor {
public:
    explicit ByteCursor(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    // The next `count` bytes, consumed.
    std::span<const std::uint8_t> take(std::size_t count);
    // The next little-endian unsigned number of `width` bytes (1, 2 or 4), consumed.
    std::uint32_t take_number(std::size_t width);
    // Text up to the next zero byte, both consumed; throws when there is no zero byte.
    std::string take_text();

    std::size_t position() const { return m_position; }
    std::size_t remaining() const { return m_bytes.size() - m_position; }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_position = 0;
};

struct BamRecord {
    std::int32_t ref_id = -1;  // index into the reference list, -1 for none
    std::int32_t pos = -1;     // 0-based leftmost position
    std::string read_name;
    std::uint8_t mapq = 0;
    std::uint16_t bin = 0;
    std::uint16_t flag = 0;
    std::int32_t l_seq = 0;
    std::int32_t next_ref_id = -1;
    std::int32_t next_pos = -1;  // 0-based
    std::int32_t tlen = 0;
    std::vector<std::uint32_t> cigar;  // length << 4 | operation code
    std::uint64_t ref_span = 0;        // reference bases consumed by the CIGAR
    std::vector<std::uint8_t> seq;     // two bases per byte, first base in the high nibble
    std::vector<std::uint8_t> qual;    // Phred values; all 0xFF when absent
    std::vector<AuxData> aux;          // optional fields in input order
    std::string sam_line;              // the record as SAM text

    // Replaces `out` with the record in the binary BAM layout (block_size first). Fails for
    // a record that layout cannot hold: a name over 254 characters or with a zero byte,
    // more than 65535 CIGAR operations (parsing moves longer ones into "CG"), sequence or
    // quality bytes that do not match l_seq, or an optional field whose tag, type or value
    // cannot be written.
    bool serialise(std::vector<std::uint8_t>& out, std::string& error) const;

    // Reads one binary record at the cursor, resolves its references through `references`
    // and builds its SAM text; on success replaces this record and leaves the cursor after
    // it. Never reads outside the cursor's bytes: lengths that run past them, a record that
    // does not end where its block_size says, an unknown optional-field type or a record
    // whose text cannot be built fail with the reason.
    bool deserialise(ByteCursor& in, const RefSeqList& references, std::string& error);

    // The key that orders records by reference (no reference last) and position.
    std::uint64_t sorting_key() const;
};

// By reference (compared unsigned, so records without one come last), position, then the
// forward strand before the reverse one.
bool operator<(const BamRecord& a, const BamRecord& b);

// What an index writer needs to know about one written record.
struct BamRecordIndexFileInfo {
    std::uint64_t ref_span = 0;
    std::int32_t ref_id = -1;
    std::int32_t pos = -1;
    std::uint16_t bin = 0;
    std::uint16_t flag = 0;
};

// By reference and position, as BamRecord::sorting_key orders them; bin and flag do not count.
bool operator<(const BamRecordIndexFileInfo& a, const BamRecordIndexFileInfo& b);

BamRecordIndexFileInfo extract_index_file_info(const BamRecord& record);

}  // namespace keel::bam
