/*
 * Tests the signal caller on reads made by the signal model, where the true bases, split points
 * and methylation marks are known. The helper call passes a model read's raw signal, offset and
 * scaling to call_read. expect_consistent checks the rules every result must keep, and most tests
 * run it before their own checks. The tests cover exact base recovery, dwell and level shown
 * through moves, splitting at open pores under a piece cap, quality under noise, median and
 * spread, signal the model cannot explain, the null caller, and methylation probabilities.
 */
#include "reference_server/caller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using ferry_model::ModelParams;
using ferry_model::ModelRead;
using ferry_server::CalledPiece;
using ferry_server::CallerSettings;

namespace {

std::vector<CalledPiece> call(const ModelRead& read, const CallerSettings& settings = {}) {
    return ferry_server::call_read(read.signal, read.daq_offset, read.daq_scaling, settings);
}

// What every call must satisfy, whatever the signal: the pieces tile the read, qualities
// match bases, one move 1 per base, and the moves fit in the piece after its trimmed start.
void expect_consistent(const std::vector<CalledPiece>& pieces, std::size_t samples, std::uint32_t stride,
                       const std::string& label) {
    ASSERT_FALSE(pieces.empty()) << label;
    // next is where the following piece must begin. Pieces start at sample 0 and follow one
    // another with no gap or overlap, and their sample counts add up to the whole signal.
    std::uint64_t next = 0;
    for (const auto& piece : pieces) {
        EXPECT_EQ(piece.first_sample, next) << label;
        next += piece.samples;
        EXPECT_EQ(piece.qstring.size(), piece.sequence.size()) << label;
        // Each base owns exactly one move of 1, and no move is larger than 1.
        const auto ones = static_cast<std::size_t>(std::count(piece.moves.begin(), piece.moves.end(), 1));
        EXPECT_EQ(ones, piece.sequence.size()) << label;
        EXPECT_TRUE(std::all_of(piece.moves.begin(), piece.moves.end(), [](auto m) { return m <= 1; })) << label;
        // Moves cover whole strides after the trimmed start. For example, 50 trimmed samples plus
        // 20 moves at a stride of 5 need at least 150 samples.
        EXPECT_LE(piece.trimmed_samples + piece.moves.size() * stride, piece.samples) << label;
        if (!piece.moves.empty()) {
            EXPECT_EQ(piece.moves.front(), 1) << label << ": moves start with the first base";
        }
        // '!' to 'S' is the standard phred+33 range, qualities 0 to 50.
        const auto in_range = [](char q) { return q >= '!' && q <= 'S'; };
        EXPECT_TRUE(std::all_of(piece.qstring.begin(), piece.qstring.end(), in_range)) << label;
        // The median and spread must stay finite, even for the NaN and infinite calibrations
        // below.
        EXPECT_TRUE(std::isfinite(piece.median_pa) && std::isfinite(piece.med_abs_dev_pa)) << label;
    }
    EXPECT_EQ(next, samples) << label;
}

}  // namespace

// Thirty reads of growing length, each called as a single untrimmed piece with exactly its true
// bases.
TEST(Caller, calls_model_reads_into_exactly_the_bases_they_were_made_from) {
    const ModelParams params;
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        // Long homopolymers at the start test the boundaries a flat level would hide.
        const std::string truth = "AAAAAAAACCCCCGGGTT" + ferry_model::random_bases(200 + 37 * seed, seed);
        const ModelRead read = ferry_model::make_read(truth, seed * 7919);
        const auto pieces = call(read);
        const std::string label = "seed " + std::to_string(seed);
        expect_consistent(pieces, read.signal.size(), params.stride, label);
        ASSERT_EQ(pieces.size(), 1u) << label;
        const auto& piece = pieces[0];
        EXPECT_EQ(piece.sequence, truth) << label;
        EXPECT_EQ(piece.trimmed_samples, 0u) << label;
        // Moves times stride equals the signal length, so no trailing samples are left without a
        // move.
        EXPECT_EQ(piece.moves.size() * params.stride, read.signal.size()) << label << ": every stride has a move";
    }
}

TEST(Caller, moves_mark_where_each_called_base_holds_its_level) {
    const ModelParams params;
    const std::string truth = ferry_model::random_bases(400, 77);
    const ModelRead read = ferry_model::make_read(truth, 77);
    const auto pieces = call(read);
    ASSERT_EQ(pieces.size(), 1u);
    const auto& moves = pieces[0].moves;
    // Segments between consecutive 1s are the bases; their mean current is the base's level.
    std::size_t base = 0;
    // start is always the index of a 1. end walks over the 0s up to the next 1, so samples
    // start*stride to end*stride belong to one base.
    for (std::size_t start = 0; start < moves.size();) {
        std::size_t end = start + 1;
        while (end < moves.size() && moves[end] == 0) {
            ++end;
        }
        double sum = 0.0;
        for (std::size_t i = start * params.stride; i < end * params.stride; ++i) {
            // Raw samples become picoamps as (raw + offset) × scaling. For example, raw 400 with
            // offset 10 and scaling 0.175 gives 71.75 pA.
            sum += (read.signal[i] + read.daq_offset) * read.daq_scaling;
        }
        const double mean = sum / static_cast<double>((end - start) * params.stride);
        ASSERT_LT(base, truth.size());
        // base_level takes the position as well as the base, so the expected level can differ
        // between equal bases. A called base must hold within 3 pA of it, for a dwell inside the
        // model's bounds.
        EXPECT_NEAR(mean, ferry_model::base_level(params, truth[base], base), 3.0) << "base " << base;
        EXPECT_GE(end - start, params.min_dwell) << "base " << base;
        EXPECT_LE(end - start, params.max_dwell) << "base " << base;
        ++base;
        start = end;
    }
    EXPECT_EQ(base, truth.size());
}

// Three molecules joined into one read must come back as three pieces. Each later piece starts at
// the model's split point and trims exactly the open-pore strides at its start.
TEST(Caller, splits_a_read_at_each_open_pore_into_one_piece_per_molecule) {
    const ModelParams params;
    const std::vector<std::string> molecules{ferry_model::random_bases(120, 1), ferry_model::random_bases(80, 2),
                                             "TTTTGGGGAC" + ferry_model::random_bases(50, 3)};
    const ModelRead read = ferry_model::make_joined_read(molecules, 21);
    const auto pieces = call(read);
    expect_consistent(pieces, read.signal.size(), params.stride, "joined");
    ASSERT_EQ(pieces.size(), molecules.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(pieces[i].sequence, molecules[i]) << "piece " << i;
        if (i > 0) {
            EXPECT_EQ(pieces[i].first_sample, read.split_points[i - 1]) << "piece " << i;
            EXPECT_EQ(pieces[i].trimmed_samples, std::uint64_t{params.open_pore_strides} * params.stride)
                << "the open pore starts the piece and is trimmed";
        }
    }
}

// With max_pieces at 2, the first molecule stands alone and the other three are concatenated into
// the second piece.
TEST(Caller, caps_the_pieces_and_keeps_later_molecules_in_the_last_one) {
    const std::vector<std::string> molecules{"ACGTACGTAC", "GGCCTTAAGG", "TACGATCGAT", "CATGCATGCA"};
    const ModelRead read = ferry_model::make_joined_read(molecules, 5);
    CallerSettings settings;
    settings.max_pieces = 2;
    const auto pieces = call(read, settings);
    expect_consistent(pieces, read.signal.size(), settings.model.stride, "capped");
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].sequence, molecules[0]);
    EXPECT_EQ(pieces[1].sequence, molecules[1] + molecules[2] + molecules[3]);
}

// Reads are made at three noise levels. Each mean quality is weighted by base count across pieces
// and must fall strictly as noise grows.
TEST(Caller, qualities_fall_as_the_signal_gets_noisier) {
    std::vector<float> mean_q;
    for (const float noise : {2.f, 20.f, 40.f}) {
        ModelParams params;
        params.noise_sd_pa = noise;
        const ModelRead read = ferry_model::make_read(ferry_model::random_bases(600, 3), 3, params);
        const auto pieces = call(read);  // decoded under the default model, as the server does
        expect_consistent(pieces, read.signal.size(), params.stride, "noise " + std::to_string(noise));
        float q = 0.f;
        std::size_t bases = 0;
        for (const auto& piece : pieces) {
            q += piece.mean_qscore * static_cast<float>(piece.sequence.size());
            bases += piece.sequence.size();
        }
        // Guards the division when a noisy read yields no bases.
        mean_q.push_back(bases > 0 ? q / static_cast<float>(bases) : 0.f);
    }
    EXPECT_GT(mean_q[0], mean_q[1]) << mean_q[0] << " " << mean_q[1] << " " << mean_q[2];
    EXPECT_GT(mean_q[1], mean_q[2]);
}

TEST(Caller, reports_the_median_and_spread_of_the_signal_in_picoamps) {
    ModelParams params;
    // With the phase step at zero, an all-C read sits at one level, so the median should match
    // levels_pa[1].
    params.phase_step_pa = 0.f;
    const ModelRead read = ferry_model::make_read(std::string(500, 'C'), 2, params);
    const auto pieces = call(read);
    ASSERT_FALSE(pieces.empty());
    EXPECT_NEAR(pieces[0].median_pa, params.levels_pa[1], 0.2);
    // The median absolute deviation of Gaussian noise is 0.674 of its standard deviation.
    EXPECT_NEAR(pieces[0].med_abs_dev_pa, 0.674 * params.noise_sd_pa, 0.15);
}

TEST(Caller, signal_that_does_not_follow_the_model_is_still_called_without_harm) {
    struct Case {
        std::string name;
        std::vector<std::int16_t> signal;
        float offset = 10.f;
        float scaling = 0.175f;
    };
    std::vector<std::int16_t> noise(20000);
    std::uint32_t state = 12345;
    // A 32-bit linear congruential sequence, keeping its upper 16 bits, fills the noise
    // reproducibly and without the model.
    for (auto& sample : noise) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<std::int16_t>(state >> 16);
    }
    std::vector<std::int16_t> alternating(5000);
    for (std::size_t i = 0; i < alternating.size(); ++i) {
        alternating[i] = i % 2 ? std::numeric_limits<std::int16_t>::max() : std::numeric_limits<std::int16_t>::min();
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases{
        {"empty", {}},
        {"one sample", {400}},
        {"shorter than a stride", {400, 500, 600, 700}},
        {"constant zero", std::vector<std::int16_t>(3000, 0)},
        {"constant maximum", std::vector<std::int16_t>(3000, std::numeric_limits<std::int16_t>::max())},
        {"constant minimum", std::vector<std::int16_t>(3000, std::numeric_limits<std::int16_t>::min())},
        {"alternating extremes", alternating},
        {"uniform noise", noise},
        {"NaN scaling", noise, 10.f, nan},
        {"infinite offset", noise, inf, 0.175f},
        {"zero scaling", noise, 10.f, 0.f},
    };
    // Only the invariants and the piece cap are checked. Since expect_consistent demands at least
    // one piece, even the empty signal must return a piece with zero samples.
    for (const auto& c : cases) {
        const auto pieces = ferry_server::call_read(c.signal, c.offset, c.scaling);
        expect_consistent(pieces, c.signal.size(), ModelParams{}.stride, c.name);
        EXPECT_LE(pieces.size(), CallerSettings{}.max_pieces) << c.name;
    }
}

TEST(Caller, null_caller_answers_a_fixed_tiny_result) {
    // 4000 samples give the fixed four bases, each with quality character '5' and its own move of
    // 1.
    const auto piece = ferry_server::null_call(4000, 5);
    EXPECT_EQ(piece.samples, 4000u);
    EXPECT_EQ(piece.sequence, "ACGT");
    EXPECT_EQ(piece.qstring, "5555");
    EXPECT_EQ(piece.moves, (std::vector<std::uint8_t>{1, 1, 1, 1}));
    // With only 12 samples, the result is cut to as many bases as whole strides fit, two here.
    const auto tiny = ferry_server::null_call(12, 5);
    EXPECT_EQ(tiny.sequence, "AC") << "no more bases than whole strides";
    EXPECT_EQ(tiny.moves.size(), 2u);
}

TEST(Caller, methylated_cs_are_still_called_c_and_get_the_probability_of_their_mark) {
    CallerSettings settings;
    settings.call_methylation = true;
    std::size_t marked = 0;
    std::size_t unmarked = 0;
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
        ferry_model::Molecule molecule{ferry_model::random_bases(400, seed), {}, 0, 0};
        const auto cgs = ferry_model::cg_positions(molecule.bases);
        // Every third CG is marked, starting at an offset that varies with the seed, so both
        // marked and unmarked Cs occur in each read.
        for (std::size_t i = seed % 3; i < cgs.size(); i += 3) {
            molecule.methylated.push_back(cgs[i]);
        }
        const ModelRead read = ferry_model::make_read(molecule, seed * 31);
        const auto pieces = call(read, settings);
        ASSERT_EQ(pieces.size(), 1u);
        const auto& piece = pieces[0];
        ASSERT_EQ(piece.sequence, molecule.bases) << "seed " << seed;
        ASSERT_EQ(piece.methyl_probability.size(), molecule.bases.size());
        // Non-C bases must get exactly 0. Marked Cs must score above 0.5 and unmarked ones below.
        // The totals checked after the loop ensure both kinds were tested in number.
        for (std::size_t j = 0; j < molecule.bases.size(); ++j) {
            const float p = piece.methyl_probability[j];
            const bool is_marked =
                std::find(molecule.methylated.begin(), molecule.methylated.end(), j) != molecule.methylated.end();
            if (molecule.bases[j] != 'C') {
                EXPECT_EQ(p, 0.f) << "seed " << seed << " position " << j;
            } else if (is_marked) {
                EXPECT_GT(p, 0.5f) << "seed " << seed << " position " << j;
                ++marked;
            } else {
                EXPECT_LT(p, 0.5f) << "seed " << seed << " position " << j;
                ++unmarked;
            }
        }
    }
    EXPECT_GT(marked, 50u);
    EXPECT_GT(unmarked, 500u);
    // Without asking, no probabilities and the same bases.
    const ModelRead read = ferry_model::make_read(ferry_model::Molecule{"ACGTTCGA", {1}, 0, 0}, 5);
    const auto plain = call(read);
    EXPECT_EQ(plain.at(0).sequence, "ACGTTCGA");
    EXPECT_TRUE(plain.at(0).methyl_probability.empty());
}

TEST(Caller, invents_no_c_where_a_5mc_level_lies_5_pa_from_a_c_level) {
    // A 5mC at an even position (C + 5 pA) lies 5 pA from a C at an odd one. These reads, with
    // every other CG marked, were called with extra Cs: a long C split into C, 5mC, C, or a
    // last C followed by an invented 5mC.
    struct Case {
        std::uint64_t seed;
        const char* what;
    };
    const std::vector<Case> cases{
        {7852, "the 5mC at 252 called as 5mC, C, 5mC"},
        {12392, "the 5mC at 242 called as 5mC, C, 5mC"},
        {8356, "the unmarked C at 71 called as C, 5mC, C"},
        {19450, "the unmarked C at 157 called as C, 5mC, C"},
        {1748, "the last base, a C, followed by a 5mC"},
    };
    CallerSettings settings;
    settings.call_methylation = true;
    for (const auto& c : cases) {
        ferry_model::Molecule molecule{ferry_model::random_bases(300, c.seed), {}, 0, 0};
        const auto cgs = ferry_model::cg_positions(molecule.bases);
        // Every other CG is marked, starting with the first, and each case's seed makes both the
        // bases and the signal.
        for (std::size_t i = 0; i < cgs.size(); i += 2) {
            molecule.methylated.push_back(cgs[i]);
        }
        const ModelRead read = ferry_model::make_read(molecule, c.seed);
        const auto pieces = call(read, settings);
        expect_consistent(pieces, read.signal.size(), settings.model.stride, c.what);
        ASSERT_EQ(pieces.size(), 1u) << c.what;
        EXPECT_EQ(pieces[0].sequence, molecule.bases) << c.what;
        // A size mismatch is recorded as a failure and the case is skipped, so the loop below
        // never indexes past the probabilities.
        if (pieces[0].methyl_probability.size() != molecule.bases.size()) {
            ADD_FAILURE() << c.what << ": " << pieces[0].methyl_probability.size() << " probabilities";
            continue;
        }
        // Only marked positions are checked here; base exactness was already asserted above.
        for (const auto position : molecule.methylated) {
            EXPECT_GT(pieces[0].methyl_probability[position], 0.5f) << c.what << ": position " << position;
        }
    }
}
