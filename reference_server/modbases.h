#pragma once
// Modified bases as the server returns them: 5mC in CG context, from the caller's per-base
// methylation probabilities.
//
// Channels "A C m G T" (long name "5mC", context "_:XG:_:_"), one row of five bytes per base
// on the 0-255 probability scale (p as floor(256 p), at most 255): the channel of the base's
// own letter holds the probability that it is canonical; "m" holds the probability of 5mC,
// given only for the C of a CG and 0 elsewhere (the model is not run outside its context).

#include <cstdint>
#include <string>
#include <vector>

namespace ferry_server {

struct ModifiedBases {
    std::string alphabet;
    std::string long_names;
    std::string context;
    std::size_t channels = 0;
    std::vector<std::uint8_t> probabilities;  // sequence length x channels, row by row
};

// `methyl_probability` holds one value per base of `sequence` (missing values count as 0).
ModifiedBases methylation_in_cg_context(const std::string& sequence, const std::vector<float>& methyl_probability);

// A probability in 0..1 on the 0-255 scale.
std::uint8_t probability_byte(double probability);

}  // namespace ferry_server
