// What the reference server's caller costs per read: decoding model reads of N samples
// (the server's worker time per read, before any processing delay).

#include "reference_server/caller.h"
#include "signal_model/signal_model.h"

#include <benchmark/benchmark.h>

namespace {

void BM_call_model_read(benchmark::State& state) {
    // About 20 samples per base at the default dwells.
    const auto bases = static_cast<std::size_t>(state.range(0)) / 20;
    const auto read = ferry_model::make_read(ferry_model::random_bases(bases, 1), 1);
    for (auto _ : state) {
        auto pieces = ferry_server::call_read(read.signal, read.daq_offset, read.daq_scaling);
        benchmark::DoNotOptimize(pieces.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(read.signal.size()));
    state.SetLabel("items are samples");
}
BENCHMARK(BM_call_model_read)->Arg(2000)->Arg(256000);

}  // namespace
