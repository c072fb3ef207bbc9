/*
 * Checks the SAM/BAM helpers against fixed cases. It covers building unmapped SAM lines, computing
 * coordinate sorting keys, and parsing SAM text into BamRecord fields such as CIGAR codes, packed
 * bases, qualities, index bin and aux values. It also covers writing records back to text, moving
 * very long CIGARs into a CG aux array, and dumping BAI index files. Parse and write calls share
 * one three-entry reference list, so a reference name's id is its position in that list. Round
 * trips call parse_sam_line_to_bam_record and then update_sam_line, which rebuilds record.sam_line
 * from the parsed fields. The index tests build index bytes in memory with IndexBytes and read
 * them through print_index.
 */
#include "bam/bam_utils.h"

#include "support/comma_locale.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using keel::bam::AuxData;
using keel::bam::AuxNumericalArray;
using keel::bam::BamRecord;
using keel::bam::RefSeqList;
namespace util = keel::bam::util;

namespace {

// Shared by every parse and write call: chr1 gets id 0, chr2 id 1 and chrM id 2, while a name
// outside the list parses to no reference (id -1), as the "nowhere" and "chrX" cases show.
const RefSeqList references = {{"chr1", 1000000}, {"chr2", 500000}, {"chrM", 16569}};

// Parses the line and writes it back; the written text, or "error: <text>".
std::string round_trip(const std::string& line) {
    BamRecord record;
    std::string error;
    // Parsing already stores the input in record.sam_line; update_sam_line then overwrites it from
    // the parsed fields, so the returned text shows the canonical form rather than the input.
    if (!util::parse_sam_line_to_bam_record(line, record, references, error)) {
        return "error: " + error;
    }
    // The different prefixes let a single string comparison tell a parse failure from a write
    // failure.
    if (!util::update_sam_line(references, record, error)) {
        return "write error: " + error;
    }
    return record.sam_line;
}

// Expects the parse to fail and returns only its message; the record is thrown away, and the
// failing line is printed if the parse unexpectedly succeeds.
std::string parse_error(const std::string& line) {
    BamRecord record;
    std::string error;
    EXPECT_FALSE(util::parse_sam_line_to_bam_record(line, record, references, error)) << line;
    return error;
}

// Decodes an aux numeric array's raw bytes as little-endian unsigned integers of the subtype's
// element width, e.g. subtype 'I' bytes {16,0,0,0} give 16; signed subtypes come back without sign
// extension, so this suits the unsigned CG arrays.
std::vector<std::uint32_t> array_values(const AuxNumericalArray& array) {
    std::vector<std::uint32_t> values;
    const std::size_t width = AuxNumericalArray::element_width(array.subtype);
    for (std::size_t i = 0; i < array.count; ++i) {
        std::uint32_t value = 0;
        for (std::size_t b = 0; b < width; ++b) {
            value |= static_cast<std::uint32_t>(array.data[i * width + b]) << (8 * b);
        }
        values.push_back(value);
    }
    return values;
}

}  // namespace

// Each case gives either the whole unmapped line (flag 4, no placement, "*" for empty sequence and
// qualities) or the error text. A name may contain ';' but not a space or tab. The case with an
// empty name and mismatched lengths reports the size error, so the length check comes first.
TEST(SamUnmappedLine, fields_and_failures) {
    struct Case {
        std::string name, sequence, qstring;
        bool ok;
        std::string expected;  // the line, or the error text
    };
    const Case cases[] = {
        {"abc", "ACGT", "!!!!", true, "abc\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!"},
        {"a;b", "", "", true, "a;b\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*"},
        {"abc", "ACG", "!!!!", false, "sequence and qscore do not match size!"},
        {"", "ACGT", "!!!!", false, "Empty read_name string provided!"},
        {"", "ACG", "!!!!", false, "sequence and qscore do not match size!"},
        {"a b", "ACGT", "!!!!", false, "Invalid character in read_name string provided!"},
        {"a\tb", "A", "!", false, "Invalid character in read_name string provided!"},
        {"ab", "AC\tG", "!!!!", false, "Invalid character in sequence or qscore string provided!"},
    };
    for (const auto& c : cases) {
        // A non-empty start value shows that success replaces the line rather than appending to
        // it.
        std::string line = "unset";
        std::string error;
        EXPECT_EQ(util::make_unmapped_sam_line(line, c.name, c.sequence, c.qstring, error), c.ok) << c.name;
        EXPECT_EQ(c.ok ? line : error, c.expected) << c.name;
    }
}

// The reference id fills the high 32 bits and the position the low 32. Ref 3 at pos 100 gives (3
// << 32) + 100. Ref -1 sets only the high word (0xFFFFFFFF00000005), while pos -1 sets all 64
// bits. The EXPECT_GT below relies on that: an unplaced record outranks the largest real id and
// position.
TEST(SamSortingKey, reference_in_the_high_word_and_negative_positions_fill_all_bits) {
    EXPECT_EQ(util::calculate_sorting_key(3, 100), (std::uint64_t{3} << 32) + 100);
    EXPECT_EQ(util::calculate_sorting_key(0, -1), ~std::uint64_t{0});
    EXPECT_EQ(util::calculate_sorting_key(-1, 5), 0xFFFFFFFF00000005u);
    // Records without a reference sort after those of every real reference.
    EXPECT_GT(util::calculate_sorting_key(-1, 0), util::calculate_sorting_key(2147483647, 2147483647));

    struct Case {
        std::string line;
        bool ok;
        std::uint64_t key;
    };
    // POS is 1-based, so 101 becomes 100 in the low word. Only the first four fields are needed,
    // and "r1 0 chrM 1" shows they may be space-separated. An unknown RNAME sorts as reference -1,
    // and an unmapped record at POS 0 becomes pos -1, giving all ones. A missing or non-numeric
    // POS or FLAG fails with the generic message.
    const Case cases[] = {
        {"r1\t0\tchr2\t101\t60\t4M\t*\t0\t0\tACGT\t!!!!", true, (std::uint64_t{1} << 32) + 100},
        {"r1 0 chrM 1", true, (std::uint64_t{2} << 32)},
        {"r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!", true, ~std::uint64_t{0}},
        {"r1\t0\tnowhere\t5", true, 0xFFFFFFFF00000004u},
        {"", false, 0},
        {"r1\t0", false, 0},
        {"r1\t0\tchr1\tx", false, 0},
        {"r1\tx\tchr1\t5", false, 0},
    };
    for (const auto& c : cases) {
        // 12345 is only a sentinel; for failing lines just the error text is compared.
        std::uint64_t key = 12345;
        std::string error;
        EXPECT_EQ(util::parse_sam_line_get_sorting_key(c.line, key, references, error), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(key, c.key) << c.line;
        } else {
            EXPECT_EQ(error, "Malformed SAM line detected") << c.line;
        }
    }
}

// One line that exercises every field: flag 16, an RNEXT naming another reference, a negative
// TLEN, a U and an N in SEQ, and one aux field each of types i, A, f, Z, H and B.
TEST(SamParse, fills_every_record_field) {
    const std::string line =
        "read7\t16\tchr2\t101\t42\t2S3M1I2M4D1M\tchrM\t51\t-300\tACGUTNACG\t!#%'),./0\tNM:i:-3\tXA:A:q\tXF:f:0.25\t"
        "XZ:Z:some text\tXH:H:1AE3\tXB:B:s,-2,300";
    BamRecord record;
    std::string error;
    // The trailing newline must not change any field, and it is kept verbatim in sam_line, as the
    // last check shows.
    ASSERT_TRUE(util::parse_sam_line_to_bam_record(line + "\n", record, references, error)) << error;
    EXPECT_EQ(record.read_name, "read7");
    EXPECT_EQ(record.flag, 16);
    // chr2 is second in the list, so id 1; POS 101 and PNEXT 51 drop by one to the 0-based 100 and
    // 50.
    EXPECT_EQ(record.ref_id, 1);
    EXPECT_EQ(record.pos, 100);
    EXPECT_EQ(record.mapq, 42);
    EXPECT_EQ(record.next_ref_id, 2);
    EXPECT_EQ(record.next_pos, 50);
    EXPECT_EQ(record.tlen, -300);
    EXPECT_EQ(record.l_seq, 9);
    // Each CIGAR op packs as length << 4 | code with M=0, I=1, D=2 and S=4, as in BAM;
    // 2S3M1I2M4D1M gives these six words.
    EXPECT_EQ(record.cigar, (std::vector<std::uint32_t>{2 << 4 | 4, 3 << 4 | 0, 1 << 4 | 1, 2 << 4 | 0, 4 << 4 | 2,
                                                         1 << 4 | 0}));
    EXPECT_EQ(record.ref_span, 10u);  // M, D and M consume the reference; S and I do not
    // 4681 is the first bin of the 16 kb level, and pos >> 14 picks the 16 kb window; the span
    // 100..109 stays in window 0, so the bin is 4681.
    EXPECT_EQ(record.bin, 4681 + (100 >> 14));
    // A=1 C=2 G=4 U->T=8 T=8 N=15, two per byte, the odd last base in the high nibble.
    EXPECT_EQ(record.seq, (std::vector<std::uint8_t>{0x12, 0x48, 0x8F, 0x12, 0x40}));
    // Each quality character is stored as its code minus 33: '!' (33) becomes 0 and '0' (48)
    // becomes 15.
    EXPECT_EQ(record.qual, (std::vector<std::uint8_t>{0, 2, 4, 6, 8, 11, 13, 14, 15}));
    ASSERT_EQ(record.aux.size(), 6u);
    EXPECT_EQ(record.aux[0].tag, "NM");
    EXPECT_EQ(record.aux[0].type, 'i');
    EXPECT_EQ(std::get<std::int32_t>(record.aux[0].value), -3);
    EXPECT_EQ(std::get<char>(record.aux[1].value), 'q');
    EXPECT_EQ(std::get<float>(record.aux[2].value), 0.25f);
    EXPECT_EQ(std::get<std::string>(record.aux[3].value), "some text");
    EXPECT_EQ(record.aux[4].type, 'H');
    EXPECT_EQ(std::get<std::string>(record.aux[4].value), "1AE3");
    // The 's' array holds -2 and 300 as two little-endian int16 values: -2 is FE FF and 300 is 2C
    // 01.
    const auto& array = std::get<AuxNumericalArray>(record.aux[5].value);
    EXPECT_EQ(array.subtype, 's');
    EXPECT_EQ(array.count, 2u);
    EXPECT_EQ(array.data, (std::vector<std::uint8_t>{0xFE, 0xFF, 0x2C, 0x01}));
    EXPECT_EQ(record.sam_line, line + "\n");
}

// The bins follow the BAI scheme: 4681 + (pos >> 14) when the span stays in one 16 kb window, 585
// + (pos >> 17) within one 128 kb window, and 73 + (pos >> 20) within 1 Mb. For example, POS 16385
// is 0-based 16384; 16384 >> 14 = 1, giving 4682. POS 16001 with 1000M covers 16000..16999,
// crossing 16384, so the bin is 585.
TEST(SamParse, index_bins_of_the_alignment_span) {
    struct Case {
        std::string flag_and_place;  // FLAG, RNAME, POS, MAPQ and CIGAR
        std::uint16_t bin;
    };
    // Bins as samtools 1.16 writes them for the same records: a record that covers no
    // reference base, and any unmapped one, occupies the one base at its position.
    const Case cases[] = {
        {"0\tchr1\t1\t60\t100M", 4681},       // inside the first 16 kb window
        {"0\tchr1\t16001\t60\t1000M", 585},   // crosses a 16 kb boundary, inside 128 kb
        {"0\tchr1\t16385\t60\t100M", 4682},   // second 16 kb window
        {"0\tchr1\t131001\t60\t1000M", 73},   // crosses 128 kb, inside 1 Mb
        {"4\t*\t0\t0\t*", 4680},              // unplaced: one base before the first
        {"0\tchr1\t1\t60\t*", 4681},          // no CIGAR at POS 1
        {"4\tchr1\t1\t0\t*", 4681},
        {"0\tchr1\t16385\t60\t*", 4682},      // no CIGAR at a multiple of 16384
        {"0\tchr1\t32769\t60\t*", 4683},
        {"0\tchr1\t16385\t60\t5S", 4682},     // clips only
        {"0\tchr1\t16384\t60\t5S", 4681},
        {"0\tchr1\t1\t60\t3S2I", 4681},       // insertion only
        {"4\tchr1\t16300\t0\t100M", 4681},    // unmapped: the CIGAR does not count
        {"0\tchr1\t16384\t60\t1M", 4681},
    };
    for (const auto& c : cases) {
        BamRecord record;
        std::string error;
        // Every case reads a single base with an unplaced mate, so only FLAG, RNAME, POS, MAPQ and
        // CIGAR affect the bin.
        const std::string line = "r\t" + c.flag_and_place + "\t*\t0\t0\tA\t!";
        ASSERT_TRUE(util::parse_sam_line_to_bam_record(line, record, references, error)) << line << error;
        EXPECT_EQ(record.bin, c.bin) << line;
    }
}

// Most structural problems share the generic message. Only an unknown CIGAR letter, a bad base
// letter, bad aux syntax and an unknown aux type get their own text. Rejected values include FLAG
// 70000 (over 16 bits), MAPQ 256, a fractional TLEN, CIGAR length 268435456 (2^28), lowercase or
// '.' bases, quality byte 0x7f and NM:i:2147483648 (past int32). An empty field between tabs fails
// as aux data with empty text.
TEST(SamParse, failures_name_the_problem) {
    struct Case {
        std::string line;
        std::string error;
    };
    const std::string head = "r\t0\tchr1\t1\t60\t4M\t*\t0\t0\tACGT\t!!!!";
    const Case cases[] = {
        {"", "Malformed SAM line detected"},
        {"r\t0\tchr1\t1\t60\t4M\t*\t0\t0\tACGT", "Malformed SAM line detected"},       // no QUAL
        {"r\t0\tchr1\t1\t60\t4M\t*\t0\t0\tACGT\t!!!", "Malformed SAM line detected"},  // lengths differ
        {"r\t0\tchr1\t1\t60\t4M\t*\t0\t0\t*\t!!", "Malformed SAM line detected"},      // "*" against two
        {"r\tx\tchr1\t1\t60\t4M\t*\t0\t0\tACGT\t!!!!", "Malformed SAM line detected"},
        {"r\t70000\tchr1\t1\t60\t4M\t*\t0\t0\tACGT\t!!!!", "Malformed SAM line detected"},
        {"r\t0\tchr1\t1\t256\t4M\t*\t0\t0\tACGT\t!!!!", "Malformed SAM line detected"},
        {"r\t0\tchr1\t-2147483648\t0\t4M\t*\t0\t0\tACGT\t!!!!", "Malformed SAM line detected"},
        {"r\t0\tchr1\t1\t60\t4M\t*\t0\t1.5\tACGT\t!!!!", "Malformed SAM line detected"},
        {"r\t0\tchr1\t1\t60\tM\t*\t0\t0\tACGT\t!!!!", "Malformed SAM line detected"},   // no length
        {"r\t0\tchr1\t1\t60\t4M2\t*\t0\t0\tACGT\t!!!!", "Malformed SAM line detected"}, // no operation
        {"r\t0\tchr1\t1\t60\t268435456M\t*\t0\t0\tACGT\t!!!!", "Malformed SAM line detected"},
        {"r\t0\tchr1\t1\t60\t4Q\t*\t0\t0\tACGT\t!!!!", "Invalid cigar op detected: 'Q'"},
        {"r\t0\tchr1\t1\t60\t4M\t*\t0\t0\tACgT\t!!!!", "Invalid sequence code detected"},
        {"r\t0\tchr1\t1\t60\t4M\t*\t0\t0\tAC.T\t!!!!", "Invalid sequence code detected"},
        {"r\t0\tchr1\t1\t60\t4M\t*\t0\t0\tACGT\t!!\x7f!", "Malformed SAM line detected"},
        {head + "\tNM:i", "Invalid aux data detected: NM:i"},
        {head + "\tNMi:1", "Invalid aux data detected: NMi:1"},
        {head + "\tNM:i:", "Invalid aux data detected: NM:i:"},
        {head + "\tNM:i:x", "Invalid aux data detected: NM:i:x"},
        {head + "\tNM:i:2147483648", "Invalid aux data detected: NM:i:2147483648"},
        {head + "\tXF:f:1.5x", "Invalid aux data detected: XF:f:1.5x"},
        {head + "\tXA:A:", "Invalid aux data detected: XA:A:"},
        {head + "\tXB:B:C,256", "Invalid aux data detected: XB:B:C,256"},
        {head + "\tXB:B:c,-129", "Invalid aux data detected: XB:B:c,-129"},
        {head + "\tXB:B:C,1,,2", "Invalid aux data detected: XB:B:C,1,,2"},
        {head + "\tXB:B:Q,1", "Invalid aux data detected: XB:B:Q,1"},
        {head + "\tXB:B:C1", "Invalid aux data detected: XB:B:C1"},
        {head + "\t\tNM:i:1", "Invalid aux data detected: "},
        {head + "\tXQ:Q:1", "Invalid auxiliary data type) 'Q' found in alignment record"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.line), c.error) << c.line;
    }
}

// The failure comes late, in SEQ, after the name has been read, yet the record must keep its
// earlier name.
TEST(SamParse, a_failed_parse_leaves_the_record_alone) {
    BamRecord record;
    record.read_name = "before";
    std::string error;
    EXPECT_FALSE(util::parse_sam_line_to_bam_record("r\t0\tchr1\t1\t60\t4M\t*\t0\t0\tACgT\t!!!!", record, references,
                                                    error));
    EXPECT_EQ(record.read_name, "before");
}

TEST(SamRoundTrip, records_are_written_back_in_canonical_form) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Further canonical forms: ZF:f:-1.5e2 prints as -150., +2.5 loses its sign, and Xf:B:f,-2
    // prints as -2.; empty XZ:Z: and Xe:B:C keep their empty values; 1=1X1N1P1H keeps all five
    // letters and matches two bases, one each for = and X.
    const Case cases[] = {
        // RNEXT "=" is resolved to RNAME and written back as "="; TLEN is always written as 0.
        {"r\t99\tchr1\t100\t60\t4M\t=\t300\t204\tACGT\tABCD", "r\t99\tchr1\t100\t60\t4M\t=\t300\t0\tACGT\tABCD"},
        // An RNEXT naming RNAME is also written as "=".
        {"r\t99\tchr1\t100\t60\t4M\tchr1\t300\t-4\tACGT\tABCD", "r\t99\tchr1\t100\t60\t4M\t=\t300\t0\tACGT\tABCD"},
        {"r\t97\tchr1\t100\t60\t4M\tchrM\t5\t0\tACGT\tABCD", "r\t97\tchr1\t100\t60\t4M\tchrM\t5\t0\tACGT\tABCD"},
        // U is stored as T.
        {"r\t0\tchr2\t1\t0\t4M\t*\t0\t0\tACGU\t!!!!", "r\t0\tchr2\t1\t0\t4M\t*\t0\t0\tACGT\t!!!!"},
        // Absent qualities stay absent.
        {"r\t0\tchr2\t1\t0\t4M\t*\t0\t0\tACGT\t*", "r\t0\tchr2\t1\t0\t4M\t*\t0\t0\tACGT\t*"},
        {"r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*", "r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*"},
        // A name not in the reference list has no reference id.
        {"r\t0\tchrX\t10\t0\t1M\t*\t0\t0\tA\t!", "r\t0\t*\t10\t0\t1M\t*\t0\t0\tA\t!"},
        {"r\t0\tchr1\t1\t0\t1=1X1N1P1H\t*\t0\t0\tAC\t!!", "r\t0\tchr1\t1\t0\t1=1X1N1P1H\t*\t0\t0\tAC\t!!"},
        // Floats: six decimals without trailing zeros; a whole number keeps its point.
        {"r\t4\t*\t0\t0\t*\t*\t0\t0\tA\t!\tXF:f:0.25\tYF:f:3\tZF:f:-1.5e2\tWF:f:+2.5",
         "r\t4\t*\t0\t0\t*\t*\t0\t0\tA\t!\tXF:f:0.25\tYF:f:3.\tZF:f:-150.\tWF:f:2.5"},
        {"r\t4\t*\t0\t0\t*\t*\t0\t0\tA\t!\tXA:A:z\tNM:i:-2147483648\tXZ:Z:\tXH:H:0F",
         "r\t4\t*\t0\t0\t*\t*\t0\t0\tA\t!\tXA:A:z\tNM:i:-2147483648\tXZ:Z:\tXH:H:0F"},
        {"r\t4\t*\t0\t0\t*\t*\t0\t0\tA\t!\tXc:B:c,-128,127\tXC:B:C,0,255\tXs:B:s,-32768,32767\tXS:B:S,65535\t"
         "Xi:B:i,-2147483648,2147483647\tXI:B:I,4294967295\tXf:B:f,0.5,-2\tXe:B:C",
         "r\t4\t*\t0\t0\t*\t*\t0\t0\tA\t!\tXc:B:c,-128,127\tXC:B:C,0,255\tXs:B:s,-32768,32767\tXS:B:S,65535\t"
         "Xi:B:i,-2147483648,2147483647\tXI:B:I,4294967295\tXf:B:f,0.5,-2.\tXe:B:C"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip(c.in), c.out) << c.in;
    }
}

// Inside the scope of locale, a float aux value and a float array must still parse and print with
// '.'; the test is skipped when locale.active() is false.
TEST(SamRoundTrip, floats_ignore_a_comma_decimal_locale) {
    readferry_test::CommaDecimalLocale locale;
    if (!locale.active()) {
        GTEST_SKIP() << "no locale with a comma decimal point could be installed or built";
    }
    EXPECT_EQ(round_trip("r\t4\t*\t0\t0\t*\t*\t0\t0\tA\t!\tXF:f:0.25\tXB:B:f,1.5"),
              "r\t4\t*\t0\t0\t*\t*\t0\t0\tA\t!\tXF:f:0.25\tXB:B:f,1.5");
}

TEST(SamLongCigar, more_than_65535_operations_move_into_a_cg_field_and_back) {
    // 70000 alternating operations: 35000 x "1M1I" over 35000 reference bases and 70000 read bases.
    std::string cigar;
    for (int i = 0; i < 35000; ++i) {
        cigar += "1M1I";
    }
    const std::string sequence(70000, 'A');
    const std::string qualities(70000, 'I');
    const std::string line = "long\t0\tchr1\t11\t60\t" + cigar + "\t*\t0\t0\t" + sequence + "\t" + qualities + "\tNM:i:0";

    BamRecord record;
    std::string error;
    ASSERT_TRUE(util::parse_sam_line_to_bam_record(line, record, references, error)) << error;
    // 70000u << 4 | 4 is 70000S over the whole read and 35000u << 4 | 3 is 35000N, so ref_span
    // still covers the 35000 matched bases.
    EXPECT_EQ(record.cigar, (std::vector<std::uint32_t>{70000u << 4 | 4, 35000u << 4 | 3}));
    EXPECT_EQ(record.ref_span, 35000u);
    ASSERT_EQ(record.aux.size(), 2u);
    EXPECT_EQ(record.aux[0].tag, "CG");
    EXPECT_EQ(record.aux[0].type, 'B');
    const auto& array = std::get<AuxNumericalArray>(record.aux[0].value);
    EXPECT_EQ(array.subtype, 'I');
    ASSERT_EQ(array.count, 70000u);
    // The ops alternate 1M (code 0) and 1I (code 1), so even indexes hold M and the last, 69999,
    // holds I.
    const auto ops = array_values(array);
    EXPECT_EQ(ops[0], 1u << 4 | 0);
    EXPECT_EQ(ops[1], 1u << 4 | 1);
    EXPECT_EQ(ops[69999], 1u << 4 | 1);
    EXPECT_EQ(record.aux[1].tag, "NM");

    // Writing back restores the full CIGAR text and drops the CG field, reproducing the input line
    // exactly.
    ASSERT_TRUE(util::update_sam_line(references, record, error)) << error;
    EXPECT_EQ(record.sam_line, line);
}

TEST(SamLongCigar, exactly_65535_operations_stay_inline) {
    std::string cigar;
    for (int i = 0; i < 65535; ++i) {
        cigar += i % 2 == 0 ? "1M" : "1I";
    }
    const std::string line = "r\t0\tchr1\t1\t60\t" + cigar + "\t*\t0\t0\t" + std::string(65535, 'C') + "\t*";
    BamRecord record;
    std::string error;
    ASSERT_TRUE(util::parse_sam_line_to_bam_record(line, record, references, error)) << error;
    EXPECT_EQ(record.cigar.size(), 65535u);
    EXPECT_TRUE(record.aux.empty());
    EXPECT_EQ(round_trip(line), line);
}

// Each case spoils one field of a freshly parsed record; the write must fail and leave sam_line as
// the parser stored it. Reference ids out of range fail with an empty error string, while the
// other cases get named messages.
TEST(SamWrite, records_that_cannot_be_written) {
    auto valid = [] {
        BamRecord record;
        std::string error;
        EXPECT_TRUE(util::parse_sam_line_to_bam_record("r\t0\tchr1\t5\t60\t2M\t*\t0\t0\tAC\t!!", record, references,
                                                       error));
        return record;
    };
    struct Case {
        const char* what;
        void (*spoil)(BamRecord&);
        std::string error;
    };
    // ref_id 3 is one past the three references; op code 9 is past the nine codes 0..8; l_seq 3
    // wants more bases than the two stored; the last array declares two 'S' elements (four bytes)
    // but holds three bytes.
    const Case cases[] = {
        {"reference id past the list", [](BamRecord& r) { r.ref_id = 3; }, ""},
        {"next reference id below -1", [](BamRecord& r) { r.next_ref_id = -2; }, ""},
        {"operation code past the table", [](BamRecord& r) { r.cigar[0] = 2 << 4 | 9; },
         "Invalid cigar op code detected: 9"},
        {"sequence bytes missing", [](BamRecord& r) { r.l_seq = 3; }, "Sequence data shorter than l_seq"},
        {"quality bytes missing", [](BamRecord& r) { r.qual.resize(1); }, "Quality data shorter than l_seq"},
        {"unknown optional type", [](BamRecord& r) { r.aux.push_back(AuxData{"XQ", 'Q', std::string("v")}); },
         "Invalid auxiliary data type encountered: Q"},
        {"type and value disagree", [](BamRecord& r) { r.aux.push_back(AuxData{"NM", 'i', std::string("v")}); },
         "Invalid auxiliary data type encountered: i"},
        {"array shorter than its count",
         [](BamRecord& r) { r.aux.push_back(AuxData{"XB", 'B', AuxNumericalArray{'S', 2, {1, 0, 2}}}); },
         "Invalid auxiliary array data encountered: XB"},
    };
    for (const auto& c : cases) {
        // valid() parses anew on every call, so each case starts from the same unspoiled record.
        BamRecord record = valid();
        c.spoil(record);
        std::string error;
        EXPECT_FALSE(util::update_sam_line(references, record, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(record.sam_line, "r\t0\tchr1\t5\t60\t2M\t*\t0\t0\tAC\t!!") << c.what;
    }
}

TEST(SamWrite, a_cg_field_stands_in_for_the_cigar_only_behind_a_whole_read_soft_clip) {
    BamRecord record;
    std::string error;
    ASSERT_TRUE(util::parse_sam_line_to_bam_record("r\t0\tchr1\t1\t60\t3S5N\t*\t0\t0\tACG\t!!!\tCG:B:I,48,33",
                                                   record, references, error));
    ASSERT_TRUE(util::update_sam_line(references, record, error));
    EXPECT_EQ(record.sam_line, "r\t0\tchr1\t1\t60\t3M2I\t*\t0\t0\tACG\t!!!");

    // A clip shorter than the read is a real CIGAR: the field is kept as it is.
    ASSERT_TRUE(util::parse_sam_line_to_bam_record("r\t0\tchr1\t1\t60\t2S1M\t*\t0\t0\tACG\t!!!\tCG:B:I,48,33",
                                                   record, references, error));
    ASSERT_TRUE(util::update_sam_line(references, record, error));
    EXPECT_EQ(record.sam_line, "r\t0\tchr1\t1\t60\t2S1M\t*\t0\t0\tACG\t!!!\tCG:B:I,48,33");
}

namespace {

// Builds index file bytes field by field.
struct IndexBytes {
    // Starts with the four-byte magic "BAI\1". number() appends the low width bytes of value
    // little-endian, e.g. number(4681, 4) adds 49 12 00 00. i32 passes negatives as two's
    // complement, so i32(-1) adds FF FF FF FF.
    std::string bytes = std::string("BAI\1", 4);
    IndexBytes& number(std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            bytes += static_cast<char>(value >> (8 * i));
        }
        return *this;
    }
    IndexBytes& i32(std::int64_t value) { return number(static_cast<std::uint64_t>(value), 4); }
    IndexBytes& u64(std::uint64_t value) { return number(value, 8); }
};

// A BGZF virtual offset: the compressed file offset in the upper 48 bits and the offset into that
// block's uncompressed data in the low 16; virtual_offset(100, 5) is 100 * 65536 + 5 = 6553605.
std::uint64_t virtual_offset(std::uint64_t file_offset, std::uint64_t block_offset) {
    return file_offset << 16 | block_offset;
}

// Two references: one with a bin of two chunks, the pseudo-bin and two linear intervals,
// and one without anything; no n_no_coor.
IndexBytes two_references() {
    // After the magic the fields are n_ref, then for each reference n_bin, each bin's id, n_chunk
    // and begin/end pairs, then n_intv and the linear offsets. Bin 37450 is the pseudo-bin: its
    // two "chunks" carry the placed-unmapped begin and end offsets, then the mapped and unmapped
    // counts 7 and 2. The closing .i32(0).i32(0) is reference 1's zero bins and zero intervals.
    IndexBytes index;
    index.i32(2)
        .i32(2)
        .i32(4681).i32(2)
        .u64(virtual_offset(100, 5)).u64(virtual_offset(100, 300))
        .u64(virtual_offset(2000, 0)).u64(virtual_offset(2100, 1))
        .i32(37450).i32(2)
        .u64(virtual_offset(100, 5)).u64(virtual_offset(2100, 1)).u64(7).u64(2)
        .i32(2).u64(virtual_offset(100, 5)).u64(virtual_offset(2000, 0))
        .i32(0)
        .i32(0);
    return index;
}

// The pseudo-bin counts among the bins but not among the real chunks. Linear interval i is
// labelled with its 16384-base window, i * 16384 to (i + 1) * 16384 - 1.
const std::string two_references_text =
    "n_ref is 2\n"
    "Ref 0 has 2 bins\n"
    "Ref 0 bin 4681 has 2 chunks\n"
    "Start is file offset 100 block offset 5\n"
    "End is file offset 100 block offset 300\n"
    "Start is file offset 2000 block offset 0\n"
    "End is file offset 2100 block offset 1\n"
    "Ref 0 bin 37450 has 2 chunks\n"
    "Magic bin says placed unmapped begin 100,5 end 2100,1, num mapped 7, unmapped 2\n"
    "Ref 0 has 2 total real chunks\n"
    "Ref 0 has 2 linear intervals\n"
    "Linear file offset 100 block offset 5 (0 - 16383)\n"
    "Linear file offset 2000 block offset 0 (16384 - 32767)\n"
    "Ref 1 has 0 bins\n"
    "Ref 1 has 0 total real chunks\n"
    "Ref 1 has 0 linear intervals\n";

struct IndexDump {
    bool ok;
    std::string text;
    std::string error;
};

// Reads the bytes under the name x.bai, which appears in the error texts; text printed before a
// failure is kept as well.
IndexDump dump(const std::string& bytes) {
    std::istringstream in(bytes);
    std::ostringstream out;
    IndexDump result{false, "", ""};
    result.ok = util::print_index(in, "x.bai", out, result.error);
    result.text = out.str();
    return result;
}

}  // namespace

// After the references, the index may end, carry an 8-byte n_no_coor, or carry extra bytes. Extra
// bytes only add a warning line and the dump still succeeds, even five bytes too few for a whole
// n_no_coor.
TEST(BamIndexDump, describes_every_field_of_an_index) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string tail;  // printed after the two references
    };
    const std::string more = "Error: more bytes available in the index file!\n";
    const Case cases[] = {
        {"without n_no_coor", two_references().bytes, ""},
        {"with n_no_coor", two_references().u64(3).bytes, "Got n_no_coor 3\n"},
        {"a byte after n_no_coor", two_references().u64(3).bytes + "x", "Got n_no_coor 3\n" + more},
        {"part of an n_no_coor", two_references().bytes + "abcde", more},
    };
    for (const auto& c : cases) {
        const IndexDump result = dump(c.bytes);
        EXPECT_TRUE(result.ok) << c.name << ": " << result.error;
        EXPECT_EQ(result.text, two_references_text + c.tail) << c.name;
    }
}

// The magic must be exactly "BAI\1"; a pseudo-bin with three chunks and negative bin or reference
// counts are each rejected with their own message.
TEST(BamIndexDump, damaged_index_files_fail_with_their_texts) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    };
    IndexBytes three_chunk_magic;
    three_chunk_magic.i32(1).i32(1).i32(37450).i32(3);
    IndexBytes negative_bins;
    negative_bins.i32(1).i32(-1);
    const Case cases[] = {
        {"empty", "", "Encountered malformed BAI header in file x.bai"},
        {"a BAM file", std::string("BAM\1", 4) + std::string(20, '\0'), "Encountered malformed BAI header in file x.bai"},
        {"a pseudo-bin of three chunks", three_chunk_magic.bytes, "Encountered malformed magic bin in index file x.bai"},
        {"a negative count", negative_bins.bytes, "Encountered malformed count in index file x.bai"},
        {"a negative reference count", IndexBytes().i32(-2).bytes, "Encountered malformed count in index file x.bai"},
    };
    for (const auto& c : cases) {
        const IndexDump result = dump(c.bytes);
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
    }
    // Cut anywhere inside the references, the file is truncated.
    const std::string whole = two_references().bytes;
    // Every prefix from the bare magic to one byte short must report truncation, never success or
    // another error; starting at 4 keeps the magic whole.
    for (std::size_t length = 4; length < whole.size(); ++length) {
        const IndexDump result = dump(whole.substr(0, length));
        EXPECT_FALSE(result.ok) << length;
        EXPECT_EQ(result.error, "Encountered truncated index file x.bai") << length;
        // What was printed is a beginning of the full description.
        EXPECT_EQ(two_references_text.substr(0, result.text.size()), result.text) << length;
    }
}

// Checks both overloads: one writes to the given stream, the other to standard output, which gtest
// captures here; a path that cannot be opened gives an error naming it.
TEST(BamIndexDump, reads_the_named_file) {
    readferry_test::TempDir dir;
    const std::string path = dir.file("reads.bam.bai");
    {
        // Binary mode keeps the bytes unchanged, and the enclosing block closes the file so it is
        // flushed before being read back.
        std::ofstream out(path, std::ios::binary);
        out << two_references().u64(0).bytes;
    }
    std::ostringstream text;
    std::string error;
    ASSERT_TRUE(util::print_index_from_file(path, text, error)) << error;
    EXPECT_EQ(text.str(), two_references_text + "Got n_no_coor 0\n");

    testing::internal::CaptureStdout();
    const bool printed = util::print_index_from_file(path, error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), two_references_text + "Got n_no_coor 0\n");
    EXPECT_TRUE(printed);

    EXPECT_FALSE(util::print_index_from_file(dir.file("missing.bai"), error));
    EXPECT_EQ(error, "Cannot open index file " + dir.file("missing.bai"));
}
