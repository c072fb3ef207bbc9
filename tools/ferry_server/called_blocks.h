#pragma once
// The wire form of called reads: one read in one or more called blocks, or several small reads
// in one completed batch.
//
// A read whose sequence is longer than `block_bases` is cut into ceil(length / block_bases)
// blocks; block k carries bases [k * block_bases, (k + 1) * block_bases), their quality
// characters and the moves from the stride of its first base up to the stride of the next
// block's first base (the first block's moves start at the read's first stride, the last
// block's run to the end). Every block repeats the read's identity and whole-read results;
// num_blocks is the real count, num_moves and sequence_length are totals.

#include "ipc_tools/ipc_tools.h"
#include "tools/ferry_server/caller.h"

#include <cstdint>
#include <memory>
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
    CalledPiece call;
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
