#pragma once
// A toy nanopore signal model shared by the reference server (which decodes it), the tests and
// the benchmarks (which make reads with it). Not part of the readferry library.
//
// The model, per molecule:
//   - every base holds one current level for its dwell: levels_pa[A, C, G, T], plus
//     phase_step_pa on every odd position of the molecule. Without that step two equal bases
//     in a row would be one flat stretch and their boundary would be invisible;
//   - a dwell is a whole number of strides (samples per move step), min_dwell..max_dwell,
//     drawn from the seed, so that a move table can follow the bases exactly;
//   - Gaussian noise of noise_sd_pa is added to every sample;
//   - samples are stored in DAQ units: raw = round(pA / daq_scaling - daq_offset), clamped to
//     int16, so that pA = (raw + daq_offset) * daq_scaling.
// Several molecules in one read are joined by an open-pore segment (open_pore_pa, high above
// every base level, for open_pore_strides strides); positions restart with each molecule.
// The same bases, seed and parameters give the same read on any platform: the generator and
// the distributions are our own, not the standard library's implementation-defined ones.

#include "interfaces/read_holder.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferry_model {

// The bases in level order: levels_pa[i] belongs to BASES[i].
inline constexpr std::string_view BASES = "ACGT";

struct ModelParams {
    std::uint32_t stride = 5;                                   // samples per move step; not 0
    std::array<float, 4> levels_pa{70.f, 95.f, 120.f, 145.f};   // current of A, C, G, T
    float phase_step_pa = 10.f;                                 // added at odd positions
    std::uint32_t min_dwell = 2;                                // strides per base, at least 1
    std::uint32_t max_dwell = 6;                                // strides per base, >= min_dwell
    float noise_sd_pa = 2.f;                                    // per sample; 0 means no noise
    float daq_offset = 10.f;
    float daq_scaling = 0.175f;                                 // pA per DAQ unit; not 0
    float sampling_rate = 5000.f;                               // samples per second
    float open_pore_pa = 220.f;                                 // level between joined molecules
    std::uint32_t open_pore_strides = 40;                       // length of that segment
    std::string run_id = "ferry0model0run";
};

// A raw read with the metadata a client sends, and the truth it was made from.
struct ModelRead {
    std::string read_id;
    std::vector<std::int16_t> signal;
    float daq_offset = 0.f;
    float daq_scaling = 0.f;
    float sampling_rate = 0.f;
    std::uint64_t start_time = 0;  // samples since the start of the run
    std::int32_t channel = 0;
    std::uint32_t mux = 0;
    std::string run_id;
    std::vector<std::string> molecules;       // the bases of each molecule, in signal order
    std::vector<std::uint64_t> split_points;  // first sample of the open pore before each later molecule
};

// The current of a base at a position of its molecule. Throws std::invalid_argument for a
// character that is not one of BASES.
float base_level(const ModelParams& params, char base, std::size_t position);

// n bases drawn uniformly from BASES.
std::string random_bases(std::size_t n, std::uint64_t seed);

// One molecule. Throws std::invalid_argument for bases outside BASES, an empty sequence or
// parameters outside the ranges noted above.
ModelRead make_read(const std::string& bases, std::uint64_t seed, const ModelParams& params = {});

// Several molecules in one read, each later one after an open-pore segment. Throws as
// make_read, and for an empty list.
ModelRead make_joined_read(const std::vector<std::string>& molecules, std::uint64_t seed,
                           const ModelParams& params = {});

// The read as a client passes it in: the raw_data Int16 dataset and "duration", "daq_offset",
// "daq_scaling", "sampling_rate", "start_time", "read_id", "strand_id" (a copy of the read id,
// as the facade sets it), "channel", "mux" and "run_id".
interfaces::ReadHolder to_read_holder(const ModelRead& read, std::uint64_t read_tag);

}  // namespace ferry_model
