#pragma once
// Poly-A tail estimation from the signal of a called read.
//
// A homopolymer reads as one flat level, so its bases cannot be counted from the call; its
// length in samples can be measured. The estimator looks, over the strides of the called part
// of a piece, for the longest run of strides whose mean current lies within a tolerance of
// the A level (a poly-A tail: the read's orientation is +) or of the T level (a poly-T head,
// as the other strand reads it: orientation -). Levels of a base at its two parities differ,
// so ordinary sequence holds one level for max_dwell strides at most: a longer run is a tail.
// Its length in bases is its samples divided by the read's own samples per base, measured on
// the bases called outside the run.
//
// Limits: one tail per read (the longest run); the run may take in a neighbouring A (or T) at
// the same level, so the estimate can be a base or two long; RNA (tail read first) is not
// modelled.

#include "reference_server/caller.h"

#include <cstdint>
#include <span>

namespace ferry_server {

struct PolyTail {
    std::int32_t length = -1;      // bases; -1 when no tail was found
    std::int32_t orientation = 0;  // +1 poly-A tail, -1 poly-T head, 0 none found
};

// `raw` is the signal of the piece alone (its first sample is the piece's first sample).
PolyTail estimate_poly_tail(std::span<const std::int16_t> raw, float daq_offset, float daq_scaling,
                            const CalledPiece& piece, const ferry_model::ModelParams& model);

}  // namespace ferry_server
