/*
 * Finds barcodes at the ends of a called sequence and trims them away. The constructor builds one
 * candidate per kit index that survives the optional barcode list. Each candidate holds a front
 * pattern, the flank followed by the barcode, and its reverse complement for the rear. classify
 * aligns every candidate against a window at each end of the sequence. It keeps the best score per
 * end and accepts an end only when that score is high enough and clear of the runner-up.
 * trim_bases then cuts the chosen bases from the piece, keeping its moves, qualities, methylation
 * probabilities and sample offset consistent with one another.
 */
#include "reference_server/barcoding.h"

#include "bam/barcode_naming.h"
#include "signal_model/signal_model.h"

#include <algorithm>
#include <limits>

namespace ferry_server {

namespace {

struct Match {
    // The largest value marks that no match has been recorded yet.
    std::size_t edits = std::numeric_limits<std::size_t>::max();
    std::size_t begin = 0;  // in the text
    std::size_t end = 0;
};

// The element aligned whole against any stretch of the text, with the fewest edits (the
// leftmost such stretch).
Match best_match(std::string_view element, std::string_view text) {
    // Rolling two-row edit distance. The all-zero first row lets the element start anywhere in the
    // text, and taking the minimum over the last row lets it end anywhere. Example: "ACG" in
    // "TACGT" gives 0 edits, begin 1, end 4.
    const std::size_t n = text.size();
    std::vector<std::size_t> edits(n + 1, 0);
    std::vector<std::size_t> starts(n + 1);
    for (std::size_t j = 0; j <= n; ++j) {
        starts[j] = j;  // an empty prefix of the element ends anywhere for free
    }
    std::vector<std::size_t> next_edits(n + 1);
    std::vector<std::size_t> next_starts(n + 1);
    for (std::size_t i = 1; i <= element.size(); ++i) {
        next_edits[0] = i;
        next_starts[0] = 0;
        for (std::size_t j = 1; j <= n; ++j) {
            // The diagonal wins ties, and the strict < in the final scan keeps the leftmost end.
            std::size_t best = edits[j - 1] + (element[i - 1] == text[j - 1] ? 0 : 1);
            std::size_t start = starts[j - 1];
            if (edits[j] + 1 < best) {  // an element base the read lacks
                best = edits[j] + 1;
                start = starts[j];
            }
            if (next_edits[j - 1] + 1 < best) {  // a read base the element lacks
                best = next_edits[j - 1] + 1;
                start = next_starts[j - 1];
            }
            next_edits[j] = best;
            next_starts[j] = start;
        }
        std::swap(edits, next_edits);
        std::swap(starts, next_starts);
    }
    Match match;
    for (std::size_t j = 0; j <= n; ++j) {
        if (edits[j] < match.edits) {
            match = Match{edits[j], starts[j], j};
        }
    }
    return match;
}

// Edits in the flank count against BARCODE_LENGTH too; BARCODE_LENGTH or more edits scores 0.
float score_of(const Match& match) {
    const float edits = static_cast<float>(match.edits);
    return std::max(0.f, 1.f - edits / static_cast<float>(ferry_model::BARCODE_LENGTH));
}

// The best barcode at one end, and whether it stands out enough to point at it.
struct EndResult {
    std::size_t best = 0;  // candidate index
    float runner_up = 0.f;
    BarcodeEnd end;
    bool points = false;
};

}  // namespace

BarcodeClassifier::BarcodeClassifier(BarcodingSettings settings) : m_settings(std::move(settings)) {
    for (const auto& kit : m_settings.kits) {
        // Kits with a negative first index or a reversed range add no candidates.
        if (kit.first_index < 0 || kit.last_index < kit.first_index) {
            continue;
        }
        for (int index = kit.first_index; index <= kit.last_index; ++index) {
            std::string name = keel::util::barcode_naming::generate_normalised_id(kit.name_pattern, index,
                                                                                 kit.has_barcode_12a);
            const auto& wanted = m_settings.barcode_list;
            if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) {
                continue;
            }
            std::string front = std::string(ferry_model::BARCODE_FLANK) + ferry_model::barcode_sequence(kit.name, index);
            std::string rear = ferry_model::reverse_complement(front);
            // The kit pointer points into m_settings.kits, which is not changed after
            // construction.
            m_candidates.push_back(Candidate{std::move(name), &kit, std::move(front), std::move(rear)});
        }
    }
}

BarcodeCall BarcodeClassifier::classify(std::string_view sequence) const {
    BarcodeCall call;
    if (m_candidates.empty() || sequence.empty()) {
        return call;
    }
    // Reads shorter than SEARCH_WINDOW search the whole sequence at both ends, so the two windows
    // overlap.
    const std::size_t window = std::min(sequence.size(), SEARCH_WINDOW);
    const std::size_t rear_offset = sequence.size() - window;
    const auto search = [&](bool front) {
        EndResult result;
        float best = -1.f;
        for (std::size_t c = 0; c < m_candidates.size(); ++c) {
            const auto& candidate = m_candidates[c];
            const Match match = front ? best_match(candidate.front, sequence.substr(0, window))
                                      : best_match(candidate.rear, sequence.substr(rear_offset));
            const float score = score_of(match);
            if (score > best) {
                // When a new best arrives, the previous best becomes the runner-up; the clamp
                // hides the initial -1. An equal score only raises the runner-up, so a tie leaves
                // a margin of 0 and the end does not point.
                result.runner_up = std::max(best, 0.f);
                best = score;
                result.best = c;
                result.end.score = score;
                result.end.foundseq_length = static_cast<std::int32_t>(match.end - match.begin);
                // A front match is located by its start; a rear match by its end in whole-sequence
                // coordinates.
                result.end.index = static_cast<std::int32_t>(front ? match.begin : rear_offset + match.end);
            } else {
                result.runner_up = std::max(result.runner_up, score);
            }
        }
        result.points = result.end.score >= MIN_SCORE && result.end.score - result.runner_up >= MIN_MARGIN;
        return result;
    };
    const EndResult front = search(true);
    const EndResult rear = search(false);
    call.front = front.end;
    call.rear = rear.end;
    call.score = std::max(front.end.score, rear.end.score);

    const bool both = front.points && rear.points;
    if (both && front.best != rear.best) {
        return call;  // the ends disagree
    }
    if (!front.points && !rear.points) {
        return call;
    }
    const auto& candidate = m_candidates[front.points ? front.best : rear.best];
    // One end alone is not enough when both ends are required, either by the settings or by the
    // kit.
    if (!both && (m_settings.require_both_ends || candidate.kit->is_both_ends)) {
        return call;
    }
    call.arrangement = candidate.name;
    call.kit = candidate.kit->name;
    call.variant = both ? "both" : front.points ? "front" : "rear";
    call.score = both ? std::min(front.end.score, rear.end.score) : front.points ? front.end.score : rear.end.score;
    if (m_settings.trim) {
        const auto length = static_cast<std::int32_t>(sequence.size());
        // Example: a 1000-base read whose front match ends at 40 trims 40 from the front. A rear
        // match ending at 990 that is 40 long starts at 950, so 50 are trimmed from the rear. The
        // rear count is then capped so the two trims never exceed the length.
        call.trim_front = front.points ? front.end.index + front.end.foundseq_length : 0;
        call.trim_rear = rear.points ? length - (rear.end.index - rear.end.foundseq_length) : 0;
        call.trim_rear = std::min(call.trim_rear, length - call.trim_front);
    }
    return call;
}

// In moves, each 1 starts a base. Example: moves 1,0,1,1,0,1 with 4 bases, front 1 and rear 1 keep
// moves 2..4 (1,1,0) and add 2 × stride to trimmed_samples. Taking the max keeps the move range
// from running backwards.
void trim_bases(CalledPiece& piece, std::size_t front, std::size_t rear, std::uint32_t stride) {
    const std::size_t length = piece.sequence.size();
    front = std::min(front, length);
    rear = std::min(rear, length - front);
    if (front == 0 && rear == 0) {
        return;
    }
    // The move of base k: the k-th move that starts a base; past the end for k = length.
    const auto move_of = [&piece](std::size_t k) {
        std::size_t seen = 0;
        for (std::size_t i = 0; i < piece.moves.size(); ++i) {
            if (piece.moves[i] == 1 && seen++ == k) {
                return i;
            }
        }
        return piece.moves.size();
    };
    const std::size_t first_move = move_of(front);
    const std::size_t end_move = std::max(first_move, move_of(length - rear));
    piece.moves = std::vector<std::uint8_t>(piece.moves.begin() + static_cast<std::ptrdiff_t>(first_move),
                                            piece.moves.begin() + static_cast<std::ptrdiff_t>(end_move));
    piece.trimmed_samples += first_move * stride;
    const std::size_t kept = length - front - rear;
    piece.sequence = piece.sequence.substr(front, kept);
    piece.qstring = piece.qstring.substr(front, kept);
    if (!piece.methyl_probability.empty()) {
        const auto first = piece.methyl_probability.begin() + static_cast<std::ptrdiff_t>(front);
        piece.methyl_probability = std::vector<float>(first, first + static_cast<std::ptrdiff_t>(kept));
    }
    piece.mean_qscore = mean_qscore(piece.qstring);
}

}  // namespace ferry_server
