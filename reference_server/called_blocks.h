#pragma once
// The wire form of called reads: one read in one or more called blocks, or several small reads
// in one completed batch.
//
// A read whose sequence is longer than `block_bases` is cut into ceil(length / block_bases)
// blocks; block k carries bases [k * block_bases, (k + 1) * block_bases), their quality
// characters, their rows of modified-base probabilities and the moves from the stride of its
// first base up to the stride of the next block's first base (the first block's moves start at
// the read's first stride, the last block's run to the end). Every block repeats the read's
// identity and whole-read values; num_blocks is the real count, num_moves and sequence_length
// are totals. Barcoding and alignment results travel in the first block only, where the
// client reads them.

#include "ipc_tools/ipc_tools.h"
#include "reference_server/aligner.h"
#include "reference_server/barcoding.h"
#include "reference_server/caller.h"
#include "reference_server/modbases.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferry_server {

// One read, or one piece of a split read, ready to go back to its client.
struct CalledRead {
    std::uint32_t read_tag = 0;  // low 32 bits, as the client sent them
    std::uint32_t sub_tag = 0;   // 0 for the read itself, from 1 for pieces split off it
    std::int32_t split_point = 0;  // first sample of this piece in the read as sent
    std::string read_id;
    std::string strand_id;
    std::uint64_t start_time = 0;
    std::uint64_t num_daqhost_events = 0;
    std::uint32_t duration = 0;  // samples of this piece
    float daq_offset = 0.f;
    float daq_scaling = 0.f;
    float sampling_rate = 0.f;
    std::uint32_t model_stride = 0;
    std::string model_version_id;
    std::string modbase_model_version_id;  // empty without modified bases
    std::string basecall_type = "1D";      // "duplex" for the consensus of a duplex pair
    CalledPiece call;

    // What the analyses add; each absent unless the client asked for it.
    std::optional<BarcodeCall> barcoding;
    std::optional<ModifiedBases> modified_bases;
    std::int32_t poly_tail_length = -2;  // -2 and below: not estimated
    std::int32_t strand_orientation = 0;
    std::vector<AlignmentRecord> alignments;

    // Duplex pairing.
    std::string duplex_strand_1;  // both set on a duplex read
    std::string duplex_strand_2;
    bool is_duplex_parent = false;
};

using CalledReadPtr = std::shared_ptr<const CalledRead>;

// How many called blocks the read takes (at least 1).
std::uint32_t called_block_count(const CalledRead& read, std::size_t block_bases);

// RETURN_FIRST_CALLED_BLOCK: block 0 of the read.
ipc_tools::Message first_called_block(const CalledRead& read, std::size_t block_bases, bool with_moves);
// RETURN_NEXT_CALLED_BLOCK: block `index` (from 1) of the read.
ipc_tools::Message next_called_block(const CalledRead& read, std::uint32_t index, std::size_t block_bases,
                                     bool with_moves);
// RETURN_COMPLETED_BATCH: each read whole, in one block, in the given order.
ipc_tools::Message completed_batch(const std::vector<CalledReadPtr>& reads, bool with_moves);

}  // namespace ferry_server
