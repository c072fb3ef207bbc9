// What a called read's fields cost the client: decoding one (the reply's metadata and datasets
// built into a fresh holder, then merged into the read as submitted, the way the reply path does
// it) and freeing one, per read, with and without an alignment table. The inputs are built and
// the reads freed outside the timed part, a batch at a time, so each figure is one step alone.

#include "data_wrappers/dataset.h"
#include "data_wrappers/metadata.h"
#include "interfaces/read_alignment.h"
#include "interfaces/read_holder.h"
#include "readferry/read_buffer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using interfaces::ReadHolder;
using keel::data_wrappers::v2::DataSetType;

constexpr std::size_t batch = 256;
constexpr std::size_t samples = 4000;
constexpr std::uint64_t bases = 400;

// A read as a sequencer hands it to the client.
ReadHolder submitted_read() {
    ReadHolder read;
    read.datasets[ReadHolder::dataset::raw_data].own(std::vector<short>(samples, 7), DataSetType::Int16);
    auto& metadata = read.metadata;
    metadata.insert("read_id", std::string("0a1b2c3d-4e5f-6789-abcd-ef0123456789"));
    metadata.insert("strand_id", std::string("0a1b2c3d-4e5f-6789-abcd-ef0123456789"));
    metadata.insert("run_id", std::string("f3c6b6e0a1d24c8e9b7a5d4c3b2a1f0e9d8c7b6a"));
    metadata.insert("channel", std::int32_t{1});
    metadata.insert("mux", std::int32_t{1});
    metadata.insert("read_number", std::int32_t{42});
    metadata.insert("start_time", std::uint64_t{123456});
    metadata.insert("duration", std::uint64_t{samples});
    metadata.insert("daq_offset", 1.f);
    metadata.insert("daq_scaling", 1.f);
    metadata.insert("sampling_rate", 5000.f);
    metadata.insert("sequencing_kit", std::string("sqk-lsk114"));
    metadata.insert("flow_cell_product_code", std::string("flo-pro114m"));
    metadata.insert("end_reason", std::string("signal_positive"));
    return read;
}

// The fields a called read's reply brings, in the order and with the types the reply path uses.
void decode_into(ReadHolder& results, bool aligned) {
    auto& metadata = results.metadata;
    metadata.insert("strand_id", std::string("0a1b2c3d-4e5f-6789-abcd-ef0123456789"));
    metadata.insert("is_duplex_parent", false);
    metadata.insert("duration", std::uint64_t{samples});
    metadata.insert("start_time", std::uint64_t{123456});
    metadata.insert("num_daqhost_events", std::uint64_t{0});
    metadata.emplace("basecall_type", std::string("1d"));
    metadata.emplace("model_version_id", std::string("dna_r10.4.1_e8.2_400bps_hac@v4.3.0"));
    metadata.emplace("modbase_model_version_id", std::string());
    metadata.insert("mean_qscore", 12.5f);
    metadata.insert("median", 80.f);
    metadata.insert("med_abs_dev", 9.f);
    metadata.insert("model_stride", std::uint64_t{5});
    metadata.insert("trimmed_samples", std::uint64_t{120});
    metadata.insert("poly_tail_length", std::int32_t{-1});
    metadata.emplace("strand_orientation", std::string("+"));
    metadata.insert("trimmed_duration", std::uint64_t{samples - 120});
    metadata.insert("num_events", std::uint64_t{samples / 5});
    metadata.insert("trimmed_events", std::uint64_t{(samples - 120) / 5});
    metadata.insert("sequence_length", bases);
    metadata.insert("scaling_median", 80.f);
    metadata.insert("scaling_med_abs_dev", 9.f);
    metadata.emplace("scaling_version", std::string("quantile"));
    if (aligned) {
        auto table = interfaces::ReadAlignmentHelper::create_alignment_table(1);
        table.write_fixed_string("Genome", 0, "chr1");
        table.view_field<std::int32_t>("GenomeEnd")[0] = 400;
        table.view_field<float>("Coverage")[0] = 1.f;
        metadata.insert("alignment_sam_record", std::string(600, 'S'));
        results.datasets[ReadHolder::dataset::align_results].own(std::move(table));
        interfaces::ReadAlignmentHelper::copy_alignment_results_to_metadata(results);
    }
    metadata.emplace("base_mod_alphabet", std::string());
    metadata.emplace("base_mod_long_names", std::string());
    results.datasets[ReadHolder::dataset::sequence].own(std::string(bases, 'A'));
    results.datasets[ReadHolder::dataset::qstring].own(std::string(bases, '+'));
    results.datasets[ReadHolder::dataset::movement].own(std::vector<std::uint8_t>(samples / 5, 1), DataSetType::UInt8);
}

// The reply's entries change hands whole into the read as submitted.
void merge_into(ReadHolder& read, ReadHolder& results) {
    read.metadata.merge(std::move(results.metadata));
    auto& datasets = results.datasets;
    while (!datasets.empty()) {
        auto placed = read.datasets.insert(datasets.extract(datasets.begin()));
        if (!placed.inserted) {
            placed.position->second = std::move(placed.node.mapped());
        }
    }
}

std::vector<ReadHolder> submitted_batch() {
    std::vector<ReadHolder> reads;
    reads.reserve(batch);
    for (std::size_t i = 0; i < batch; ++i) {
        reads.push_back(submitted_read());
    }
    return reads;
}

void per_read(benchmark::State& state) {
    state.counters["per_read"] =
        benchmark::Counter(batch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_decode_read(benchmark::State& state) {
    const bool aligned = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ReadHolder> reads = submitted_batch();
        state.ResumeTiming();
        for (ReadHolder& read : reads) {
            ReadHolder results;
            decode_into(results, aligned);
            merge_into(read, results);
        }
        benchmark::DoNotOptimize(reads.data());
        state.PauseTiming();
        reads.clear();
        state.ResumeTiming();
    }
    per_read(state);
}
BENCHMARK(BM_decode_read)->ArgName("aligned")->Arg(0)->Arg(1);

void BM_free_read(benchmark::State& state) {
    const bool aligned = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ReadHolder> reads = submitted_batch();
        for (ReadHolder& read : reads) {
            ReadHolder results;
            decode_into(results, aligned);
            merge_into(read, results);
        }
        state.ResumeTiming();
        reads.clear();
        benchmark::DoNotOptimize(reads.data());
    }
    per_read(state);
}
BENCHMARK(BM_free_read)->ArgName("aligned")->Arg(0)->Arg(1);

// The caller's side of the same read: its input fields built and looked up by name.
void BM_build_submitted_read(benchmark::State& state) {
    for (auto _ : state) {
        ReadHolder read = submitted_read();
        const std::string* read_id = nullptr;
        benchmark::DoNotOptimize(read.metadata.extract("read_id", read_id));
    }
}
BENCHMARK(BM_build_submitted_read);

// Sizing a decoded read's fields, as the client does for every read a reply names (the reply
// budget) and every piece it parks.
void BM_size_read_fields(benchmark::State& state) {
    ReadHolder read = submitted_read();
    ReadHolder results;
    decode_into(results, true);
    merge_into(read, results);
    for (auto _ : state) {
        benchmark::DoNotOptimize(readferry::ReadBuffer::metadata_bytes(read.metadata));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_size_read_fields);

// Looking up every field of a decoded read by name, as output writers do.
void BM_look_up_fields(benchmark::State& state) {
    ReadHolder read = submitted_read();
    ReadHolder results;
    decode_into(results, true);
    merge_into(read, results);
    std::vector<std::string> names;
    for (const auto& key : read.metadata.get_keys()) {
        names.push_back(key.name);
    }
    for (auto _ : state) {
        for (const std::string& name : names) {
            benchmark::DoNotOptimize(read.metadata.check_type(name));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_look_up_fields);

}  // namespace
