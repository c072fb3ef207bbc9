/*
 * Builds the 5mC table for a called sequence, with one five-byte row per base. Each probability is
 * turned into a byte by probability_byte.
 */
#include "reference_server/modbases.h"

#include <algorithm>
#include <cmath>

namespace ferry_server {

namespace {

constexpr std::size_t CHANNELS = 5;
constexpr std::size_t METHYL_CHANNEL = 2;

// The canonical channel of a base in "A C m G T".
std::size_t channel_of(char base) {
    switch (base) {
        case 'A': return 0;
        case 'C': return 1;
        case 'G': return 3;
        default: return 4;
    }
}

}  // namespace

std::uint8_t probability_byte(double probability) {
    // For example, 0.5 gives floor(128) = 128, and 1.0 gives 256, clamped to 255. Negative inputs
    // give 0.
    return static_cast<std::uint8_t>(std::clamp(std::floor(probability * 256.0), 0.0, 255.0));
}

ModifiedBases methylation_in_cg_context(const std::string& sequence, const std::vector<float>& methyl_probability) {
    ModifiedBases mods;
    mods.alphabet = "A C m G T";
    mods.long_names = "5mC";
    mods.context = "_:XG:_:_";
    mods.channels = CHANNELS;
    mods.probabilities.assign(sequence.size() * CHANNELS, 0);
    for (std::size_t j = 0; j < sequence.size(); ++j) {
        auto* row = mods.probabilities.data() + j * CHANNELS;
        // The last base can never be in context, because nothing follows it. For "ACG", only j = 1
        // qualifies: its row gets 1 - p[1] in the C column and p[1] in m. Every other base gets
        // 255 in its own column and 0 in m.
        const bool in_context = sequence[j] == 'C' && j + 1 < sequence.size() && sequence[j + 1] == 'G';
        const double methylated = in_context && j < methyl_probability.size() ? methyl_probability[j] : 0.0;
        row[channel_of(sequence[j])] = probability_byte(1.0 - methylated);
        row[METHYL_CHANNEL] = probability_byte(methylated);
    }
    return mods;
}

}  // namespace ferry_server
