/*
 * Checks BamRecord's conversions between SAM text, the packed binary layout and the SAM line it
 * regenerates, plus its sort order and index information. Records are parsed from SAM text against
 * a two-reference list and serialised. The bytes are then compared with hand-built layouts, or
 * deserialised and compared field by field through expect_same_record. Damage tests corrupt a
 * valid layout at known offsets and require deserialise to fail with a set message while leaving
 * the record unchanged. The util packing helpers must append BGZF blocks that hold exactly the
 * serialised record.
 */
#include "bam/bam_record.h"

#include "bam/bam_utils.h"
#include "bam/bgzf_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using keel::bam::AlignmentFileHeader;
using keel::bam::AuxData;
using keel::bam::AuxNumericalArray;
using keel::bam::BamRecord;
using keel::bam::BamRecordIndexFileInfo;
using keel::bam::ByteCursor;
using keel::bam::RefSeqList;
namespace util = keel::bam::util;

namespace {

using Bytes = std::vector<std::uint8_t>;

const RefSeqList references = {{"chr1", 1000000}, {"chr2", 500000}};

BamRecord parsed(const std::string& line) {
    BamRecord record;
    std::string error;
    EXPECT_TRUE(util::parse_sam_line_to_bam_record(line, record, references, error)) << error;
    return record;
}

Bytes serialised(const BamRecord& record) {
    Bytes bytes;
    std::string error;
    EXPECT_TRUE(record.serialise(bytes, error)) << error;
    return bytes;
}

// Little-endian bytes of a number, for writing expected layouts by hand.
Bytes le(std::uint32_t value, std::size_t width) {
    // Low byte first: le(300, 2) gives {0x2C, 0x01}, since 300 is 0x012C.
    Bytes bytes;
    for (std::size_t i = 0; i < width; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Array values are compared by subtype, count and raw bytes. Other values must hold the same
// alternative and compare equal through std::visit. If only one side is an array, both the index
// check and the second check fail, because that check needs both pointers null.
void expect_same_record(const BamRecord& actual, const BamRecord& expected) {
    EXPECT_EQ(actual.ref_id, expected.ref_id);
    EXPECT_EQ(actual.pos, expected.pos);
    EXPECT_EQ(actual.read_name, expected.read_name);
    EXPECT_EQ(actual.mapq, expected.mapq);
    EXPECT_EQ(actual.bin, expected.bin);
    EXPECT_EQ(actual.flag, expected.flag);
    EXPECT_EQ(actual.l_seq, expected.l_seq);
    EXPECT_EQ(actual.next_ref_id, expected.next_ref_id);
    EXPECT_EQ(actual.next_pos, expected.next_pos);
    EXPECT_EQ(actual.tlen, expected.tlen);
    EXPECT_EQ(actual.cigar, expected.cigar);
    EXPECT_EQ(actual.ref_span, expected.ref_span);
    EXPECT_EQ(actual.seq, expected.seq);
    EXPECT_EQ(actual.qual, expected.qual);
    EXPECT_EQ(actual.sam_line, expected.sam_line);
    ASSERT_EQ(actual.aux.size(), expected.aux.size());
    for (std::size_t i = 0; i < actual.aux.size(); ++i) {
        EXPECT_EQ(actual.aux[i].tag, expected.aux[i].tag);
        EXPECT_EQ(actual.aux[i].type, expected.aux[i].type);
        const auto* actual_array = std::get_if<AuxNumericalArray>(&actual.aux[i].value);
        const auto* expected_array = std::get_if<AuxNumericalArray>(&expected.aux[i].value);
        if (actual_array != nullptr && expected_array != nullptr) {
            EXPECT_EQ(actual_array->subtype, expected_array->subtype);
            EXPECT_EQ(actual_array->count, expected_array->count);
            EXPECT_EQ(actual_array->data, expected_array->data);
            continue;
        }
        EXPECT_EQ(actual.aux[i].value.index(), expected.aux[i].value.index());
        EXPECT_TRUE(actual_array == nullptr && expected_array == nullptr &&
                    std::visit([&](const auto& value) {
                        using T = std::decay_t<decltype(value)>;
                        if constexpr (std::is_same_v<T, AuxNumericalArray>) {
                            return false;
                        } else {
                            const T* other = std::get_if<T>(&expected.aux[i].value);
                            return other != nullptr && *other == value;
                        }
                    }, actual.aux[i].value))
            << actual.aux[i].tag;
    }
}

// A sentinel name: a failed deserialise must leave it in place, so no partial result leaks into
// the record.
BamRecord untouched() {
    BamRecord record;
    record.read_name = "untouched";
    return record;
}

}  // namespace

TEST(BamRecordSerialise, writes_the_binary_layout) {
    const BamRecord record =
        parsed("r1\t16\tchr2\t101\t30\t2M1I1M\t=\t201\t150\tACGT\t!#%'\tXA:A:q\tNM:i:-3\tXB:B:s,-2,300\tXZ:Z:hi\tXF:f:0.5");
    // Each CIGAR word is the length shifted left 4 bits, or'ed with the op code, 0 for M and 1 for
    // I. The array field is tag, 'B', subtype, a four-byte count, then each value at the subtype's
    // width.
    const Bytes body = concat({
        le(1, 4), le(100, 4),                           // refID, pos
        le(3, 1), le(30, 1), le(4681, 2),               // l_read_name, mapq, bin of [100, 103)
        le(3, 2), le(16, 2), le(4, 4),                  // n_cigar_op, flag, l_seq
        le(1, 4), le(200, 4), le(150, 4),               // next_refID, next_pos, tlen
        text("r1"), {0},                                 // read_name
        le(2 << 4 | 0, 4), le(1 << 4 | 1, 4), le(1 << 4 | 0, 4),  // 2M 1I 1M
        {0x12, 0x48},                                    // A C, G T
        {0, 2, 4, 6},                                    // ! # % '
        text("XAAq"),
        text("NMi"), le(static_cast<std::uint32_t>(-3), 4),
        text("XBBs"), le(2, 4), le(static_cast<std::uint16_t>(-2), 2), le(300, 2),
        text("XZZhi"), {0},
        text("XFf"), le(0x3F000000, 4),                  // 0.5f
    });
    // The layout is prefixed with its length, which excludes those four prefix bytes.
    EXPECT_EQ(serialised(record), concat({le(static_cast<std::uint32_t>(body.size()), 4), body}));
}

TEST(BamRecordSerialise, records_come_back_from_their_binary_form) {
    std::string long_cigar;
    // 35000 pairs give 70000 CIGAR operations, more than a 16-bit count can hold. They also give
    // 70000 query bases, one from each 1M and each 1I, matching the 70000-base sequence.
    for (int i = 0; i < 35000; ++i) {
        long_cigar += "1M1I";
    }
    // The lines cover "*" sequence and qualities, a three-base sequence that fills half of its
    // last byte, an empty array (Xe:B:C), every array subtype at its limits, hex text and negative
    // or fractional values.
    const std::string lines[] = {
        "pair\t99\tchr1\t100\t60\t4M\t=\t300\t204\tACGT\tABCD",
        "other\t97\tchr1\t100\t60\t3M1D1M\tchr2\t5\t-9\tACGT\t*\tXA:A:z\tNM:i:-5\tXZ:Z:free text\tXH:H:1AE3",
        "floats\t4\t*\t0\t0\t*\t*\t0\t0\tACGTN\t!!!!!\tXF:f:0.25\tYF:f:3\tZF:f:-150",
        "arrays\t4\t*\t0\t0\t*\t*\t0\t0\tA\t!\tXc:B:c,-128,127\tXC:B:C,0,255\tXs:B:s,-32768,32767\tXS:B:S,65535\t"
        "Xi:B:i,-2147483648,2147483647\tXI:B:I,4294967295\tXf:B:f,0.5,-2\tXe:B:C",
        "modified\t4\t*\t0\t0\t*\t*\t0\t0\tACGCG\t+++++\tMM:Z:C+m?,0,0;\tML:B:C,200,10\tMN:i:5\tmv:B:c,5,1,0,0,1",
        "unmapped\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*",
        "odd\t0\tchr2\t1\t0\t3M\t*\t0\t0\tACG\t!!!",
        "long\t0\tchr1\t11\t60\t" + long_cigar + "\t*\t0\t0\t" + std::string(70000, 'A') + "\t" +
            std::string(70000, 'I') + "\tNM:i:0",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 40));
        BamRecord expected = parsed(line);
        std::string error;
        // Regenerates expected's sam_line the way deserialise would, so that field can be compared
        // too.
        ASSERT_TRUE(util::update_sam_line(references, expected, error)) << error;

        // Serialised from a fresh parse rather than from expected, so update_sam_line cannot
        // affect the bytes.
        const Bytes bytes = serialised(parsed(line));
        ByteCursor cursor(bytes);
        BamRecord decoded;
        ASSERT_TRUE(decoded.deserialise(cursor, references, error)) << error;
        EXPECT_EQ(cursor.position(), bytes.size());
        expect_same_record(decoded, expected);
        // Serialising the decoded record again must give identical bytes, so nothing is lost on
        // the round trip.
        EXPECT_EQ(serialised(decoded), bytes);
    }
}

TEST(BamRecordSerialise, binary_integer_types_keep_their_width_and_range) {
    BamRecord record = parsed("ints\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*");
    const std::pair<char, std::int32_t> values[] = {
        {'c', -128}, {'C', 255}, {'s', -32768}, {'S', 65535}, {'i', -2147483647 - 1}, {'I', static_cast<std::int32_t>(3000000000u)}};
    std::string tag = "Xa";
    for (const auto& [type, value] : values) {
        record.aux.push_back(AuxData{tag, type, value});
        // Tags run from Xa to Xf.
        ++tag[1];
    }
    const Bytes bytes = serialised(record);
    // 36 fixed bytes, the name, then six fields of 3 + 1, 1, 2, 2, 4 and 4 bytes.
    EXPECT_EQ(bytes.size(), 36u + 5 + 6 * 3 + 1 + 1 + 2 + 2 + 4 + 4);
    ByteCursor cursor(bytes);
    BamRecord decoded;
    std::string error;
    ASSERT_TRUE(decoded.deserialise(cursor, references, error)) << error;
    // Every integer type comes back as SAM type i with its original value.
    EXPECT_EQ(decoded.sam_line,
              "ints\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXa:i:-128\tXb:i:255\tXc:i:-32768\tXd:i:65535\tXe:i:-2147483648\t"
              "Xf:i:3000000000");
    EXPECT_EQ(serialised(decoded), bytes);
}

TEST(BamRecordSerialise, records_the_layout_cannot_hold_are_refused) {
    struct Case {
        std::string name;
        std::function<void(BamRecord&)> change;
        std::string error;
    };
    const std::string prefix = "Cannot serialise alignment record: ";
    auto add = [](AuxData aux) { return [aux](BamRecord& r) { r.aux.push_back(aux); }; };
    // 254 is the longest name, because the one-byte name length also counts the terminating zero
    // byte. Every case but the last fails with the shared prefix; an unknown type is refused with
    // its own message.
    const Case cases[] = {
        {"a name of 255 characters", [](BamRecord& r) { r.read_name = std::string(255, 'n'); },
         prefix + "the read name must be at most 254 characters without zero bytes"},
        {"a name with a zero byte", [](BamRecord& r) { r.read_name = std::string("a\0b", 3); },
         prefix + "the read name must be at most 254 characters without zero bytes"},
        {"65536 CIGAR operations", [](BamRecord& r) { r.cigar.assign(65536, 1 << 4); },
         prefix + "more than 65535 CIGAR operations"},
        {"sequence bytes for another length", [](BamRecord& r) { r.seq.push_back(0); },
         prefix + "sequence data does not match l_seq"},
        {"a negative length", [](BamRecord& r) { r.l_seq = -1; }, prefix + "sequence data does not match l_seq"},
        {"no qualities", [](BamRecord& r) { r.qual.clear(); }, prefix + "quality data does not match l_seq"},
        {"a one-letter tag", add(AuxData{"X", 'A', 'a'}), prefix + "invalid optional field tag 'X'"},
        {"a 'C' value over 255", add(AuxData{"XC", 'C', std::int32_t{256}}), prefix + "invalid value of optional field XC"},
        {"an 's' value under -32768", add(AuxData{"Xs", 's', std::int32_t{-32769}}),
         prefix + "invalid value of optional field Xs"},
        {"text with a zero byte", add(AuxData{"XZ", 'Z', std::string("a\0b", 3)}),
         prefix + "invalid value of optional field XZ"},
        {"a type that does not match the value", add(AuxData{"XA", 'A', std::string("a")}),
         prefix + "invalid value of optional field XA"},
        {"array bytes that do not match the count", add(AuxData{"XB", 'B', AuxNumericalArray{'s', 2, {1, 2, 3}}}),
         prefix + "invalid value of optional field XB"},
        {"an unknown type", add(AuxData{"XQ", 'Q', std::int32_t{1}}), "Invalid auxiliary data type encountered: Q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh valid two-base record, so only its own change can cause
        // the refusal.
        BamRecord record = parsed("r\t0\tchr1\t1\t0\t2M\t*\t0\t0\tAC\t!!");
        c.change(record);
        Bytes out;
        std::string error;
        EXPECT_FALSE(record.serialise(out, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(BamRecordDeserialise, damaged_records_fail_without_reading_outside_the_buffer) {
    const std::string end_of_buffer =
        "Reached end of uncompressed BAM buffer unexpectedly while extracting data: Hit end of buffer while extracting "
        "data";
    const Bytes valid = serialised(parsed("r1\t0\tchr2\t101\t30\t4M\t*\t0\t0\tACGT\t!!!!\tXZ:Z:hi\tXB:B:S,1,2"));
    // Offsets in the layout: l_read_name 12, l_seq 20, name 36 ("r1\0"), CIGAR 39, sequence 43,
    // qualities 45, then XZ (3 + 3 bytes) at 49 and XB at 55.
    auto set = [](std::size_t at, std::uint32_t value, std::size_t width) {
        return [=](Bytes& bytes) {
            for (std::size_t i = 0; i < width; ++i) {
                bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
            }
        };
    };
    // Excludes the four-byte prefix itself, as serialise writes it.
    const auto block_size = static_cast<std::uint32_t>(valid.size() - 4);
    // Other offsets used: ref id 4, n_cigar_op 16. XZ at 49 puts its type byte at 51, and XB at 55
    // puts its subtype at 58 and its count at 59. Byte 38 is the zero byte after the name "r1" at
    // 36 and 37.
    struct Case {
        std::string name;
        std::function<void(Bytes&)> damage;
        std::string error;
    };
    // A block size one short, or under the fixed part, is a mismatch, while a larger one runs out
    // of buffer. resize(54) ends just after "hi", and the new block size 50 is 54 minus the
    // prefix, so only the terminator is missing. 0xFFFFFFFF at offset 20 reads as l_seq -1, and 4
    // << 4 | 9 is length 4 with op code 9.
    const Case cases[] = {
        {"a block size one short", set(0, block_size - 1, 4), "BAM file block length mismatch in file"},
        {"a block size under the fixed part", set(0, 10, 4), "BAM file block length mismatch in file"},
        {"a block size past the buffer", set(0, block_size + 1, 4), end_of_buffer},
        {"a huge block size", set(0, 0xFFFFFFFF, 4), end_of_buffer},
        {"a name that runs past the buffer", set(12, 255, 1), end_of_buffer},
        {"a sequence that runs past the buffer", set(20, 0x7FFFFFFF, 4), end_of_buffer},
        {"a CIGAR that runs past the buffer", set(16, 0xFFFF, 2), end_of_buffer},
        {"an array that runs past the buffer", set(59, 0xFFFFFFFF, 4), end_of_buffer},
        {"text without its zero byte", [](Bytes& b) { b.resize(54); std::memcpy(&b[0], "\x32\0\0\0", 4); },
         end_of_buffer},
        {"a negative sequence length", set(20, 0xFFFFFFFF, 4), "Invalid sequence length in alignment record"},
        {"an empty name", set(12, 0, 1), "Invalid read name in alignment record"},
        {"a name without its zero byte", set(38, 'x', 1), "Invalid read name in alignment record"},
        {"an unknown optional type", set(51, 'Q', 1), "Invalid auxiliary data type found in alignment record"},
        {"an unknown array subtype", set(58, 'Q', 1), "Invalid auxiliary data type found in alignment record"},
        {"a reference not in the list", set(4, 2, 4), "SAM line generation failed: "},
        {"an unknown CIGAR operation", set(39, 4 << 4 | 9, 4),
         "SAM line generation failed: Invalid cigar op code detected: 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = valid;
        c.damage(damaged);
        ByteCursor cursor(damaged);
        BamRecord record = untouched();
        std::string error;
        EXPECT_FALSE(record.deserialise(cursor, references, error));
        EXPECT_EQ(error, c.error);
        // The sentinel name shows the record was not partly overwritten before the failure.
        EXPECT_EQ(record.read_name, "untouched");
    }
    // Every shorter piece of a valid record runs out while reading.
    for (std::size_t length = 0; length < valid.size(); ++length) {
        const Bytes piece(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
        ByteCursor cursor(piece);
        BamRecord record;
        std::string error;
        EXPECT_FALSE(record.deserialise(cursor, references, error)) << length;
        // Even length 0 must report running out of buffer rather than any other error.
        EXPECT_EQ(error, end_of_buffer) << length;
    }
}

TEST(BamRecordDeserialise, consecutive_records_are_read_from_one_buffer) {
    const Bytes first = serialised(parsed("a\t0\tchr1\t5\t0\t1M\t*\t0\t0\tA\t!"));
    const Bytes second = serialised(parsed("b\t4\t*\t0\t0\t*\t*\t0\t0\tCC\t##"));
    const Bytes both = concat({first, second});
    ByteCursor cursor(both);
    BamRecord record;
    std::string error;
    ASSERT_TRUE(record.deserialise(cursor, references, error));
    EXPECT_EQ(record.sam_line, "a\t0\tchr1\t5\t0\t1M\t*\t0\t0\tA\t!");
    // The cursor stops exactly where the second record begins.
    EXPECT_EQ(cursor.position(), first.size());
    ASSERT_TRUE(record.deserialise(cursor, references, error));
    EXPECT_EQ(record.sam_line, "b\t4\t*\t0\t0\t*\t*\t0\t0\tCC\t##");
    EXPECT_EQ(cursor.remaining(), 0u);
}

TEST(BamRecordOrder, by_reference_then_position_then_forward_strand_first) {
    // Only ref_id, pos and flag are set; flag 16 marks the reverse strand.
    auto record = [](std::int32_t ref_id, std::int32_t pos, std::uint16_t flag) {
        BamRecord r;
        r.ref_id = ref_id;
        r.pos = pos;
        r.flag = flag;
        return r;
    };
    // In the expected order.
    const std::vector<BamRecord> ordered = {record(0, -1, 0), record(0, 5, 0),  record(0, 5, 16),
                                            record(0, 6, 16), record(1, 0, 0),  record(7, 2, 0),
                                            record(-1, -1, 0), record(-1, 3, 0)};
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        for (std::size_t j = 0; j < ordered.size(); ++j) {
            // Every pair is compared both ways, so the list must be strictly ordered with no ties.
            // Reference -1 sorts after every mapped id, pos -1 before 5, and at an equal position
            // flag 0 before 16.
            EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
        }
    }
    // The key puts ref_id in the high 32 bits and pos in the low ones: 3 and 100 give 3 × 2^32 +
    // 100.
    EXPECT_EQ(record(3, 100, 0).sorting_key(), (std::uint64_t{3} << 32) + 100);
    // Reference -1 gives a key above any mapped reference, so unmapped records come last.
    EXPECT_GT(record(-1, 0, 0).sorting_key(), record(7, 2, 0).sorting_key());

    // Index information orders by the same key and ignores bin and flag.
    const BamRecordIndexFileInfo a{10, 0, 5, 4681, 16};
    const BamRecordIndexFileInfo b{1, 0, 5, 1, 0};
    const BamRecordIndexFileInfo c{1, -1, 0, 4680, 4};
    // a and b must be equivalent under < even though other fields differ, and c must sort after a.
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a < c);
    EXPECT_FALSE(c < a);
}

TEST(BamRecordIndex, info_and_key_of_a_packed_record) {
    // 5M2D3M consumes 5 + 2 + 3 = 10 reference bases from 0-based 20000.
    const BamRecord record = parsed("r\t16\tchr2\t20001\t9\t5M2D3M\t*\t0\t0\tACGTACGT\t!!!!!!!!");
    const BamRecordIndexFileInfo info = keel::bam::extract_index_file_info(record);
    EXPECT_EQ(info.ref_span, 10u);
    EXPECT_EQ(info.ref_id, 1);
    EXPECT_EQ(info.pos, 20000);
    EXPECT_EQ(info.bin, 4682);  // [20000, 20010) lies in the second 16 KiB bin
    EXPECT_EQ(info.flag, 16);

    // The leading byte 7 shows that packing appends to out rather than replacing it.
    Bytes out = {7};
    BamRecordIndexFileInfo packed_info;
    std::uint64_t key = 0;
    std::string error;
    ASSERT_TRUE(util::pack_bam_record_to_BGZF_blocks(out, packed_info, key, record, error)) << error;
    // The key equals the sorting key: reference 1 in the high half, position 20000 in the low.
    EXPECT_EQ(key, (std::uint64_t{1} << 32) + 20000);
    EXPECT_EQ(packed_info.ref_span, 10u);
    EXPECT_EQ(packed_info.bin, 4682);
    ASSERT_EQ(out[0], 7);
    // Skips the leading byte and reads one BGZF block, which must hold exactly the serialised
    // record.
    std::istringstream in(std::string(out.begin() + 1, out.end()));
    Bytes unpacked;
    ASSERT_TRUE(keel::bgzf::read_BGZF_block(in, unpacked, error)) << error;
    EXPECT_EQ(unpacked, serialised(record));

    // The same from the SAM text; the result decides, not an old text in `error`.
    AlignmentFileHeader header;
    header.references = references;
    Bytes from_line;
    error = "an old message";
    ASSERT_TRUE(util::pack_sam_line_to_BGZF_blocks(from_line, packed_info, key,
                                                   "r\t16\tchr2\t20001\t9\t5M2D3M\t*\t0\t0\tACGTACGT\t!!!!!!!!", header,
                                                   error));
    EXPECT_EQ(from_line, Bytes(out.begin() + 1, out.end()));
    Bytes none;
    // A line with too few fields fails and adds nothing to the output.
    EXPECT_FALSE(util::pack_sam_line_to_BGZF_blocks(none, packed_info, key, "r\t0\t*", header, error));
    EXPECT_EQ(error, "Malformed SAM line detected");
    EXPECT_TRUE(none.empty());
}
