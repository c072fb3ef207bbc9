/*
 * Tests ReadHolder, the container for one read: its tags and priority, a metadata map, datasets
 * keyed by kind, an optional ReadCoordinator, shared target configurations and an owned event
 * recorder. The tests cover defaults, move and clear, the text that get_by_name makes for each
 * value type, the input completeness check and the mean qscore calculation. clone creates or
 * reuses the read's coordinator and gives each copy the next sub tag and a derived strand id.
 * split_at cuts a called read at a base, giving each piece its own sequence, qstring, moves and
 * counters, and it leaves the read as it was on any refusal. TargetConfigurations lookup by type
 * and sub tag uniqueness across threads are tested here as well.
 */
#include "interfaces/read_holder.h"

#include "support/comma_locale.h"
#include "interfaces/read_coordinator.h"

#include "support/throw_text.h"
#include "support/read_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

using interfaces::ReadHolder;
using keel::data_wrappers::v2::DataSetData;
using keel::data_wrappers::v2::DataSetType;
using readferry_test::text_dataset;
using readferry_test::raw_dataset;
using dataset = ReadHolder::dataset;

using readferry_test::expect_throw_text;

namespace {

// Records the events it is told about, with a time point each.
class FakeRecorder : public common::diagnostics::timings::ReadEventRecorder {
public:
    // Appends the event and a timestamp together, so events and stamps always have the same
    // length.
    void create_read_event(common::diagnostics::timings::ReadEventId event,
                           common::diagnostics::timings::EventMode mode) override {
        events.emplace_back(event, mode);
        stamps.push_back(std::chrono::steady_clock::now());
    }
    // Returns the member by reference, which lets a test compare addresses with the holder's
    // get_timestamps.
    const common::diagnostics::timings::TimeStamps& get_timestamps() const override { return stamps; }
    // A clone copies both vectors: it starts with the same history and diverges from then on.
    std::unique_ptr<ReadEventRecorder> clone() const override { return std::make_unique<FakeRecorder>(*this); }

    std::vector<std::pair<std::uint16_t, std::uint8_t>> events;
    common::diagnostics::timings::TimeStamps stamps;
};

// A typed key for metadata.get: it reads the entry called `name` as `value_type`, here the float
// mean_qscore that recalculate_mean_qscore writes.
struct MeanQscore {
    using value_type = float;
    static constexpr const char* name = "mean_qscore";
};

float mean_qscore_of(const ReadHolder& read) { return read.metadata.get<MeanQscore>(); }

}  // namespace

// Priority defaults to 1, not 0. With no recorder, get_timestamps still yields an empty sequence
// rather than failing.
TEST(ReadHolder, defaults) {
    const ReadHolder read;
    EXPECT_EQ(read.read_tag, 0u);
    EXPECT_EQ(read.priority, 1u);
    EXPECT_EQ(read.sub_tag, 0u);
    EXPECT_TRUE(read.metadata.empty());
    EXPECT_TRUE(read.datasets.empty());
    EXPECT_EQ(read.coordinator, nullptr);
    EXPECT_EQ(read.target_configurations, nullptr);
    EXPECT_EQ(read.event_recorder, nullptr);
    EXPECT_TRUE(read.get_timestamps().empty());
}

TEST(ReadHolder, moving_transfers_everything_and_empties_the_source) {
    auto configurations = std::make_shared<common::configuration::TargetConfigurations>();
    ReadHolder source;
    source.read_tag = 42;
    source.priority = 2;
    source.sub_tag = 3;
    source.metadata.insert("read_id", std::string("r1"));
    source.datasets[dataset::sequence] = text_dataset("ACGT");
    source.coordinator = std::make_shared<interfaces::ReadCoordinator>(42);
    source.target_configurations = configurations;
    source.set_event_recorder(std::make_unique<FakeRecorder>());

    // Move construction takes over every field, and the source's containers and owning pointers
    // end up empty.
    ReadHolder moved(std::move(source));
    EXPECT_EQ(moved.read_tag, 42u);
    EXPECT_EQ(moved.priority, 2u);
    EXPECT_EQ(moved.sub_tag, 3u);
    EXPECT_EQ(moved.get_by_name("read_id"), "r1");
    EXPECT_EQ(moved.datasets.at(dataset::sequence).get_string(), "ACGT");
    EXPECT_NE(moved.coordinator, nullptr);
    EXPECT_EQ(moved.target_configurations, configurations);
    EXPECT_NE(moved.event_recorder, nullptr);
    for (const ReadHolder* emptied : {&source}) {
        EXPECT_TRUE(emptied->metadata.empty());
        EXPECT_TRUE(emptied->datasets.empty());
        EXPECT_EQ(emptied->coordinator, nullptr);
        EXPECT_EQ(emptied->target_configurations, nullptr);
        EXPECT_EQ(emptied->event_recorder, nullptr);
    }

    // Move assignment replaces the target's metadata rather than merging it, so the "old" entry is
    // gone afterwards.
    ReadHolder assigned;
    assigned.metadata.insert("old", 1);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.read_tag, 42u);
    EXPECT_FALSE(assigned.metadata.exists("old"));
    EXPECT_EQ(assigned.datasets.at(dataset::sequence).get_string(), "ACGT");
    EXPECT_TRUE(moved.metadata.empty());
    EXPECT_TRUE(moved.datasets.empty());
    EXPECT_EQ(moved.event_recorder, nullptr);
}

TEST(ReadHolder, clear_resets_the_read_but_keeps_configurations_and_recorder) {
    auto configurations = std::make_shared<common::configuration::TargetConfigurations>();
    ReadHolder read;
    read.read_tag = 9;
    read.priority = 0;
    read.sub_tag = 4;
    read.metadata.insert("strand_id", std::string("s"));
    read.datasets[dataset::raw_data] = raw_dataset({1, 2, 3});
    read.coordinator = std::make_shared<interfaces::ReadCoordinator>(9);
    read.target_configurations = configurations;
    auto recorder = std::make_unique<FakeRecorder>();
    recorder->create_read_event(7, 1);
    read.set_event_recorder(std::move(recorder));

    // clear resets the tags, priority, metadata, datasets and coordinator. It keeps
    // target_configurations and the recorder, whose single earlier timestamp is still visible
    // below.
    read.clear();
    EXPECT_EQ(read.read_tag, 0u);
    EXPECT_EQ(read.priority, 1u);
    EXPECT_EQ(read.sub_tag, 0u);
    EXPECT_TRUE(read.metadata.empty());
    EXPECT_TRUE(read.datasets.empty());
    EXPECT_EQ(read.coordinator, nullptr);
    EXPECT_EQ(read.target_configurations, configurations);
    EXPECT_EQ(read.get_timestamps().size(), 1u);
}

TEST(ReadHolder, read_events_go_to_the_recorder_when_there_is_one) {
    ReadHolder read;
    // With no recorder set, create_read_event is a no-op.
    read.create_read_event(1, 0);  // no recorder: nothing happens
    EXPECT_TRUE(read.get_timestamps().empty());

    auto recorder = std::make_unique<FakeRecorder>();
    FakeRecorder* seen = recorder.get();
    read.set_event_recorder(std::move(recorder));
    read.create_read_event(3, 2);
    read.create_read_event(65535, 255);
    EXPECT_EQ(seen->events, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{3, 2}, {65535, 255}}));
    // get_timestamps returns the recorder's own container, not a copy, since the addresses match.
    EXPECT_EQ(&read.get_timestamps(), &seen->stamps);
    EXPECT_EQ(read.get_timestamps().size(), 2u);

    // Setting a null recorder drops the old one, and the timestamps become empty again.
    read.set_event_recorder(nullptr);
    EXPECT_TRUE(read.get_timestamps().empty());
}

// Each integer width prints in full, including the 64-bit extremes. A bool prints as TRUE or FALSE
// and a float or double with six decimals. A missing key gives an empty string. NaN and both
// infinities all print as "0".
TEST(ReadHolderText, get_by_name_formats_each_value_type) {
    ReadHolder read;
    auto& m = read.metadata;
    m.insert("text", std::string("abc"));
    m.insert("empty_text", std::string());
    m.insert("yes", true);
    m.insert("no", false);
    m.insert("i8", static_cast<signed char>(-5));
    m.insert("u8", static_cast<unsigned char>(200));
    m.insert("i16", static_cast<short>(-300));
    m.insert("u16", static_cast<unsigned short>(65535));
    m.insert("i32", -7);
    m.insert("u32", 4000000000u);
    m.insert("i64", std::numeric_limits<long>::min());
    m.insert("u64", std::numeric_limits<unsigned long>::max());
    m.insert("f32", 1.5f);
    m.insert("f64", -2.25);
    // 4e-7 rounds to 0.000000 at six decimals, so a present but tiny value prints as zero.
    m.insert("f32_small", 0.0000004f);
    m.insert("nan", std::nan(""));
    m.insert("inf", std::numeric_limits<float>::infinity());
    m.insert("minus_inf", -std::numeric_limits<double>::infinity());

    const std::pair<const char*, const char*> cases[] = {
        {"absent", ""},
        {"text", "abc"},
        {"empty_text", ""},
        {"yes", "TRUE"},
        {"no", "FALSE"},
        {"i8", "-5"},
        {"u8", "200"},
        {"i16", "-300"},
        {"u16", "65535"},
        {"i32", "-7"},
        {"u32", "4000000000"},
        {"i64", "-9223372036854775808"},
        {"u64", "18446744073709551615"},
        {"f32", "1.500000"},
        {"f64", "-2.250000"},
        {"f32_small", "0.000000"},
        {"nan", "0"},
        {"inf", "0"},
        {"minus_inf", "0"},
    };
    for (const auto& [key, expected] : cases) {
        EXPECT_EQ(read.get_by_name(key), expected) << key;
    }
}

// The helper installs a locale whose decimal point is a comma. The expected strings still use a
// point, so the formatting does not depend on the global locale.
TEST(ReadHolderText, get_by_name_ignores_a_comma_decimal_locale) {
    readferry_test::CommaDecimalLocale locale;
    if (!locale.active()) {
        GTEST_SKIP() << "no locale with a comma decimal point could be installed or built";
    }
    ReadHolder read;
    read.metadata.insert("f", 3.25f);
    read.metadata.insert("d", -1234.5);
    EXPECT_EQ(read.get_by_name("f"), "3.250000");
    EXPECT_EQ(read.get_by_name("d"), "-1234.500000");
}

// The message has one prefix followed by one sentence per missing item, in a fixed order. Duplex
// adds the channel, mux and run_id checks after the base ones.
TEST(ReadHolderInput, completeness_check_lists_every_missing_item_in_order) {
    const std::string base_notes =
        "Missing data in ReadHolder object: raw_data dataset not found. read_id metadata field not found. "
        "daq_offset field not found. daq_scaling metadata field not found. sampling_rate metadata field not "
        "found. start_time metadata field not found.";
    const std::string duplex_notes =
        " channel metadata field not found. mux metadata field not found. run_id metadata field not found.";

    const ReadHolder empty;
    for (const bool duplex : {false, true}) {
        std::string message = "untouched";
        // On failure the message is overwritten, so "untouched" must not survive.
        EXPECT_FALSE(empty.check_input_complete(duplex, message));
        EXPECT_EQ(message, duplex ? base_notes + duplex_notes : base_notes);
    }

    // Each required item is added here once, with no channel, mux or run_id.
    ReadHolder read;
    read.datasets[dataset::raw_data] = raw_dataset({1});
    // Only presence counts: values of unexpected types are fine.
    read.metadata.insert("read_id", 5);
    read.metadata.insert("daq_offset", std::string("x"));
    read.metadata.insert("daq_scaling", 1.0);
    read.metadata.insert("sampling_rate", 4000.0f);
    read.metadata.insert("start_time", 0ul);
    std::string message = "untouched";
    // On success the message is left exactly as it was.
    EXPECT_TRUE(read.check_input_complete(false, message));
    EXPECT_EQ(message, "untouched");

    // With duplex on and mux present, only channel and run_id are still listed, in the same order
    // as before.
    read.metadata.insert("mux", 1u);
    EXPECT_FALSE(read.check_input_complete(true, message));
    EXPECT_EQ(message,
              "Missing data in ReadHolder object: channel metadata field not found. run_id metadata field not found.");

    read.metadata.insert("channel", 1);
    read.metadata.insert("run_id", std::string("run"));
    message = "untouched";
    EXPECT_TRUE(read.check_input_complete(true, message));
    EXPECT_EQ(message, "untouched");

    // Removing one dataset and one field lists just those two, which shows the list is rebuilt on
    // each call.
    read.datasets.erase(dataset::raw_data);
    read.metadata.remove("sampling_rate");
    EXPECT_FALSE(read.check_input_complete(true, message));
    EXPECT_EQ(message,
              "Missing data in ReadHolder object: raw_data dataset not found. sampling_rate metadata field not found.");
}

// Each qstring character minus 33 is a Phred score q, which becomes an error probability of
// 10^(-q/10). The mean probability is turned back with -10 log10 and clamped to [1, 90]. For "+5":
// '+' is Q10, an error of 0.1, and '5' is Q20, an error of 0.01. The mean is 0.055, which gives
// 12.596. An empty string has no mean and gets the floor of 1.
TEST(ReadHolderQscore, mean_of_error_probabilities_clamped_to_1_to_90) {
    struct Case {
        std::string qstring;
        float expected;
    };
    const Case cases[] = {
        {"5", 20.0f},           // a single Phred 20
        {"55555", 20.0f},
        {"+5", 12.596373f},     // mean of 0.1 and 0.01 errors, not the mean Phred of 15
        {"~~~", 90.0f},         // Phred 93 is above the ceiling
        {"!!", 1.0f},           // Phred 0 is below the floor
        {"", 1.0f},             // no bases: no mean
    };
    for (const auto& c : cases) {
        ReadHolder read;
        read.datasets[dataset::qstring] = text_dataset(c.qstring);
        // A fresh holder for each case, so no earlier mean_qscore or calibration entry can leak
        // between cases.
        read.recalculate_mean_qscore();
        EXPECT_FLOAT_EQ(mean_qscore_of(read), c.expected) << '"' << c.qstring << '"';
    }
}

// qscore_shift and qscore_scale change the result only when stored as float. Inserting the same
// keys as double replaces the entries, and the plain 12.596373 comes back.
TEST(ReadHolderQscore, shift_and_scale_apply_only_when_stored_as_floats) {
    ReadHolder read;
    read.datasets[dataset::qstring] = text_dataset("+5");
    read.metadata.insert("qscore_shift", 2.0f);
    read.metadata.insert("qscore_scale", 1.5f);
    read.recalculate_mean_qscore();
    EXPECT_FLOAT_EQ(mean_qscore_of(read), 13.244428f);

    // Stored as doubles they are not the calibration the server wrote, so they are ignored.
    read.metadata.insert("qscore_shift", 2.0);
    read.metadata.insert("qscore_scale", 1.5);
    read.recalculate_mean_qscore();
    EXPECT_FLOAT_EQ(mean_qscore_of(read), 12.596373f);
}

// With no qstring dataset, nothing is written, and mean_qscore stays absent.
TEST(ReadHolderQscore, without_a_text_quality_string) {
    ReadHolder read;
    read.recalculate_mean_qscore();
    EXPECT_FALSE(read.metadata.exists("mean_qscore"));

    read.metadata.insert("mean_qscore", 7.5f);
    read.datasets[dataset::qstring] = raw_dataset({1, 2});
    // A qstring holding samples rather than text throws, and the earlier mean_qscore of 7.5 is
    // left untouched.
    expect_throw_text<std::runtime_error>([&] { read.recalculate_mean_qscore(); }, "Data does not view string data.");
    EXPECT_FLOAT_EQ(mean_qscore_of(read), 7.5f);
}

TEST(ReadHolderClone, derived_strand_ids_are_version_5_uuids_in_two_fixed_namespaces) {
    // Expected values from an independent implementation of RFC 4122 name-based UUIDs.
    struct Case {
        std::string name;
        std::string kept;
        std::string split_off;
    };
    const Case cases[] = {
        {"abc", "295fc40a-b951-508a-bc0c-09b2e4b0be9b", "10fc5157-3cc4-5087-8bc6-8481621ff713"},
        {"0a1b2c3d-read", "ca86490a-6a4a-5787-b8d2-75380ef02226", "dda6a0bf-1ac0-55be-b663-fac8eea877b0"},
        {"", "d9a4d211-ee89-5ebb-b044-66c901077b92", "83a372a8-5dae-5c90-83d7-271f237e2b1a"},
    };
    // The id depends only on the name and the namespace, so the same name always gives the same
    // id, and the two namespaces give different ids for it.
    for (const auto& c : cases) {
        EXPECT_EQ(interfaces::make_derived_strand_id(c.name, interfaces::StrandIdNamespace::kept), c.kept);
        EXPECT_EQ(interfaces::make_derived_strand_id(c.name, interfaces::StrandIdNamespace::split_off), c.split_off);
    }
}

// The first clone creates a coordinator for read tag 77. The source keeps sub tag 0 and the copies
// take 1 and 2, giving a tag count of 3.
TEST(ReadHolderClone, copies_data_and_takes_the_next_sub_tag) {
    auto configurations = std::make_shared<common::configuration::TargetConfigurations>();
    ReadHolder source;
    source.read_tag = 77;
    source.priority = 0;
    source.metadata.insert("strand_id", std::string("abc"));
    source.metadata.insert("channel", 12);
    source.datasets[dataset::sequence] = text_dataset("ACGT");
    source.datasets[dataset::raw_data] = raw_dataset({5, 6});
    source.target_configurations = configurations;
    auto recorder = std::make_unique<FakeRecorder>();
    recorder->create_read_event(1, 1);
    source.set_event_recorder(std::move(recorder));

    ReadHolder first = source.clone();
    ReadHolder second = source.clone();

    ASSERT_NE(source.coordinator, nullptr);
    EXPECT_EQ(source.coordinator->read_tag(), 77u);
    EXPECT_EQ(source.sub_tag, 0u);
    EXPECT_EQ(first.sub_tag, 1u);
    EXPECT_EQ(second.sub_tag, 2u);
    EXPECT_EQ(first.coordinator, source.coordinator);
    EXPECT_EQ(second.coordinator, source.coordinator);
    EXPECT_EQ(source.coordinator->tag_count(), 3u);

    // clone leaves the source's strand_id alone. Each copy gets the kept-namespace id of "abc"
    // from the table above, so both copies share one id.
    EXPECT_EQ(source.get_by_name("strand_id"), "abc");
    EXPECT_EQ(first.get_by_name("strand_id"), "295fc40a-b951-508a-bc0c-09b2e4b0be9b");
    EXPECT_EQ(second.get_by_name("strand_id"), first.get_by_name("strand_id"));

    for (ReadHolder* copy : {&first, &second}) {
        EXPECT_EQ(copy->read_tag, 77u);
        EXPECT_EQ(copy->priority, 0u);
        EXPECT_EQ(copy->get_by_name("channel"), "12");
        EXPECT_EQ(copy->target_configurations, configurations);
        ASSERT_NE(copy->event_recorder, nullptr);
        // Each copy owns a cloned recorder: a distinct object holding the source's earlier
        // timestamp.
        EXPECT_NE(copy->event_recorder.get(), source.event_recorder.get());
        EXPECT_EQ(copy->get_timestamps(), source.get_timestamps());
        // Deep copies: the clone's text and samples live in their own memory.
        const auto& text = copy->datasets.at(dataset::sequence);
        EXPECT_EQ(text.get_string(), "ACGT");
        // Different text pointers show the sequence was copied rather than shared.
        EXPECT_NE(text.text(), source.datasets.at(dataset::sequence).text());
        EXPECT_NE(copy->datasets.at(dataset::raw_data).data(), source.datasets.at(dataset::raw_data).data());
        EXPECT_EQ(copy->datasets.at(dataset::raw_data).get_vec<std::int16_t>()[1], 6);
    }
    // The copy's recorder is its own: events on it do not reach the source's.
    first.create_read_event(2, 2);
    EXPECT_EQ(first.get_timestamps().size(), 2u);
    EXPECT_EQ(source.get_timestamps().size(), 1u);
}

TEST(ReadHolderClone, a_read_without_strand_id_is_left_unchanged) {
    ReadHolder read;
    read.read_tag = 5;
    // A missing strand_id throws out_of_range before any coordinator is created, so the read is
    // left without one.
    expect_throw_text<std::out_of_range>([&] { (void)read.clone(); }, "Key 'strand_id' not found.");
    EXPECT_EQ(read.coordinator, nullptr);

    // The lookup is by type as well as name: an integer strand_id is reported the same way as a
    // missing one.
    read.metadata.insert("strand_id", 17);  // present, but not text
    expect_throw_text<std::out_of_range>([&] { (void)read.clone(); }, "Key 'strand_id' not found.");
    EXPECT_EQ(read.coordinator, nullptr);
}

// An existing coordinator is reused: sub tag 1 was already handed out, so the clone takes 2.
TEST(ReadHolderClone, an_existing_coordinator_keeps_counting) {
    ReadHolder read;
    read.read_tag = 8;
    read.metadata.insert("strand_id", std::string("s"));
    read.coordinator = std::make_shared<interfaces::ReadCoordinator>(8);
    EXPECT_EQ(read.coordinator->add_sub_tag(), 1u);  // a piece made earlier
    EXPECT_EQ(read.clone().sub_tag, 2u);
}

TEST(ReadHolder, display_tag) {
    EXPECT_EQ(ReadHolder::get_display_tag({12, 0}), "read 12 : 0");
    // The tag prints as a full unsigned 64-bit number with no truncation.
    EXPECT_EQ(ReadHolder::get_display_tag({18446744073709551615ul, 3}), "read 18446744073709551615 : 3");
}

// Four threads each take 500 sub tags. Uniqueness across threads is shown by the set size of 2000
// and the bounds of 1 and 2000, and the tag count of 2001 includes sub tag 0.
TEST(ReadCoordinator, sub_tags_are_unique_across_threads) {
    interfaces::ReadCoordinator coordinator(1);
    constexpr int threads = 4;
    constexpr int per_thread = 500;
    std::vector<std::vector<std::uint64_t>> taken(threads);
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            // Each worker pushes only into its own vector, so `taken` needs no locking. The join
            // at the end of the block makes the results visible.
            workers.emplace_back([&coordinator, &mine = taken[t]] {
                for (int i = 0; i < per_thread; ++i) {
                    mine.push_back(coordinator.add_sub_tag());
                }
            });
        }
    }
    std::set<std::uint64_t> all;
    for (const auto& mine : taken) {
        all.insert(mine.begin(), mine.end());
    }
    EXPECT_EQ(all.size(), std::size_t{threads * per_thread});
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), std::uint64_t{threads * per_thread});
    EXPECT_EQ(coordinator.tag_count(), std::uint64_t{threads * per_thread + 1});
}

namespace {

// Two unrelated types: TargetConfigurations keeps at most one entry per type, looked up by type.
struct FirstSettings {
    int value = 0;
};
struct SecondSettings {
    std::string name;
};

// Restores the process-wide contract policy whatever the test did to it.
class TargetConfigurationsTest : public ::testing::Test {
protected:
    // The flag is cleared as well, so a later test's contract_violation_occured starts from false.
    void TearDown() override {
        common::contract::set_contract_violation_policy(common::contract::ContractViolationPolicy::terminate);
        common::contract::testability::clear_violation_flag();
    }
};

}  // namespace

// contains and find report absence quietly, with no contract violation.
TEST_F(TargetConfigurationsTest, configurations_are_found_by_type) {
    common::configuration::TargetConfigurations configurations;
    EXPECT_FALSE(configurations.contains<FirstSettings>());
    EXPECT_EQ(configurations.find<FirstSettings>(), nullptr);

    configurations.add(std::make_shared<const FirstSettings>(FirstSettings{1}));
    configurations.add(std::make_shared<const SecondSettings>(SecondSettings{"two"}));
    // Adding a type again replaces its entry, so get returns 3, not 1.
    configurations.add(std::make_shared<const FirstSettings>(FirstSettings{3}));  // replaces the first
    EXPECT_TRUE(configurations.contains<FirstSettings>());
    EXPECT_EQ(configurations.get<FirstSettings>().value, 3);
    EXPECT_EQ(configurations.find<SecondSettings>()->name, "two");
}

TEST_F(TargetConfigurationsTest, getting_a_type_that_is_not_there_breaks_the_contract) {
    // report_and_throw turns the violation into a report on stderr followed by an exception,
    // instead of ending the process.
    common::contract::set_contract_violation_policy(common::contract::ContractViolationPolicy::report_and_throw);
    common::configuration::TargetConfigurations configurations;
    configurations.add(std::make_shared<const FirstSettings>());
    testing::internal::CaptureStderr();
    EXPECT_ANY_THROW((void)configurations.get<SecondSettings>());
    const std::string report = testing::internal::GetCapturedStderr();
    // The report names the failed condition and its expression, which is checked separately below.
    EXPECT_NE(report.find("Contract violation. Unexpected target configuration type_index\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\"m_target_configurations.count(id) == 1\""), std::string::npos) << report;
    EXPECT_TRUE(common::contract::testability::contract_violation_occured());
}

namespace {

// The called read of the splitting example: 10 bases over 12 move-table steps of 5 samples,
// 2 events trimmed off the front, starting at sample 1000.
ReadHolder called_read() {
    // Counters fit the moves: trimmed_events 12 is the move table length and num_events 14 adds
    // the 2 events trimmed off the front. duration is 14 × 5 = 70, trimmed_duration is 12 × 5 = 60
    // and trimmed_samples is 2 × 5 = 10.
    ReadHolder read;
    read.read_tag = 7;
    read.priority = 2;
    read.metadata.insert("read_id", std::string("read-7"));
    read.metadata.insert("strand_id", std::string("strand-7"));
    read.metadata.insert("sequence_length", std::uint64_t{10});
    read.metadata.insert("model_stride", std::uint64_t{5});
    read.metadata.insert("trimmed_events", std::uint64_t{12});
    read.metadata.insert("num_events", std::uint64_t{14});
    read.metadata.insert("duration", std::uint64_t{70});
    read.metadata.insert("trimmed_duration", std::uint64_t{60});
    read.metadata.insert("trimmed_samples", std::uint64_t{10});
    // A nonzero count here shows split_at resets it: both pieces end with 0.
    read.metadata.insert("num_daqhost_events", std::uint64_t{3});
    read.metadata.insert("start_time", std::uint64_t{1000});
    read.metadata.insert("mean_qscore", 12.5f);
    read.datasets[dataset::sequence] = text_dataset("ACGTACGTTT");
    // Phred 20 for the first four bases, 10 for the rest: each piece has its own mean.
    read.datasets[dataset::qstring] = text_dataset("5555++++++");
    DataSetData moves;
    // Ones mark steps that emit a base. The ones at steps 0, 2, 3, 5, 6, 7, 8, 9, 10 and 11 make
    // 10 bases, matching the sequence.
    moves.own(std::vector<std::uint8_t>{1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1}, DataSetType::UInt8);
    read.datasets[dataset::movement] = std::move(moves);
    read.datasets[dataset::raw_data] = raw_dataset(std::vector<std::int16_t>(70, 4));
    return read;
}

// Copies the move view into a vector so it can be compared with the expected moves.
std::vector<std::uint8_t> moves_of(const ReadHolder& read) {
    const auto view = read.datasets.at(dataset::movement).get_vec<std::uint8_t>();
    return {view.data(), view.data() + view.size()};
}

// Reads an unsigned 64-bit counter. If the key is missing or of another type, the check fails and
// the all-ones value comes back, which equals no expected count.
std::uint64_t counter(const ReadHolder& read, const std::string& key) {
    const std::uint64_t* value = nullptr;
    EXPECT_TRUE(read.metadata.extract(key, value)) << key;
    return value == nullptr ? ~std::uint64_t{0} : *value;
}

// Everything a split could change, as text: identity, metadata and every dataset's bytes.
std::string snapshot(const ReadHolder& read) {
    // Text input uses the string's own length. Other types use count times element size, so every
    // byte of every dataset takes part in the comparison.
    std::ostringstream out;
    out << read.read_tag << '/' << read.sub_tag << '/' << read.priority << ' ';
    read.metadata.write_to_stream(out);
    for (const auto& [key, data] : read.datasets) {
        out << " [" << static_cast<int>(key) << ' ' << static_cast<int>(data.type()) << ' ' << data.count() << ' '
            << data.rows() << 'x' << data.cols() << ' ';
        const std::size_t bytes = data.type() == DataSetType::String ? data.get_string().size()
                                                                     : data.count() * data.element_size();
        out << std::string(static_cast<const char*>(data.data()), bytes) << ']';
    }
    return out.str();
}

}  // namespace

TEST(ReadHolderSplit, pieces_get_their_bases_moves_and_counters) {
    struct Piece {
        std::string sequence, qstring;
        std::vector<std::uint8_t> moves;
        std::uint64_t sequence_length, trimmed_events, num_events, duration, trimmed_duration, start_time;
        float mean_qscore;
    };
    struct Case {
        std::uint64_t position;
        Piece kept, split_off;
    };
    // Trace for position 4: bases 0 to 3 come from steps 0, 2, 3 and 5, and base 4 from step 6.
    // The read keeps steps 0 to 5, so trimmed_events is 6, num_events is 6 + 2 = 8, duration is 8
    // × 5 = 40 and trimmed_duration is 30. The piece gets steps 6 to 11 with no lead-in, so both
    // durations are 30 and it starts at 1000 + 40 = 1040.
    const Case cases[] = {
        // The worked example: base 4 is emitted at step 6.
        {4,
         {"ACGT", "5555", {1, 0, 1, 1, 0, 1}, 4, 6, 8, 40, 30, 1000, 20.0f},
         {"ACGTTT", "++++++", {1, 1, 1, 1, 1, 1}, 6, 6, 6, 30, 30, 1040, 10.0f}},
        // At 0 the first piece keeps only the untrimmed lead-in.
        {0,
         {"", "", {}, 0, 0, 2, 10, 0, 1000, 1.0f},
         // -10 log10((4 * 0.01 + 6 * 0.1) / 10)
         {"ACGTACGTTT", "5555++++++", {1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1}, 10, 12, 12, 60, 60, 1010, 11.938200f}},
        // Before the last base: the new piece gets only the step that emits it.
        {9,
         // -10 log10((4 * 0.01 + 5 * 0.1) / 9)
         {"ACGTACGTT", "5555+++++", {1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1}, 9, 11, 13, 65, 55, 1000, 12.218488f},
         {"T", "+", {1}, 1, 1, 1, 5, 5, 1065, 10.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("split at " + std::to_string(c.position));
        ReadHolder read = called_read();
        // split_at changes the read into the first piece and returns the second. Each piece's mean
        // qscore is worked out again from its own qstring.
        ReadHolder piece = read.split_at(c.position);

        // Both pieces are checked by the same expectations, through pointers to the holder and its
        // expected values.
        for (const auto& [holder, expected] : {std::pair<const ReadHolder*, const Piece*>{&read, &c.kept},
                                               std::pair<const ReadHolder*, const Piece*>{&piece, &c.split_off}}) {
            EXPECT_EQ(holder->datasets.at(dataset::sequence).get_string(), expected->sequence);
            EXPECT_EQ(holder->datasets.at(dataset::qstring).get_string(), expected->qstring);
            EXPECT_EQ(moves_of(*holder), expected->moves);
            EXPECT_EQ(counter(*holder, "sequence_length"), expected->sequence_length);
            EXPECT_EQ(counter(*holder, "trimmed_events"), expected->trimmed_events);
            EXPECT_EQ(counter(*holder, "num_events"), expected->num_events);
            EXPECT_EQ(counter(*holder, "duration"), expected->duration);
            EXPECT_EQ(counter(*holder, "trimmed_duration"), expected->trimmed_duration);
            EXPECT_EQ(counter(*holder, "start_time"), expected->start_time);
            // num_daqhost_events becomes 0 in both pieces, whatever the read held.
            EXPECT_EQ(counter(*holder, "num_daqhost_events"), 0u);
            EXPECT_NEAR(mean_qscore_of(*holder), expected->mean_qscore, 1e-4);
        }
        // The pieces' samples follow each other and add up to the read's.
        EXPECT_EQ(counter(read, "start_time") + counter(read, "duration"), counter(piece, "start_time"));
        EXPECT_EQ(counter(read, "duration") + counter(piece, "duration"), 70u);
        EXPECT_EQ(counter(read, "trimmed_samples"), 10u);  // the lead-in stays trimmed
        EXPECT_EQ(counter(piece, "trimmed_samples"), 0u);
    }
}

TEST(ReadHolderSplit, identity_strand_ids_and_what_stays_with_the_read) {
    auto configurations = std::make_shared<common::configuration::TargetConfigurations>();
    ReadHolder read = called_read();
    read.target_configurations = configurations;
    auto recorder = std::make_unique<FakeRecorder>();
    recorder->create_read_event(1, 1);
    read.set_event_recorder(std::move(recorder));

    // The first split creates the coordinator. The read keeps sub tag 0 and the piece takes 1, as
    // with clone.
    ReadHolder piece = read.split_at(4);

    EXPECT_EQ(read.sub_tag, 0u);
    EXPECT_EQ(piece.sub_tag, 1u);
    ASSERT_NE(read.coordinator, nullptr);
    EXPECT_EQ(piece.coordinator, read.coordinator);
    EXPECT_EQ(read.coordinator->read_tag(), 7u);
    EXPECT_EQ(piece.read_tag, 7u);
    EXPECT_EQ(piece.priority, 2u);
    EXPECT_EQ(piece.target_configurations, configurations);
    ASSERT_NE(piece.event_recorder, nullptr);
    EXPECT_NE(piece.event_recorder.get(), read.event_recorder.get());
    // The piece gets a cloned recorder holding the read's earlier timestamps.
    EXPECT_EQ(piece.get_timestamps(), read.get_timestamps());

    // Python's uuid.uuid5 of "strand-7" in the two namespaces.
    EXPECT_EQ(read.get_by_name("strand_id"), "c76db7ca-bea8-56ef-81d8-e6a99d9c5e73");
    EXPECT_EQ(piece.get_by_name("strand_id"), "2b9b45d7-c6f7-55ce-9cda-a1caf57e9fe8");
    // Other metadata is copied as it was before the split.
    EXPECT_EQ(piece.get_by_name("read_id"), "read-7");
    EXPECT_EQ(counter(piece, "model_stride"), 5u);

    // The raw signal stays with the read; the new piece has only its four datasets.
    EXPECT_EQ(read.datasets.count(dataset::raw_data), 1u);
    // Of the read's four datasets the piece gets three: sequence, qstring and movement.
    EXPECT_EQ(piece.datasets.size(), 3u);
    EXPECT_EQ(piece.datasets.count(dataset::raw_data), 0u);
    const auto& kept_moves = read.datasets.at(dataset::movement);
    EXPECT_EQ(kept_moves.type(), DataSetType::UInt8);
    EXPECT_EQ(kept_moves.count(), 6u);
    // The kept move table stays a plain vector with no matrix shape, as called_read built it.
    EXPECT_EQ(kept_moves.rows(), 0u);
    EXPECT_EQ(kept_moves.cols(), 0u);
}

TEST(ReadHolderSplit, probabilities_are_cut_by_rows) {
    ReadHolder read = called_read();
    // 8 bases; base 3 is emitted at step 3.
    read.metadata.insert("sequence_length", std::uint64_t{8});
    read.metadata.insert("trimmed_events", std::uint64_t{8});
    read.metadata.insert("num_events", std::uint64_t{8});
    read.metadata.insert("duration", std::uint64_t{40});
    read.datasets[dataset::sequence] = text_dataset("ACGTACGT");
    read.datasets[dataset::qstring] = text_dataset("!!!!!!!!");
    DataSetData moves;
    moves.own(std::vector<std::uint8_t>(8, 1), DataSetType::UInt8);
    read.datasets[dataset::movement] = std::move(moves);
    // The alphabet has three entries, which the split uses as the channel count: a row of 3 values
    // per base.
    read.metadata.insert("base_mod_alphabet", std::string("A C m"));
    std::vector<std::uint8_t> probabilities;
    for (std::uint8_t base = 0; base < 8; ++base) {
        for (std::uint8_t channel = 0; channel < 3; ++channel) {
            probabilities.push_back(static_cast<std::uint8_t>(base * 10 + channel));
        }
    }
    DataSetData matrix;
    // Row r holds r*10 + channel, so each value shows which base and channel it came from after
    // the cut.
    matrix.own(std::move(probabilities), DataSetType::UInt8, 8, 3);
    read.datasets[dataset::base_mod_probs] = std::move(matrix);

    // Rows 0 to 2 stay with the read and rows 3 to 7 go to the piece, each piece keeping 3
    // columns.
    ReadHolder piece = read.split_at(3);

    for (const auto& [holder, first_base, rows] :
         {std::tuple<const ReadHolder*, int, std::uint64_t>{&read, 0, 3}, {&piece, 3, 5}}) {
        const DataSetData& part = holder->datasets.at(dataset::base_mod_probs);
        EXPECT_EQ(part.type(), DataSetType::UInt8);
        EXPECT_EQ(part.rows(), rows);
        EXPECT_EQ(part.cols(), 3u);
        EXPECT_EQ(part.count(), rows * 3);
        const auto values = part.get_mat<std::uint8_t>();
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < 3; ++c) {
                EXPECT_EQ(values(r, c), (first_base + static_cast<int>(r)) * 10 + static_cast<int>(c)) << r << "," << c;
            }
        }
    }
}

TEST(ReadHolderSplit, refusals_and_errors_leave_the_read_unchanged) {
    using Change = std::function<void(ReadHolder&)>;
    // Each helper returns a change to apply to a fresh called_read, so each case alters exactly
    // one thing.
    auto moves = [](std::vector<std::uint8_t> values) {
        return [values](ReadHolder& read) {
            DataSetData data;
            data.own(std::vector<std::uint8_t>(values), DataSetType::UInt8);
            read.datasets[dataset::movement] = std::move(data);
        };
    };
    auto erase = [](const char* key) { return [key](ReadHolder& read) { read.metadata.remove(key); }; };
    auto set = [](const char* key, std::uint64_t value) {
        return [key, value](ReadHolder& read) { read.metadata.insert(key, value); };
    };
    auto probabilities = [](std::size_t count, const char* alphabet) {
        return [count, alphabet](ReadHolder& read) {
            DataSetData data;
            data.own(std::vector<std::uint8_t>(count, 1), DataSetType::UInt8);
            read.datasets[dataset::base_mod_probs] = std::move(data);
            if (alphabet != nullptr) {
                read.metadata.insert("base_mod_alphabet", std::string(alphabet));
            }
        };
    };
    // The shared middle of the counter refusal text. Each case below completes it with that case's
    // values.
    const std::string counters_text =
        ": its counters do not fit its move table (sequence_length 10, trimmed_events ";
    struct Case {
        std::string name;
        Change change;
        std::uint64_t position;
        bool out_of_range;  // else std::runtime_error
        std::string text;
    };
    // For position 4 the split step is 6. A refusal needs trimmed_events below 6, num_events below
    // trimmed_events, a duration below (14 - 12 + 6) × 5 = 40, or a sequence_length below 4. A
    // missing duration is reported as 0. Valid positions run from 0 up to one less than the number
    // of bases the moves emit. With 12 moves emitting 12 bases, position 11 passes that check, and
    // the shorter sequence's substr throws instead.
    const Case cases[] = {
        {"no move table", [](ReadHolder& read) { read.datasets.erase(dataset::movement); }, 4, false,
         "Cannot split read 7 : 0: it has no move table."},
        {"empty move table", moves({}), 0, false, "Cannot split read 7 : 0: its move table is empty."},
        {"at the last base", [](ReadHolder&) {}, 10, true,
         "Cannot split read 7 : 0 at base 10: its move table emits 10 bases."},
        {"beyond the last base", [](ReadHolder&) {}, 11, true,
         "Cannot split read 7 : 0 at base 11: its move table emits 10 bases."},
        {"moves emitting nothing", moves({0, 0, 0}), 0, true,
         "Cannot split read 7 : 0 at base 0: its move table emits 0 bases."},
        {"move table of another type",
         [](ReadHolder& read) { read.datasets[dataset::movement] = raw_dataset({1, 1}); }, 0, false,
         "Invalid array type requested."},
        {"sequence that is not text", [](ReadHolder& read) { read.datasets[dataset::sequence] = raw_dataset({1}); }, 4,
         false, "Data does not view string data."},
        {"position past the end of the sequence", moves({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), 11, true,
         "basic_string::substr: __pos (which is 11) > this->size() (which is 10)"},
        {"no strand id", erase("strand_id"), 4, true, "Key 'strand_id' not found."},
        {"no model stride", erase("model_stride"), 4, true, "Key 'model_stride' not found."},
        {"no sequence length", erase("sequence_length"), 4, true, "Key 'sequence_length' not found."},
        {"no trimmed events", erase("trimmed_events"), 4, true, "Key 'trimmed_events' not found."},
        {"probabilities without an alphabet", probabilities(30, nullptr), 4, true,
         "Key 'base_mod_alphabet' not found."},
        {"probabilities of another size", probabilities(29, "A C m"), 4, false,
         "Cannot split read 7 : 0: base_mod_probs holds 29 values, not 10 bases times 3 channels."},
        {"probabilities of another type",
         [](ReadHolder& read) {
             read.datasets[dataset::base_mod_probs] = raw_dataset({1});
             read.metadata.insert("base_mod_alphabet", std::string("A"));
         },
         4, false, "Invalid array type requested."},
        {"fewer trimmed events than steps before the cut", set("trimmed_events", 5), 4, false,
         "Cannot split read 7 : 0 at base 4" + counters_text +
             "5, num_events 14, duration 70, model_stride 5, split step 6)."},
        {"fewer events than trimmed events", set("num_events", 5), 4, false,
         "Cannot split read 7 : 0 at base 4" + counters_text +
             "12, num_events 5, duration 70, model_stride 5, split step 6)."},
        {"a duration shorter than the first piece", set("duration", 39), 4, false,
         "Cannot split read 7 : 0 at base 4" + counters_text +
             "12, num_events 14, duration 39, model_stride 5, split step 6)."},
        {"no duration", erase("duration"), 4, false,
         "Cannot split read 7 : 0 at base 4" + counters_text +
             "12, num_events 14, duration 0, model_stride 5, split step 6)."},
        {"a sequence length below the cut", set("sequence_length", 3), 4, false,
         "Cannot split read 7 : 0 at base 4: its counters do not fit its move table (sequence_length 3, "
         "trimmed_events 12, num_events 14, duration 70, model_stride 5, split step 6)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadHolder read = called_read();
        c.change(read);
        // Taken after the change, so the comparison shows split_at itself left every field and
        // byte as it was.
        const std::string before = snapshot(read);
        if (c.out_of_range) {
            expect_throw_text<std::out_of_range>([&] { (void)read.split_at(c.position); }, c.text);
        } else {
            expect_throw_text<std::runtime_error>([&] { (void)read.split_at(c.position); }, c.text);
        }
        EXPECT_EQ(snapshot(read), before);
        // A refused split creates no coordinator, so each check runs before any sub tag is taken.
        EXPECT_EQ(read.coordinator, nullptr);
    }

    // A read that already has pieces does not hand out a sub tag for a failed split.
    ReadHolder read = called_read();
    // After the cut the read keeps bases 0 to 5, so 6 is now past its last base.
    ReadHolder first = read.split_at(6);
    // The refusal leaves the tag count at 2, and the next good split still takes sub tag 2.
    EXPECT_THROW((void)read.split_at(6), std::out_of_range);
    EXPECT_EQ(read.coordinator->tag_count(), 2u);
    EXPECT_EQ(read.split_at(2).sub_tag, 2u);
}
