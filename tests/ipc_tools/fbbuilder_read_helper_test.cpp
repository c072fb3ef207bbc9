/*
 * Checks the helpers that write reads into FlatBuffers messages. append_read_block_data cuts raw
 * samples into blocks and copies read metadata, read_block_capacity sizes the builder, and the
 * duplex, barcoding and alignment helpers write optional sections. Most cases append a block, wrap
 * it in MessageData through as_received, pass it through a zmq frame, and read it back through
 * Message. Failure cases fix the order in which missing or wrongly typed metadata is detected and
 * the exception text each one raises.
 */
#include "ipc_tools/fbbuilder_read_helper.h"

#include "interfaces/read_alignment.h"
#include "ipc_tools/ipc_tools.h"
#include "support/contract_helpers.h"
#include "support/throw_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <vector>

using namespace ipc_tools;
using interfaces::ReadHolder;
using keel::data_wrappers::v2::DataSetType;
using readferry_test::expect_throw_text;

namespace {

// Fills raw samples with i % 30011, which stays below the short limit of 32767 so the cast never
// wraps. It also adds the metadata keys that append_read_block_data needs, with duration equal to
// the sample count.
ReadHolder make_read(std::size_t samples) {
    ReadHolder read;
    // The block reads back read_tag 5: only the low 32 bits of 0x100000005 survive.
    read.read_tag = 0x100000005ULL;  // more than 32 bits: only the low 32 travel
    read.sub_tag = 3;
    std::vector<short> raw(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        raw[i] = static_cast<short>(i % 30011);
    }
    // Raw data must be an Int16 dataset; a float dataset fails with "Invalid array type
    // requested.".
    read.datasets[ReadHolder::dataset::raw_data].own(std::move(raw), DataSetType::Int16);
    read.metadata.insert("duration", std::uint64_t{samples});
    read.metadata.insert("daq_offset", 4.5f);
    read.metadata.insert("daq_scaling", 0.25f);
    read.metadata.insert("read_id", std::string("read-1"));
    read.metadata.insert("strand_id", std::string("strand-1"));
    read.metadata.insert("sampling_rate", 5000.f);
    return read;
}

// Wraps a block as the read buffer does and receives it back, verified.
Message as_received(flatbuffers::FlatBufferBuilder& builder, flatbuffers::Offset<skiff_ipc::ReadBlockData> block) {
    const skiff_ipc::ProtocolVersion version(22, 0, 0);
    // Finish writes a file identifier with the root so that the receiving Message can check the
    // buffer.
    builder.Finish(skiff_ipc::CreateMessageData(builder, &version, builder.CreateString("conn"),
                                                skiff_ipc::Content::ReadBlockData, block.Union()),
                   "0022");
    // The built message moves its buffer into a zmq frame. A new zmq message is then copied from
    // those bytes, so the block is read from a received frame and not from the builder.
    Message built(builder);
    zmq::message_t frame;
    built.transfer_to_zmq(frame);
    return Message(zmq::message_t(frame.data(), frame.size()));
}

}  // namespace

TEST(ReadBlockBuilder, a_long_read_is_cut_into_blocks_that_carry_every_sample_once) {
    const ReadHolder read = make_read(600000);
    const std::uint64_t block_size = 256000;
    const std::uint64_t duration = 600000;
    // Ceiling division: (600000 + 255999) / 256000 = 3 blocks.
    const std::uint64_t num_blocks = (duration + block_size - 1) / block_size;
    ASSERT_EQ(num_blocks, 3u);
    std::vector<std::int16_t> reassembled;
    for (std::uint64_t i = 0; i < num_blocks; ++i) {
        // Sample counts come out as 256000, 256000 and 600000 - 512000 = 88000.
        const std::uint64_t samples = std::min(block_size, duration - i * block_size);
        // The capacity grows with the sample count at two bytes per int16 sample, plus a fixed
        // margin.
        flatbuffers::FlatBufferBuilder builder((samples + 118) * 2);
        // The last argument, i * block_size, is the index of the block's first sample within the
        // read.
        Message message = as_received(builder, append_read_block_data(builder, read, samples, i, num_blocks, i * block_size));
        EXPECT_EQ(message.get_type(), i == 0 ? PASS_FIRST_RAW_BLOCK : PASS_NEXT_RAW_BLOCK);
        const auto* block = message.get_message_data()->content_as_ReadBlockData();
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->block_index(), i);
        EXPECT_EQ(block->num_blocks(), 3u);
        EXPECT_EQ(block->raw_data()->size(), i < 2 ? 256000u : 88000u);
        EXPECT_EQ(block->read_tag(), 5u);
        EXPECT_EQ(block->sub_tag(), 3u);
        EXPECT_EQ(block->duration(), 600000u);
        // A block with raw samples only has split_point -1 and no called data.
        EXPECT_EQ(block->split_point(), -1);
        EXPECT_EQ(block->called_data(), nullptr);
        reassembled.insert(reassembled.end(), block->raw_data()->begin(), block->raw_data()->end());
    }
    ASSERT_EQ(reassembled.size(), 600000u);
    // Sampling every 9973rd value plus the last one (599999 % 30011 = 29790) checks that the
    // blocks join in order with no gap or overlap.
    for (std::size_t i = 0; i < reassembled.size(); i += 9973) {
        EXPECT_EQ(reassembled[i], static_cast<std::int16_t>(i % 30011)) << i;
    }
    EXPECT_EQ(reassembled.back(), static_cast<std::int16_t>(599999 % 30011));
}

// A builder given this capacity never grows: growing would copy every sample a second time.
TEST(ReadBlockBuilder, the_capacity_of_a_block_holds_its_samples_and_every_text) {
    struct Case {
        const char* name;
        std::size_t samples;
        std::size_t text_length;  // of each optional text and of the ids
    };
    const std::vector<Case> cases{
        {"bare", 4000, 0},
        {"sequencer texts", 256000, 40},
        {"long texts", 1000, 300},
        {"no samples", 0, 40},
    };
    for (const auto& c : cases) {
        // At least one raw sample is stored so the dataset exists, while the block itself takes
        // c.samples, which is 0 in the "no samples" case.
        ReadHolder read = make_read(std::max<std::size_t>(c.samples, 1));
        if (c.text_length > 0) {
            const std::string text(c.text_length, 'x');
            for (const char* key : {"read_id", "strand_id", "run_id", "sequencing_kit", "flow_cell_product_code",
                                    "end_reason"}) {
                read.metadata.insert(key, text);
            }
            // channel and mux, together with run_id from the text keys, complete the duplex
            // triple, so the duplex table is included in the size check.
            read.metadata.insert("channel", std::int32_t{3});
            read.metadata.insert("mux", std::int32_t{2});
        }
        // The builder starts tiny and grows to fit, so GetSize() gives the real encoded size. That
        // size must fit the capacity, and the capacity may exceed it by at most 512 bytes.
        flatbuffers::FlatBufferBuilder builder(16);
        append_read_block_data(builder, read, c.samples, 0, 1, 0);
        EXPECT_LE(builder.GetSize(), read_block_capacity(read, c.samples)) << c.name;
        // Not wildly more than needed either: the capacity is allocated for every block.
        EXPECT_LE(read_block_capacity(read, c.samples), builder.GetSize() + 512) << c.name;
    }
}

TEST(ReadBlockBuilder, metadata_fields_and_their_defaults) {
    ReadHolder read = make_read(100);
    read.metadata.insert("sequencing_kit", std::string("KIT-1"));
    read.metadata.insert("end_reason", std::string("signal_positive"));
    read.metadata.insert("num_daqhost_events", std::uint64_t{12});
    flatbuffers::FlatBufferBuilder builder;
    Message message = as_received(builder, append_read_block_data(builder, read, 100, 0, 1, 0));
    const auto* block = message.get_message_data()->content_as_ReadBlockData();
    EXPECT_FLOAT_EQ(block->daq_offset(), 4.5f);
    EXPECT_FLOAT_EQ(block->daq_scaling(), 0.25f);
    EXPECT_FLOAT_EQ(block->sampling_rate(), 5000.f);
    EXPECT_EQ(block->read_id()->str(), "read-1");
    EXPECT_EQ(block->strand_id()->str(), "strand-1");
    // Absent optional keys do not throw: start_time becomes 0, and flow_cell_product_code and
    // duplex_pairing become null.
    EXPECT_EQ(block->start_time(), 0u) << "absent start time is sent as 0";
    EXPECT_EQ(block->num_daqhost_events(), 12u);
    EXPECT_EQ(block->sequencing_kit()->str(), "KIT-1");
    EXPECT_EQ(block->flow_cell_product_code(), nullptr);
    EXPECT_EQ(block->end_reason()->str(), "signal_positive");
    EXPECT_EQ(block->duplex_pairing(), nullptr);
}

TEST(ReadBlockBuilder, duplex_pairing_needs_all_three_keys_of_the_right_types) {
    ReadHolder partial = make_read(10);
    // channel and mux are stored as int, but without run_id the duplex offset is null and nothing
    // throws.
    partial.metadata.insert("channel", 7);
    partial.metadata.insert("mux", 2);
    flatbuffers::FlatBufferBuilder builder;
    EXPECT_TRUE(append_duplex_metadata(builder, partial).IsNull());

    ReadHolder full = make_read(10);
    full.metadata.insert("channel", 7);
    full.metadata.insert("mux", 2);
    full.metadata.insert("run_id", std::string("run-9"));
    flatbuffers::FlatBufferBuilder full_builder;
    Message message = as_received(full_builder, append_read_block_data(full_builder, full, 10, 0, 1, 0));
    const auto* pairing = message.get_message_data()->content_as_ReadBlockData()->duplex_pairing();
    ASSERT_NE(pairing, nullptr);
    EXPECT_EQ(pairing->channel(), 7);
    EXPECT_EQ(pairing->mux(), 2);
    EXPECT_EQ(pairing->run_id()->str(), "run-9");

    // The read model stores "mux" unsigned; callers may store it signed. Other types fail.
    full.metadata.insert("mux", 3u);
    flatbuffers::FlatBufferBuilder unsigned_builder;
    Message unsigned_message =
        as_received(unsigned_builder, append_read_block_data(unsigned_builder, full, 10, 0, 1, 0));
    EXPECT_EQ(unsigned_message.get_message_data()->content_as_ReadBlockData()->duplex_pairing()->mux(), 3);

    // Each store overwrites mux in the same read, so each pass checks one type. A wrongly typed
    // mux is reported as a missing key through out_of_range.
    for (const auto& store : std::vector<std::function<void(ReadHolder&)>>{
             [](ReadHolder& r) { r.metadata.insert("mux", std::string("2")); },
             [](ReadHolder& r) { r.metadata.insert("mux", std::uint64_t{2}); },
             [](ReadHolder& r) { r.metadata.insert("mux", std::int16_t{2}); }}) {
        store(full);
        flatbuffers::FlatBufferBuilder failing;
        expect_throw_text<std::out_of_range>([&] { append_read_block_data(failing, full, 10, 0, 1, 0); },
                                             "Key 'mux' not found.");
    }
}

TEST(ReadBlockBuilder, a_read_with_channel_mux_and_run_id_is_sent_and_then_rendered_as_sam) {
    // Typed as the read model keeps them: channel signed, mux unsigned.
    ReadHolder read = make_read(200);
    read.metadata.insert("channel", 7);
    read.metadata.insert("mux", 3u);
    read.metadata.insert("run_id", std::string("run-9"));
    flatbuffers::FlatBufferBuilder builder;
    Message message = as_received(builder, append_read_block_data(builder, read, 200, 0, 1, 0));
    const auto* pairing = message.get_message_data()->content_as_ReadBlockData()->duplex_pairing();
    ASSERT_NE(pairing, nullptr);
    EXPECT_EQ(pairing->channel(), 7);
    EXPECT_EQ(pairing->mux(), 3);
    // Tags follow the read's metadata: ns is the 200 samples, du is duration / sampling_rate = 200
    // / 5000 = 0.04, and pi is the read_id. mx comes before ch.
    EXPECT_EQ(interfaces::ReadAlignmentHelper::get_read_field_tags(read),
              "mx:i:3\tch:i:7\tns:i:200\tdu:f:0.04\tpi:Z:read-1\tdx:i:0");
}

TEST(ReadBlockBuilder, failures_in_the_order_they_are_checked) {
    struct Case {
        const char* name;
        std::function<void(ReadHolder&)> spoil;
        std::function<void(ReadHolder&, flatbuffers::FlatBufferBuilder&)> check;
    };
    // The exception argument is used only for its type, through decltype.
    const auto fails_with = [](auto exception_tag, std::string text) {
        return [text](ReadHolder& read, flatbuffers::FlatBufferBuilder& builder) {
            expect_throw_text<decltype(exception_tag)>([&] { append_read_block_data(builder, read, 10, 0, 1, 0); },
                                                       text);
        };
    };
    // Where one case spoils two things, the expected text shows which check runs first. Empty
    // datasets fail at map::at before the missing sampling rate is noticed. A wrongly typed
    // optional text fails before the missing duration. Absent optional texts stay allowed.
    const std::vector<Case> cases{
        {"no raw data, and no sampling rate either",
         [](ReadHolder& r) {
             r.datasets.clear();
             // The sampling rate is removed too, so this case shows that the raw-data lookup is
             // checked before sampling_rate.
             r.metadata.remove("sampling_rate");
         },
         fails_with(std::out_of_range(""), "map::at")},
        {"raw data of another type",
         [](ReadHolder& r) { r.datasets[ReadHolder::dataset::raw_data].own(std::vector<float>(10), DataSetType::Float); },
         fails_with(std::runtime_error(""), "Invalid array type requested.")},
        {"optional text of another type before a missing required key",
         [](ReadHolder& r) {
             r.metadata.insert("flow_cell_product_code", 3);
             // duration is removed as well, so this case shows that a wrongly typed optional text
             // is reported before the missing duration.
             r.metadata.remove("duration");
         },
         fails_with(std::out_of_range(""), "Key 'flow_cell_product_code' not found.")},
        {"duration of another type", [](ReadHolder& r) { r.metadata.insert("duration", 10u); },
         fails_with(std::out_of_range(""), "Key 'duration' not found.")},
        {"missing strand id", [](ReadHolder& r) { r.metadata.remove("strand_id"); },
         fails_with(std::out_of_range(""), "Key 'strand_id' not found.")},
        {"start time of another type", [](ReadHolder& r) { r.metadata.insert("start_time", 5); },
         fails_with(std::out_of_range(""), "Key 'start_time' not found.")},
        {"missing sampling rate", [](ReadHolder& r) { r.metadata.remove("sampling_rate"); },
         fails_with(std::out_of_range(""), "Key 'sampling_rate' not found.")},
        {"a block beyond the raw samples",
         [](ReadHolder& r) { r.datasets[ReadHolder::dataset::raw_data].own(std::vector<short>(4), DataSetType::Int16); },
         fails_with(std::out_of_range(""), "Read block [0, 10) lies outside the 4 raw samples of the read")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils a fresh read and uses a fresh builder, so no spoil carries over to the
        // next case.
        ReadHolder read = make_read(10);
        c.spoil(read);
        flatbuffers::FlatBufferBuilder builder;
        c.check(read, builder);
    }
}

TEST(BarcodingBuilder, writes_every_field_and_defaults_for_missing_ones) {
    const auto build = [](const ReadHolder& read) {
        auto builder = std::make_unique<flatbuffers::FlatBufferBuilder>();
        // The union root is finished so that GetRoot can read it back directly.
        builder->Finish(append_barcoding_arrangements(*builder, read));
        return builder;
    };
    // An empty read still gets empty strings, not null ones, and both front and rear tables; only
    // barcode_id stays null.
    const ReadHolder empty;
    auto empty_builder = build(empty);
    const auto* none = flatbuffers::GetRoot<skiff_ipc::BarcodeArrangementResults>(empty_builder->GetBufferPointer());
    EXPECT_EQ(none->barcode_kit()->str(), "");
    EXPECT_EQ(none->barcode_arrangement()->str(), "");
    EXPECT_EQ(none->barcode_variant()->str(), "");
    ASSERT_NE(none->front(), nullptr);
    ASSERT_NE(none->rear(), nullptr);
    EXPECT_EQ(none->front()->barcode_id(), nullptr);

    ReadHolder read;
    read.metadata.insert("barcode_kit", std::string("FRY-BC12"));
    read.metadata.insert("barcode_arrangement", std::string("barcode05"));
    read.metadata.insert("barcode_variant", std::string("var1"));
    read.metadata.insert("barcode_score", 71.5f);
    read.metadata.insert("trim_front", 30);
    read.metadata.insert("trim_rear", 25);
    read.metadata.insert("barcode_front_score", 80.f);
    read.metadata.insert("barcode_front_begin_index", 3);
    read.metadata.insert("barcode_front_foundseq_length", 24);
    read.metadata.insert("barcode_rear_score", 60.f);
    read.metadata.insert("barcode_rear_end_index", 900);
    read.metadata.insert("barcode_rear_foundseq_length", 22);
    // Replacing trim_rear with a string is not an error here: unlike block metadata, a wrongly
    // typed barcoding value is written as 0.
    read.metadata.insert("trim_rear", std::string("not a number"));  // wrong type: written as 0
    auto builder = build(read);
    const auto* results = flatbuffers::GetRoot<skiff_ipc::BarcodeArrangementResults>(builder->GetBufferPointer());
    EXPECT_EQ(results->barcode_kit()->str(), "FRY-BC12");
    EXPECT_EQ(results->barcode_arrangement()->str(), "barcode05");
    EXPECT_EQ(results->barcode_variant()->str(), "var1");
    EXPECT_FLOAT_EQ(results->barcode_score(), 71.5f);
    EXPECT_EQ(results->trim_front(), 30);
    EXPECT_EQ(results->trim_rear(), 0);
    EXPECT_FLOAT_EQ(results->front()->score(), 80.f);
    EXPECT_EQ(results->front()->index(), 3);
    EXPECT_EQ(results->front()->foundseq_length(), 24);
    EXPECT_FLOAT_EQ(results->rear()->score(), 60.f);
    EXPECT_EQ(results->rear()->index(), 900);
    EXPECT_EQ(results->rear()->foundseq_length(), 22);
}

TEST(AlignmentBuilder, rows_take_their_sam_line_and_as_many_bed_lines_as_they_hit) {
    ReadHolder read;
    flatbuffers::FlatBufferBuilder nothing;
    // Without an align_results dataset, the offset is null.
    EXPECT_TRUE(append_alignment_results(nothing, read).IsNull());

    auto table = interfaces::ReadAlignmentHelper::create_alignment_table(3);
    table.write_fixed_string("Genome", 0, "chr1");
    table.write_fixed_string("Genome", 1, "chr2");
    table.write_fixed_string("Genome", 2, "chrM");
    auto bed_hits = table.view_field<std::int32_t>("BedHits");
    // BedHits of 2, 0 and -1 make row 0 take two BED lines, row 1 none, and row 2, being negative,
    // none either.
    bed_hits[0] = 2;
    bed_hits[1] = 0;
    bed_hits[2] = -1;
    table.view_field<std::int8_t>("Direction")[0] = '+';
    table.view_field<std::int8_t>("Direction")[1] = '-';
    table.view_field<std::int32_t>("GenomeStart")[0] = 100;
    table.view_field<std::int32_t>("MappingQuality")[1] = 60;
    table.view_field<float>("Identity")[0] = 0.97f;
    table.view_field<std::uint8_t>("IsSecondary")[1] = 1;
    table.view_field<std::uint8_t>("IsSupplementary")[2] = 1;
    read.datasets[ReadHolder::dataset::align_results].own(std::move(table));
    // SAM lines are given out one per row, so row 2 finds the text used up. BED lines are used in
    // order, so "bed c" is left over.
    read.metadata.insert("alignment_sam_record", std::string("sam one\nsam two"));
    read.metadata.insert("alignment_bed_lines", std::string("bed a\nbed b\nbed c"));

    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(append_alignment_results(builder, read));
    const auto* rows =
        flatbuffers::GetRoot<flatbuffers::Vector<flatbuffers::Offset<skiff_ipc::AlignmentResults>>>(builder.GetBufferPointer());
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ(rows->Get(0)->genome()->str(), "chr1");
    EXPECT_EQ(rows->Get(0)->sam_record()->str(), "sam one");
    EXPECT_EQ(rows->Get(0)->bed_line()->str(), "bed a\nbed b");
    EXPECT_EQ(rows->Get(0)->bed_hits(), 2);
    EXPECT_EQ(rows->Get(0)->direction(), '+');
    EXPECT_EQ(rows->Get(0)->genome_start(), 100);
    EXPECT_FLOAT_EQ(rows->Get(0)->identity(), 0.97f);
    EXPECT_EQ(rows->Get(1)->sam_record()->str(), "sam two");
    EXPECT_EQ(rows->Get(1)->bed_line()->str(), "");
    EXPECT_EQ(rows->Get(1)->direction(), '-');
    EXPECT_EQ(rows->Get(1)->mapping_quality(), 60);
    EXPECT_TRUE(rows->Get(1)->is_secondary());
    EXPECT_EQ(rows->Get(2)->sam_record()->str(), "") << "SAM text exhausted";
    EXPECT_EQ(rows->Get(2)->bed_line()->str(), "") << "negative hits take no lines";
    EXPECT_TRUE(rows->Get(2)->is_supplementary());
}

TEST(AlignmentBuilder, bed_hits_without_bed_lines_violate_a_contract_and_never_loop_forever) {
    ReadHolder read;
    auto table = interfaces::ReadAlignmentHelper::create_alignment_table(1);
    // Asking for 2000000000 lines from one available line breaks the contract.
    table.view_field<std::int32_t>("BedHits")[0] = 2000000000;
    read.datasets[ReadHolder::dataset::align_results].own(std::move(table));
    read.metadata.insert("alignment_bed_lines", std::string("only one"));
    EXPECT_TRUE(readferry_test::violates_contract([&] {
        flatbuffers::FlatBufferBuilder builder;
        append_alignment_results(builder, read);
    }));

    // With log_only, building completes and row 0 gets just the one available line. The previous
    // policy is restored right after.
    const auto previous =
        common::contract::set_contract_violation_policy(common::contract::ContractViolationPolicy::log_only);
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(append_alignment_results(builder, read));
    common::contract::set_contract_violation_policy(previous);
    const auto* rows =
        flatbuffers::GetRoot<flatbuffers::Vector<flatbuffers::Offset<skiff_ipc::AlignmentResults>>>(builder.GetBufferPointer());
    EXPECT_EQ(rows->Get(0)->bed_line()->str(), "only one");
}

TEST(ReadBatchBuilder, whole_reads_collected_in_one_batch_message) {
    const ReadHolder first = make_read(150);
    ReadHolder second = make_read(300);
    second.read_tag = 9;
    // Both blocks go into one builder before the batch table that refers to them.
    flatbuffers::FlatBufferBuilder builder(2 * (450 + 100 * 2 + 20));
    std::vector<flatbuffers::Offset<skiff_ipc::ReadBlockData>> blocks{append_read_block_data(builder, first, 150, 0, 1, 0),
                                                                       append_read_block_data(builder, second, 300, 0, 1, 0)};
    const auto batch = skiff_ipc::CreateReadBatchDataDirect(builder, skiff_ipc::ReadBatchType::PASS_READ_BATCH, &blocks);
    const skiff_ipc::ProtocolVersion version(22, 0, 0);
    builder.Finish(skiff_ipc::CreateMessageData(builder, &version, builder.CreateString("conn"),
                                                skiff_ipc::Content::ReadBatchData, batch.Union()),
                   "0022");
    // Here the Message is built straight from the builder, without a zmq round trip. Its type
    // comes from the batch type, while each block keeps its own block type.
    Message message(builder);
    EXPECT_EQ(message.get_type(), PASS_READ_BATCH);
    const auto* read_blocks = message.get_message_data()->content_as_ReadBatchData()->blocks();
    ASSERT_EQ(read_blocks->size(), 2u);
    EXPECT_EQ(read_blocks->Get(1)->read_tag(), 9u);
    EXPECT_EQ(read_blocks->Get(1)->raw_data()->size(), 300u);
    EXPECT_EQ(read_blocks->Get(0)->type(), skiff_ipc::ReadBlockType::PASS_FIRST_RAW_BLOCK);
}
