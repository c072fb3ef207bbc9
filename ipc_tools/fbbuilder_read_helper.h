#pragma once
// Writes one read into a FlatBuffers builder as the wire tables: a raw-signal block with the
// read's metadata for sending, and the barcoding and alignment tables in the form the server
// returns them. Every function returns an offset; 0 means nothing was written.

#include "interfaces/read_holder.h"
#include "ipc_tools/message_schema_generated.h"

#include <cstdint>

namespace ipc_tools {

// One ReadBlockData with `num_samples` raw samples from `sample_offset` on and the read's
// metadata. Throws std::out_of_range "map::at" without a raw dataset, std::runtime_error
// "Invalid array type requested." when it is not 16-bit, std::out_of_range
// "Key 'K' not found." for a required key that is missing or of another type, and
// std::out_of_range when the block reaches past the raw samples.
flatbuffers::Offset<skiff_ipc::ReadBlockData> append_read_block_data(flatbuffers::FlatBufferBuilder& builder,
                                                                      const interfaces::ReadHolder& read,
                                                                      std::uint64_t num_samples,
                                                                      std::uint64_t block_index,
                                                                      std::uint64_t num_blocks,
                                                                      std::uint64_t sample_offset);
// The same block under another tag than the low 32 bits of the read's own.
flatbuffers::Offset<skiff_ipc::ReadBlockData> append_read_block_data(flatbuffers::FlatBufferBuilder& builder,
                                                                      const interfaces::ReadHolder& read,
                                                                      std::uint64_t num_samples,
                                                                      std::uint64_t block_index,
                                                                      std::uint64_t num_blocks,
                                                                      std::uint64_t sample_offset,
                                                                      std::uint32_t wire_tag);

// Builder capacity, in bytes, that one block of `num_samples` samples of this read takes:
// the samples, the read's texts and the block's tables. A builder started this large never
// has to grow, which would mean allocating again and copying every sample a second time.
// The root table around the block (and a batch's vector) is the caller's to add.
std::size_t read_block_capacity(const interfaces::ReadHolder& read, std::uint64_t num_samples);

// Channel, mux and run id; 0 unless the read has all three.
flatbuffers::Offset<skiff_ipc::DuplexPairingData> append_duplex_metadata(flatbuffers::FlatBufferBuilder& builder,
                                                                         const interfaces::ReadHolder& read);

// The barcoding results from the read's metadata; missing values are written as empty texts
// and zeros, and both end results are always written.
flatbuffers::Offset<skiff_ipc::BarcodeArrangementResults> append_barcoding_arrangements(
    flatbuffers::FlatBufferBuilder& builder, const interfaces::ReadHolder& read);

// One AlignmentResults per row of the read's alignment table, with its SAM and BED lines;
// 0 when the read has no alignment table.
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<skiff_ipc::AlignmentResults>>> append_alignment_results(
    flatbuffers::FlatBufferBuilder& builder, const interfaces::ReadHolder& read);

}  // namespace ipc_tools
