#include "reference_server/caller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace ferry_server {

namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
constexpr double MAX_QSCORE = 50.0;
constexpr std::uint16_t NO_STATE = 0xffff;

// Levels: base b at parity p is level b * 2 + p; with 5mC calling, levels 8 and 9 are the
// methylated C at parity 0 and 1.
constexpr std::uint32_t MAX_LEVELS = 10;
constexpr std::array<std::uint32_t, MAX_LEVELS> BASE_OF_LEVEL{0, 0, 1, 1, 2, 2, 3, 3, 1, 1};
constexpr std::uint32_t C_INDEX = 1;
constexpr std::uint32_t G_INDEX = 2;
constexpr std::uint32_t FIRST_METHYL_LEVEL = 8;

// State numbering: open pore 1..M at 0..M-1, then level l with dwell d (1..D).
struct Layout {
    std::uint32_t pore;       // M: open-pore strides before a new molecule may start
    std::uint32_t max_dwell;  // D
    std::uint32_t min_dwell;
    std::uint32_t levels;     // 8, or 10 with 5mC

    std::uint32_t size() const { return pore + levels * max_dwell; }
    std::uint32_t op(std::uint32_t k) const { return k - 1; }
    std::uint32_t state(std::uint32_t level, std::uint32_t dwell) const { return pore + level * max_dwell + dwell - 1; }
    bool is_pore(std::uint32_t state) const { return state < pore; }
    std::uint32_t level_of(std::uint32_t state) const { return (state - pore) / max_dwell; }
    std::uint32_t dwell_of(std::uint32_t state) const { return (state - pore) % max_dwell + 1; }
};

double to_pa(std::int16_t raw, float offset, float scaling) {
    const double pa = (static_cast<double>(raw) + offset) * scaling;
    // Garbage conversions must not poison the path scores.
    return std::isfinite(pa) ? std::clamp(pa, -1e5, 1e5) : 0.0;
}

float median_of(std::vector<float>& values) {
    if (values.empty()) {
        return 0.f;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The log-likelihood ratio of level a over level b for n samples summing to `sum`.
double log_likelihood_ratio(double a, double b, double sum, double n, double variance) {
    return (a - b) * (2.0 * sum - n * (a + b)) / (2.0 * variance);
}

// Quality of one base: the log-likelihood margin of its level over the nearest level of
// another base or parity (mistaking the parity means a missed or invented base boundary; a C
// taken for a 5mC is the same base), for the segment's n samples summing to `sum`, as Phred.
char quality_char(const std::array<double, MAX_LEVELS>& levels, std::uint32_t count, std::uint32_t level, double sum,
                  double n, double variance) {
    const double called = levels[level];
    double margin = std::numeric_limits<double>::infinity();
    for (std::uint32_t other = 0; other < count; ++other) {
        if (BASE_OF_LEVEL[other] == BASE_OF_LEVEL[level] && other % 2 == level % 2) {
            continue;
        }
        const double a = levels[other];
        margin = std::min(margin, log_likelihood_ratio(called, a, sum, n, variance));
    }
    // q = 10 log10(1 + e^margin): the odds of the call against the runner-up.
    const double q = margin > 40.0 ? margin * 10.0 / std::log(10.0) : 10.0 * std::log10(1.0 + std::exp(margin));
    return static_cast<char>(33 + std::lround(std::clamp(q, 0.0, MAX_QSCORE)));
}

}  // namespace

float mean_qscore(const std::string& qstring) {
    if (qstring.empty()) {
        return 0.f;
    }
    double error = 0.0;
    for (const char c : qstring) {
        error += std::pow(10.0, -(static_cast<unsigned char>(c) - 33) / 10.0);
    }
    return static_cast<float>(-10.0 * std::log10(error / static_cast<double>(qstring.size())));
}

std::vector<CalledPiece> call_read(std::span<const std::int16_t> raw, float daq_offset, float daq_scaling,
                                   const CallerSettings& settings) {
    const auto& model = settings.model;
    const std::uint32_t stride = std::max<std::uint32_t>(model.stride, 1);
    // Bounded so that every state number fits the 16-bit back pointers.
    const std::uint32_t max_dwell = std::clamp<std::uint32_t>(model.max_dwell, 1, 1000);
    const std::uint32_t level_count = settings.call_methylation ? 10 : 8;
    const Layout layout{std::clamp<std::uint32_t>(model.open_pore_strides / 2, 1, 1000), max_dwell,
                        std::clamp<std::uint32_t>(model.min_dwell, 1, max_dwell), level_count};
    // The path does not depend on the noise level (there are no transition costs), so the
    // variance only scales emissions here; qualities use the read's own noise, estimated below.
    const double model_variance = std::max(double{model.noise_sd_pa} * model.noise_sd_pa, 0.25);
    std::array<double, MAX_LEVELS> levels{};
    for (std::uint32_t level = 0; level < MAX_LEVELS; ++level) {
        levels[level] = double{model.levels_pa[BASE_OF_LEVEL[level]]} + (level % 2 == 1 ? model.phase_step_pa : 0.0) +
                        (level >= 8 ? model.methyl_shift_pa : 0.0);
    }

    std::vector<float> signal(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        signal[i] = static_cast<float>(to_pa(raw[i], daq_offset, daq_scaling));
    }
    // Per-stride sums are all the path needs: within a stride every sample has one level.
    const std::size_t strides = raw.size() / stride;
    std::vector<double> sums(strides, 0.0);
    for (std::size_t t = 0; t < strides; ++t) {
        for (std::uint32_t i = 0; i < stride; ++i) {
            sums[t] += signal[t * stride + i];
        }
    }
    const auto emission = [&](double level, double sum) {
        return (level * sum - stride * level * level / 2.0) / model_variance;
    };

    // Forward pass. Only the first open-pore state, the last one and the first dwell of each
    // base have a choice of predecessor; every other state has exactly one.
    std::vector<std::uint32_t> path(strides, 0);
    if (strides > 0) {
        const std::uint32_t n = layout.size();
        std::vector<double> previous(n, NEG_INF);
        std::vector<double> current(n, NEG_INF);
        using Choices = std::array<std::uint16_t, MAX_LEVELS + 2>;
        std::vector<Choices> choices(strides);
        const auto pore_first = [](Choices& c) -> std::uint16_t& { return c[MAX_LEVELS]; };
        const auto pore_last = [](Choices& c) -> std::uint16_t& { return c[MAX_LEVELS + 1]; };

        previous[layout.op(layout.pore)] = emission(model.open_pore_pa, sums[0]);  // a leading open pore
        for (std::uint32_t level = 0; level < level_count; level += 2) {
            previous[layout.state(level, 1)] = emission(levels[level], sums[0]);
        }
        for (std::size_t t = 1; t < strides; ++t) {
            auto& choice = choices[t];
            choice.fill(NO_STATE);
            // The best base of each parity that may end here: any base but a 5mC, and apart
            // from them the best 5mC, which only a G may follow. The model marks nothing but
            // the C of a CG, and without that rule a 5mC at an even position (C + 5 pA) sits
            // 5 pA from a C at an odd one, so a long C could be called as C, 5mC, C.
            std::array<double, 2> best_end{NEG_INF, NEG_INF};
            std::array<std::uint16_t, 2> best_end_state{NO_STATE, NO_STATE};
            std::array<double, 2> best_methyl_end{NEG_INF, NEG_INF};
            std::array<std::uint16_t, 2> best_methyl_end_state{NO_STATE, NO_STATE};
            for (std::uint32_t level = 0; level < level_count; ++level) {
                const bool methyl = level >= FIRST_METHYL_LEVEL;
                auto& best = methyl ? best_methyl_end : best_end;
                auto& best_state = methyl ? best_methyl_end_state : best_end_state;
                for (std::uint32_t d = layout.min_dwell; d <= layout.max_dwell; ++d) {
                    const auto state = layout.state(level, d);
                    if (previous[state] > best[level % 2]) {
                        best[level % 2] = previous[state];
                        best_state[level % 2] = static_cast<std::uint16_t>(state);
                    }
                }
            }
            const std::uint32_t any_end = best_end[0] >= best_end[1] ? 0 : 1;

            const double pore = emission(model.open_pore_pa, sums[t]);
            for (std::uint32_t k = 1; k <= layout.pore; ++k) {
                double best = NEG_INF;
                std::uint16_t from = NO_STATE;
                if (k == 1) {
                    best = best_end[any_end];
                    from = best_end_state[any_end];
                } else {
                    best = previous[layout.op(k - 1)];
                    from = static_cast<std::uint16_t>(layout.op(k - 1));
                }
                if (k == layout.pore && previous[layout.op(k)] > best) {
                    best = previous[layout.op(k)];
                    from = static_cast<std::uint16_t>(layout.op(k));
                }
                current[layout.op(k)] = best + pore;
                if (k == 1) {
                    pore_first(choice) = from;
                }
                if (k == layout.pore) {
                    pore_last(choice) = from;
                }
            }
            for (std::uint32_t level = 0; level < level_count; ++level) {
                const std::uint32_t parity = level % 2;
                const double e = emission(levels[level], sums[t]);
                double best = best_end[1 - parity];
                std::uint16_t from = best_end_state[1 - parity];
                if (BASE_OF_LEVEL[level] == G_INDEX && level < FIRST_METHYL_LEVEL &&
                    best_methyl_end[1 - parity] > best) {
                    best = best_methyl_end[1 - parity];
                    from = best_methyl_end_state[1 - parity];
                }
                if (parity == 0 && previous[layout.op(layout.pore)] > best) {
                    best = previous[layout.op(layout.pore)];
                    from = static_cast<std::uint16_t>(layout.op(layout.pore));
                }
                current[layout.state(level, 1)] = best + e;
                choice[level] = from;
                for (std::uint32_t d = 2; d <= layout.max_dwell; ++d) {
                    current[layout.state(level, d)] = previous[layout.state(level, d - 1)] + e;
                }
            }
            std::swap(previous, current);
        }

        // Backward pass from the best final state; a 5mC does not end a molecule (its G follows).
        const auto last = previous.begin() + layout.state(std::min(level_count, FIRST_METHYL_LEVEL), 1);
        std::uint32_t state =
            static_cast<std::uint32_t>(std::distance(previous.begin(), std::max_element(previous.begin(), last)));
        for (std::size_t t = strides - 1;; --t) {
            path[t] = state;
            if (t == 0) {
                break;
            }
            auto& choice = choices[t];
            if (layout.is_pore(state)) {
                const std::uint32_t k = state + 1;
                state = k == layout.pore ? pore_last(choice) : k == 1 ? pore_first(choice) : layout.op(k - 1);
            } else if (layout.dwell_of(state) > 1) {
                state -= 1;
            } else {
                state = choice[layout.level_of(state)];
            }
            if (state == NO_STATE) {
                state = path[t];  // cannot happen on a reachable path; keep the walk in bounds
            }
        }
    }

    // The read's noise: the robust spread of the samples around the levels of their path.
    double variance = model_variance;
    if (strides > 0) {
        std::vector<float> residuals;
        residuals.reserve(strides * stride);
        for (std::size_t t = 0; t < strides; ++t) {
            const double level = layout.is_pore(path[t]) ? model.open_pore_pa : levels[layout.level_of(path[t])];
            for (std::uint32_t i = 0; i < stride; ++i) {
                residuals.push_back(static_cast<float>(std::abs(signal[t * stride + i] - level)));
            }
        }
        const double sd = median_of(residuals) / 0.6745;
        variance = std::max(sd * sd, 0.25);
    }

    // Piece boundaries: open-pore runs with bases before and after them.
    std::vector<std::size_t> piece_starts{0};  // in strides
    {
        bool seen_base = false;
        std::size_t t = 0;
        while (t < strides) {
            if (!layout.is_pore(path[t])) {
                seen_base = true;
                ++t;
                continue;
            }
            const std::size_t run_start = t;
            while (t < strides && layout.is_pore(path[t])) {
                ++t;
            }
            if (seen_base && t < strides && piece_starts.size() < std::max<std::size_t>(settings.max_pieces, 1)) {
                piece_starts.push_back(run_start);
            }
        }
    }

    std::vector<CalledPiece> pieces;
    pieces.reserve(piece_starts.size());
    for (std::size_t p = 0; p < piece_starts.size(); ++p) {
        const std::size_t first = piece_starts[p];
        const std::size_t end = p + 1 < piece_starts.size() ? piece_starts[p + 1] : strides;
        CalledPiece piece;
        piece.first_sample = first * stride;
        piece.samples = (p + 1 < piece_starts.size() ? end * stride : raw.size()) - piece.first_sample;
        std::size_t t = first;
        while (t < end && layout.is_pore(path[t])) {
            ++t;
        }
        piece.trimmed_samples = t < end ? (t - first) * stride : piece.samples;
        piece.moves.reserve(end - t);
        for (; t < end; ++t) {
            const auto state = path[t];
            const bool starts_base = !layout.is_pore(state) && layout.dwell_of(state) == 1;
            piece.moves.push_back(starts_base ? 1 : 0);
            if (!starts_base) {
                continue;
            }
            const auto level = layout.level_of(state);
            double sum = 0.0;
            std::size_t length = 0;
            const auto continues = [&](std::uint32_t next) {
                return !layout.is_pore(next) && layout.level_of(next) == level && layout.dwell_of(next) == length + 1;
            };
            while (t + length < end && continues(path[t + length])) {
                sum += sums[t + length];
                ++length;
            }
            const double samples = static_cast<double>(length * stride);
            piece.sequence += ferry_model::BASES[BASE_OF_LEVEL[level]];
            piece.qstring += quality_char(levels, level_count, level, sum, samples, variance);
            if (settings.call_methylation) {
                double probability = 0.0;
                if (BASE_OF_LEVEL[level] == C_INDEX) {
                    const std::uint32_t parity = level % 2;
                    const double ratio = log_likelihood_ratio(levels[8 + parity], levels[C_INDEX * 2 + parity], sum,
                                                              samples, variance);
                    probability = 1.0 / (1.0 + std::exp(-std::clamp(ratio, -50.0, 50.0)));
                }
                piece.methyl_probability.push_back(static_cast<float>(probability));
            }
        }
        piece.mean_qscore = mean_qscore(piece.qstring);
        const auto piece_begin = signal.begin() + static_cast<std::ptrdiff_t>(piece.first_sample);
        std::vector<float> pa(piece_begin, piece_begin + static_cast<std::ptrdiff_t>(piece.samples));
        piece.median_pa = median_of(pa);
        for (auto& value : pa) {
            value = std::abs(value - piece.median_pa);
        }
        piece.med_abs_dev_pa = median_of(pa);
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

CalledPiece null_call(std::uint64_t samples, std::uint32_t stride) {
    CalledPiece piece;
    piece.samples = samples;
    const std::uint64_t bases = std::min<std::uint64_t>(4, samples / std::max<std::uint32_t>(stride, 1));
    piece.sequence = std::string("ACGT").substr(0, bases);
    piece.qstring = std::string(bases, static_cast<char>(33 + 20));
    piece.moves.assign(bases, 1);
    piece.mean_qscore = bases > 0 ? 20.f : 0.f;
    return piece;
}

}  // namespace ferry_server
