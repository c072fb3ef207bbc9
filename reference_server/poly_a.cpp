/*
 * Estimates a poly-A tail or poly-T head from a piece's raw signal. It averages each stride into
 * picoamps and finds the longest run of strides near the A level and near the T level. The longer
 * run is kept, with A winning a tie. The run must last longer than max_dwell strides to count as a
 * tail. Its length in strides is then turned into bases, using the strides per base measured on
 * the rest of the piece.
 */
#include "reference_server/poly_a.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ferry_server {

namespace {

struct Run {
    std::size_t first = 0;  // stride
    std::size_t length = 0;
};

// The longest run of strides whose mean is within `tolerance` of `level`.
Run longest_run(const std::vector<double>& means, double level, double tolerance) {
    Run best;
    Run current;
    for (std::size_t t = 0; t < means.size(); ++t) {
        if (std::abs(means[t] - level) <= tolerance) {
            if (current.length == 0) {
                current.first = t;
            }
            ++current.length;
            if (current.length > best.length) {
                best = current;
            }
        } else {
            current.length = 0;
        }
    }
    return best;
}

}  // namespace

PolyTail estimate_poly_tail(std::span<const std::int16_t> raw, float daq_offset, float daq_scaling,
                            const CalledPiece& piece, const ferry_model::ModelParams& model) {
    PolyTail tail;
    const std::size_t stride = std::max<std::uint32_t>(model.stride, 1);
    const std::size_t strides = piece.moves.size();
    // Returns the default (-1, 0) when the piece has no moves, or when its strides would read past
    // the end of raw.
    if (strides == 0 || piece.trimmed_samples + strides * stride > raw.size()) {
        return tail;
    }
    std::vector<double> means(strides, 0.0);
    for (std::size_t t = 0; t < strides; ++t) {
        for (std::size_t i = 0; i < stride; ++i) {
            // Each sample is converted as (raw + offset) * scaling, then the stride is averaged.
            // For example, stride 5 with converted samples summing to 450 gives a mean of 90 pA.
            means[t] += (raw[piece.trimmed_samples + t * stride + i] + double{daq_offset}) * daq_scaling;
        }
        means[t] /= static_cast<double>(stride);
    }
    // Half way to the nearest other level would tolerate anything; 0.4 of the way keeps a
    // stride of noise from reaching the neighbour.
    std::vector<double> levels;
    // Eight reference levels: each of the four bases at its own level, and again shifted by
    // phase_step_pa for the other parity.
    for (std::size_t b = 0; b < 4; ++b) {
        levels.push_back(model.levels_pa[b]);
        levels.push_back(double{model.levels_pa[b]} + model.phase_step_pa);
    }
    // The tolerance is 0.4 of the distance to the nearest different level. For example, with A at
    // 80 and the nearest other level at 90, the tolerance is 4 pA.
    const auto tolerance_of = [&levels](double level) {
        double nearest = std::numeric_limits<double>::infinity();
        for (const double other : levels) {
            if (other != level) {
                nearest = std::min(nearest, std::abs(other - level));
            }
        }
        return 0.4 * nearest;
    };
    const double a_level = model.levels_pa[0];
    const double t_level = model.levels_pa[3];
    const Run poly_a = longest_run(means, a_level, tolerance_of(a_level));
    const Run poly_t = longest_run(means, t_level, tolerance_of(t_level));
    // Ties go to A, so equal runs report orientation +1.
    const bool is_a = poly_a.length >= poly_t.length;
    const Run run = is_a ? poly_a : poly_t;
    // A run of max_dwell strides or fewer could be ordinary sequence, so it reports no tail.
    if (run.length <= model.max_dwell) {
        return tail;
    }
    // Samples per base, from the bases called outside the run.
    std::size_t bases_in_run = 0;
    for (std::size_t t = run.first; t < run.first + run.length; ++t) {
        bases_in_run += piece.moves[t];
    }
    // The min keeps the subtraction from wrapping if the moves inside the run sum to more than the
    // sequence length.
    const std::size_t bases_outside = piece.sequence.size() - std::min(piece.sequence.size(), bases_in_run);
    const std::size_t strides_outside = strides - run.length;
    // For example, 100 strides outside the run holding 50 bases gives 2 strides per base, and a
    // 40-stride run then rounds to 20 bases. With no bases or no strides outside the run, the
    // midpoint of min_dwell and max_dwell is used instead.
    const double strides_per_base = bases_outside > 0 && strides_outside > 0
                                        ? static_cast<double>(strides_outside) / static_cast<double>(bases_outside)
                                        : (model.min_dwell + model.max_dwell) / 2.0;
    tail.length = static_cast<std::int32_t>(std::lround(static_cast<double>(run.length) / strides_per_base));
    tail.orientation = is_a ? 1 : -1;
    return tail;
}

}  // namespace ferry_server
