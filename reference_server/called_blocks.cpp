/*
 * Serialises called reads into flatbuffers reply messages. Each block is built by slicing the
 * read's bases, qualities, moves and modified-base rows for its index, then nesting them in a
 * CalledBlockData table inside a ReadBlockData table. Single-read replies and completed batches
 * share the same block builder. Every string, vector and child table is created before the table
 * builder that refers to it is started, because a flatbuffers table must not be interleaved with
 * the creation of other objects.
 */
#include "reference_server/called_blocks.h"

#include "reference_server/catalogue.h"

#include <algorithm>
#include <limits>

namespace ferry_server {

namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Half-open [first, end) index range.
struct Range {
    std::size_t first;
    std::size_t end;
};

// Bases and moves of block `index`.
std::pair<Range, Range> block_ranges(const CalledRead& read, std::uint32_t index, std::size_t block_bases) {
    const auto& call = read.call;
    const std::size_t length = call.sequence.size();
    // A zero block size is treated as 1 so the ranges still advance.
    const std::size_t per_block = std::max<std::size_t>(block_bases, 1);
    // Clamping to the sequence length turns an index past the end into an empty range instead of
    // an out-of-bounds slice.
    const Range bases{std::min(length, index * per_block), std::min(length, (index + 1) * per_block)};
    // The move index of the n-th base (the n-th 1); the end of the moves past the last base.
    const auto move_of_base = [&call](std::size_t n) {
        std::size_t seen = 0;
        for (std::size_t i = 0; i < call.moves.size(); ++i) {
            // The post-increment compares the count before this 1 is included, so n = 0 matches
            // the first 1 in moves.
            if (call.moves[i] == 1 && seen++ == n) {
                return i;
            }
        }
        return call.moves.size();
    };
    // Block 0 starts at move 0, so strides before the first base travel with it. For example, with
    // moves 1,0,1,1,0 and 2 bases per block, block 0 gets bases [0, 2) and moves [0, 3), and block
    // 1 gets base [2, 3) and moves [3, 5).
    const std::size_t first_move = index == 0 ? 0 : move_of_base(bases.first);
    const std::size_t end_move = bases.end < length ? move_of_base(bases.end) : call.moves.size();
    return {bases, Range{first_move, end_move}};
}

// Both per-end results are finished before the arrangement table because they are its children.
Offset<skiff_ipc::BarcodeArrangementResults> append_barcoding(FlatBufferBuilder& builder, const BarcodeCall& call) {
    const auto front = skiff_ipc::CreateBarcodeResults(builder, 0, call.front.score, call.front.index,
                                                       call.front.foundseq_length);
    const auto rear =
        skiff_ipc::CreateBarcodeResults(builder, 0, call.rear.score, call.rear.index, call.rear.foundseq_length);
    return skiff_ipc::CreateBarcodeArrangementResultsDirect(builder, call.trim_front, call.trim_rear,
                                                            call.arrangement.c_str(), call.kit.c_str(),
                                                            call.variant.c_str(), call.score, front, rear);
}

// Builds one results table per alignment record, in the same order as the records.
Offset<flatbuffers::Vector<Offset<skiff_ipc::AlignmentResults>>> append_alignments(
    FlatBufferBuilder& builder, const std::vector<AlignmentRecord>& alignments) {
    std::vector<Offset<skiff_ipc::AlignmentResults>> results;
    results.reserve(alignments.size());
    for (const auto& a : alignments) {
        results.push_back(skiff_ipc::CreateAlignmentResultsDirect(
            builder, a.genome.c_str(), a.genome_start, a.genome_end, a.strand_start, a.strand_end, a.num_events,
            a.num_insertions, a.num_deletions, a.num_aligned, a.num_correct, a.coverage, a.identity, a.accuracy,
            a.strand_score, a.sam_record.c_str(), a.bed_hits, a.bed_line.c_str(), static_cast<std::uint8_t>(a.direction),
            a.mapping_quality, a.is_secondary, a.is_supplementary));
    }
    return builder.CreateVector(results);
}

Offset<skiff_ipc::ReadBlockData> append_block(FlatBufferBuilder& builder, const CalledRead& read,
                                              skiff_ipc::ReadBlockType type, std::uint32_t index,
                                              std::uint32_t num_blocks, std::size_t block_bases, bool with_moves) {
    const auto& call = read.call;
    const auto [bases, moves] = block_ranges(read, index, block_bases);
    // Sequence and quality strings are the same slice because qstring holds one character per
    // base.
    const auto sequence = builder.CreateString(call.sequence.data() + bases.first, bases.end - bases.first);
    const auto qstring = builder.CreateString(call.qstring.data() + bases.first, bases.end - bases.first);
    // The offset stays null when moves are not wanted, and is only added to the table under the
    // same flag.
    Offset<flatbuffers::Vector<std::uint8_t>> move_vector;
    if (with_moves) {
        move_vector = builder.CreateVector(call.moves.data() + moves.first, moves.end - moves.first);
    }
    const auto basecall_type = builder.CreateString(read.basecall_type);
    const auto model_version = builder.CreateString(read.model_version_id);
    const auto modbase_version = builder.CreateString(read.modbase_model_version_id);
    Offset<skiff_ipc::BaseModData> base_mods;
    if (const auto& mods = read.modified_bases) {
        // Probabilities are stored row-major with `channels` values per base. For example, with 2
        // channels and bases [4, 8), the block takes 8 values starting at element 8.
        const auto rows = mods->probabilities.data() + bases.first * mods->channels;
        base_mods = skiff_ipc::CreateBaseModData(
            builder, builder.CreateString(mods->alphabet), builder.CreateString(mods->long_names),
            builder.CreateString(mods->context), builder.CreateVector(rows, (bases.end - bases.first) * mods->channels));
    }
    Offset<skiff_ipc::BarcodeArrangementResults> barcoding;
    Offset<flatbuffers::Vector<Offset<skiff_ipc::AlignmentResults>>> alignments;
    // Barcoding and alignments are attached to block 0 only; later blocks leave these offsets
    // null.
    if (index == 0 && read.barcoding) {
        barcoding = append_barcoding(builder, *read.barcoding);
    }
    if (index == 0 && !read.alignments.empty()) {
        alignments = append_alignments(builder, read.alignments);
    }
    const auto scaling = skiff_ipc::CreateScalingData(builder, call.median_pa, call.med_abs_dev_pa,
                                                      builder.CreateString("ferry_model_v1"));

    // From here until Finish, only scalars and already created offsets may be added.
    skiff_ipc::CalledBlockDataBuilder called(builder);
    if (with_moves) {
        // The move count is the read's total, not the size of this block's slice.
        called.add_num_moves(static_cast<std::uint32_t>(call.moves.size()));
        called.add_moves(move_vector);
    }
    // The sequence length is the whole read's length, so the client can tell how many bases
    // remain.
    called.add_sequence_length(static_cast<std::uint32_t>(call.sequence.size()));
    called.add_mean_qscore(call.mean_qscore);
    called.add_median(call.median_pa);
    called.add_med_abs_dev(call.med_abs_dev_pa);
    called.add_model_stride(read.model_stride);
    called.add_trimmed_samples(static_cast<std::uint32_t>(call.trimmed_samples));
    called.add_sequence(sequence);
    called.add_qstring(qstring);
    called.add_basecall_type(basecall_type);
    called.add_scaling(scaling);
    called.add_model_version_id(model_version);
    called.add_modbase_model_version_id(modbase_version);
    called.add_poly_tail_length(read.poly_tail_length);
    called.add_strand_orientation(read.strand_orientation);
    // Optional children are added only when they were built; a null offset would be meaningless
    // here.
    if (!base_mods.IsNull()) {
        called.add_base_mod_data(base_mods);
    }
    if (!barcoding.IsNull()) {
        called.add_barcoding(barcoding);
    }
    if (!alignments.IsNull()) {
        called.add_alignments(alignments);
    }
    const auto called_data = called.Finish();

    // These strings are created after the inner table is finished and before the outer builder
    // starts.
    const auto read_id = builder.CreateString(read.read_id);
    const auto strand_id = builder.CreateString(read.strand_id);
    Offset<flatbuffers::String> duplex_strand_1;
    Offset<flatbuffers::String> duplex_strand_2;
    // Both duplex strands are written whenever the first one is set, even if the second is empty.
    if (!read.duplex_strand_1.empty()) {
        duplex_strand_1 = builder.CreateString(read.duplex_strand_1);
        duplex_strand_2 = builder.CreateString(read.duplex_strand_2);
    }
    skiff_ipc::ReadBlockDataBuilder block(builder);
    block.add_type(type);
    block.add_read_tag(read.read_tag);
    block.add_block_index(index);
    block.add_num_blocks(num_blocks);
    block.add_duration(read.duration);
    block.add_daq_offset(read.daq_offset);
    block.add_daq_scaling(read.daq_scaling);
    block.add_read_id(read_id);
    block.add_called_data(called_data);
    block.add_sub_tag(read.sub_tag);
    block.add_strand_id(strand_id);
    block.add_start_time(read.start_time);
    block.add_num_daqhost_events(read.num_daqhost_events);
    block.add_sampling_rate(read.sampling_rate);
    block.add_split_point(read.split_point);
    if (!duplex_strand_1.IsNull()) {
        block.add_duplex_strand_1(duplex_strand_1);
        block.add_duplex_strand_2(duplex_strand_2);
    }
    block.add_is_duplex_parent(read.is_duplex_parent);
    return block.Finish();
}

// Room for the texts and moves of a block, so that building rarely reallocates.
std::size_t capacity_for(const CalledRead& read) {
    std::size_t capacity =
        512 + 2 * read.call.sequence.size() + read.call.moves.size() + read.read_id.size() + read.strand_id.size();
    if (read.modified_bases) {
        capacity += read.modified_bases->probabilities.size() + 64;
    }
    for (const auto& alignment : read.alignments) {
        capacity += 256 + alignment.sam_record.size() + alignment.bed_line.size();
    }
    return capacity;
}

}  // namespace

// Ceiling division clamped to at least 1. For example, 1000 bases at 400 per block gives (1000 +
// 399) / 400 = 3 blocks, and an empty sequence gives 0, which becomes 1 so that one block is still
// sent.
std::uint32_t called_block_count(const CalledRead& read, std::size_t block_bases) {
    const std::size_t per_block = std::max<std::size_t>(block_bases, 1);
    const std::size_t blocks = (read.call.sequence.size() + per_block - 1) / per_block;
    return static_cast<std::uint32_t>(std::clamp<std::size_t>(blocks, 1, std::numeric_limits<std::uint32_t>::max()));
}

ipc_tools::Message first_called_block(const CalledRead& read, std::size_t block_bases, bool with_moves) {
    FlatBufferBuilder builder(capacity_for(read));
    const auto block = append_block(builder, read, skiff_ipc::ReadBlockType::RETURN_FIRST_CALLED_BLOCK, 0,
                                    called_block_count(read, block_bases), block_bases, with_moves);
    return finish_reply(builder, skiff_ipc::Content::ReadBlockData, block.Union());
}

// The ranges come from index × block_bases, so the block size must match the one used for the
// first block of the same read.
ipc_tools::Message next_called_block(const CalledRead& read, std::uint32_t index, std::size_t block_bases,
                                     bool with_moves) {
    FlatBufferBuilder builder(capacity_for(read));
    const auto block = append_block(builder, read, skiff_ipc::ReadBlockType::RETURN_NEXT_CALLED_BLOCK, index,
                                    called_block_count(read, block_bases), block_bases, with_moves);
    return finish_reply(builder, skiff_ipc::Content::ReadBlockData, block.Union());
}

// The initial capacity is the sum of the per-read estimates, so the whole batch goes into one
// buffer.
ipc_tools::Message completed_batch(const std::vector<CalledReadPtr>& reads, bool with_moves) {
    std::size_t capacity = 64;
    for (const auto& read : reads) {
        capacity += capacity_for(*read);
    }
    FlatBufferBuilder builder(capacity);
    std::vector<Offset<skiff_ipc::ReadBlockData>> blocks;
    blocks.reserve(reads.size());
    for (const auto& read : reads) {
        // Whole reads: one block that holds every base.
        const std::size_t all = std::max<std::size_t>(read->call.sequence.size(), 1);
        blocks.push_back(append_block(builder, *read, skiff_ipc::ReadBlockType::RETURN_FIRST_CALLED_BLOCK, 0, 1, all,
                                      with_moves));
    }
    // The blocks are written in the order of `reads`.
    const auto batch =
        skiff_ipc::CreateReadBatchDataDirect(builder, skiff_ipc::ReadBatchType::RETURN_COMPLETED_BATCH, &blocks);
    return finish_reply(builder, skiff_ipc::Content::ReadBatchData, batch.Union());
}

}  // namespace ferry_server
