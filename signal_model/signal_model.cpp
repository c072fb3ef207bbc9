/*
 * Generates synthetic raw signal from base sequences. Each base maps to a current level: a
 * per-base table, a phase step on odd positions, a shift for methylated Cs, and no phase step
 * inside a flat stretch. Each level is held for a random number of stride-sized blocks, gets
 * Gaussian noise, and is converted to 16-bit DAQ units. All randomness comes from a seeded
 * SplitMix64 stream, so the same seed and parameters always give the same read. Molecules can gain
 * barcodes from a kit-seeded greedy design, poly-A flat tails or a complement strand. Several
 * molecules join into one read with open-pore gaps recorded as split points. FASTA input,
 * reference cuts and conversion to a ReadHolder finish the path.
 */
#include "signal_model/signal_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace ferry_model {

namespace {

using interfaces::ReadHolder;
using keel::data_wrappers::v2::DataSetType;

// Every draw advances one stream in a fixed order, so changing the order of calls in
// make_molecules_read changes every later value for a given seed. In unit, adding 1 keeps the
// result above zero, so the log in normal stays finite.
class Random : public SplitMix64 {
public:
    using SplitMix64::SplitMix64;
    // Uniform in [0, n); the modulo bias is far below anything a test could see.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // Uniform in (0, 1].
    double unit() { return static_cast<double>((next() >> 11) + 1) * 0x1.0p-53; }
    // Standard normal (Box-Muller; the second value is dropped to keep the stream simple).
    double normal() { return std::sqrt(-2.0 * std::log(unit())) * std::cos(2.0 * std::numbers::pi * unit()); }
};

// A zero scaling would be divided by in to_daq, and a zero stride or min_dwell would give bases no
// samples.
void check_params(const ModelParams& params) {
    if (params.stride == 0 || params.min_dwell == 0 || params.max_dwell < params.min_dwell ||
        params.daq_scaling == 0.f || !std::isfinite(params.daq_scaling) || params.noise_sd_pa < 0.f) {
        throw std::invalid_argument("signal model parameters out of range");
    }
}

// The level in pA is divided by the scaling, the offset is subtracted, and the result is rounded
// and clamped to int16. For example, 100 pA with scaling 0.2 and offset 10 gives 490, and a value
// of 40000 becomes 32767.
std::int16_t to_daq(double pa, const ModelParams& params) {
    const double raw = std::round(pa / params.daq_scaling - params.daq_offset);
    return static_cast<std::int16_t>(std::clamp(raw, double{std::numeric_limits<std::int16_t>::min()},
                                                double{std::numeric_limits<std::int16_t>::max()}));
}

void append_level(std::vector<std::int16_t>& signal, double pa, std::uint64_t samples, const ModelParams& params,
                  Random& random) {
    for (std::uint64_t i = 0; i < samples; ++i) {
        signal.push_back(to_daq(pa + params.noise_sd_pa * random.normal(), params));
    }
}

// Two draws fill the standard 8-4-4-4-12 layout, with the version digit fixed at 4 and the variant
// bits forced by 0x8000 over 14 random bits. The buffer holds 36 characters plus the terminator.
std::string uuid_text(Random& random) {
    const std::uint64_t high = random.next();
    const std::uint64_t low = random.next();
    char text[37];
    std::snprintf(text, sizeof(text), "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xffff), static_cast<unsigned>(high & 0xfff),
                  static_cast<unsigned>(0x8000 | ((low >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(low & 0xffffffffffffull));
    return text;
}

// FNV-1a: a stable seed from a text.
std::uint64_t text_seed(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Characters are widened as unsigned, so the same kit text gives the same seed on every
    // platform.
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    return hash;
}

char complement(char base) {
    switch (base) {
        case 'A': return 'T';
        case 'C': return 'G';
        case 'G': return 'C';
        case 'T': return 'A';
        default: throw std::invalid_argument(std::string("not a base of the signal model: '") + base + "'");
    }
}

// For example, with bases "ACGT", methylated {1} passes but {2} throws because position 2 is a G.
// A methylated last base fails the position + 1 check.
void check_molecule(const Molecule& molecule) {
    const auto& bases = molecule.bases;
    if (bases.empty()) {
        throw std::invalid_argument("a molecule needs at least one base");
    }
    for (const auto position : molecule.methylated) {
        if (position + 1 >= bases.size() || bases[position] != 'C' || bases[position + 1] != 'G') {
            throw std::invalid_argument("methylated position " + std::to_string(position) + " is not the C of a CG");
        }
    }
    if (molecule.flat_length > 0) {
        if (molecule.flat_first + molecule.flat_length > bases.size()) {
            throw std::invalid_argument("flat stretch outside the molecule");
        }
        const auto first = bases.begin() + static_cast<std::ptrdiff_t>(molecule.flat_first);
        if (std::any_of(first, first + static_cast<std::ptrdiff_t>(molecule.flat_length),
                        [&](char b) { return b != *first; })) {
            throw std::invalid_argument("a flat stretch is one base repeated");
        }
    }
}

// The level of every base of a molecule: its own, shifted when methylated, flat in the flat stretch.
std::vector<double> molecule_levels(const Molecule& molecule, const ModelParams& params) {
    std::vector<double> levels(molecule.bases.size());
    for (std::size_t position = 0; position < levels.size(); ++position) {
        const bool flat =
            position >= molecule.flat_first && position < molecule.flat_first + molecule.flat_length;
        // Inside the flat stretch, position 0 is passed so no base gets the odd-position phase
        // step and the level stays constant.
        levels[position] = base_level(params, molecule.bases[position], flat ? 0 : position);
    }
    // The methyl shift is added after the base levels, so it also applies inside a flat stretch.
    for (const auto position : molecule.methylated) {
        levels[position] += params.methyl_shift_pa;
    }
    return levels;
}

}  // namespace

float base_level(const ModelParams& params, char base, std::size_t position) {
    const auto index = BASES.find(base);
    if (index == std::string_view::npos) {
        throw std::invalid_argument(std::string("not a base of the signal model: '") + base + "'");
    }
    // Odd positions add phase_step_pa, for example position 3 gets the base's level plus the step
    // and position 4 does not.
    return params.levels_pa[index] + (position % 2 == 1 ? params.phase_step_pa : 0.f);
}

std::string random_bases(std::size_t n, std::uint64_t seed) {
    Random random(seed);
    std::string bases(n, 'A');
    for (auto& base : bases) {
        base = BASES[random.below(BASES.size())];
    }
    return bases;
}

std::string reverse_complement(std::string_view bases) {
    std::string result(bases.rbegin(), bases.rend());
    for (auto& base : result) {
        base = complement(base);
    }
    return result;
}

// Overlapping pairs are all found, for example "CGCG" gives {0, 2}.
std::vector<std::size_t> cg_positions(std::string_view bases) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i + 1 < bases.size(); ++i) {
        if (bases[i] == 'C' && bases[i + 1] == 'G') {
            positions.push_back(i);
        }
    }
    return positions;
}

// The barcodes are rebuilt from the kit's seed on every call, so index n is always the (n+1)th
// candidate kept and the work grows with the index.
std::string barcode_sequence(std::string_view kit, int index) {
    if (index < 0) {
        throw std::invalid_argument("a barcode index is 0 or more");
    }
    // Greedy design: candidates from the kit's own stream, each kept when it differs from
    // every barcode kept before in at least MIN_DISTANCE positions.
    constexpr std::size_t MIN_DISTANCE = 10;
    Random random(text_seed(kit));
    std::vector<std::string> kept;
    while (kept.size() <= static_cast<std::size_t>(index)) {
        std::string candidate(BARCODE_LENGTH, 'A');
        for (auto& base : candidate) {
            base = BASES[random.below(BASES.size())];
        }
        const bool distinct = std::all_of(kept.begin(), kept.end(), [&candidate](const std::string& other) {
            std::size_t differences = 0;
            for (std::size_t i = 0; i < BARCODE_LENGTH; ++i) {
                differences += candidate[i] != other[i] ? 1 : 0;
            }
            return differences >= MIN_DISTANCE;
        });
        if (distinct) {
            kept.push_back(std::move(candidate));
        }
    }
    return kept.back();
}

// A front barcode is the flank plus the barcode, prepended, so every methylated position and the
// flat stretch move by its length. For example, with a 40-base head, position 5 becomes 45. A rear
// barcode is the reverse complement of flank plus barcode, appended, and shifts nothing.
Molecule with_barcodes(Molecule insert, std::string_view kit, std::optional<int> front, std::optional<int> rear) {
    if (front) {
        const std::string head = std::string(BARCODE_FLANK) + barcode_sequence(kit, *front);
        insert.bases.insert(0, head);
        for (auto& position : insert.methylated) {
            position += head.size();
        }
        if (insert.flat_length > 0) {
            // flat_first is shifted only when a stretch exists, so a molecule without one keeps 0.
            insert.flat_first += head.size();
        }
    }
    if (rear) {
        insert.bases += reverse_complement(std::string(BARCODE_FLANK) + barcode_sequence(kit, *rear));
    }
    return insert;
}

// The appended As become the molecule's one flat stretch. A length of 0 returns the insert
// unchanged.
Molecule with_poly_a(Molecule insert, std::size_t length) {
    if (insert.flat_length > 0 && length > 0) {
        throw std::invalid_argument("a molecule has one flat stretch at most");
    }
    if (length > 0) {
        insert.flat_first = insert.bases.size();
        insert.flat_length = length;
        insert.bases.append(length, 'A');
    }
    return insert;
}

// Walking methylated positions in reverse keeps ascending input ascending on the other strand. For
// example, with n = 10 and a CG at 3, the new C is at 5. A flat stretch at 6 of length 4 moves to
// 0.
Molecule complement_strand(const Molecule& molecule) {
    Molecule other;
    other.bases = reverse_complement(molecule.bases);
    const std::size_t n = molecule.bases.size();
    for (auto it = molecule.methylated.rbegin(); it != molecule.methylated.rend(); ++it) {
        // The C at i pairs with a G at n-1-i on the other strand; the G at i+1 with the C at n-2-i.
        other.methylated.push_back(n - 2 - *it);
    }
    if (molecule.flat_length > 0) {
        other.flat_first = n - molecule.flat_first - molecule.flat_length;
        other.flat_length = molecule.flat_length;
    }
    return other;
}

// These wrappers build molecules with no methylation and no flat stretch.
ModelRead make_read(const std::string& bases, std::uint64_t seed, const ModelParams& params) {
    return make_molecules_read({Molecule{bases, {}, 0, 0}}, seed, params);
}

ModelRead make_read(const Molecule& molecule, std::uint64_t seed, const ModelParams& params) {
    return make_molecules_read({molecule}, seed, params);
}

ModelRead make_joined_read(const std::vector<std::string>& molecules, std::uint64_t seed, const ModelParams& params) {
    std::vector<Molecule> plain;
    plain.reserve(molecules.size());
    for (const auto& bases : molecules) {
        plain.push_back(Molecule{bases, {}, 0, 0});
    }
    return make_molecules_read(plain, seed, params);
}

// All validation runs before any draw. The draws then come in this order: read id (two draws),
// start time, channel 1 to 512, mux 1 to 4, then per molecule its gap noise and, for each base, a
// dwell and its noisy samples.
ModelRead make_molecules_read(const std::vector<Molecule>& molecules, std::uint64_t seed, const ModelParams& params) {
    check_params(params);
    if (molecules.empty()) {
        throw std::invalid_argument("a read needs at least one molecule");
    }
    for (const auto& molecule : molecules) {
        check_molecule(molecule);
    }
    Random random(seed);
    ModelRead read;
    read.read_id = uuid_text(random);
    read.daq_offset = params.daq_offset;
    read.daq_scaling = params.daq_scaling;
    read.sampling_rate = params.sampling_rate;
    read.start_time = random.below(1ull << 32);
    read.channel = static_cast<std::int32_t>(1 + random.below(512));
    read.mux = static_cast<std::uint32_t>(1 + random.below(4));
    read.run_id = params.run_id;
    read.parts = molecules;

    std::size_t total_bases = 0;
    for (const auto& molecule : molecules) {
        read.molecules.push_back(molecule.bases);
        total_bases += molecule.bases.size();
    }
    // The reserve covers the expected size at the mean dwell plus the gaps. For example, 10 bases
    // with stride 5 and dwell 2 to 4 reserve 150 samples.
    read.signal.reserve(total_bases * params.stride * (params.min_dwell + params.max_dwell) / 2 +
                        (molecules.size() - 1) * params.open_pore_strides * params.stride);
    // Dwells are uniform over min to max inclusive, so 2 to 4 gives 3 choices, each multiplied by
    // the stride.
    const std::uint64_t dwell_choices = params.max_dwell - params.min_dwell + 1;
    for (std::size_t m = 0; m < molecules.size(); ++m) {
        if (m > 0) {
            // A split point is the index where the open-pore gap before a molecule begins.
            read.split_points.push_back(read.signal.size());
            append_level(read.signal, params.open_pore_pa, std::uint64_t{params.open_pore_strides} * params.stride,
                         params, random);
        }
        const auto levels = molecule_levels(molecules[m], params);
        for (const double level : levels) {
            const std::uint64_t dwell = params.min_dwell + random.below(dwell_choices);
            append_level(read.signal, level, dwell * params.stride, params, random);
        }
    }
    return read;
}

// The second read is the complement strand drawn from the seed XORed with a fixed constant. It
// takes the first read's channel, mux and run id. Its start time follows the end of the first read
// plus the gap, in samples: a start of 1000 with 500 samples and a gap of 200 gives 1700.
std::pair<ModelRead, ModelRead> make_duplex_pair(const Molecule& template_strand, std::uint64_t seed,
                                                 std::uint64_t gap_samples, const ModelParams& params) {
    ModelRead first = make_read(template_strand, seed, params);
    // Its own seed: its own noise, dwells and read id.
    ModelRead second = make_read(complement_strand(template_strand), seed ^ 0x5bd1e9955bd1e995ull, params);
    second.channel = first.channel;
    second.mux = first.mux;
    second.run_id = first.run_id;
    second.start_time = first.start_time + first.signal.size() + gap_samples;
    return {std::move(first), std::move(second)};
}

// Carriage returns are stripped and empty lines skipped. A contig's name is its header up to the
// first space or tab, so ">chr1 desc" gives "chr1". Sequence lines are uppercased, lines before
// the first header are ignored, and a file with no header throws.
std::vector<Contig> read_fasta(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::vector<Contig> contigs;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (line.front() == '>') {
            const auto end = line.find_first_of(" \t", 1);
            contigs.push_back(Contig{line.substr(1, end == std::string::npos ? std::string::npos : end - 1), ""});
        } else if (!contigs.empty()) {
            for (const char c : line) {
                contigs.back().bases += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
    }
    if (contigs.empty()) {
        throw std::runtime_error("no contig in " + path);
    }
    return contigs;
}

std::string cut_from_reference(const Contig& contig, std::size_t start, std::size_t length, bool minus_strand) {
    // start is checked first so the subtraction below cannot wrap. With 100 bases, start 90 and
    // length 20 throws because 20 exceeds the 10 remaining.
    if (start > contig.bases.size() || length > contig.bases.size() - start) {
        throw std::out_of_range("cut outside contig " + contig.name);
    }
    const std::string bases = contig.bases.substr(start, length);
    // The minus strand goes through reverse_complement, so it throws on any base other than A, C,
    // G or T.
    return minus_strand ? reverse_complement(bases) : bases;
}

// The holder owns its own copy of the signal as an Int16 dataset. duration is the sample count,
// and strand_id repeats the read id.
ReadHolder to_read_holder(const ModelRead& read, std::uint64_t read_tag) {
    ReadHolder holder;
    holder.read_tag = read_tag;
    holder.datasets[ReadHolder::dataset::raw_data].own(std::vector<std::int16_t>(read.signal), DataSetType::Int16);
    auto& metadata = holder.metadata;
    metadata.insert("duration", std::uint64_t{read.signal.size()});
    metadata.insert("daq_offset", read.daq_offset);
    metadata.insert("daq_scaling", read.daq_scaling);
    metadata.insert("sampling_rate", read.sampling_rate);
    metadata.insert("start_time", read.start_time);
    metadata.insert("read_id", read.read_id);
    metadata.insert("strand_id", read.read_id);
    metadata.insert("channel", read.channel);
    metadata.insert("mux", read.mux);
    metadata.insert("run_id", read.run_id);
    return holder;
}

}  // namespace ferry_model
