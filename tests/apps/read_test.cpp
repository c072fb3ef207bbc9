/*
 * Tests apps::Read, the host-side wrapper around a ReadHolder, and the free functions beside it.
 * The wrapper owns its holder through a pointer: moving hands that same holder over, and a
 * moved-from read answers as empty until a write gives it a new holder. Typed accessors return
 * empty results when a dataset holds another type, and set_dataset copies raw bytes into a typed
 * dataset, refusing sizes or keys that do not fit. Priorities, the modified-base threshold byte
 * and the SAM tags built from the mod-probability matrix are checked case by case.
 */
#include "apps/read.h"

#include "interfaces/read_alignment.h"
#include "interfaces/read_holder.h"
#include "support/read_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

using apps::Read;
using interfaces::ReadHolder;
using keel::data_wrappers::v2::DataSetData;
using keel::data_wrappers::v2::DataSetType;
using dataset = ReadHolder::dataset;
using readferry_test::text_dataset;
using readferry_test::bytes_dataset;

namespace {

// A read as the server returns it: sequence ACGCG with qualities, one channel of 5mC calls.
Read called_read() {
    Read read;
    read.get_metadata().insert("read_id", std::string("r1"));
    read.get_metadata().insert("strand_id", std::string("r1"));
    // The SAM record's SEQ and QUAL fields come from these two datasets, as the unmapped-record
    // test shows.
    read.get_datasets()[dataset::sequence] = text_dataset("ACGCG");
    read.get_datasets()[dataset::qstring] = text_dataset("!!!!!");
    return read;
}

// The tags of a SAM record (fields 12 on).
std::string tags_of(const std::string& sam_line) {
    // Steps past the first eleven tab-separated SAM fields, QNAME to QUAL: each find gives the
    // index of a tab and +1 moves to the field after it. The rest of the line is the optional
    // tags.
    std::size_t pos = 0;
    for (int field = 0; field < 11; ++field) {
        pos = sam_line.find('\t', pos) + 1;
    }
    return sam_line.substr(pos);
}

}  // namespace

TEST(Read, a_default_read_is_an_empty_medium_priority_read) {
    const Read read;
    EXPECT_EQ(read.get_read_tag(), 0u);
    EXPECT_EQ(read.get_sub_tag(), 0u);
    EXPECT_EQ(read.get_priority(), Read::MEDIUM_PRIORITY);
    EXPECT_TRUE(read.get_metadata().empty());
    EXPECT_TRUE(read.get_datasets().empty());
    EXPECT_TRUE(read.get_raw_data().empty());
    EXPECT_EQ(read.get_sequence(), "");
    EXPECT_FALSE(read.has_alignment_data());
}

// -1 selects medium priority, while any other value outside the three (3, -2) leaves the earlier
// priority in place. The holder stores the result as a uint32.
TEST(Read, set_priority_stores_the_three_priorities_maps_minus_one_to_medium_and_ignores_others) {
    struct Case {
        Read::Priority start;
        Read::Priority given;
        Read::Priority expected;
    };
    const auto invalid = [](int value) { return static_cast<Read::Priority>(value); };
    const Case cases[] = {
        {Read::MEDIUM_PRIORITY, Read::HIGH_PRIORITY, Read::HIGH_PRIORITY},
        {Read::MEDIUM_PRIORITY, Read::LOW_PRIORITY, Read::LOW_PRIORITY},
        {Read::LOW_PRIORITY, Read::MEDIUM_PRIORITY, Read::MEDIUM_PRIORITY},
        {Read::LOW_PRIORITY, invalid(-1), Read::MEDIUM_PRIORITY},
        {Read::HIGH_PRIORITY, invalid(3), Read::HIGH_PRIORITY},
        {Read::LOW_PRIORITY, invalid(-2), Read::LOW_PRIORITY},
    };
    for (const auto& c : cases) {
        Read read;
        read.set_priority(c.start);
        read.set_priority(c.given);
        EXPECT_EQ(read.get_priority(), c.expected) << "given " << static_cast<int>(c.given);
        EXPECT_EQ(read.get_readholder().priority, static_cast<std::uint32_t>(c.expected));
    }
}

// A raw holder value that is not one of the three priorities maps back to -1, which to_string
// names as invalid.
TEST(Read, a_stored_priority_outside_the_three_reads_back_as_minus_one) {
    Read read;
    read.get_readholder().priority = 7;
    EXPECT_EQ(static_cast<int>(read.get_priority()), -1);
    EXPECT_EQ(apps::to_string(read.get_priority()), "invalid_priority_value");
}

TEST(Read, priority_texts) {
    EXPECT_EQ(apps::to_string(Read::HIGH_PRIORITY), "HIGH_PRIORITY");
    EXPECT_EQ(apps::to_string(Read::MEDIUM_PRIORITY), "MEDIUM_PRIORITY");
    EXPECT_EQ(apps::to_string(Read::LOW_PRIORITY), "LOW_PRIORITY");
    EXPECT_EQ(apps::to_string(static_cast<Read::Priority>(3)), "invalid_priority_value");
}

// The holder's address is taken so the test can show the move hands over the holder object itself.
TEST(Read, moving_transfers_the_holder_and_leaves_an_empty_read_behind) {
    Read source;
    source.set_read_tag(42);
    source.get_metadata().insert("read_id", std::string("r42"));
    const ReadHolder* holder = &source.get_readholder();

    Read moved(std::move(source));
    EXPECT_EQ(&moved.get_readholder(), holder) << "the same holder, not a copy";
    EXPECT_EQ(moved.get_read_tag(), 42u);

    // The moved-from read reads as an empty one without making a holder of its own.
    const Read& left = source;
    EXPECT_EQ(left.get_read_tag(), 0u);
    EXPECT_TRUE(left.get_metadata().empty());
    EXPECT_EQ(left.get_by_name("read_id"), "");

    // Changing it gives it a fresh holder that shares nothing with the moved one.
    source.set_read_tag(7);
    source.get_metadata().insert("read_id", std::string("other"));
    EXPECT_NE(&source.get_readholder(), holder);
    EXPECT_EQ(moved.get_read_tag(), 42u);
    EXPECT_EQ(moved.get_by_name("read_id"), "r42");

    Read assigned;
    assigned = std::move(moved);
    EXPECT_EQ(&assigned.get_readholder(), holder);
    // Moving out of `assigned` leaves it holderless too, so destroying reads without a holder is
    // exercised twice.
    Read destroyed_empty(std::move(assigned));
    // `assigned` and `moved` are destroyed here without a holder.
}

// set_readholder takes the holder's tags and metadata as they are, and clear resets tags, metadata
// and datasets together.
TEST(Read, set_readholder_replaces_the_holder_and_clear_empties_it) {
    Read read;
    ReadHolder holder;
    holder.read_tag = 9;
    holder.sub_tag = 2;
    holder.metadata.insert("read_id", std::string("x"));
    read.set_readholder(std::move(holder));
    EXPECT_EQ(read.get_read_tag(), 9u);
    EXPECT_EQ(read.get_sub_tag(), 2u);
    EXPECT_EQ(read.get_by_name("read_id"), "x");

    read.set_raw_data({1, 2, 3});
    read.clear();
    EXPECT_EQ(read.get_read_tag(), 0u);
    EXPECT_EQ(read.get_sub_tag(), 0u);
    EXPECT_TRUE(read.get_metadata().empty());
    EXPECT_TRUE(read.get_raw_data().empty());
}

// 32767 is the largest int16 and must come back unchanged from the Int16 raw_data dataset.
TEST(Read, host_accessors_read_and_write_the_datasets) {
    Read read;
    read.set_raw_data({-5, 0, 300, 32767});
    const auto& raw = read.get_datasets().at(dataset::raw_data);
    EXPECT_EQ(raw.type(), DataSetType::Int16);
    EXPECT_EQ(raw.count(), 4u);
    const auto samples = read.get_raw_data();
    EXPECT_EQ(std::vector<std::int16_t>(samples.begin(), samples.end()), (std::vector<std::int16_t>{-5, 0, 300, 32767}));

    EXPECT_EQ(read.get_sequence(), "");
    EXPECT_TRUE(read.get_movement().empty());
    read.get_datasets()[dataset::sequence] = text_dataset("ACGT");
    read.get_datasets()[dataset::qstring] = text_dataset("+,-.");
    read.get_datasets()[dataset::movement] = bytes_dataset({1, 0, 1});
    EXPECT_EQ(read.get_sequence(), "ACGT");
    EXPECT_EQ(read.get_qstring(), "+,-.");
    const auto moves = read.get_movement();
    EXPECT_EQ(std::vector<std::uint8_t>(moves.begin(), moves.end()), (std::vector<std::uint8_t>{1, 0, 1}));

    // A dataset of another type than the accessor's is not misread.
    read.get_datasets()[dataset::raw_data] = bytes_dataset({1, 2});
    EXPECT_TRUE(read.get_raw_data().empty());
    read.get_datasets()[dataset::sequence] = bytes_dataset({65});
    EXPECT_EQ(read.get_sequence(), "");
}

// Views come out sorted by dataset key: raw_data 0, sequence 1, base_mod_probs 4, align_results 5.
// Type codes are 1 for Int16, 11 for text and 12 for the alignment table. The table has 320-byte
// rows whose first column is "Genome", and a 3 x 2 byte matrix reports count 6.
TEST(Read, dataset_views_describe_every_dataset_in_key_order) {
    Read read;
    read.get_datasets()[dataset::base_mod_probs] = bytes_dataset({1, 2, 3, 4, 5, 6}, 3, 2);
    read.get_datasets()[dataset::sequence] = text_dataset("ACG");
    read.get_datasets()[dataset::align_results].own(interfaces::ReadAlignmentHelper::create_alignment_table(2));
    read.set_raw_data({7, 8});

    const auto views = read.get_dataset_views();
    ASSERT_EQ(views.size(), 4u);
    EXPECT_EQ((std::vector<std::uint32_t>{views[0].key, views[1].key, views[2].key, views[3].key}),
              (std::vector<std::uint32_t>{0, 1, 4, 5}));
    EXPECT_EQ(views[0].type, 1u);  // Int16
    EXPECT_EQ(views[0].element_size, 2u);
    EXPECT_EQ(static_cast<const std::int16_t*>(views[0].data)[1], 8);
    EXPECT_EQ(views[1].type, 11u);
    EXPECT_EQ(views[1].text, "ACG");
    EXPECT_EQ((std::vector<std::uint64_t>{views[2].count, views[2].rows, views[2].cols}), (std::vector<std::uint64_t>{6, 3, 2}));
    EXPECT_EQ(views[3].type, 12u);
    EXPECT_EQ(views[3].first_column, "Genome");
    EXPECT_EQ((std::vector<std::uint64_t>{views[3].count, views[3].element_size}), (std::vector<std::uint64_t>{2, 320}));
}

// set_dataset(key, type, bytes, rows, cols) copies the bytes into a dataset of that type. Here key
// 1 with type 11 fills the sequence text.
TEST(Read, set_dataset_copies_bytes_into_typed_datasets_and_refuses_what_does_not_fit) {
    Read read;
    const std::string text = "ACGT";
    read.set_dataset(1, 11, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    EXPECT_EQ(read.get_sequence(), "ACGT");

    const std::vector<unsigned char> probs{1, 2, 3, 4, 5, 6, 7, 8};
    // Eight bytes as a 4 x 2 matrix, stored row by row: element (3, 1) is byte 3 * 2 + 1 = 7, the
    // value 8.
    read.set_dataset(4, 4, probs, 4, 2);
    const auto& mods = read.get_datasets().at(dataset::base_mod_probs);
    EXPECT_EQ((std::vector<std::uint64_t>{mods.rows(), mods.cols()}), (std::vector<std::uint64_t>{4, 2}));
    EXPECT_EQ(mods.get_mat<std::uint8_t>()(3, 1), 8);

    // Type 1 is Int16, so eight bytes become four samples.
    read.set_dataset(0, 1, probs);  // bytes of four int16 samples
    EXPECT_EQ(read.get_raw_data().size(), 4u);

    // Two 320-byte rows of the alignment table; "Genome" starts each row, so copying at byte 320
    // sets row 1's genome.
    std::vector<unsigned char> rows(640);
    const std::string genome = "chr7";
    std::copy(genome.begin(), genome.end(), rows.begin() + 320);
    read.set_dataset(5, 12, rows);
    EXPECT_TRUE(read.has_alignment_data());
    const auto table = interfaces::ReadAlignmentHelper::create_alignment_table_from_read_holder(read.get_readholder());
    EXPECT_EQ(table.num_rows(), 2u);
    EXPECT_EQ(table.read_fixed_string("Genome", 1), "chr7");

    // Refused calls leave the dataset as it was.
    EXPECT_THROW(read.set_dataset(5, 12, std::span(rows.data(), 300)), std::runtime_error);
    EXPECT_THROW(read.set_dataset(4, 4, probs, 3, 2), std::runtime_error);
    EXPECT_THROW(read.set_dataset(3, 12, rows), std::runtime_error);  // only the alignment table
    EXPECT_THROW(read.set_dataset(3, 10, rows), std::runtime_error);
    EXPECT_EQ(read.get_datasets().at(dataset::align_results).count(), 2u);
    EXPECT_EQ(read.get_datasets().at(dataset::base_mod_probs).rows(), 4u);
}

// The percent is scaled by 256 / 100, truncated and clamped to 0..255, and NaN gives 0. For
// example 5 gives 12.8, so 12; 50 gives 128; 0.4 gives 1.024, so 1; 99.6 gives 254.976, so 254.
// 100 gives 256, clamped to 255.
TEST(Read, threshold_percent_becomes_the_truncated_byte_clamped_to_the_scale) {
    struct Case {
        float percent;
        int expected;
    };
    const Case cases[] = {
        {5.0f, 12},  {50.0f, 128}, {0.0f, 0},     {0.39f, 0},    {0.4f, 1},     {99.6f, 254},
        {99.9f, 255}, {100.0f, 255}, {250.0f, 255}, {-5.0f, 0},   {-0.1f, 0},
        {std::numeric_limits<float>::infinity(), 255}, {-std::numeric_limits<float>::infinity(), 0},
        {std::nanf(""), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apps::modbase_threshold_to_byte(c.percent), c.expected) << c.percent;
    }
}

TEST(Read, sam_lines_use_the_scaled_threshold_and_add_moves_only_with_a_move_table) {
    Read read = called_read();
    read.get_metadata().insert("base_mod_alphabet", std::string("A C m G T"));
    read.get_metadata().insert("base_mod_long_names", std::string("5mC"));
    // A 5 x 5 matrix, one row per base of ACGCG and one column per alphabet entry "A C m G T".
    // Column 2 is m, and bases 1 and 3 are the two Cs.
    std::vector<std::uint8_t> probs(25, 0);
    probs[1 * 5 + 2] = 255;
    probs[3 * 5 + 2] = 12;
    read.get_datasets()[dataset::base_mod_probs] = bytes_dataset(probs, 5, 5);

    struct Case {
        float percent;
        const char* tags;
    };
    // At 5% the threshold byte is 12, so both calls pass: MM skips 0 Cs before each, and ML lists
    // 255 and 12. At 5.1% the byte is 13 and the second call drops out. At 100% the byte is 255,
    // so only the certain call remains. MN is the sequence length, 5.
    const Case cases[] = {
        {5.0f, "MM:Z:C+m.,0,0;\tML:B:C,255,12\tMN:i:5\tdx:i:0"},  // 12 reaches 12
        {5.1f, "MM:Z:C+m.,0;\tML:B:C,255\tMN:i:5\tdx:i:0"},       // 13 does not
        {100.0f, "MM:Z:C+m.,0;\tML:B:C,255\tMN:i:5\tdx:i:0"},     // clamped to 255, not wrapped to 0
    };
    for (const auto& c : cases) {
        const auto lines = read.extract_sam_and_bed_lines(c.percent);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(tags_of(lines[0].sam_line), c.tags) << c.percent;
        EXPECT_TRUE(lines[0].bed_lines.empty());
    }

    // With a move table and model_stride, an mv tag is added: the stride first, then the moves.
    read.get_datasets()[dataset::movement] = bytes_dataset({1, 0, 0, 1});
    read.get_metadata().insert("model_stride", 5ul);
    EXPECT_EQ(tags_of(read.extract_sam_and_bed_lines(5.1f)[0].sam_line),
              "MM:Z:C+m.,0;\tML:B:C,255\tMN:i:5\tmv:B:c,5,1,0,0,1\tdx:i:0");
}

// Flag 4 marks the record unmapped: RNAME and CIGAR are *, POS, MAPQ, PNEXT and TLEN are 0, and
// SEQ and QUAL hold the called bases and qualities.
TEST(Read, an_unmapped_record_carries_the_called_sequence) {
    const Read read = called_read();
    const auto lines = read.extract_sam_and_bed_lines(5.0f);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].sam_line.substr(0, lines[0].sam_line.find("\tdx:i:0")),
              "r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGCG\t!!!!!");
}
