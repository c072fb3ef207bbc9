/*
 * Builds synthetic reads: each base becomes a current level in pA, held for a random dwell of
 * whole strides with Gaussian noise, and each sample is converted to int16 DAQ units. One seeded
 * splitmix64 generator drives the read id, the channel, mux and start time, the dwells and the
 * noise, so the same bases, seed and parameters always give the same read. make_joined_read places
 * open-pore stretches between molecules and records where each one starts. to_read_holder copies a
 * finished ModelRead into a ReadHolder with its metadata.
 */
#include "tools/signal_model/signal_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace ferry_model {

namespace {

using interfaces::ReadHolder;
using keel::data_wrappers::v2::DataSetType;

// splitmix64: tiny, fast and fully specified, so a seed means the same read everywhere.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}

    std::uint64_t next() {
        // The state is advanced before mixing, so even the first output depends on the increment
        // as well as the seed.
        std::uint64_t z = (m_state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); the modulo bias is far below anything a test could see.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // Uniform in (0, 1].
    double unit() { return static_cast<double>((next() >> 11) + 1) * 0x1.0p-53; }
    // Standard normal (Box-Muller; the second value is dropped to keep the stream simple).
    double normal() { return std::sqrt(-2.0 * std::log(unit())) * std::cos(2.0 * std::numbers::pi * unit()); }

private:
    std::uint64_t m_state;
};

void check_params(const ModelParams& params) {
    // Rejects parameters that would give zero-length dwells, an empty dwell range, or a division
    // by zero or non-finite value in to_daq.
    if (params.stride == 0 || params.min_dwell == 0 || params.max_dwell < params.min_dwell ||
        params.daq_scaling == 0.f || !std::isfinite(params.daq_scaling) || params.noise_sd_pa < 0.f) {
        throw std::invalid_argument("signal model parameters out of range");
    }
}

std::int16_t to_daq(double pa, const ModelParams& params) {
    // Example: 100 pA with scaling 0.5 and offset 10 gives 100 / 0.5 - 10 = 190. Values outside
    // the int16 range are clamped rather than wrapped.
    const double raw = std::round(pa / params.daq_scaling - params.daq_offset);
    return static_cast<std::int16_t>(std::clamp(raw, double{std::numeric_limits<std::int16_t>::min()},
                                                double{std::numeric_limits<std::int16_t>::max()}));
}

void append_level(std::vector<std::int16_t>& signal, double pa, std::uint64_t samples, const ModelParams& params,
                  Random& random) {
    for (std::uint64_t i = 0; i < samples; ++i) {
        // Each sample draws its own noise (two unit draws), so changing any sample count shifts
        // every later random value.
        signal.push_back(to_daq(pa + params.noise_sd_pa * random.normal(), params));
    }
}

std::string uuid_text(Random& random) {
    const std::uint64_t high = random.next();
    const std::uint64_t low = random.next();
    char text[37];
    // Formats a version-4 style UUID: the third group starts with a fixed 4, and the fourth group
    // has its top bits forced to 10 by 0x8000 over 14 random bits. 37 is 36 characters plus the
    // terminator.
    std::snprintf(text, sizeof(text), "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xffff), static_cast<unsigned>(high & 0xfff),
                  static_cast<unsigned>(0x8000 | ((low >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(low & 0xffffffffffffull));
    return text;
}

}  // namespace

float base_level(const ModelParams& params, char base, std::size_t position) {
    const auto index = BASES.find(base);
    if (index == std::string_view::npos) {
        throw std::invalid_argument(std::string("not a base of the signal model: '") + base + "'");
    }
    // Odd positions add phase_step_pa, so a repeated base alternates between two levels. For
    // example, "AA" gives levels_pa[A] and then levels_pa[A] + phase_step_pa.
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

ModelRead make_read(const std::string& bases, std::uint64_t seed, const ModelParams& params) {
    return make_joined_read({bases}, seed, params);
}

ModelRead make_joined_read(const std::vector<std::string>& molecules, std::uint64_t seed, const ModelParams& params) {
    check_params(params);
    if (molecules.empty()) {
        throw std::invalid_argument("a read needs at least one molecule");
    }
    Random random(seed);
    ModelRead read;
    // The order of draws (id, start time, channel, mux, then dwells and noise) fixes the read for
    // a seed; reordering them changes every generated read.
    read.read_id = uuid_text(random);
    read.daq_offset = params.daq_offset;
    read.daq_scaling = params.daq_scaling;
    read.sampling_rate = params.sampling_rate;
    read.start_time = random.below(1ull << 32);
    // Channel lies in 1..512 and mux in 1..4.
    read.channel = static_cast<std::int32_t>(1 + random.below(512));
    read.mux = static_cast<std::uint32_t>(1 + random.below(4));
    read.run_id = params.run_id;
    read.molecules = molecules;

    std::size_t total_bases = 0;
    for (const auto& molecule : molecules) {
        total_bases += molecule.size();
    }
    // Reserves for the mean dwell. For example, 10 bases with stride 5 and dwells of 2..4 give 10
    // * 5 * 6 / 2 = 150 samples.
    read.signal.reserve(total_bases * params.stride * (params.min_dwell + params.max_dwell) / 2 +
                        (molecules.size() - 1) * params.open_pore_strides * params.stride);
    const std::uint64_t dwell_choices = params.max_dwell - params.min_dwell + 1;
    for (std::size_t m = 0; m < molecules.size(); ++m) {
        if (molecules[m].empty()) {
            throw std::invalid_argument("a molecule needs at least one base");
        }
        if (m > 0) {
            // The split point is the index of the first open-pore sample, which is where the
            // previous molecule's signal ends.
            read.split_points.push_back(read.signal.size());
            append_level(read.signal, params.open_pore_pa, std::uint64_t{params.open_pore_strides} * params.stride,
                         params, random);
        }
        for (std::size_t position = 0; position < molecules[m].size(); ++position) {
            const double level = base_level(params, molecules[m][position], position);
            // The dwell is uniform over min_dwell..max_dwell inclusive, and it lasts dwell *
            // stride samples.
            const std::uint64_t dwell = params.min_dwell + random.below(dwell_choices);
            append_level(read.signal, level, dwell * params.stride, params, random);
        }
    }
    return read;
}

ReadHolder to_read_holder(const ModelRead& read, std::uint64_t read_tag) {
    ReadHolder holder;
    holder.read_tag = read_tag;
    // The signal is copied, so the ModelRead stays intact after the holder is built.
    holder.datasets[ReadHolder::dataset::raw_data].own(std::vector<std::int16_t>(read.signal), DataSetType::Int16);
    auto& metadata = holder.metadata;
    metadata.insert("duration", std::uint64_t{read.signal.size()});
    metadata.insert("daq_offset", read.daq_offset);
    metadata.insert("daq_scaling", read.daq_scaling);
    metadata.insert("sampling_rate", read.sampling_rate);
    metadata.insert("start_time", read.start_time);
    metadata.insert("read_id", read.read_id);
    // The strand id reuses the read id.
    metadata.insert("strand_id", read.read_id);
    metadata.insert("channel", read.channel);
    // The read model stores "mux" as u32, but the message builder on this branch still reads
    // it as i32 and would refuse the read; stored the way the builder reads it until both agree.
    metadata.insert("mux", static_cast<std::int32_t>(read.mux));
    metadata.insert("run_id", read.run_id);
    return holder;
}

}  // namespace ferry_model
