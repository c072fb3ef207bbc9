/*
 * Turns a read's metadata and raw samples into FlatBuffers wire tables inside a builder that the
 * caller owns. Three local lookup helpers set the policy for each key. required throws the same
 * out_of_range for a key that is missing or stored under another type. optional_strict accepts
 * absence but not a wrong type. value_or falls back silently in both cases. append_read_block_data
 * creates every child object (sample vector, texts, pairing table) before it opens the
 * ReadBlockData table, because a FlatBuffers builder cannot create objects while a table is under
 * construction. read_block_capacity sizes a builder for that block in advance. The barcoding and
 * alignment writers build the result tables in the shape the server returns.
 */
#include "ipc_tools/fbbuilder_read_helper.h"

#include "common/contract.h"
#include "interfaces/read_alignment.h"

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ipc_tools {

namespace {

using interfaces::ReadHolder;
using keel::data_wrappers::v2::Metadata;

// Every required lookup goes through here, so a missing key and a key stored under another type
// raise the identical message, e.g. "Key 'duration' not found.".
[[noreturn]] void key_not_found(const std::string& key) {
    std::string text = "Key '";
    text += key;
    text += "' not found.";
    throw std::out_of_range(text);
}

// A value that must be present with exactly this type.
template <typename T>
const T& required(const Metadata& metadata, const std::string& key) {
    // A false return and a null pointer both end in key_not_found, so this never dereferences
    // null; the caller receives either a reference or an exception.
    const T* value = nullptr;
    if (!metadata.extract(key, value) || value == nullptr) {
        key_not_found(key);
    }
    return *value;
}

// Absent: no value. Present with another type: the same error as a missing required key.
template <typename T>
std::optional<T> optional_strict(const Metadata& metadata, const std::string& key) {
    // Checking exists first separates an absent key, which gives no value, from a present but
    // mistyped one, which falls through to required and throws; the found value is copied into the
    // optional.
    if (!metadata.exists(key)) {
        return std::nullopt;
    }
    return required<T>(metadata, key);
}

// Absent or of another type: the fallback.
template <typename T>
T value_or(const Metadata& metadata, const std::string& key, T fallback) {
    // Never throws for a missing or mistyped key; e.g. a "trim_front" stored as uint32 instead of
    // int32 yields the fallback.
    const T* value = nullptr;
    return metadata.extract(key, value) && value != nullptr ? *value : fallback;
}

// "mux" as the wire's int32 whichever 32-bit width it was stored with: the read model keeps it
// unsigned, while callers may hand it in signed.
std::int32_t mux_of(const Metadata& metadata) {
    // The unsigned width is tried first, and the cast leaves any value up to 2147483647 unchanged.
    // If neither width holds "mux", required throws the usual "Key 'mux' not found.".
    const std::uint32_t* unsigned_mux = nullptr;
    if (metadata.extract("mux", unsigned_mux) && unsigned_mux != nullptr) {
        return static_cast<std::int32_t>(*unsigned_mux);
    }
    return required<std::int32_t>(metadata, "mux");
}

// An absent key gives a null offset so the caller can skip the field. The text is written into the
// builder immediately, so this must run before any table is started.
flatbuffers::Offset<flatbuffers::String> optional_string(flatbuffers::FlatBufferBuilder& builder,
                                                         const Metadata& metadata, const std::string& key) {
    const auto text = optional_strict<std::string>(metadata, key);
    return text ? builder.CreateString(*text) : flatbuffers::Offset<flatbuffers::String>();
}

}  // namespace

// Counts only the six keys found as std::string; keys of any other type add nothing. E.g. 4000
// samples, a 36-character read_id and strand_id and no other texts give 4000 * 2 + 256 + (36 + 8)
// * 2 = 8344 bytes.
std::size_t read_block_capacity(const ReadHolder& read, std::uint64_t num_samples) {
    // The block's table and vtable, the pairing table, the vector's length and the padding
    // before each, with room to spare.
    constexpr std::size_t TABLES = 256;
    // A text's length prefix, terminator and padding.
    constexpr std::size_t PER_TEXT = 8;
    std::size_t bytes = static_cast<std::size_t>(num_samples) * sizeof(std::int16_t) + TABLES;
    for (const char* key : {"read_id", "strand_id", "run_id", "sequencing_kit", "flow_cell_product_code", "end_reason"}) {
        const std::string* text = nullptr;
        if (read.metadata.extract(key, text) && text != nullptr) {
            bytes += text->size() + PER_TEXT;
        }
    }
    return bytes;
}

flatbuffers::Offset<skiff_ipc::DuplexPairingData> append_duplex_metadata(flatbuffers::FlatBufferBuilder& builder,
                                                                         const ReadHolder& read) {
    // All three keys are checked with exists before any lookup, so a read lacking one of them
    // yields a null offset instead of an exception; a key present under the wrong type still
    // throws from required or mux_of.
    const auto& metadata = read.metadata;
    if (!metadata.exists("channel") || !metadata.exists("mux") || !metadata.exists("run_id")) {
        return 0;
    }
    const auto& run_id = required<std::string>(metadata, "run_id");
    const auto channel = required<std::int32_t>(metadata, "channel");
    const auto mux = mux_of(metadata);
    // The run id string is created while the arguments are evaluated, so it is finished before
    // CreateDuplexPairingData opens its table.
    return skiff_ipc::CreateDuplexPairingData(builder, channel, mux, builder.CreateString(run_id));
}

flatbuffers::Offset<skiff_ipc::ReadBlockData> append_read_block_data(flatbuffers::FlatBufferBuilder& builder,
                                                                      const ReadHolder& read, std::uint64_t num_samples,
                                                                      std::uint64_t block_index,
                                                                      std::uint64_t num_blocks,
                                                                      std::uint64_t sample_offset) {
    // The read's tag is narrowed to its low 32 bits for the wire.
    return append_read_block_data(builder, read, num_samples, block_index, num_blocks, sample_offset,
                                  static_cast<std::uint32_t>(read.read_tag));
}

flatbuffers::Offset<skiff_ipc::ReadBlockData> append_read_block_data(flatbuffers::FlatBufferBuilder& builder,
                                                                      const ReadHolder& read, std::uint64_t num_samples,
                                                                      std::uint64_t block_index,
                                                                      std::uint64_t num_blocks,
                                                                      std::uint64_t sample_offset,
                                                                      std::uint32_t wire_tag) {
    // 1. The raw samples, copied once straight into the builder.
    const auto samples = read.datasets.at(ReadHolder::dataset::raw_data).get_vec<std::int16_t>();
    // Written as a subtraction so that sample_offset + num_samples cannot overflow. With 1000
    // samples, offset 900 and count 200 fail because 200 > 100, while offset 900 and count 100
    // pass.
    if (sample_offset > samples.size() || num_samples > samples.size() - sample_offset) {
        // A duration that exceeds the raw data must not make the builder read past it.
        throw std::out_of_range("Read block [" + std::to_string(sample_offset) + ", " +
                                std::to_string(sample_offset + num_samples) + ") lies outside the " +
                                std::to_string(samples.size()) + " raw samples of the read");
    }
    // An empty raw dataset may have a null data pointer, so no offset is added to it; the check
    // above then forces offset and count to 0, which writes an empty vector.
    const auto raw = builder.CreateVector(samples.data() == nullptr ? nullptr : samples.data() + sample_offset,
                                          static_cast<std::size_t>(num_samples));

    // 2. The block kind.
    const auto type = block_index == 0 ? skiff_ipc::ReadBlockType::PASS_FIRST_RAW_BLOCK
                                       : skiff_ipc::ReadBlockType::PASS_NEXT_RAW_BLOCK;

    // 3. Optional texts; present with another type is an error.
    const auto& metadata = read.metadata;
    // Each text and the pairing table are finished before ReadBlockDataBuilder exists below,
    // because the builder cannot create objects inside an open table.
    const auto sequencing_kit = optional_string(builder, metadata, "sequencing_kit");
    const auto flow_cell = optional_string(builder, metadata, "flow_cell_product_code");
    const auto end_reason = optional_string(builder, metadata, "end_reason");

    // 4. Duplex pairing.
    const auto pairing = append_duplex_metadata(builder, read);

    // 5. Required keys, then the optional counters, then the sampling rate.
    const auto duration = required<std::uint64_t>(metadata, "duration");
    // The scalars are also fetched before the table starts, so a missing required key throws while
    // no table is open.
    const auto daq_offset = required<float>(metadata, "daq_offset");
    const auto daq_scaling = required<float>(metadata, "daq_scaling");
    const auto read_id = builder.CreateString(required<std::string>(metadata, "read_id"));
    const auto strand_id = builder.CreateString(required<std::string>(metadata, "strand_id"));
    // Absent counters default to 0, but a counter stored as anything other than uint64 still
    // throws.
    const auto start_time = optional_strict<std::uint64_t>(metadata, "start_time").value_or(0);
    const auto num_daqhost_events = optional_strict<std::uint64_t>(metadata, "num_daqhost_events").value_or(0);
    const auto sampling_rate = required<float>(metadata, "sampling_rate");

    // 6. The table.
    skiff_ipc::ReadBlockDataBuilder block(builder);
    // Each add call stores its field under the schema's id for that field, so the order of these
    // calls does not change what a reader sees.
    block.add_type(type);
    block.add_read_tag(wire_tag);
    block.add_block_index(static_cast<std::uint32_t>(block_index));
    block.add_num_blocks(static_cast<std::uint32_t>(num_blocks));
    // duration, block_index and num_blocks are narrowed to 32 bits; values above 4294967295 keep
    // only their low bits.
    block.add_duration(static_cast<std::uint32_t>(duration));
    block.add_daq_offset(daq_offset);
    block.add_daq_scaling(daq_scaling);
    block.add_read_id(read_id);
    block.add_raw_data(raw);
    block.add_sub_tag(static_cast<std::uint32_t>(read.sub_tag));
    block.add_strand_id(strand_id);
    block.add_start_time(start_time);
    block.add_num_daqhost_events(num_daqhost_events);
    block.add_sampling_rate(sampling_rate);
    // Null offsets are skipped rather than added, so those fields are absent on the wire instead
    // of referring to offset 0.
    if (!pairing.IsNull()) {
        block.add_duplex_pairing(pairing);
    }
    if (!sequencing_kit.IsNull()) {
        block.add_sequencing_kit(sequencing_kit);
    }
    if (!flow_cell.IsNull()) {
        block.add_flow_cell_product_code(flow_cell);
    }
    if (!end_reason.IsNull()) {
        block.add_end_reason(end_reason);
    }
    // Every block built here carries split_point -1.
    block.add_split_point(-1);
    return block.Finish();
}

flatbuffers::Offset<skiff_ipc::BarcodeArrangementResults> append_barcoding_arrangements(
    flatbuffers::FlatBufferBuilder& builder, const ReadHolder& read) {
    // Every lookup uses value_or, so a mistyped value silently becomes an empty text or a zero.
    // The three strings and both end tables are created before the arrangement table that refers
    // to them.
    const auto& m = read.metadata;
    const auto kit = builder.CreateString(value_or<std::string>(m, "barcode_kit", ""));
    const auto arrangement = builder.CreateString(value_or<std::string>(m, "barcode_arrangement", ""));
    const auto variant = builder.CreateString(value_or<std::string>(m, "barcode_variant", ""));
    const auto front = skiff_ipc::CreateBarcodeResults(builder, 0, value_or<float>(m, "barcode_front_score", 0.f),
                                                       value_or<std::int32_t>(m, "barcode_front_begin_index", 0),
                                                       value_or<std::int32_t>(m, "barcode_front_foundseq_length", 0));
    // The rear result takes barcode_rear_end_index in the position where the front result takes
    // barcode_front_begin_index.
    const auto rear = skiff_ipc::CreateBarcodeResults(builder, 0, value_or<float>(m, "barcode_rear_score", 0.f),
                                                      value_or<std::int32_t>(m, "barcode_rear_end_index", 0),
                                                      value_or<std::int32_t>(m, "barcode_rear_foundseq_length", 0));
    return skiff_ipc::CreateBarcodeArrangementResults(
        builder, value_or<std::int32_t>(m, "trim_front", 0), value_or<std::int32_t>(m, "trim_rear", 0), arrangement,
        kit, variant, value_or<float>(m, "barcode_score", 0.f), front, rear);
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<skiff_ipc::AlignmentResults>>> append_alignment_results(
    flatbuffers::FlatBufferBuilder& builder, const ReadHolder& read) {
    using interfaces::ReadAlignmentHelper;
    // Without alignment data nothing is written and the null offset 0 is returned.
    if (!ReadAlignmentHelper::read_holder_contains_alignment_data(read)) {
        return 0;
    }
    const auto table = ReadAlignmentHelper::create_alignment_table_from_read_holder(read);
    const auto direction = table.view_field<std::int8_t>("Direction");
    const auto genome_start = table.view_field<std::int32_t>("GenomeStart");
    const auto genome_end = table.view_field<std::int32_t>("GenomeEnd");
    const auto strand_start = table.view_field<std::int32_t>("StrandStart");
    const auto strand_end = table.view_field<std::int32_t>("StrandEnd");
    const auto num_events = table.view_field<std::int32_t>("NumEvents");
    const auto num_insertions = table.view_field<std::int32_t>("NumInsertions");
    const auto num_deletions = table.view_field<std::int32_t>("NumDeletions");
    const auto num_aligned = table.view_field<std::int32_t>("NumAligned");
    const auto num_correct = table.view_field<std::int32_t>("NumCorrect");
    const auto strand_score = table.view_field<std::int32_t>("StrandScore");
    const auto bed_hits = table.view_field<std::int32_t>("BedHits");
    const auto mapping_quality = table.view_field<std::int32_t>("MappingQuality");
    const auto coverage = table.view_field<float>("Coverage");
    const auto identity = table.view_field<float>("Identity");
    const auto accuracy = table.view_field<float>("Accuracy");
    const auto is_secondary = table.view_field<std::uint8_t>("IsSecondary");
    const auto is_supplementary = table.view_field<std::uint8_t>("IsSupplementary");
    (void)table.field("Genome");  // a missing column fails here, before anything is written

    const std::string sam_text = value_or<std::string>(read.metadata, "alignment_sam_record", "");
    const std::string bed_text = value_or<std::string>(read.metadata, "alignment_bed_lines", "");
    std::istringstream sam_lines(sam_text);
    std::istringstream bed_lines(bed_text);

    std::vector<flatbuffers::Offset<skiff_ipc::AlignmentResults>> rows;
    rows.reserve(table.num_rows());
    for (std::uint64_t row = 0; row < table.num_rows(); ++row) {
        // Each row's strings are created before CreateAlignmentResults opens that row's table, and
        // every row table before the vector that lists their offsets.
        const auto genome = builder.CreateString(table.read_fixed_string("Genome", row));
        std::string sam_line;
        // A missing SAM line leaves sam_line empty instead of failing.
        std::getline(sam_lines, sam_line);
        std::string bed;
        for (std::int32_t hit = 0; hit < bed_hits[row]; ++hit) {
            std::string bed_line;
            std::getline(bed_lines, bed_line);
            ZEL_CONTRACT(!bed_line.empty(), "BED hit without a corresponding BED line: " + bed_text);
            if (bed_line.empty() && !bed_lines) {
                break;  // only reached when the policy lets the violation pass: no more lines to wait for
            }
            // A row's BED lines are joined with "\n", with no trailing newline.
            if (hit > 0) {
                bed += "\n";
            }
            bed += bed_line;
        }
        const auto sam_offset = builder.CreateString(sam_line);
        const auto bed_offset = builder.CreateString(bed);
        // Direction is narrowed from int8 to uint8, and each flag becomes true for any nonzero
        // byte.
        rows.push_back(skiff_ipc::CreateAlignmentResults(
            builder, genome, genome_start[row], genome_end[row], strand_start[row], strand_end[row], num_events[row],
            num_insertions[row], num_deletions[row], num_aligned[row], num_correct[row], coverage[row], identity[row],
            accuracy[row], strand_score[row], sam_offset, bed_hits[row], bed_offset,
            static_cast<std::uint8_t>(direction[row]), mapping_quality[row], is_secondary[row] != 0,
            is_supplementary[row] != 0));
    }
    // The vector keeps the rows in table order.
    return builder.CreateVector(rows);
}

}  // namespace ipc_tools
