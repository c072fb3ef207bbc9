/*
 * Builds a duplex consensus from two basecalled strands. It requires non-empty sequences with
 * quality strings of matching length, aligns the complement to the template with align_pair, and
 * accepts only reverse-strand alignments meeting both coverage thresholds and the identity
 * threshold. It then walks the CIGAR along the template, reading the complement reverse
 * complemented with its qualities reversed, and merges base by base using Phred+33 quality
 * characters.
 */
#include "tools/ferry_server/duplex.h"

#include "tools/ferry_server/aligner.h"
#include "tools/signal_model/signal_model.h"

#include <algorithm>

namespace ferry_server {

namespace {

constexpr int MAX_QUALITY = 50;

int quality_of(char c) { return static_cast<unsigned char>(c) - 33; }
// Scores are clamped to 1..MAX_QUALITY: two agreeing bases of 40 ('I') sum to 80 but are written
// as 50.
char quality_char(int q) { return static_cast<char>(33 + std::clamp(q, 1, MAX_QUALITY)); }

}  // namespace

std::optional<DuplexConsensus> duplex_consensus(const DuplexStrand& template_strand,
                                                const DuplexStrand& complement_strand) {
    const auto& target = template_strand.sequence;
    const auto& query = complement_strand.sequence;
    if (target.empty() || query.empty() || template_strand.qstring.size() != target.size() ||
        complement_strand.qstring.size() != query.size()) {
        return std::nullopt;
    }
    const auto alignment = align_pair(target, query);
    if (!alignment || !alignment->reverse) {
        return std::nullopt;
    }
    // For example, 800 aligned template bases out of 1000 give 0.8, exactly DUPLEX_MIN_COVERAGE,
    // which passes.
    const double target_coverage =
        static_cast<double>(alignment->target_end - alignment->target_start) / static_cast<double>(target.size());
    const double query_coverage =
        static_cast<double>(alignment->query_end - alignment->query_start) / static_cast<double>(query.size());
    const double identity =
        alignment->columns > 0 ? static_cast<double>(alignment->matches) / alignment->columns : 0.0;
    if (target_coverage < DUPLEX_MIN_COVERAGE || query_coverage < DUPLEX_MIN_COVERAGE ||
        identity < DUPLEX_MIN_IDENTITY) {
        return std::nullopt;
    }

    // The complement as it lies along the template.
    const std::string other = ferry_model::reverse_complement(query);
    // Reversing the qualities keeps each one next to its base in the reverse complement.
    const std::string other_qualities(complement_strand.qstring.rbegin(), complement_strand.qstring.rend());
    DuplexConsensus consensus;
    consensus.template_first = static_cast<std::size_t>(alignment->target_start);
    consensus.template_end = static_cast<std::size_t>(alignment->target_end);
    std::size_t t = consensus.template_first;
    // The aligned query span [start, end) lies at [size - end, size - start) in the reverse
    // complement. With 100 bases and query_end 90, the walk starts at 10.
    std::size_t q = query.size() - static_cast<std::size_t>(alignment->query_end);
    for (const auto& [operation, length] : alignment->cigar) {
        for (std::int32_t k = 0; k < length; ++k) {
            // Complement-only bases move q alone and add nothing to the consensus.
            if (operation == 'I') {
                ++q;
                continue;
            }
            const int template_quality = quality_of(template_strand.qstring[t]);
            if (operation == 'D') {
                consensus.sequence += target[t];
                consensus.qstring += quality_char(template_quality);
            } else {
                const int other_quality = quality_of(other_qualities[q]);
                if (target[t] == other[q]) {
                    consensus.sequence += target[t];
                    consensus.qstring += quality_char(template_quality + other_quality);
                } else {
                    // Example: template 40 against complement 30 keeps the template base with
                    // quality 10. A tie also keeps the template base, at the clamped minimum of 1.
                    const bool template_wins = template_quality >= other_quality;
                    consensus.sequence += template_wins ? target[t] : other[q];
                    consensus.qstring += quality_char(std::abs(template_quality - other_quality));
                }
                ++q;
            }
            ++t;
        }
    }
    return consensus;
}

}  // namespace ferry_server
