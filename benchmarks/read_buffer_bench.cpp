// What queueing reads costs the read buffer: N short reads one by one, with ordinary tags or with
// tags that all share their low 32 bits (each then needs a wire tag of its own).

#include "readferry/read_buffer.h"
#include "support/reads.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

void queue_reads(benchmark::State& state, bool shared_low_bits) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<interfaces::ReadHolder> reads;
        reads.reserve(count);
        for (std::uint64_t n = 0; n < count; ++n) {
            reads.push_back(readferry_test::flat_read(shared_low_bits ? (n << 32) + 5 : n, 150));
        }
        readferry::ReadBuffer buffer;
        buffer.set_max_input_queue_size(count + 1);
        buffer.set_block_size(256000);
        state.ResumeTiming();
        for (auto& read : reads) {
            buffer.queue_read(read, 0);
        }
        state.PauseTiming();
        reads.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_queue_reads_ordinary_tags(benchmark::State& state) { queue_reads(state, false); }
void BM_queue_reads_sharing_low_32_bits(benchmark::State& state) { queue_reads(state, true); }

BENCHMARK(BM_queue_reads_ordinary_tags)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_queue_reads_sharing_low_32_bits)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
