#pragma once
// Called-read replies written field by field, so that a test can send exactly the reply it
// is about: complete ones, and ones lacking a field or carrying values no server should.

#include "ipc_tools/ipc_tools.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace readferry_test {

struct CalledAlignment {
    std::string genome;
    std::int32_t genome_start = 0;
    std::int32_t bed_hits = 0;
    std::string sam_record;
    std::string bed_line;
};

// One called block. Texts left at nullopt are not written at all.
struct CalledBlock {
    std::uint32_t read_tag = 1;
    std::uint32_t sub_tag = 0;
    std::int32_t split_point = 0;
    std::uint32_t num_blocks = 1;
    std::uint32_t duration = 1000;
    std::uint64_t start_time = 0;
    std::optional<std::string> strand_id = "strand-1";
    bool called_data = true;
    std::optional<std::string> sequence = "ACGT";
    std::optional<std::string> qstring = "++++";
    std::uint32_t sequence_length = 4;
    std::optional<std::string> basecall_type = "simplex";
    std::optional<std::string> model_version_id = "ferry_model_v1";
    std::optional<std::string> modbase_model_version_id = "";
    std::uint32_t model_stride = 5;
    std::uint32_t trimmed_samples = 0;
    float mean_qscore = 0;
    std::int32_t poly_tail_length = 0;
    std::int32_t strand_orientation = 0;
    std::optional<std::vector<std::uint8_t>> moves;
    std::optional<std::uint32_t> num_moves;  // the stated count; the moves' own count when unset
    std::optional<std::string> base_mod_alphabet;  // base-mod data written when set
    std::vector<std::uint8_t> base_mod_probs;
    bool base_mod_probs_written = true;
    std::vector<CalledAlignment> alignments;
    // When set: the first alignment is written once and the vector names it this many times.
    std::uint32_t alignment_references = 0;
    // Results of the read's own analyses, written when set.
    std::optional<std::string> barcode_arrangement;  // with kit "kit" and variant "both"
    std::optional<std::string> umi_tag_sequence;
    std::optional<std::string> scaling_version;
    std::optional<std::string> duplex_strand_1;
    std::optional<std::string> duplex_strand_2;
};

// RETURN_FIRST_CALLED_BLOCK, RETURN_NEXT_CALLED_BLOCK and RETURN_COMPLETED_BATCH replies.
ipc_tools::Message first_called_block(const CalledBlock& block);
ipc_tools::Message next_called_block(const CalledBlock& block);
ipc_tools::Message completed_batch(const std::vector<CalledBlock>& blocks);
// A batch of `pieces` blocks of the same read, sub tags 1 to `pieces`, then the read itself
// (sub tag 0), that all name one called-data table.
ipc_tools::Message completed_batch_of_pieces(const CalledBlock& block, std::uint32_t pieces);

}  // namespace readferry_test
