#pragma once
// A toy nanopore signal model shared by the reference server (which decodes it), the tests and
// the benchmarks (which make reads with it). Not part of the readferry library.
//
// The model, per molecule:
//   - every base holds one current level for its dwell: levels_pa[A, C, G, T], plus
//     phase_step_pa on every odd position of the molecule. Without that step two equal bases
//     in a row would be one flat stretch and their boundary would be invisible;
//   - a C marked as modified (5mC, only in CG context) sits methyl_shift_pa above its level;
//   - a flat stretch of a molecule (a poly-A tail, a poly-T head) holds the level of its base
//     without the phase step: as in a real homopolymer its bases cannot be counted from the
//     signal, only its length in samples tells how many there were;
//   - a dwell is a whole number of strides (samples per move step), min_dwell..max_dwell,
//     drawn from the seed, so that a move table can follow the bases exactly;
//   - Gaussian noise of noise_sd_pa is added to every sample;
//   - samples are stored in DAQ units: raw = round(pA / daq_scaling - daq_offset), clamped to
//     int16, so that pA = (raw + daq_offset) * daq_scaling.
// Several molecules in one read are joined by an open-pore segment (open_pore_pa, high above
// every base level, for open_pore_strides strides); positions restart with each molecule.
// The same bases, seed and parameters give the same read on any platform: the generator and
// the distributions are our own, not the standard library's implementation-defined ones.
//
// Sequences around the signal:
//   - barcode kits: every kit name has its own barcodes, barcode_sequence(kit, index), 24
//     bases each, designed from a seed made of the kit name so that two barcodes of one kit
//     differ in at least 10 positions. A barcoded molecule starts with BARCODE_FLANK and the
//     barcode and ends with the reverse complement of both, as a double-stranded fragment
//     ligated to the same barcoded adapter at both ends reads;
//   - duplex pairs: the template strand and then its complement (the reverse complement,
//     with the symmetric CpG marks) through the same pore, one read after the other;
//   - reads cut from a reference: a stretch of a contig, reverse complemented when it is read
//     from the minus strand.
#include "interfaces/read_holder.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferry_model {

// splitmix64: tiny, fast and fully specified, so a seed means the same stream everywhere (the
// model's reads and the simulator's choices around them).
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (m_state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t m_state;
};

// The bases in level order: levels_pa[i] belongs to BASES[i].
inline constexpr std::string_view BASES = "ACGT";

// Precedes every barcode on the molecule (our own invented adapter end).
inline constexpr std::string_view BARCODE_FLANK = "GCAGATTCTCAGGTAC";
inline constexpr std::size_t BARCODE_LENGTH = 24;

struct ModelParams {
    std::uint32_t stride = 5;                                   // samples per move step; not 0
    std::array<float, 4> levels_pa{70.f, 95.f, 120.f, 145.f};   // current of A, C, G, T
    float phase_step_pa = 10.f;                                 // added at odd positions
    float methyl_shift_pa = 5.f;                                // added to a C marked as 5mC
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

// One molecule as the model reads it: its bases and what is special about them.
struct Molecule {
    std::string bases;
    // Positions of the Cs (each followed by a G) that carry 5mC.
    std::vector<std::size_t> methylated;
    // Bases [flat_first, flat_first + flat_length) are one flat level (all one base).
    std::size_t flat_first = 0;
    std::size_t flat_length = 0;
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
    std::vector<Molecule> parts;              // the same molecules with their marks
    std::vector<std::uint64_t> split_points;  // first sample of the open pore before each later molecule
};

// The current of a base at a position of its molecule. Throws std::invalid_argument for a
// character that is not one of BASES.
float base_level(const ModelParams& params, char base, std::size_t position);

// n bases drawn uniformly from BASES.
std::string random_bases(std::size_t n, std::uint64_t seed);

// The reverse complement of bases from BASES. Throws std::invalid_argument for others.
std::string reverse_complement(std::string_view bases);

// Positions of the C of every CG.
std::vector<std::size_t> cg_positions(std::string_view bases);

// Barcode `index` (0 or more) of a kit. Throws std::invalid_argument for a negative index.
std::string barcode_sequence(std::string_view kit, int index);

// The molecule with the kit's barcode (after BARCODE_FLANK) at its front and/or, reverse
// complemented, at its rear; nullopt leaves that end bare. Marks move with their bases.
Molecule with_barcodes(Molecule insert, std::string_view kit, std::optional<int> front, std::optional<int> rear);

// The molecule followed by a flat poly-A tail of `length` bases.
Molecule with_poly_a(Molecule insert, std::size_t length);

// The other strand: bases reverse complemented, a flat stretch where it lies on that strand,
// and the 5mC of every methylated CG moved to the C of the same CG on that strand (CpG
// methylation is symmetric).
Molecule complement_strand(const Molecule& molecule);

// One molecule. Throws std::invalid_argument for bases outside BASES, an empty sequence,
// parameters outside the ranges noted above, a methylated position that is not the C of a CG,
// or a flat stretch that is outside the bases or not one base.
ModelRead make_read(const std::string& bases, std::uint64_t seed, const ModelParams& params = {});
ModelRead make_read(const Molecule& molecule, std::uint64_t seed, const ModelParams& params = {});

// Several molecules in one read, each later one after an open-pore segment. Throws as
// make_read, and for an empty list.
ModelRead make_joined_read(const std::vector<std::string>& molecules, std::uint64_t seed,
                           const ModelParams& params = {});
ModelRead make_molecules_read(const std::vector<Molecule>& molecules, std::uint64_t seed,
                              const ModelParams& params = {});

// A duplex pair: the template strand as one read, then its complement strand as the next
// read of the same channel, mux and run, starting `gap_samples` after the template ends.
std::pair<ModelRead, ModelRead> make_duplex_pair(const Molecule& template_strand, std::uint64_t seed,
                                                 std::uint64_t gap_samples = 500, const ModelParams& params = {});

// A reference: contigs by name, in file order.
struct Contig {
    std::string name;
    std::string bases;  // upper case
};
// Reads a FASTA file. Throws std::runtime_error when it cannot be read or holds no contig.
std::vector<Contig> read_fasta(const std::string& path);

// The bases a read cut from [start, start + length) of a contig shows: reverse complemented
// when read from the minus strand. Throws std::out_of_range when the stretch leaves the contig.
std::string cut_from_reference(const Contig& contig, std::size_t start, std::size_t length, bool minus_strand);

// The read as a client passes it in: the raw_data Int16 dataset and "duration", "daq_offset",
// "daq_scaling", "sampling_rate", "start_time", "read_id", "strand_id" (a copy of the read id,
// as the facade sets it), "channel", "mux" and "run_id".
interfaces::ReadHolder to_read_holder(const ModelRead& read, std::uint64_t read_tag);

}  // namespace ferry_model
