// Cost of tracing in the calling thread. A disabled domain must cost one virtual call and
// no formatting; an enabled one formats the line and hands it to the tracing thread (here
// a writer that drops it, so that the figure is the library's own cost).
//
//   build/<dir>/benchmarks/trace_bench

#include "common/trace.h"

#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <type_traits>

namespace tracing = common::diagnostics::tracing;

namespace bench {

class Silent : public tracing::TraceDomain<Silent> {};
class Loud : public tracing::TraceDomain<Loud> {};

}  // namespace bench

namespace {

// Enables bench::Loud and its high-frequency twin before either domain is first used.
void configure_once() {
    static const bool configured = [] {
        std::istringstream config("bench::Loud custom\nhftrace::bench::Loud custom\n");
        tracing::testability::configure_trace_domains(config);
        tracing::testability::set_custom_trace_writer([](const std::string&) {});
        return true;
    }();
    (void)configured;
}

// Keeps the tracing thread's queue short, so the figure of an enabled domain includes
// writing its lines out. A disabled domain posts nothing and is left alone.
template <typename Domain>
void drain_every(std::int64_t iteration) {
    if constexpr (std::is_same_v<Domain, bench::Loud>) {
        if ((iteration & 1023) == 0) {
            tracing::flush();
        }
    }
}

template <typename Domain>
void write_trace(benchmark::State& state) {
    configure_once();
    std::int64_t i = 0;
    for (auto _ : state) {
        Domain::write_trace("push", "queued read 0c2a5d7e");
        drain_every<Domain>(++i);
    }
    tracing::flush();
}

template <typename Domain>
void write_hftrace(benchmark::State& state) {
    configure_once();
    std::int64_t i = 0;
    for (auto _ : state) {
        Domain::write_hftrace("pull", [&] { return "read " + std::to_string(i) + " decoded"; });
        drain_every<Domain>(++i);
    }
    tracing::flush();
}

template <typename Domain>
void create_trace(benchmark::State& state) {
    configure_once();
    std::int64_t i = 0;
    for (auto _ : state) {
        auto trace = Domain::create_trace("connect");
        benchmark::DoNotOptimize(trace);
        drain_every<Domain>(++i);
    }
    tracing::flush();
}

}  // namespace

BENCHMARK_TEMPLATE(write_trace, bench::Silent);
BENCHMARK_TEMPLATE(write_trace, bench::Loud);
BENCHMARK_TEMPLATE(write_hftrace, bench::Silent);
BENCHMARK_TEMPLATE(write_hftrace, bench::Loud);
BENCHMARK_TEMPLATE(create_trace, bench::Silent);
BENCHMARK_TEMPLATE(create_trace, bench::Loud);
