/*
 * Builds duplex reads from pairs of strands that align as reverse complements. duplex_consensus
 * aligns the later strand to the earlier one with align_pair and requires a reverse alignment that
 * meets the coverage and identity thresholds. It then walks the cigar, merging the two strands
 * base by base with combined qualities. pair_strands tries each new part against held strands and
 * earlier parts, nearest start time first, and takes the first that gives a consensus; duplex_read
 * wraps that consensus in a CalledRead carrying the earlier strand's metadata.
 */
#include "reference_server/duplex.h"

#include "reference_server/aligner.h"
#include "signal_model/signal_model.h"

#include <algorithm>

namespace ferry_server {

namespace {

constexpr int MAX_QUALITY = 50;

int quality_of(char c) { return static_cast<unsigned char>(c) - 33; }
// Qualities are clamped to 1..50: a sum of 30 and 30 gives 50, and a difference of 0 gives 1.
char quality_char(int q) { return static_cast<char>(33 + std::clamp(q, 1, MAX_QUALITY)); }

// One strand that may pair: a part of the new read (held id 0), or of a held read.
struct Strand {
    // held_id 0 marks a part of the new read, and paired is set once a strand joins a duplex,
    // which removes it from later candidate lists.
    std::shared_ptr<CalledRead> read;
    std::uint64_t held_id;
    bool paired = false;
};

std::shared_ptr<CalledRead> duplex_read(const CalledRead& first, const CalledRead& second,
                                        const DuplexConsensus& consensus, const Analyses& analyses) {
    auto duplex = std::make_shared<CalledRead>();
    duplex->split_point = -1;  // not a piece cut from the signal
    duplex->strand_id = first.strand_id + ";" + second.strand_id;
    duplex->duplex_strand_1 = first.strand_id;
    duplex->duplex_strand_2 = second.strand_id;
    // The start time, event count, DAQ conversion, sampling rate and stride come from the earlier
    // strand, while the duration is the sum of both.
    duplex->start_time = first.start_time;
    duplex->num_daqhost_events = first.num_daqhost_events;
    duplex->duration = first.duration + second.duration;
    duplex->daq_offset = first.daq_offset;
    duplex->daq_scaling = first.daq_scaling;
    duplex->sampling_rate = first.sampling_rate;
    duplex->model_stride = first.model_stride;
    duplex->model_version_id = analyses.model_version_id;
    duplex->basecall_type = "duplex";
    auto& call = duplex->call;
    call.samples = duplex->duration;
    call.sequence = consensus.sequence;
    call.qstring = consensus.qstring;
    call.mean_qscore = mean_qscore(call.qstring);
    call.median_pa = first.call.median_pa;
    call.med_abs_dev_pa = first.call.med_abs_dev_pa;
    // Methylation probabilities are carried over only when the template strand has them, and they
    // are cut to the aligned template range.
    if (!first.call.methyl_probability.empty()) {
        // The consensus has one base per template base of the aligned stretch.
        const auto begin = first.call.methyl_probability.begin();
        call.methyl_probability.assign(begin + static_cast<std::ptrdiff_t>(consensus.template_first),
                                       begin + static_cast<std::ptrdiff_t>(consensus.template_end));
    }
    analyse_sequence(*duplex, analyses);
    return duplex;
}

}  // namespace

std::optional<DuplexConsensus> duplex_consensus(const DuplexStrand& template_strand,
                                                const DuplexStrand& complement_strand) {
    const auto& target = template_strand.sequence;
    const auto& query = complement_strand.sequence;
    // An empty sequence or a quality string of another length rejects the pair, which also keeps
    // the quality indexing below in range.
    if (target.empty() || query.empty() || template_strand.qstring.size() != target.size() ||
        complement_strand.qstring.size() != query.size()) {
        return std::nullopt;
    }
    const auto alignment = align_pair(target, query);
    // A same-strand alignment is not a duplex; only a reverse one is accepted.
    if (!alignment || !alignment->reverse) {
        return std::nullopt;
    }
    // Coverage is the aligned span over the full length: 90 of 100 template bases gives 0.9,
    // compared against DUPLEX_MIN_COVERAGE.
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
    // The qualities are reversed without change so they line up with the reverse-complemented
    // bases.
    const std::string other_qualities(complement_strand.qstring.rbegin(), complement_strand.qstring.rend());
    DuplexConsensus consensus;
    consensus.template_first = static_cast<std::size_t>(alignment->target_start);
    consensus.template_end = static_cast<std::size_t>(alignment->target_end);
    std::size_t t = consensus.template_first;
    // In the reverse complement, the aligned stretch of the complement starts at size minus
    // query_end: with size 100 and query_end 95, q starts at 5.
    std::size_t q = query.size() - static_cast<std::size_t>(alignment->query_end);
    for (const auto& [operation, length] : alignment->cigar) {
        for (std::int32_t k = 0; k < length; ++k) {
            // Bases present only in the complement are dropped, and only q advances.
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
                // When the bases agree, the qualities add: 20 and 25 gives 45.
                if (target[t] == other[q]) {
                    consensus.sequence += target[t];
                    consensus.qstring += quality_char(template_quality + other_quality);
                } else {
                    // When they disagree, the higher-quality base wins and ties go to the
                    // template; the quality is the difference, so 30 against 12 gives 18.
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

DuplexPairing pair_strands(const std::vector<std::shared_ptr<CalledRead>>& parts, std::vector<HeldStrand> held,
                           const Analyses& analyses) {
    std::vector<Strand> strands;
    for (auto& strand : held) {
        strands.push_back(Strand{std::move(strand.read), strand.held_id});
    }
    DuplexPairing pairing;
    for (const auto& part : parts) {
        // The difference is taken larger minus smaller, so it never goes below zero.
        const auto distance = [&part](const Strand* strand) {
            const auto a = strand->read->start_time;
            const auto b = part->start_time;
            return a > b ? a - b : b - a;
        };
        std::vector<Strand*> candidates;
        for (auto& strand : strands) {
            // A strand starting at the same time as the part is never a candidate.
            if (!strand.paired && strand.read->start_time != part->start_time) {
                candidates.push_back(&strand);
            }
        }
        // Candidates are tried nearest start time first; std::sort leaves equal distances in no
        // set order.
        std::sort(candidates.begin(), candidates.end(),
                  [&distance](const Strand* a, const Strand* b) { return distance(a) < distance(b); });
        for (Strand* candidate : candidates) {
            // The strand that starts earlier is the template, and the later one is the complement.
            const bool candidate_first = candidate->read->start_time < part->start_time;
            const CalledRead& first = candidate_first ? *candidate->read : *part;
            const CalledRead& second = candidate_first ? *part : *candidate->read;
            const auto consensus =
                duplex_consensus({first.call.sequence, first.call.qstring}, {second.call.sequence, second.call.qstring});
            if (!consensus) {
                continue;
            }
            candidate->paired = true;
            candidate->read->is_duplex_parent = true;
            part->is_duplex_parent = true;
            pairing.duplex_reads.push_back(duplex_read(first, second, *consensus, analyses));
            // Only held strands are reported in paired_held; parts of the new read have id 0.
            if (candidate->held_id != 0) {
                pairing.paired_held.push_back(candidate->held_id);
            }
            break;
        }
        // Later parts of the same read may pair with this one.
        strands.push_back(Strand{part, 0, part->is_duplex_parent});
    }
    return pairing;
}

}  // namespace ferry_server
