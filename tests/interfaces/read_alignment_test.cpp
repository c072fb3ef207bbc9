/*
 * Tests how alignment results kept in a ReadHolder become metadata keys, SAM records and per-row
 * BED lines, and how the read's metadata becomes trailing SAM tags. The fixtures first build a
 * called read (sequence, quality string and ids), then attach an alignment table plus the SAM and
 * BED text a server returned. The tests then call the helper's table builders, the metadata
 * copier, the line extractors and the tag builder. Each test builds its own ReadHolder, so no
 * state is shared between them. Error cases are checked by the exact type and text of the thrown
 * exception.
 */
#include "interfaces/read_alignment.h"

#include "support/comma_locale.h"
#include "interfaces/alignment_config.h"

#include "support/throw_text.h"
#include "support/read_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using interfaces::ReadAlignmentHelper;
using interfaces::ReadHolder;
using keel::data_wrappers::v2::DataSetData;
using keel::data_wrappers::v2::DataSetType;
using readferry_test::text_dataset;
using readferry_test::bytes_dataset;
using keel::data_wrappers::v2::DataTable;
using keel::data_wrappers::v2::Metadata;
using dataset = ReadHolder::dataset;

using readferry_test::expect_throw_text;

namespace {

// "<type>: <text>" of the exception the call throws.
template <typename F>
std::string thrown_text(F&& f) {
    // Only out_of_range and runtime_error are caught, and each gets a prefix so a test can tell
    // them apart. Any other exception type passes through to the test and fails it.
    try {
        f();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
    // Reached only when the call returns normally; the tests compare this text with the expected
    // error, so a call that throws nothing fails visibly.
    return "no exception";
}

// A read as the decoder leaves it, without alignment results.
ReadHolder called_read(const std::string& id, const std::string& sequence, const std::string& qstring) {
    // read_id and strand_id get the same value. The tag tests show that pi:Z is written only when
    // the two differ, so reads built here carry no parent tag.
    ReadHolder read;
    read.metadata.insert("read_id", id);
    read.metadata.insert("strand_id", id);
    read.datasets[dataset::sequence] = text_dataset(sequence);
    read.datasets[dataset::qstring] = text_dataset(qstring);
    return read;
}

// Per-row inputs that a test controls. The other columns of the alignment table get fixed values
// derived from the row index.
struct Row {
    std::string genome;
    // The first three members are set by position in brace lists such as {"chr1", '+', 100, 1}.
    // Omitted members keep these defaults, so a row is primary, not supplementary, and has no BED
    // hits unless a case says otherwise.
    char direction = '+';
    std::int32_t genome_start = 0;
    std::int32_t bed_hits = 0;
    std::uint8_t secondary = 0;
    std::uint8_t supplementary = 0;
};

// An alignment table with the given rows; the other columns hold row-specific values.
DataTable alignment_table(const std::vector<Row>& rows) {
    // The table comes zero-filled with the full column layout, as the layout test checks. Each
    // column is then written by name and type.
    DataTable table = ReadAlignmentHelper::create_alignment_table(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto i = static_cast<std::int32_t>(r);
        table.write_fixed_string("Genome", r, rows[r].genome);
        table.view_field<std::int8_t>("Direction")[r] = static_cast<std::int8_t>(rows[r].direction);
        table.view_field<std::int32_t>("GenomeStart")[r] = rows[r].genome_start;
        // Index-derived values make each row distinct. For row 0 they are GenomeEnd 1000,
        // StrandStart 2, NumEvents 1800 and MappingQuality 60. These are the first-row numbers the
        // metadata test expects.
        table.view_field<std::int32_t>("GenomeEnd")[r] = 1000 + i;
        table.view_field<std::int32_t>("StrandStart")[r] = 2 + i;
        table.view_field<std::int32_t>("StrandEnd")[r] = 900 + i;
        table.view_field<std::int32_t>("NumEvents")[r] = 1800 + i;
        table.view_field<std::int32_t>("NumInsertions")[r] = 7 + i;
        table.view_field<std::int32_t>("NumDeletions")[r] = 5 + i;
        table.view_field<std::int32_t>("NumAligned")[r] = 880 + i;
        table.view_field<std::int32_t>("NumCorrect")[r] = 870 + i;
        table.view_field<float>("Coverage")[r] = 0.95f;
        // Row r gets identity 0.5 + r, so only row 0 holds 0.5. The metadata test therefore
        // confirms that the copier reads the first row.
        table.view_field<float>("Identity")[r] = 0.5f + static_cast<float>(r);
        table.view_field<float>("Accuracy")[r] = -1.25f;
        table.view_field<std::int32_t>("StrandScore")[r] = 1600 + i;
        table.view_field<std::int32_t>("BedHits")[r] = rows[r].bed_hits;
        table.view_field<std::int32_t>("MappingQuality")[r] = 60 - i;
        table.view_field<std::uint8_t>("IsSecondary")[r] = rows[r].secondary;
        table.view_field<std::uint8_t>("IsSupplementary")[r] = rows[r].supplementary;
    }
    return table;
}

void add_alignments(ReadHolder& read, const std::vector<Row>& rows, const std::string& sam, const std::string& bed) {
    DataSetData results;
    // The align_results dataset is replaced on each call. Calling this again with new rows
    // discards the old table, which the empty-table test relies on.
    results.own(alignment_table(rows));
    read.datasets[dataset::align_results] = std::move(results);
    // Empty text means the key is not inserted at all, so the helper sees the SAM or BED text as
    // absent rather than present and empty.
    if (!sam.empty()) {
        read.metadata.insert("alignment_sam_record", sam);
    }
    if (!bed.empty()) {
        read.metadata.insert("alignment_bed_lines", bed);
    }
}

// The defaults are threshold 128 and no move tag. Only the SAM text of each row is kept; BED lines
// are dropped.
std::vector<std::string> sam_lines(const ReadHolder& read, std::uint8_t threshold = 128, bool add_moves = false) {
    std::vector<std::string> lines;
    for (auto& line : ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, threshold, add_moves)) {
        lines.push_back(std::move(line.sam_line));
    }
    return lines;
}

// The optional fields of a SAM line (everything after the eleventh field).
std::string tags_of(const std::string& line) {
    // Each pass moves past one tab, so after eleven passes at points at the twelfth field. For
    // mapped_line_1 the result is "NM:i:0".
    std::size_t at = 0;
    for (int i = 0; i < 11; ++i) {
        at = line.find('\t', at);
        if (at == std::string::npos) {
            // A line with fewer than eleven tabs has no optional fields, and the result is empty.
            return {};
        }
        ++at;
    }
    return line.substr(at);
}

// A primary record with flag 0 on chr1, position 101 and no optional fields except NM.
const std::string mapped_line_1 = "r1\t0\tchr1\t101\t60\t4M\t*\t0\t0\tACGT\t!!!!\tNM:i:0";
// Flag 2048 marks a supplementary alignment in the SAM format. The server test expects this record
// to be passed through unchanged.
const std::string mapped_line_2 = "r1\t2048\tchr2\t5\t10\t2S2M\t*\t0\t0\tACGT\t!!!!\tNM:i:1";

}  // namespace

TEST(AlignmentTable, layout_has_320_byte_rows) {
    // Every row is 320 bytes whatever the column values, so three rows span 960 bytes of zeros.
    const DataTable table = ReadAlignmentHelper::create_alignment_table(3);
    EXPECT_EQ(table.row_size(), 320u);
    EXPECT_EQ(table.num_rows(), 3u);
    const std::vector<std::string> names = {"Genome",        "Direction",     "GenomeStart", "GenomeEnd",
                                            "StrandStart",   "StrandEnd",     "NumEvents",   "NumInsertions",
                                            "NumDeletions",  "NumAligned",    "NumCorrect",  "Coverage",
                                            "Identity",      "Accuracy",      "StrandScore", "BedHits",
                                            "MappingQuality", "IsSecondary",  "IsSupplementary"};
    ASSERT_EQ(table.fields().size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(table.fields()[i].name, names[i]);
    }
    EXPECT_EQ(table.field("Genome").type, DataSetType::FixedString);
    EXPECT_EQ(table.field("Genome").size, 253u);
    EXPECT_EQ(table.field("Genome").offset, 0u);
    // Genome takes 253 bytes from offset 0, but Direction starts at 254 and GenomeStart at 256.
    // The offsets are checked directly so that any change to the layout shows up.
    EXPECT_EQ(table.field("Direction").offset, 254u);
    EXPECT_EQ(table.field("GenomeStart").offset, 256u);
    EXPECT_EQ(table.field("Coverage").type, DataSetType::Float);
    EXPECT_EQ(table.field("IsSecondary").offset, 316u);
    EXPECT_EQ(table.field("IsSupplementary").offset, 317u);
    // A new table must hold only zero bytes. Unwritten columns of a row then read as zero, and an
    // unwritten Genome reads as an empty string.
    for (const unsigned char byte : table.bytes()) {
        ASSERT_EQ(byte, 0);
    }
}

TEST(AlignmentTable, rebuilt_from_a_read_with_the_same_columns_and_bytes) {
    ReadHolder read;
    // A read with no align_results dataset is refused with an error rather than given an empty
    // table.
    expect_throw_text<std::runtime_error>([&] { ReadAlignmentHelper::create_alignment_table_from_read_holder(read); },
                                          "Could not find align results in read holder");
    EXPECT_FALSE(ReadAlignmentHelper::read_holder_contains_alignment_data(read));

    // No SAM or BED text is added here; only the table is needed for the rebuild.
    add_alignments(read, {{"chr1", '+', 100, 1}, {"chr2", '-', 0, 0}}, "", "");
    EXPECT_TRUE(ReadAlignmentHelper::read_holder_contains_alignment_data(read));
    const DataTable rebuilt = ReadAlignmentHelper::create_alignment_table_from_read_holder(read);
    const DataTable& stored = read.datasets.at(dataset::align_results).get_table();
    EXPECT_EQ(rebuilt.fields(), stored.fields());
    EXPECT_EQ(rebuilt.num_rows(), 2u);
    ASSERT_EQ(rebuilt.bytes().size(), stored.bytes().size());
    EXPECT_EQ(std::memcmp(rebuilt.bytes().data(), stored.bytes().data(), stored.bytes().size()), 0);
    // The rebuilt table has its own buffer with equal bytes, so changing it leaves the stored
    // dataset alone.
    EXPECT_NE(rebuilt.bytes().data(), stored.bytes().data());
    EXPECT_EQ(rebuilt.read_fixed_string("Genome", 1), "chr2");
}

TEST(AlignmentTable, tables_without_the_needed_columns_are_refused) {
    ReadHolder narrow = called_read("r", "A", "!");
    DataSetData results;
    // Only two columns are present, and BedHits is Int8 where alignment_table writes it as int32.
    results.own(DataTable({{"Genome", DataSetType::FixedString, 253}, {"BedHits", DataSetType::Int8, 0}}, 1));
    narrow.datasets[dataset::align_results] = std::move(results);
    expect_throw_text<std::runtime_error>(
        [&] { ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(narrow); },
        "VecView type not compatible with field type.");
    // The copier looks up columns that this table lacks, and the failed lookup surfaces as the
    // standard map::at error.
    expect_throw_text<std::out_of_range>([&] { ReadAlignmentHelper::copy_alignment_results_to_metadata(narrow); },
                                         "map::at");
}

TEST(AlignmentMetadata, first_row_and_counts) {
    ReadHolder read;
    // An int value already under a key that the copier writes as text must not block the copy or
    // cause a type error.
    read.metadata.insert("alignment_genome", 5);  // replaced, whatever its type
    // Four rows: non-zero GenomeStart in rows 0 and 2, IsSecondary in rows 1 to 3 and
    // IsSupplementary in row 2 only. That gives the counts 2, 2 and 1 below.
    add_alignments(read,
                   {{"chr1", '-', 100, 2, 0, 0}, {"chr2", '+', 0, 0, 1, 0}, {"chr3", '+', 7, 1, 1, 1}, {"", '+', 0}},
                   "", "");
    ReadAlignmentHelper::copy_alignment_results_to_metadata(read);
    const auto& m = read.metadata;
    auto text = [&m](const char* key) {
        const std::string* value = nullptr;
        EXPECT_TRUE(m.extract(key, value)) << key;
        return value != nullptr ? *value : std::string("<missing>");
    };
    auto int32 = [&m](const char* key) {
        const int* value = nullptr;
        EXPECT_TRUE(m.extract(key, value)) << key;
        return value != nullptr ? *value : -999;
    };
    auto real = [&m](const char* key) {
        const float* value = nullptr;
        EXPECT_TRUE(m.extract(key, value)) << key;
        return value != nullptr ? *value : -999.0f;
    };
    // Direction is stored as a byte, and the metadata gets it back as a one-character string.
    EXPECT_EQ(text("alignment_genome"), "chr1");
    EXPECT_EQ(text("alignment_direction"), "-");
    // All the single-row values come from row 0, for example bed hits 2 and mapping quality 60,
    // while the three counts cover every row.
    const std::pair<const char*, int> ints[] = {
        {"alignment_genome_start", 100},       {"alignment_genome_end", 1000},
        {"alignment_strand_start", 2},         {"alignment_strand_end", 900},
        {"alignment_num_events", 1800},        {"alignment_num_insertions", 7},
        {"alignment_num_deletions", 5},        {"alignment_num_aligned", 880},
        {"alignment_num_correct", 870},        {"alignment_score", 1600},
        {"alignment_mapping_quality", 60},     {"alignment_bed_hits", 2},
        {"alignment_num_alignments", 2},       // rows with a non-zero GenomeStart
        {"alignment_num_secondary_alignments", 2},
        {"alignment_num_supplementary_alignments", 1},
    };
    for (const auto& [key, expected] : ints) {
        EXPECT_EQ(int32(key), expected) << key;
    }
    EXPECT_FLOAT_EQ(real("alignment_coverage"), 0.95f);
    EXPECT_FLOAT_EQ(real("alignment_identity"), 0.5f);
    EXPECT_FLOAT_EQ(real("alignment_accuracy"), -1.25f);
}

TEST(AlignmentMetadata, a_table_without_rows_leaves_no_first_row_keys) {
    ReadHolder read;
    // A first copy puts the first-row keys in place, so the second copy must remove them, not just
    // skip them.
    add_alignments(read, {{"chr1", '+', 100}}, "", "");
    ReadAlignmentHelper::copy_alignment_results_to_metadata(read);
    ASSERT_TRUE(read.metadata.exists("alignment_genome"));

    // The table now has zero rows. Stale first-row keys are removed while the counts are still
    // written.
    add_alignments(read, {}, "", "");
    ReadAlignmentHelper::copy_alignment_results_to_metadata(read);
    for (const char* key : {"alignment_genome", "alignment_direction", "alignment_genome_start", "alignment_coverage",
                            "alignment_bed_hits", "alignment_score"}) {
        EXPECT_FALSE(read.metadata.exists(key)) << key;
    }
    // get_by_name returns the value as text, so the count 0 compares as "0".
    EXPECT_EQ(read.get_by_name("alignment_num_alignments"), "0");
    EXPECT_EQ(read.get_by_name("alignment_num_secondary_alignments"), "0");
    EXPECT_EQ(read.get_by_name("alignment_num_supplementary_alignments"), "0");
}

TEST(AlignmentLines, server_text_is_split_per_row_by_bed_hits) {
    struct Case {
        const char* what;
        std::vector<std::int32_t> bed_hits;
        std::string sam;
        std::string bed;
        std::vector<std::vector<std::string>> expected_bed;
        std::vector<std::string> expected_sam;
    };
    // Rows take BED lines from the text in order, each taking its own count. For hits 2, 0 and 1
    // over five lines, row 0 takes b1 and b2, row 1 takes none and row 2 takes b3; b4 and b5
    // belong to no row. The SAM text gives one line per row, and a row with no SAM line gets an
    // empty one.
    const Case cases[] = {
        {"hits 2, 0, 1 over five lines", {2, 0, 1}, "s1\ns2\ns3", "b1\nb2\nb3\nb4\nb5",
         {{"b1", "b2"}, {}, {"b3"}}, {"s1", "s2", "s3"}},
        {"a missing SAM line reads as empty; missing BED lines are not made up", {1, 2}, "s1", "b1\nb2",
         {{"b1"}, {"b2"}}, {"s1", ""}},
        {"no text at all", {0, 1}, "", "", {{}, {}}, {"", ""}},
        {"a negative count owns nothing", {-3, 1}, "s1\ns2", "b1", {{}, {"b1"}}, {"s1", "s2"}},
        {"a count beyond the text is bounded by it", {2147483647}, "s1", "b1\nb2", {{"b1", "b2"}}, {"s1"}},
        {"rows sharing a count beyond the text share its lines once", {2147483647, 2147483647, 1}, "s1\ns2\ns3",
         "b1\nb2", {{"b1", "b2"}, {}, {}}, {"s1", "s2", "s3"}},
    };
    for (const auto& c : cases) {
        std::vector<Row> rows;
        // Every row is placed on chr1 at position 1, so only the BED hit count varies between
        // cases.
        for (const auto hits : c.bed_hits) {
            rows.push_back({"chr1", '+', 1, hits});
        }
        ReadHolder read;
        add_alignments(read, rows, c.sam, c.bed);
        const auto lines = ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(read);
        ASSERT_EQ(lines.size(), rows.size()) << c.what;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].sam_line, c.expected_sam[i]) << c.what << " row " << i;
            EXPECT_EQ(lines[i].bed_lines, c.expected_bed[i]) << c.what << " row " << i;
        }
    }
    // A read with no alignment table gives no lines at all, not one empty line.
    EXPECT_TRUE(ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(ReadHolder()).empty());
}

// A reply's table may give every row the largest count: rendering must make no more lines
// than the text holds, not rows times lines.
TEST(AlignmentLines, rendering_makes_no_more_bed_lines_than_the_text_holds) {
    // 3000 rows, each claiming the largest int32 count. If every row copied all 3000 BED lines the
    // result would be nine million lines; the expected total is 3000.
    constexpr std::size_t ROWS = 3000;
    std::vector<Row> rows(ROWS, Row{"chr1", '+', 1, 2147483647});
    std::string sam;
    std::string bed;
    for (std::size_t i = 0; i < ROWS; ++i) {
        sam += (i == 0 ? "" : "\n") + std::string("s\t0\tchr1\t1\t60\t4M\t*\t0\t0\tACGT\t++++");
        bed += (i == 0 ? "" : "\n") + std::string("b");
    }
    ReadHolder read = called_read("abc", "ACGT", "!!!!");
    add_alignments(read, rows, sam, bed);
    // Both extractors are checked: the one for alignment lines only and the one that also renders
    // the SAM output with read tags.
    for (const auto& lines : {ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(read),
                              ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, false)}) {
        ASSERT_EQ(lines.size(), ROWS);
        std::size_t bed_lines = 0;
        for (const auto& line : lines) {
            bed_lines += line.bed_lines.size();
        }
        // The first row's count uses up all 3000 lines, so every later row has none and the sum
        // equals the line count of the text.
        EXPECT_EQ(bed_lines, ROWS);
        EXPECT_EQ(lines.front().bed_lines.size(), ROWS);
    }
}

TEST(SamOutput, unmapped_read_fields_and_tags) {
    // Without an alignment table the read is written as one unmapped record: flag 4, no reference,
    // position 0 and CIGAR "*".
    const ReadHolder read = called_read("abc", "ACGT", "!!!!");
    const auto lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, false);
    ASSERT_EQ(lines.size(), 1u);
    // dx:i:0 is the last tag of every record in these tests, including when no other tag applies.
    EXPECT_EQ(lines[0].sam_line, "abc\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!\tdx:i:0");
    EXPECT_TRUE(lines[0].bed_lines.empty());
}

TEST(SamOutput, every_read_tag_in_order) {
    ReadHolder read = called_read("parent", "ACGT", "!!!!");
    auto& m = read.metadata;
    // strand_id differs from read_id here, so the record is named after strand_id and gets pi:Z
    // with the read_id.
    m.insert("strand_id", std::string("piece"));
    m.insert("mean_qscore", 12.5f);
    m.insert("mux", 3u);
    m.insert("channel", -1);
    m.insert("read_number", 4294967295u);
    m.insert("time_stamp", std::string("2024-01-31T12:00:00Z"));
    m.insert("filename", std::string("/data/run/file_0.pod5"));
    m.insert("duration", 12345ul);
    m.insert("trimmed_samples", 200ul);
    m.insert("scaling_median", 93.0f);
    m.insert("scaling_med_abs_dev", 21.3333f);
    m.insert("scaling_version", std::string("quantile"));
    m.insert("sampling_rate", 5000.0f);
    m.insert("poly_tail_length", 41);
    m.insert("split_point", 17);
    m.insert("strand_orientation", std::string("+"));
    m.insert("umi_tag_sequence", std::string("ACGTTT"));
    m.insert("alignment_bed_hits", 3);
    m.insert("is_duplex_parent", true);
    // The alignment configuration names a BED file, which is what allows the bh tag to be written.
    auto configurations = std::make_shared<common::configuration::TargetConfigurations>();
    configurations->add(std::make_shared<const interfaces::alignment::AlignmentConfig>(
        interfaces::alignment::AlignmentConfig{"/ref/regions.bed"}));
    read.target_configurations = configurations;

    // Tags follow a fixed order whatever order the metadata was filled in. f5 keeps only the last
    // path part. du is duration over sampling rate: 12345 / 5000 = 2.469. An is_duplex_parent read
    // gets dx:i:-1.
    const std::string expected =
        "qs:f:12.5\tmx:i:3\tch:i:-1\trn:i:4294967295\tst:Z:2024-01-31T12:00:00Z\tf5:Z:file_0.pod5\tns:i:12345\t"
        "ts:i:200\tsm:f:93\tsd:f:21.3333\tsv:Z:quantile\tdu:f:2.469\tpt:i:41\tpi:Z:parent\tsp:i:17\tTS:A:+\t"
        "RX:Z:ACGTTT\tbh:i:3\tdx:i:-1";
    EXPECT_EQ(ReadAlignmentHelper::get_read_field_tags(read), expected);
    EXPECT_EQ(sam_lines(read), std::vector<std::string>{"piece\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!\t" + expected});
}

// Each case changes one metadata setting on a fresh read and checks the full tag string. The cases
// show which settings are left out and what defaults are filled in.
TEST(SamOutput, tag_conditions) {
    struct Case {
        const char* what;
        void (*setup)(ReadHolder&);
        std::string tags;
    };
    // Floats print with up to six significant digits, so 1234567 becomes 1.23457e+06. du appears
    // only when both duration and sampling rate are present; 4000 samples at 4000 per second give
    // du:f:1.
    const Case cases[] = {
        {"nothing known", [](ReadHolder&) {}, "dx:i:0"},
        {"mux stored unsigned", [](ReadHolder& r) { r.metadata.insert("mux", 4u); }, "mx:i:4\tdx:i:0"},
        {"mux stored signed", [](ReadHolder& r) { r.metadata.insert("mux", 4); }, "mx:i:4\tdx:i:0"},
        {"orientation ? gives no TS", [](ReadHolder& r) { r.metadata.insert("strand_orientation", std::string("?")); },
         "dx:i:0"},
        {"orientation -", [](ReadHolder& r) { r.metadata.insert("strand_orientation", std::string("-")); },
         "TS:A:-\tdx:i:0"},
        {"median alone gives no scaling tags", [](ReadHolder& r) { r.metadata.insert("scaling_median", 1.0f); },
         "dx:i:0"},
        {"scaling version defaults to med_mad",
         [](ReadHolder& r) {
             r.metadata.insert("scaling_median", 0.000123456f);
             r.metadata.insert("scaling_med_abs_dev", 1234567.0f);
         },
         "sm:f:0.000123456\tsd:f:1.23457e+06\tsv:Z:med_mad\tdx:i:0"},
        {"duration without a rate has no du", [](ReadHolder& r) { r.metadata.insert("duration", 4000ul); },
         "ns:i:4000\tdx:i:0"},
        {"du in seconds",
         [](ReadHolder& r) {
             r.metadata.insert("duration", 4000ul);
             r.metadata.insert("sampling_rate", 4000.0f);
         },
         "ns:i:4000\tdu:f:1\tdx:i:0"},
        {"empty filename and UMI are left out",
         [](ReadHolder& r) {
             r.metadata.insert("filename", std::string());
             r.metadata.insert("umi_tag_sequence", std::string());
         },
         "dx:i:0"},
        {"a filename ending in a separator", [](ReadHolder& r) { r.metadata.insert("filename", std::string("dir/")); },
         "f5:Z:\tdx:i:0"},
        {"a plain filename", [](ReadHolder& r) { r.metadata.insert("filename", std::string("a.fast5")); },
         "f5:Z:a.fast5\tdx:i:0"},
        {"split point without a parent gives no sp", [](ReadHolder& r) { r.metadata.insert("split_point", 4); },
         "dx:i:0"},
        {"a negative split point gives no sp",
         [](ReadHolder& r) {
             r.metadata.insert("strand_id", std::string("child"));
             r.metadata.insert("split_point", -1);
         },
         "pi:Z:id\tdx:i:0"},
        {"a parent without split point",
         [](ReadHolder& r) { r.metadata.insert("strand_id", std::string("child")); }, "pi:Z:id\tdx:i:0"},
        {"split point 0 counts",
         [](ReadHolder& r) {
             r.metadata.insert("strand_id", std::string("child"));
             r.metadata.insert("split_point", 0);
         },
         "pi:Z:id\tsp:i:0\tdx:i:0"},
        {"duplex reads never get sp",
         [](ReadHolder& r) {
             r.metadata.insert("strand_id", std::string("child"));
             r.metadata.insert("split_point", 3);
             r.metadata.insert("duplex_strand_1", std::string("a"));
             r.metadata.insert("duplex_strand_2", std::string("b"));
         },
         "pi:Z:id\tdx:i:1"},
        {"an empty first duplex strand is not duplex",
         [](ReadHolder& r) {
             r.metadata.insert("duplex_strand_1", std::string());
             r.metadata.insert("is_duplex_parent", false);
         },
         "dx:i:0"},
        {"a bed hit count without a bed file gives no bh",
         [](ReadHolder& r) { r.metadata.insert("alignment_bed_hits", 2); }, "dx:i:0"},
        {"a text that would break the record is left out",
         [](ReadHolder& r) {
             r.metadata.insert("time_stamp", std::string("12:00\t13:00"));
             r.metadata.insert("umi_tag_sequence", std::string("AC\nGT"));
             r.metadata.insert("filename", std::string("dir/a\tb"));
             r.metadata.insert("scaling_median", 1.0f);
             r.metadata.insert("scaling_med_abs_dev", 2.0f);
             r.metadata.insert("scaling_version", std::string("v\n1"));
             r.metadata.insert("strand_orientation", std::string("+-"));
         },
         "sm:f:1\tsd:f:2\tdx:i:0"},
    };
    // Every case starts from a read whose strand_id equals its read_id, so pi:Z appears only in
    // cases that set a different strand_id.
    for (const auto& c : cases) {
        ReadHolder read = called_read("id", "A", "!");
        c.setup(read);
        EXPECT_EQ(ReadAlignmentHelper::get_read_field_tags(read), c.tags) << c.what;
    }
}

// bh is written only when the alignment configuration exists and names a non-empty BED file. A
// read with no hit count then gets bh:i:0.
TEST(SamOutput, bh_tag_follows_the_alignment_configuration) {
    struct Case {
        bool has_config;
        std::string bed_file;
        bool has_hits;
        std::string tags;
    };
    // Columns: config present, BED file, hits stored, expected tags.
    const Case cases[] = {
        {false, "", true, "dx:i:0"},
        {true, "", true, "dx:i:0"},
        {true, "regions.bed", true, "bh:i:5\tdx:i:0"},
        {true, "regions.bed", false, "bh:i:0\tdx:i:0"},
    };
    for (const auto& c : cases) {
        ReadHolder read = called_read("id", "A", "!");
        auto configurations = std::make_shared<common::configuration::TargetConfigurations>();
        if (c.has_config) {
            configurations->add(std::make_shared<const interfaces::alignment::AlignmentConfig>(
                interfaces::alignment::AlignmentConfig{c.bed_file}));
        }
        read.target_configurations = configurations;
        if (c.has_hits) {
            read.metadata.insert("alignment_bed_hits", 5);
        }
        EXPECT_EQ(ReadAlignmentHelper::get_read_field_tags(read), c.tags) << c.bed_file;
    }
}

TEST(SamOutput, tag_values_of_the_wrong_type_are_refused) {
    // Each key is stored as int when another type is expected. The typed lookup fails, so the tag
    // builder throws instead of skipping the tag.
    const std::pair<const char*, int> wrongly_typed[] = {{"mean_qscore", 3}, {"duration", 3},
                                                         {"strand_orientation", 1}};
    for (const auto& [key, value] : wrongly_typed) {
        ReadHolder read = called_read("id", "A", "!");
        read.metadata.insert(key, value);
        expect_throw_text<std::out_of_range>([&] { ReadAlignmentHelper::get_read_field_tags(read); },
                                             std::string("Key '") + key + "' not found.");
    }
    // "mux" takes a 32-bit integer of either signedness (see tag_conditions), nothing else.
    for (const auto& store : std::vector<std::function<void(Metadata&)>>{
             [](Metadata& m) { m.insert("mux", std::uint64_t{3}); }, [](Metadata& m) { m.insert("mux", std::int16_t{3}); },
             [](Metadata& m) { m.insert("mux", std::string("3")); }}) {
        // mux stored as a 64-bit integer, a 16-bit integer or text is each treated as not found.
        ReadHolder read = called_read("id", "A", "!");
        store(read.metadata);
        expect_throw_text<std::out_of_range>([&] { ReadAlignmentHelper::get_read_field_tags(read); },
                                             "Key 'mux' not found.");
    }
}

// Float tags keep '.' as the decimal point even while a comma-decimal locale is installed, for
// example 5000 / 4000 gives du:f:1.25.
TEST(SamOutput, float_tags_ignore_a_comma_decimal_locale) {
    readferry_test::CommaDecimalLocale locale;
    // The test is skipped rather than failed when no such locale is available on the machine.
    if (!locale.active()) {
        GTEST_SKIP() << "no locale with a comma decimal point could be installed or built";
    }
    ReadHolder read = called_read("id", "A", "!");
    read.metadata.insert("mean_qscore", 12.5f);
    read.metadata.insert("duration", 5000ul);
    read.metadata.insert("sampling_rate", 4000.0f);
    EXPECT_EQ(ReadAlignmentHelper::get_read_field_tags(read), "qs:f:12.5\tns:i:5000\tdu:f:1.25\tdx:i:0");
}

// A read with both duplex strands is named after its strand_id and gets dx:i:1. The split point is
// still left out, because duplex reads never get sp.
TEST(SamOutput, duplex_read_is_named_after_both_strands) {
    ReadHolder read = called_read("id", "ACGT", "!!!!");
    read.metadata.insert("duplex_strand_1", std::string("a"));
    read.metadata.insert("duplex_strand_2", std::string("b"));
    read.metadata.insert("strand_id", std::string("a;b"));
    read.metadata.insert("split_point", 2);
    EXPECT_EQ(sam_lines(read),
              std::vector<std::string>{"a;b\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!\tpi:Z:id\tdx:i:1"});

    // With duplex_strand_1 still set but its partner removed, the missing key is an error, not a
    // fallback to a simplex read.
    read.metadata.remove("duplex_strand_2");
    expect_throw_text<std::out_of_range>([&] { sam_lines(read); }, "Key 'duplex_strand_2' not found.");
}

// Each row keeps its server SAM record and its own BED lines. Read tags are appended to row 0's
// record only, so the supplementary record comes out byte for byte.
TEST(SamOutput, server_alignments_get_the_tags_on_the_first_line_only) {
    ReadHolder read = called_read("r1", "ACGT", "!!!!");
    add_alignments(read, {{"chr1", '+', 101, 1}, {"chr2", '+', 5, 1, 1}}, mapped_line_1 + "\n" + mapped_line_2,
                   "chr1\t100\t104\tr1\nchr2\t4\t8\tr1");
    read.metadata.insert("mean_qscore", 9.0f);
    const auto lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, false);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].sam_line, mapped_line_1 + "\tqs:f:9\tdx:i:0");
    EXPECT_EQ(lines[0].bed_lines, std::vector<std::string>{"chr1\t100\t104\tr1"});
    EXPECT_EQ(lines[1].sam_line, mapped_line_2);
    EXPECT_EQ(lines[1].bed_lines, std::vector<std::string>{"chr2\t4\t8\tr1"});
}

// Row 0 has an empty genome and its server record carries flag 4. The output is the single
// unmapped line built from the read, and row 1's mapped record does not appear.
TEST(SamOutput, an_unplaced_primary_record_is_replaced_by_the_unmapped_line) {
    ReadHolder read = called_read("r1", "ACGT", "!!!!");
    add_alignments(read, {{"", '*', 0, 0}, {"chr2", '+', 5, 0}},
                   "r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!\n" + mapped_line_2, "");
    EXPECT_EQ(sam_lines(read), std::vector<std::string>{"r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!\tdx:i:0"});
}

TEST(SamOutput, a_truncated_primary_record_is_refused) {
    ReadHolder read = called_read("r1", "ACGT", "!!!!");
    // Ten fields and nine tabs, one field short of a full SAM record.
    const std::string nine_tabs = "r1\t0\tchr1\t101\t60\t4M\t*\t0\t0\tACGT";
    add_alignments(read, {{"chr1", '+', 101, 0}}, nine_tabs, "");
    // The error text ends with the rejected record so it can be found in a log.
    expect_throw_text<std::runtime_error>([&] { sam_lines(read); }, "Malformed alignment SAM line: \n" + nine_tabs);
}

// Each case removes or damages one piece of a valid read and checks the exact exception type and
// message. thrown_text supplies the type prefix.
TEST(SamOutput, missing_or_wrong_data_is_named) {
    struct Case {
        const char* what;
        void (*spoil)(ReadHolder&);
        std::string error;
    };
    const Case cases[] = {
        {"no strand id", [](ReadHolder& r) { r.metadata.remove("strand_id"); },
         "out_of_range: Key 'strand_id' not found."},
        {"no sequence", [](ReadHolder& r) { r.datasets.erase(dataset::sequence); },
         "runtime_error: Read r9 does not contain a sequence! Cannot generate SAM line."},
        {"no quality string", [](ReadHolder& r) { r.datasets.erase(dataset::qstring); },
         "runtime_error: Read r9 does not contain a qstring! Cannot generate SAM line."},
        {"sequence not text", [](ReadHolder& r) { r.datasets[dataset::sequence] = bytes_dataset({65}); },
         "runtime_error: Data does not view string data."},
        {"lengths differ", [](ReadHolder& r) { r.datasets[dataset::qstring] = text_dataset("!!"); },
         "runtime_error: make_unmapped_sam_line failed: sequence and qscore do not match size!"},
        {"probabilities of the wrong size",
         [](ReadHolder& r) {
             r.metadata.insert("base_mod_alphabet", std::string("A C m G T"));
             r.datasets[dataset::base_mod_probs] = bytes_dataset({1, 2, 3});
         },
         "runtime_error: generate_modbase_string failed: Mismatch between modbase_probs size and sequence length * num channels in "
         "modbase_alphabet!"},
        {"probabilities not bytes",
         [](ReadHolder& r) {
             DataSetData wide;
             wide.own(std::vector<std::uint16_t>(20, 0), DataSetType::UInt16);
             r.datasets[dataset::base_mod_probs] = std::move(wide);
         },
         "runtime_error: Invalid array type requested."},
    };
    for (const auto& c : cases) {
        ReadHolder read = called_read("r9", "ACGT", "!!!!");
        c.spoil(read);
        // A case that throws nothing yields "no exception" and so fails the comparison.
        EXPECT_EQ(thrown_text([&] { sam_lines(read); }), c.error) << c.what;
    }
}

// In sequence ACGCG the C bases are at positions 1 and 3. The probabilities have five channels per
// base, and channel 2 is m in the alphabet "A C m G T".
TEST(SamOutput, modified_base_and_move_tags_come_before_the_read_tags) {
    ReadHolder read = called_read("r", "ACGCG", "!!!!!");
    read.metadata.insert("base_mod_alphabet", std::string("A C m G T"));
    read.metadata.insert("base_mod_long_names", std::string("5mC"));
    std::vector<std::uint8_t> probs(25, 0);
    // Position 1 gets m probability 200 and position 3 gets 10; every other entry stays 0.
    probs[1 * 5 + 2] = 200;
    probs[3 * 5 + 2] = 10;
    read.datasets[dataset::base_mod_probs] = bytes_dataset(probs, 5, 5);
    read.datasets[dataset::movement] = bytes_dataset({1, 0, 0, 1});
    read.metadata.insert("model_stride", 5ul);
    read.metadata.insert("mean_qscore", 7.0f);

    EXPECT_EQ(tags_of(sam_lines(read, 128, true)[0]),
              "MM:Z:C+m.,0;\tML:B:C,200\tMN:i:5\tmv:B:c,5,1,0,0,1\tqs:f:7\tdx:i:0");
    EXPECT_EQ(tags_of(sam_lines(read, 128, false)[0]), "MM:Z:C+m.,0;\tML:B:C,200\tMN:i:5\tqs:f:7\tdx:i:0");
    // Threshold 128 keeps only the 200 call, while threshold 5 keeps both C calls, each with a
    // skip count of 0. With add_moves true, mv comes after the modified-base tags and before the
    // read tags.
    EXPECT_EQ(tags_of(sam_lines(read, 5, false)[0]), "MM:Z:C+m.,0,0;\tML:B:C,200,10\tMN:i:5\tqs:f:7\tdx:i:0");

    // With a context set, the mode mark after C+m changes from '.' to '?', and both calls are
    // listed even at threshold 128.
    read.metadata.insert("base_mod_context", std::string("_:XG:_:_"));
    EXPECT_EQ(tags_of(sam_lines(read, 128, false)[0]), "MM:Z:C+m?,0,0;\tML:B:C,200,10\tMN:i:5\tqs:f:7\tdx:i:0");
}

TEST(SamOutput, move_table_tag) {
    ReadHolder read = called_read("r", "A", "!");
    read.datasets[dataset::movement] = bytes_dataset({1, 200});
    // Writing the move tag needs model_stride, and a missing stride throws even though the move
    // table is present.
    expect_throw_text<std::out_of_range>([&] { sam_lines(read, 0, true); }, "Key 'model_stride' not found.");

    // Only the stride's low byte is written, as a signed byte.
    read.metadata.insert("model_stride", 261ul);
    // 261 is 256 + 5, so the stride byte is 5.
    EXPECT_EQ(tags_of(sam_lines(read, 0, true)[0]), "mv:B:c,5,1,127,73\tdx:i:0");
    read.metadata.insert("model_stride", 250ul);
    // 250 as a signed byte is 250 - 256 = -6.
    EXPECT_EQ(tags_of(sam_lines(read, 0, true)[0]), "mv:B:c,-6,1,127,73\tdx:i:0");

    // An empty move table gives no tag; the others still come.
    read.datasets[dataset::movement] = bytes_dataset({});
    EXPECT_EQ(tags_of(sam_lines(read, 0, true)[0]), "dx:i:0");

    // A move table of 16-bit values is refused, while a one-byte table is accepted.
    DataSetData wide;
    wide.own(std::vector<std::int16_t>{1, 0}, DataSetType::Int16);
    read.datasets[dataset::movement] = std::move(wide);
    expect_throw_text<std::runtime_error>([&] { sam_lines(read, 0, true); }, "Invalid array type requested.");
}
