// What the reference server's analyses cost per read, beside the basecall (caller_bench):
// 5mC calling, barcode classification against a kit of 12 and of 96 barcodes, alignment of a
// read cut from the test reference, and duplex pairing of two strands.

#include "reference_server/aligner.h"
#include "reference_server/barcoding.h"
#include "reference_server/duplex.h"
#include "reference_server/caller.h"
#include "signal_model/signal_model.h"

#include <benchmark/benchmark.h>

namespace {

// The argument turns 5mC calling off (0) or on (1); the read is built once, from 2000 random bases
// with seed 1, so both runs time the same signal and differ only in that setting.
void BM_call_with_methylation(benchmark::State& state) {
    ferry_server::CallerSettings settings;
    settings.call_methylation = state.range(0) != 0;
    const auto read = ferry_model::make_read(ferry_model::random_bases(2000, 1), 1);
    for (auto _ : state) {
        auto pieces = ferry_server::call_read(read.signal, read.daq_offset, read.daq_scaling, settings);
        benchmark::DoNotOptimize(pieces.data());
    }
    state.SetLabel(settings.call_methylation ? "with 5mC levels" : "canonical levels only");
}
BENCHMARK(BM_call_with_methylation)->Arg(0)->Arg(1);

void BM_classify_barcodes(benchmark::State& state) {
    // The argument (12 or 96) is the last barcode number of the kit entry, so the kit covers
    // barcodes 1 to 12 or 1 to 96.
    const int last = static_cast<int>(state.range(0));
    ferry_server::BarcodingSettings settings;
    settings.kits = {ferry_server::KitEntry{"FRY-BC96", 1, last, false, false, "barcode%02i"}};
    const ferry_server::BarcodeClassifier classifier(settings);
    // Barcode 7 is used at both ends because it lies inside both the 12 and the 96 range.
    const auto molecule = ferry_model::with_barcodes({ferry_model::random_bases(1000, 2), {}, 0, 0}, "FRY-BC96", 7, 7);
    for (auto _ : state) {
        auto call = classifier.classify(molecule.bases);
        benchmark::DoNotOptimize(call.score);
    }
    state.SetLabel(std::to_string(last) + " barcodes, a read of 1,080 bases");
}
BENCHMARK(BM_classify_barcodes)->Arg(12)->Arg(96);

// The index, the aligner and the cut read are all built before the loop, so only align is timed.
void BM_align_read(benchmark::State& state) {
    const std::string reference = std::string(FERRY_BENCH_DATA) + "/ferry_reference.fasta";
    const auto index = std::make_shared<const ferry_server::AlignerIndex>(reference, ferry_server::AlignerOptions{});
    const ferry_server::Aligner aligner(index, ferry_server::AlignerOptions{});
    const auto contigs = ferry_model::read_fasta(reference);
    // The argument (500 or 1500) goes to cut_from_reference along with contig 0 and 2000.
    const auto bases = ferry_model::cut_from_reference(contigs[0], 2000, static_cast<std::size_t>(state.range(0)), true);
    const std::string qualities(bases.size(), '5');
    for (auto _ : state) {
        auto records = aligner.align("read", bases, qualities);
        benchmark::DoNotOptimize(records.data());
    }
}
BENCHMARK(BM_align_read)->Arg(500)->Arg(1500);

// The second strand is the reverse complement of the first, and both have the same constant
// qualities; the argument sets the strand length (1,000 or 10,000 bases).
void BM_pair_duplex_strands(benchmark::State& state) {
    const auto bases = ferry_model::random_bases(static_cast<std::size_t>(state.range(0)), 3);
    const auto complement = ferry_model::reverse_complement(bases);
    const std::string qualities(bases.size(), '5');
    for (auto _ : state) {
        auto consensus = ferry_server::duplex_consensus({bases, qualities}, {complement, qualities});
        benchmark::DoNotOptimize(consensus.has_value());
    }
}
BENCHMARK(BM_pair_duplex_strands)->Arg(1000)->Arg(10000);

}  // namespace
