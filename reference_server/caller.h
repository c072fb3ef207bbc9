#pragma once
// The reference server's basecaller: decodes raw signal under the signal model
// (signal_model) by a maximum-likelihood path over per-stride sums.
//
// States: open pore (a chain of min_open_pore strides, the last one repeating) and, per base
// and position parity, a dwell count 1..max_dwell. A base lasts min_dwell..max_dwell strides
// and is followed by a base of the other parity or by the open pore; after an open pore a
// new molecule starts at parity 0. At the model's default noise the best path is the truth,
// so a model read is called into exactly the bases it was made from.
//
// Quality of a base: the log-likelihood margin of its level over the nearest level of another
// base or parity, for the samples of its dwell and the read's own noise (estimated from the
// path), as Phred, at most 50.
//
// Methylation (when asked for): the methylated C levels of the model join the path as levels of
// their own, so that a 5mC is still called C, and every C gets the posterior probability of
// carrying 5mC from the likelihood ratio of its dwell's samples at the two levels (even prior).
// As in the model, a 5mC is the C of a CG: only a G follows it (no other base, no open pore,
// not the end of the read).
//
// Splitting: an open-pore run that has bases before and after it ends one piece and starts
// the next at its first sample (the split point); the run itself is the new piece's trimmed
// start. At most max_pieces pieces are made; later runs stay inside the last piece as strides
// without a base. Signal of any shape is called into whatever path is best: nothing throws.

#include "signal_model/signal_model.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ferry_server {

// The call of one molecule: a whole read, or one piece of a read that was split.
struct CalledPiece {
    std::uint64_t first_sample = 0;     // first sample of the piece in the read (its split point)
    std::uint64_t samples = 0;          // the piece's duration
    std::uint64_t trimmed_samples = 0;  // leading samples not called (open pore)
    std::string sequence;
    std::string qstring;                // Phred + 33, one per base
    std::vector<std::uint8_t> moves;    // one per stride after the trimmed samples; 1 starts a base
    float mean_qscore = 0.f;            // Phred of the mean error probability; 0 without bases
    float median_pa = 0.f;              // of the piece's signal
    float med_abs_dev_pa = 0.f;
    std::vector<float> methyl_probability;  // per base: P(5mC), 0 for other bases; empty unless asked
};

struct CallerSettings {
    ferry_model::ModelParams model;  // the model the signal is decoded under
    std::size_t max_pieces = 16;     // at least 1
    bool call_methylation = false;   // decode 5mC levels and give every C its probability
};

// Calls a read given its raw samples and its DAQ conversion (pA = (raw + offset) * scaling).
// Returns one piece per molecule found, in signal order, the first starting at sample 0; the
// pieces cover every sample. Non-finite conversions count as 0 pA.
std::vector<CalledPiece> call_read(std::span<const std::int16_t> raw, float daq_offset, float daq_scaling,
                                   const CallerSettings& settings = {});

// The null caller's fixed result for a read of this many samples: up to four bases "ACGT"
// (as many as whole strides allow), quality 20, one move per base, no statistics.
CalledPiece null_call(std::uint64_t samples, std::uint32_t stride);

// Phred of the mean error probability of a quality string (0 for an empty one).
float mean_qscore(const std::string& qstring);

}  // namespace ferry_server
