/*
 * Builds FlatBuffers messages that carry called read blocks, from CalledBlock values. write_called
 * turns a block's called data into a CalledBlockData table, write_block wraps that together with
 * the read's own fields in a ReadBlockData, and finish puts either kind of content under a
 * MessageData root stamped with the protocol version. The public functions pick the block type, or
 * gather blocks into a completed ReadBatchData. Within one builder, every string, vector and
 * sub-table is created before the table builder that refers to it is started, because FlatBuffers
 * cannot build two tables at once.
 */
#include "support/called_reads.h"

namespace readferry_test {

namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// A null offset leaves the field out of the table entirely, so a reader sees it as absent rather
// than as an empty string.
Offset<flatbuffers::String> optional_text(FlatBufferBuilder& builder, const std::optional<std::string>& text) {
    return text ? builder.CreateString(*text) : Offset<flatbuffers::String>();
}

Offset<skiff_ipc::CalledBlockData> write_called(FlatBufferBuilder& builder, const CalledBlock& block) {
    std::vector<Offset<skiff_ipc::AlignmentResults>> alignments;
    for (const auto& alignment : block.alignments) {
        // The three strings must exist before the row builder starts; creating them between add_
        // calls would nest table construction.
        const auto genome = builder.CreateString(alignment.genome);
        const auto sam = builder.CreateString(alignment.sam_record);
        const auto bed = builder.CreateString(alignment.bed_line);
        skiff_ipc::AlignmentResultsBuilder row(builder);
        row.add_genome(genome);
        row.add_genome_start(alignment.genome_start);
        row.add_bed_hits(alignment.bed_hits);
        row.add_sam_record(sam);
        row.add_bed_line(bed);
        alignments.push_back(row.Finish());
    }
    // Replaces the list with alignment_references copies of the first row's offset, so one table
    // is referenced many times. For example, two alignments with alignment_references 3 give a
    // vector of three entries that all point at the first row, and the second row is not
    // referenced.
    if (block.alignment_references != 0 && !alignments.empty()) {
        alignments.assign(block.alignment_references, alignments.front());
    }
    // With no rows the alignments field is left out, rather than written as an empty vector.
    const auto alignment_vector = alignments.empty() ? 0 : builder.CreateVector(alignments);
    Offset<skiff_ipc::BaseModData> mods;
    if (block.base_mod_alphabet) {
        const auto alphabet = builder.CreateString(*block.base_mod_alphabet);
        // The modification name and context are fixed; only the alphabet and the probabilities
        // come from the block.
        const auto names = builder.CreateString("5mC");
        const auto context = builder.CreateString("_:C:CG");
        // When base_mod_probs_written is false the probabilities field is absent, even if
        // base_mod_probs holds values.
        const auto probs = block.base_mod_probs_written ? builder.CreateVector(block.base_mod_probs)
                                                        : Offset<flatbuffers::Vector<std::uint8_t>>();
        mods = skiff_ipc::CreateBaseModData(builder, alphabet, names, context, probs);
    }
    const auto moves = block.moves ? builder.CreateVector(*block.moves) : Offset<flatbuffers::Vector<std::uint8_t>>();
    const auto sequence = optional_text(builder, block.sequence);
    const auto qstring = optional_text(builder, block.qstring);
    const auto basecall_type = optional_text(builder, block.basecall_type);
    const auto model = optional_text(builder, block.model_version_id);
    const auto modbase_model = optional_text(builder, block.modbase_model_version_id);
    const auto umi = optional_text(builder, block.umi_tag_sequence);
    // Both scale values are fixed at 1; only the version string varies with the block.
    const auto scaling = block.scaling_version ? skiff_ipc::CreateScalingData(builder, 1.f, 1.f,
                                                                              builder.CreateString(*block.scaling_version))
                                               : Offset<skiff_ipc::ScalingData>();
    Offset<skiff_ipc::BarcodeArrangementResults> barcoding;
    if (block.barcode_arrangement) {
        // Front and rear results are fixed values; only the arrangement name is taken from the
        // block.
        const auto front = skiff_ipc::CreateBarcodeResults(builder, builder.CreateString("front"), 90.f, 3, 24);
        const auto rear = skiff_ipc::CreateBarcodeResults(builder, builder.CreateString("rear"), 80.f, 7, 24);
        barcoding = skiff_ipc::CreateBarcodeArrangementResults(
            builder, 0, 0, builder.CreateString(*block.barcode_arrangement), builder.CreateString("kit"),
            builder.CreateString("both"), 90.f, front, rear);
    }

    skiff_ipc::CalledBlockDataBuilder called(builder);
    // An explicit num_moves wins over the length of moves, so a block can declare a count that
    // disagrees with its moves. Without either, the count is 0.
    called.add_num_moves(block.num_moves   ? *block.num_moves
                         : block.moves ? static_cast<std::uint32_t>(block.moves->size())
                                       : 0);
    called.add_sequence_length(block.sequence_length);
    called.add_mean_qscore(block.mean_qscore);
    called.add_model_stride(block.model_stride);
    called.add_trimmed_samples(block.trimmed_samples);
    called.add_sequence(sequence);
    called.add_qstring(qstring);
    called.add_basecall_type(basecall_type);
    called.add_moves(moves);
    called.add_base_mod_data(mods);
    called.add_alignments(alignment_vector);
    called.add_model_version_id(model);
    called.add_modbase_model_version_id(modbase_model);
    called.add_poly_tail_length(block.poly_tail_length);
    called.add_strand_orientation(block.strand_orientation);
    called.add_umi_tag_sequence(umi);
    called.add_scaling(scaling);
    called.add_barcoding(barcoding);
    return called.Finish();
}

Offset<skiff_ipc::ReadBlockData> write_block(FlatBufferBuilder& builder, const CalledBlock& block,
                                             skiff_ipc::ReadBlockType type) {
    // Without called_data the called_data field is left out, and the block's called fields are
    // ignored.
    const auto called = block.called_data ? write_called(builder, block) : Offset<skiff_ipc::CalledBlockData>();
    const auto strand_id = optional_text(builder, block.strand_id);
    const auto duplex_1 = optional_text(builder, block.duplex_strand_1);
    const auto duplex_2 = optional_text(builder, block.duplex_strand_2);
    skiff_ipc::ReadBlockDataBuilder out(builder);
    out.add_duplex_strand_1(duplex_1);
    out.add_duplex_strand_2(duplex_2);
    out.add_type(type);
    out.add_read_tag(block.read_tag);
    out.add_num_blocks(block.num_blocks);
    out.add_duration(block.duration);
    out.add_called_data(called);
    out.add_sub_tag(block.sub_tag);
    out.add_strand_id(strand_id);
    out.add_start_time(block.start_time);
    out.add_split_point(block.split_point);
    return out.Finish();
}

// Shared by single blocks and batches; content must already be finished in this same builder,
// because its offset is only valid there.
ipc_tools::Message finish(FlatBufferBuilder& builder, skiff_ipc::Content type, Offset<void> content) {
    const skiff_ipc::ProtocolVersion version(ipc_tools::PROTOCOL_VERSION_MAJOR, ipc_tools::PROTOCOL_VERSION_MINOR,
                                             ipc_tools::PROTOCOL_VERSION_PATCH);
    // The second field is always an empty string.
    const auto root = skiff_ipc::CreateMessageData(builder, &version, builder.CreateString(""), type, content);
    skiff_ipc::FinishMessageDataBuffer(builder, root);
    return ipc_tools::Message(builder);
}

ipc_tools::Message block_message(const CalledBlock& block, skiff_ipc::ReadBlockType type) {
    // The initial size only reserves space; the builder grows as the block needs it.
    FlatBufferBuilder builder(1024);
    const auto content = write_block(builder, block, type);
    return finish(builder, skiff_ipc::Content::ReadBlockData, content.Union());
}

}  // namespace

ipc_tools::Message first_called_block(const CalledBlock& block) {
    return block_message(block, skiff_ipc::ReadBlockType::RETURN_FIRST_CALLED_BLOCK);
}

ipc_tools::Message next_called_block(const CalledBlock& block) {
    return block_message(block, skiff_ipc::ReadBlockType::RETURN_NEXT_CALLED_BLOCK);
}

ipc_tools::Message completed_batch(const std::vector<CalledBlock>& blocks) {
    FlatBufferBuilder builder(4096);
    std::vector<Offset<skiff_ipc::ReadBlockData>> written;
    for (const auto& block : blocks) {
        // Every block in a batch is marked as a first block, whatever its position.
        written.push_back(write_block(builder, block, skiff_ipc::ReadBlockType::RETURN_FIRST_CALLED_BLOCK));
    }
    const auto batch = skiff_ipc::CreateReadBatchData(builder, skiff_ipc::ReadBatchType::RETURN_COMPLETED_BATCH,
                                                      builder.CreateVector(written));
    return finish(builder, skiff_ipc::Content::ReadBatchData, batch.Union());
}

// Writes one CalledBlockData and lets every piece reference it, so all pieces share the same
// sequence and moves.
ipc_tools::Message completed_batch_of_pieces(const CalledBlock& block, std::uint32_t pieces) {
    FlatBufferBuilder builder(4096);
    const auto called = write_called(builder, block);
    const auto strand_id = optional_text(builder, block.strand_id);
    std::vector<Offset<skiff_ipc::ReadBlockData>> written;
    // Makes pieces + 1 entries, with sub_tags 1..pieces and then a final 0. For pieces = 2 the
    // sub_tags are 1, 2, 0.
    for (std::uint32_t index = 1; index <= pieces + 1; ++index) {
        const std::uint32_t sub_tag = index <= pieces ? index : 0;
        skiff_ipc::ReadBlockDataBuilder out(builder);
        out.add_type(skiff_ipc::ReadBlockType::RETURN_FIRST_CALLED_BLOCK);
        out.add_read_tag(block.read_tag);
        out.add_num_blocks(block.num_blocks);
        out.add_duration(block.duration);
        // Start time, split point and the duplex strands are never added here, so each piece
        // carries the schema defaults for them.
        out.add_called_data(called);
        out.add_sub_tag(sub_tag);
        out.add_strand_id(strand_id);
        written.push_back(out.Finish());
    }
    const auto batch = skiff_ipc::CreateReadBatchData(builder, skiff_ipc::ReadBatchType::RETURN_COMPLETED_BATCH,
                                                      builder.CreateVector(written));
    return finish(builder, skiff_ipc::Content::ReadBatchData, batch.Union());
}

}  // namespace readferry_test
