/*
 * Checks a synthetic current-signal generator against the properties the rest of the tests depend
 * on: each base gives a flat level held for whole strides, samples map back to picoamps through
 * the read's DAQ offset and scaling, noise has its configured spread, and a seed makes output
 * repeatable. Further tests cover joined molecules split by open-pore stretches, refusal of
 * parameters or bases it cannot model, conversion into a ReadHolder and a flatbuffer read block,
 * CpG methylation shifts, poly-A tails, barcodes, complement and duplex strands, and FASTA
 * parsing. Most level checks use noiseless parameters, so that runs_of recovers exactly one run
 * per base from the raw samples.
 */
#include "signal_model/signal_model.h"

#include "ipc_tools/fbbuilder_read_helper.h"
#include "support/temp_dir.h"
#include "support/throw_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>

using ferry_model::ModelParams;
using ferry_model::ModelRead;
using interfaces::ReadHolder;

namespace {

// Runs of equal samples: (first sample, length). Without noise a run is one base's dwell,
// because consecutive positions always differ in level.
std::vector<std::pair<std::size_t, std::size_t>> runs_of(const std::vector<std::int16_t>& signal) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        // A new run starts at sample 0 or wherever a sample differs from the one before it, and
        // the last run then grows by one for each sample; for example {5,5,7} gives (0,2),(2,1),
        // and an empty signal gives no runs.
        if (i == 0 || signal[i] != signal[i - 1]) {
            runs.emplace_back(i, 0);
        }
        ++runs.back().second;
    }
    return runs;
}

// Inverts the DAQ encoding as pA = (raw + offset) × scaling, so raw 100 with offset 10 and scaling
// 0.175 gives 110 × 0.175 = 19.25 pA.
double to_pa(std::int16_t raw, const ModelRead& read) { return (raw + read.daq_offset) * read.daq_scaling; }

// Zero noise makes every sample of a dwell identical, which is what lets runs_of split the signal
// exactly at base boundaries.
ModelParams noiseless() {
    ModelParams params;
    params.noise_sd_pa = 0.f;
    return params;
}

}  // namespace

TEST(SignalModel, base_levels_are_well_separated_and_below_the_open_pore) {
    const ModelParams params;
    std::vector<float> levels;
    for (const char base : ferry_model::BASES) {
        // The level depends on position as well as base, so each base is sampled at positions 0
        // and 1; after sorting, neighbouring levels must be at least five noise SDs apart.
        for (std::size_t position : {0, 1}) {
            levels.push_back(ferry_model::base_level(params, base, position));
        }
    }
    std::sort(levels.begin(), levels.end());
    for (std::size_t i = 1; i < levels.size(); ++i) {
        EXPECT_GE(levels[i] - levels[i - 1], 5 * params.noise_sd_pa) << "levels " << levels[i - 1] << ", " << levels[i];
    }
    EXPECT_GE(params.open_pore_pa - levels.back(), 20 * params.noise_sd_pa);
    // 'N' has no modelled level, so base_level throws instead of returning one.
    EXPECT_THROW(ferry_model::base_level(params, 'N', 0), std::invalid_argument);
}

TEST(SignalModel, every_base_holds_its_level_for_a_whole_number_of_strides) {
    const ModelParams params = noiseless();
    // Homopolymers included: their boundaries must show too.
    const std::string bases = "AAAACCCGGTTTTTACGTGCA" + ferry_model::random_bases(200, 3);
    const ModelRead read = ferry_model::make_read(bases, 11, params);

    const auto runs = runs_of(read.signal);
    // Because adjacent positions always differ in level, the run count must equal the base count
    // even inside the homopolymers at the start.
    ASSERT_EQ(runs.size(), bases.size());
    std::set<std::size_t> dwells;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto [first, length] = runs[i];
        // A run must be a whole number of strides; if stride were 5, a 15-sample run would be a
        // dwell of 3.
        EXPECT_EQ(length % params.stride, 0u) << "base " << i;
        const std::size_t dwell = length / params.stride;
        EXPECT_GE(dwell, params.min_dwell) << "base " << i;
        EXPECT_LE(dwell, params.max_dwell) << "base " << i;
        dwells.insert(dwell);
        // Half a DAQ step plus slack covers the rounding of the level to an integer raw sample.
        EXPECT_NEAR(to_pa(read.signal[first], read), ferry_model::base_level(params, bases[i], i),
                    read.daq_scaling / 2 + 1e-4)
            << "base " << i;
    }
    // Over 221 bases, every dwell from min_dwell to max_dwell must occur at least once, so dwell
    // drawing cannot be stuck on a few values.
    EXPECT_EQ(dwells.size(), params.max_dwell - params.min_dwell + 1) << "dwells vary over the whole range";
}

TEST(SignalModel, the_read_converts_back_to_picoamps_through_its_offset_and_scaling) {
    struct Case {
        float offset;
        float scaling;
    };
    // The cases include a negative offset, a fractional offset and unit scaling, so the conversion
    // is checked away from the defaults.
    for (const Case c : {Case{10.f, 0.175f}, Case{-240.f, 0.3f}, Case{0.f, 1.f}, Case{512.5f, 0.05f}}) {
        ModelParams params = noiseless();
        params.daq_offset = c.offset;
        params.daq_scaling = c.scaling;
        const std::string bases = ferry_model::random_bases(50, 5);
        // Joining two copies puts one open-pore segment at split_points[0], giving a known pore
        // sample to check alongside the bases.
        const ModelRead read = ferry_model::make_joined_read({bases, bases}, 5, params);
        EXPECT_EQ(read.daq_offset, c.offset);
        EXPECT_EQ(read.daq_scaling, c.scaling);
        // The open pore and every base come back at their level, within half a DAQ step.
        EXPECT_NEAR(to_pa(read.signal[read.split_points.at(0)], read), params.open_pore_pa, c.scaling / 2 + 1e-3)
            << c.offset << " " << c.scaling;
        const auto runs = runs_of(read.signal);
        // Two 50-base molecules plus one pore make 101 runs; only the first molecule's 50 runs are
        // compared with base levels.
        ASSERT_EQ(runs.size(), 2 * bases.size() + 1);
        for (std::size_t i = 0; i < bases.size(); ++i) {
            EXPECT_NEAR(to_pa(read.signal[runs[i].first], read), ferry_model::base_level(params, bases[i], i),
                        c.scaling / 2 + 1e-3);
        }
    }
}

TEST(SignalModel, noise_has_the_configured_spread_around_the_level) {
    ModelParams params;
    params.noise_sd_pa = 3.f;
    params.phase_step_pa = 0.f;  // one level for the whole read
    // 2000 identical bases at one flat level make each sample's deviation from that level pure
    // noise.
    const ModelRead read = ferry_model::make_read(std::string(2000, 'G'), 8, params);
    const double level = ferry_model::base_level(params, 'G', 0);
    double sum = 0.0;
    double sum_sq = 0.0;
    for (const auto raw : read.signal) {
        const double deviation = to_pa(raw, read) - level;
        sum += deviation;
        sum_sq += deviation * deviation;
    }
    const double n = static_cast<double>(read.signal.size());
    const double mean = sum / n;
    EXPECT_NEAR(mean, 0.0, 0.05);
    // The population SD is taken as sqrt(mean of squares − mean²); with thousands of samples both
    // the mean and the SD must land within 0.05 pA.
    EXPECT_NEAR(std::sqrt(sum_sq / n - mean * mean), params.noise_sd_pa, 0.05);
}

TEST(SignalModel, a_seed_gives_the_same_read_and_another_seed_another) {
    // random_bases is deterministic per seed, and over 100 positions it must use all four bases.
    EXPECT_EQ(ferry_model::random_bases(100, 1), ferry_model::random_bases(100, 1));
    EXPECT_NE(ferry_model::random_bases(100, 1), ferry_model::random_bases(100, 2));
    const std::string bases = ferry_model::random_bases(100, 1);
    const std::set<char> used(bases.begin(), bases.end());
    EXPECT_EQ(used, (std::set<char>{'A', 'C', 'G', 'T'}));

    // The same bases and seed reproduce the signal and every identity field, while a new seed
    // changes both the signal and the read id.
    const ModelRead a = ferry_model::make_read(bases, 42);
    const ModelRead b = ferry_model::make_read(bases, 42);
    const ModelRead c = ferry_model::make_read(bases, 43);
    EXPECT_EQ(a.signal, b.signal);
    EXPECT_EQ(a.read_id, b.read_id);
    EXPECT_EQ(a.start_time, b.start_time);
    EXPECT_EQ(a.channel, b.channel);
    EXPECT_EQ(a.mux, b.mux);
    EXPECT_NE(a.signal, c.signal);
    EXPECT_NE(a.read_id, c.read_id);
    EXPECT_EQ(a.read_id.size(), 36u);
    EXPECT_EQ(a.molecules, std::vector<std::string>{bases});
    // A read made from a single molecule has no split points.
    EXPECT_TRUE(a.split_points.empty());
}

TEST(SignalModel, joined_molecules_are_separated_by_open_pore_segments) {
    const ModelParams params = noiseless();
    const std::vector<std::string> molecules{ferry_model::random_bases(30, 1), ferry_model::random_bases(20, 2),
                                             ferry_model::random_bases(25, 3)};
    // Three molecules need two split points, one for each open-pore segment between neighbours.
    const ModelRead read = ferry_model::make_joined_read(molecules, 9, params);
    EXPECT_EQ(read.molecules, molecules);
    ASSERT_EQ(read.split_points.size(), 2u);
    const auto runs = runs_of(read.signal);
    // One run per base plus one per pore gives 30 + 1 + 20 + 1 + 25 = 77 runs.
    ASSERT_EQ(runs.size(), 30u + 1 + 20 + 1 + 25);
    // Run 30 directly follows the first molecule's 30 bases, and run 51 follows 30 + 1 + 20 runs,
    // so these two runs are the pores.
    const auto pores = {std::pair{runs[30], read.split_points[0]}, std::pair{runs[51], read.split_points[1]}};
    for (const auto& [run, split] : pores) {
        EXPECT_EQ(run.first, split);
        // Each pore lasts exactly open_pore_strides whole strides.
        EXPECT_EQ(run.second, std::size_t{params.open_pore_strides} * params.stride);
        EXPECT_NEAR(to_pa(read.signal[split], read), params.open_pore_pa, read.daq_scaling);
    }
    // Positions restart with each molecule: the first base after a pore is at the even level.
    EXPECT_NEAR(to_pa(read.signal[runs[31].first], read), ferry_model::base_level(params, molecules[1][0], 0),
                read.daq_scaling);
}

TEST(SignalModel, refuses_what_it_cannot_model) {
    ModelParams zero_stride;
    zero_stride.stride = 0;
    ModelParams inverted_dwell;
    inverted_dwell.min_dwell = 5;
    inverted_dwell.max_dwell = 4;
    ModelParams zero_scaling;
    zero_scaling.daq_scaling = 0.f;
    // Zero stride, min_dwell above max_dwell and zero scaling must each be rejected with
    // invalid_argument before a signal is made.
    for (const auto& params : {zero_stride, inverted_dwell, zero_scaling}) {
        EXPECT_THROW(ferry_model::make_read("ACGT", 1, params), std::invalid_argument);
    }
    // Bad input is refused as well: an unknown base, an empty sequence, an empty molecule list, or
    // one empty molecule among others.
    EXPECT_THROW(ferry_model::make_read("ACGN", 1), std::invalid_argument);
    EXPECT_THROW(ferry_model::make_read("", 1), std::invalid_argument);
    EXPECT_THROW(ferry_model::make_joined_read({}, 1), std::invalid_argument);
    EXPECT_THROW(ferry_model::make_joined_read({"ACGT", ""}, 1), std::invalid_argument);
}

TEST(SignalModel, read_holder_carries_what_a_client_sends_and_the_builder_accepts_it) {
    const ModelRead model = ferry_model::make_read(ferry_model::random_bases(100, 4), 4);
    // The tag is wider than 32 bits; the holder keeps all of it, while the flatbuffer block below
    // is expected to carry 7, its low 32 bits.
    const ReadHolder read = ferry_model::to_read_holder(model, 0x1'0000'0007ull);
    EXPECT_EQ(read.read_tag, 0x1'0000'0007ull);
    std::string missing;
    // Any missing field is named in missing, which is printed if the check fails.
    EXPECT_TRUE(read.check_input_complete(true, missing)) << missing;
    const auto raw = read.datasets.at(ReadHolder::dataset::raw_data).get_vec<std::int16_t>();
    EXPECT_EQ(std::vector<std::int16_t>(raw.data(), raw.data() + raw.size()), model.signal);

    const std::uint64_t* duration = nullptr;
    ASSERT_TRUE(read.metadata.extract("duration", duration));
    EXPECT_EQ(*duration, model.signal.size());
    const std::uint64_t* start_time = nullptr;
    ASSERT_TRUE(read.metadata.extract("start_time", start_time));
    EXPECT_EQ(*start_time, model.start_time);

    // The way a client sends it: every key the builder needs, with the types it reads.
    flatbuffers::FlatBufferBuilder builder;
    // The serialised block must carry the model's calibration, sampling rate, timing, read id and
    // duplex pairing unchanged.
    const auto offset = ipc_tools::append_read_block_data(builder, read, model.signal.size(), 0, 1, 0);
    builder.Finish(offset);
    const auto* block = flatbuffers::GetRoot<skiff_ipc::ReadBlockData>(builder.GetBufferPointer());
    EXPECT_EQ(block->read_tag(), 7u);
    EXPECT_EQ(block->raw_data()->size(), model.signal.size());
    EXPECT_EQ(block->daq_offset(), model.daq_offset);
    EXPECT_EQ(block->daq_scaling(), model.daq_scaling);
    EXPECT_EQ(block->sampling_rate(), model.sampling_rate);
    EXPECT_EQ(block->start_time(), model.start_time);
    EXPECT_EQ(block->read_id()->str(), model.read_id);
    ASSERT_NE(block->duplex_pairing(), nullptr);
    EXPECT_EQ(block->duplex_pairing()->channel(), model.channel);
    EXPECT_EQ(block->duplex_pairing()->mux(), static_cast<std::int32_t>(model.mux));
    EXPECT_EQ(block->duplex_pairing()->run_id()->str(), model.run_id);
}

TEST(SignalModel, a_methylated_c_sits_above_its_level_and_only_a_cg_can_carry_it) {
    const ModelParams params = noiseless();
    // Fields are bases, methylated positions, flat_first and flat_length; positions 1 and 7 of
    // ACGTCGGCGA are each the C of a CG.
    const ferry_model::Molecule molecule{"ACGTCGGCGA", {1, 7}, 0, 0};
    const ModelRead read = ferry_model::make_read(molecule, 3, params);
    const auto runs = runs_of(read.signal);
    ASSERT_EQ(runs.size(), molecule.bases.size());
    for (std::size_t i = 0; i < molecule.bases.size(); ++i) {
        // A marked C sits at its plain level plus methyl_shift_pa, and every other base stays at
        // its plain level.
        const bool methylated = i == 1 || i == 7;
        EXPECT_NEAR(to_pa(read.signal[runs[i].first], read),
                    ferry_model::base_level(params, molecule.bases[i], i) + (methylated ? params.methyl_shift_pa : 0.f),
                    read.daq_scaling)
            << "base " << i;
    }
    EXPECT_EQ(read.parts.at(0).methylated, molecule.methylated);
    // Position 0 is an A, 3 a T, 9 the final A and 10 lies past the end, so none can be the C of a
    // CG and each must throw.
    for (const std::size_t not_a_cg : {0u, 3u, 9u, 10u}) {
        EXPECT_THROW(ferry_model::make_read(ferry_model::Molecule{"ACGTCGGCGA", {not_a_cg}, 0, 0}, 3),
                     std::invalid_argument)
            << not_a_cg;
    }
}

TEST(SignalModel, a_poly_a_tail_is_one_flat_level_as_long_as_its_dwells) {
    const ModelParams params = noiseless();
    const std::string insert = "CGTCGTAGC";
    // with_poly_a appends 40 A's and marks them as the molecule's flat stretch.
    const auto molecule = ferry_model::with_poly_a({insert, {}, 0, 0}, 40);
    EXPECT_EQ(molecule.bases, insert + std::string(40, 'A'));
    const ModelRead read = ferry_model::make_read(molecule, 4, params);
    const auto runs = runs_of(read.signal);
    // A flat stretch holds one level throughout, so 40 A's form a single run rather than 40 runs.
    ASSERT_EQ(runs.size(), insert.size() + 1) << "the tail is one run";
    const auto tail = runs.back();
    EXPECT_NEAR(to_pa(read.signal[tail.first], read), params.levels_pa[0], read.daq_scaling);
    // The tail's length lies between 40 dwells of min_dwell strides and 40 dwells of max_dwell
    // strides.
    EXPECT_GE(tail.second, 40u * params.min_dwell * params.stride);
    EXPECT_LE(tail.second, 40u * params.max_dwell * params.stride);
    // A molecule carries at most one flat stretch, so adding a second tail throws.
    EXPECT_THROW(ferry_model::with_poly_a(molecule, 5), std::invalid_argument) << "one flat stretch per molecule";
    EXPECT_THROW(ferry_model::make_read(ferry_model::Molecule{"AACA", {}, 1, 3}, 1), std::invalid_argument)
        << "a flat stretch is one base";
}

TEST(SignalModel, barcodes_of_a_kit_are_distinct_and_sit_at_the_ends_of_a_barcoded_molecule) {
    std::vector<std::string> barcodes;
    // Indices 0 to 96 inclusive make 97 barcodes, and every pair must differ in at least 10
    // positions.
    for (int i = 0; i <= 96; ++i) {
        barcodes.push_back(ferry_model::barcode_sequence("FRY-BC96", i));
        ASSERT_EQ(barcodes.back().size(), ferry_model::BARCODE_LENGTH);
    }
    for (std::size_t a = 0; a < barcodes.size(); ++a) {
        for (std::size_t b = a + 1; b < barcodes.size(); ++b) {
            std::size_t differences = 0;
            for (std::size_t k = 0; k < ferry_model::BARCODE_LENGTH; ++k) {
                differences += barcodes[a][k] != barcodes[b][k] ? 1 : 0;
            }
            EXPECT_GE(differences, 10u) << a << " " << b;
        }
    }
    EXPECT_EQ(ferry_model::barcode_sequence("FRY-BC96", 7), barcodes[7]) << "the same every time";
    EXPECT_NE(ferry_model::barcode_sequence("FRY-BC12", 7), barcodes[7]) << "each kit its own";
    EXPECT_THROW(ferry_model::barcode_sequence("FRY-BC96", -1), std::invalid_argument);

    const std::string head = std::string(ferry_model::BARCODE_FLANK) + ferry_model::barcode_sequence("FRY-BC12", 3);
    const auto both = ferry_model::with_barcodes({"ACGTAACG", {6}, 0, 0}, "FRY-BC12", 3, 3);
    // With both ends, the flank and barcode lead the molecule, their reverse complement ends it,
    // and the methylation mark at 6 shifts by the head's length.
    EXPECT_EQ(both.bases, head + "ACGTAACG" + ferry_model::reverse_complement(head));
    EXPECT_EQ(both.methylated, std::vector<std::size_t>{head.size() + 6}) << "marks move with their bases";
    // A nullopt front barcode leaves only the tail end.
    EXPECT_EQ(ferry_model::with_barcodes({"ACGT", {}, 0, 0}, "FRY-BC12", std::nullopt, 3).bases,
              "ACGT" + ferry_model::reverse_complement(head));
}

TEST(SignalModel, the_complement_strand_keeps_symmetric_cpg_marks_and_its_tail_becomes_a_head) {
    const auto molecule = ferry_model::with_poly_a({"TTCGACGCGAT", {2, 7}, 0, 0}, 5);
    const auto other = ferry_model::complement_strand(molecule);
    // The five-A tail becomes a five-T head, so the flat stretch now starts at 0.
    EXPECT_EQ(other.bases, "TTTTTATCGCGTCGAA");
    EXPECT_EQ(other.flat_first, 0u);
    EXPECT_EQ(other.flat_length, 5u);
    for (const auto position : other.methylated) {
        EXPECT_EQ(other.bases.substr(position, 2), "CG") << position;
    }
    // A mark on the C at p moves to 16 − 2 − p on the 16-base complement, since the G at p + 1
    // becomes a C there: 2 becomes 12 and 7 stays 7.
    EXPECT_EQ(other.methylated, (std::vector<std::size_t>{7, 12}));
    const auto back = ferry_model::complement_strand(other);
    EXPECT_EQ(back.bases, molecule.bases);
    EXPECT_EQ(back.methylated, molecule.methylated);
    EXPECT_EQ(back.flat_first, molecule.flat_first);
    // AACGTT is its own reverse complement.
    EXPECT_EQ(ferry_model::reverse_complement("AACGTT"), "AACGTT");
    EXPECT_THROW(ferry_model::reverse_complement("ACGN"), std::invalid_argument);
}

TEST(SignalModel, a_duplex_pair_is_the_complement_read_right_after_the_template_through_the_same_pore) {
    const ferry_model::Molecule molecule{ferry_model::random_bases(120, 8), {}, 0, 0};
    const auto [first, second] = ferry_model::make_duplex_pair(molecule, 9, 777);
    EXPECT_EQ(first.molecules, std::vector<std::string>{molecule.bases});
    EXPECT_EQ(second.molecules, std::vector<std::string>{ferry_model::reverse_complement(molecule.bases)});
    EXPECT_EQ(second.channel, first.channel);
    EXPECT_EQ(second.mux, first.mux);
    EXPECT_EQ(second.run_id, first.run_id);
    // The complement starts after the template's start plus its sample count plus the 777 passed
    // as the gap.
    EXPECT_EQ(second.start_time, first.start_time + first.signal.size() + 777);
    EXPECT_NE(second.read_id, first.read_id);
}

TEST(SignalModel, reads_are_cut_from_a_fasta_reference_on_either_strand) {
    readferry_test::TempDir dir;
    const std::string path = dir.file("ref.fasta");
    // Header names stop at the first space, lowercase bases are uppercased, blank lines and CRLF
    // endings are dropped, and the lines of a contig are joined.
    std::ofstream(path) << ">one first contig\nACGTA\ncgtt\n\n>two\r\nGGGAAC\r\n";
    const auto contigs = ferry_model::read_fasta(path);
    ASSERT_EQ(contigs.size(), 2u);
    EXPECT_EQ(contigs[0].name, "one");
    EXPECT_EQ(contigs[0].bases, "ACGTACGTT");
    EXPECT_EQ(contigs[1].name, "two");
    EXPECT_EQ(contigs[1].bases, "GGGAAC");
    EXPECT_EQ(ferry_model::cut_from_reference(contigs[0], 2, 4, false), "GTAC");
    // The flag selects the reverse strand; GTAC is its own reverse complement, so both calls
    // agree.
    EXPECT_EQ(ferry_model::cut_from_reference(contigs[0], 2, 4, true), "GTAC");
    // Bases 3 to 5 of GGGAAC are AAC, whose reverse complement is GTT.
    EXPECT_EQ(ferry_model::cut_from_reference(contigs[1], 3, 3, true), "GTT");
    // Start 4 with length 3 runs past the six bases, so the cut throws out_of_range.
    EXPECT_THROW(ferry_model::cut_from_reference(contigs[1], 4, 3, false), std::out_of_range);
    EXPECT_THROW(ferry_model::read_fasta(dir.file("missing.fasta")), std::runtime_error);
}
