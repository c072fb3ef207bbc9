#pragma once
// One alignment record in memory, with the fields of a BAM alignment record, and the
// reference sequences of an alignment header that its reference ids point into.

#include <cstdint>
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
struct AuxData {
    std::string tag;  // two characters
    char type = 'Z';
    std::variant<char, std::int32_t, float, std::string, AuxNumericalArray> value;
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
};

}  // namespace keel::bam
