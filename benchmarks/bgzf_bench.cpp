// What BAM output costs: BGZF packing throughput against the bgzip program at the same
// compression level on the same input, BGZF reading, and the rate of encoding (and
// decoding) alignment records.
//
// The input is a stream of binary BAM records of simulated called reads (5,000 bases with
// qualities, modified-base and move tags), as a BAM writer would compress it.

#include "bam/bam_record.h"
#include "bam/bam_utils.h"
#include "bam/bgzf_utils.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const keel::bam::RefSeqList references = {{"chr1", 248956422}};

// The SAM record of a simulated called read of `length` bases.
std::string simulated_read(std::mt19937& random, std::size_t length, int number) {
    std::string sequence;
    std::string qualities;
    for (std::size_t i = 0; i < length; ++i) {
        sequence += "ACGT"[random() % 4];
        // Mostly high qualities with some low ones, as called reads have.
        qualities += static_cast<char>('!' + (random() % 10 == 0 ? random() % 10 : 15 + random() % 25));
    }
    std::string mm = "MM:Z:C+m?";
    std::string ml = "ML:B:C";
    std::size_t skipped = 0;
    for (const char base : sequence) {
        if (base != 'C') {
            continue;
        }
        if (random() % 4 == 0) {
            mm += "," + std::to_string(skipped);
            ml += "," + std::to_string(random() % 256);
            skipped = 0;
        } else {
            ++skipped;
        }
    }
    std::string moves = "mv:B:c,5";
    for (std::size_t i = 0; i < length * 2; ++i) {
        moves += i % 2 == 0 ? ",1" : ",0";
    }
    return "read_" + std::to_string(number) + "\t0\tchr1\t" + std::to_string(1 + random() % 200000000) +
           "\t60\t" + std::to_string(length) + "M\t*\t0\t0\t" + sequence + "\t" + qualities + "\t" + mm + ";\t" + ml +
           "\tMN:i:" + std::to_string(length) + "\t" + moves + "\tqs:f:18.25\tch:i:511\tst:Z:2024-03-01T10:11:12Z";
}

keel::bam::BamRecord parse(const std::string& line) {
    keel::bam::BamRecord record;
    std::string error;
    if (!keel::bam::util::parse_sam_line_to_bam_record(line, record, references, error)) {
        std::fprintf(stderr, "bgzf_bench: %s\n", error.c_str());
        std::abort();
    }
    return record;
}

// About 16 MiB of serialised records.
const Bytes& record_stream() {
    static const Bytes stream = [] {
        std::mt19937 random(42);
        Bytes bytes;
        for (int n = 0; bytes.size() < (std::size_t{16} << 20); ++n) {
            Bytes record;
            std::string error;
            parse(simulated_read(random, 5000, n)).serialise(record, error);
            bytes.insert(bytes.end(), record.begin(), record.end());
        }
        return bytes;
    }();
    return stream;
}

void BM_pack_BGZF_blocks(benchmark::State& state) {
    const Bytes& input = record_stream();
    Bytes packed;
    packed.reserve(input.size());
    for (auto _ : state) {
        packed.clear();
        std::string error;
        if (!keel::bgzf::pack_BGZF_blocks(packed, input, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(packed.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["ratio"] = static_cast<double>(input.size()) / static_cast<double>(packed.size());
}
BENCHMARK(BM_pack_BGZF_blocks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bgzip program on the same bytes, at zlib's default level 6 (the library's level),
// with one thread. Includes starting the process and writing the output to a file in /tmp,
// a few milliseconds per run.
void BM_bgzip_program(benchmark::State& state) {
    const Bytes& input = record_stream();
    const std::string path = "/tmp/bgzf_bench_input." + std::to_string(::getpid());
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    const std::string command = "bgzip -c -l 6 -@ 1 < " + path + " > " + path + ".gz";
    // The child's CPU time, comparable with the CPU time of BM_pack_BGZF_blocks on a busy machine.
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("bgzip failed (is the tabix package installed?)");
            break;
        }
    }
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    const double child_cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
                             seconds(before.ru_stime);
    state.counters["child_cpu_MB/s"] =
        static_cast<double>(state.iterations()) * static_cast<double>(input.size()) / child_cpu / 1e6;
    std::ifstream packed(path + ".gz", std::ios::binary | std::ios::ate);
    state.counters["ratio"] = static_cast<double>(input.size()) / static_cast<double>(packed.tellg());
    std::remove(path.c_str());
    std::remove((path + ".gz").c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_bgzip_program)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_read_BGZF_blocks(benchmark::State& state) {
    const Bytes& input = record_stream();
    Bytes packed;
    std::string error;
    keel::bgzf::pack_BGZF_blocks(packed, input, error);
    const std::string packed_text(packed.begin(), packed.end());
    Bytes out;
    out.reserve(input.size());
    for (auto _ : state) {
        std::istringstream in(packed_text);
        out.clear();
        while (keel::bgzf::read_BGZF_block(in, out, error)) {
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_read_BGZF_blocks)->Unit(benchmark::kMillisecond)->UseRealTime();

// Records of `range(0)` bases.
keel::bam::BamRecord sample_record(std::int64_t length) {
    std::mt19937 random(7);
    return parse(simulated_read(random, static_cast<std::size_t>(length), 1));
}

void BM_serialise_record(benchmark::State& state) {
    const keel::bam::BamRecord record = sample_record(state.range(0));
    Bytes out;
    std::string error;
    for (auto _ : state) {
        record.serialise(out, error);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_serialise_record)->Arg(500)->Arg(5000)->Arg(50000);

void BM_deserialise_record(benchmark::State& state) {
    Bytes bytes;
    std::string error;
    sample_record(state.range(0)).serialise(bytes, error);
    keel::bam::BamRecord record;
    for (auto _ : state) {
        keel::bam::ByteCursor cursor(bytes);
        record.deserialise(cursor, references, error);
        benchmark::DoNotOptimize(record.sam_line.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_deserialise_record)->Arg(500)->Arg(5000)->Arg(50000);

// What a BAM writer spends per record: encoding and packing into blocks of its own.
void BM_pack_bam_record_to_BGZF_blocks(benchmark::State& state) {
    const keel::bam::BamRecord record = sample_record(state.range(0));
    Bytes out;
    keel::bam::BamRecordIndexFileInfo info;
    std::uint64_t key = 0;
    std::string error;
    for (auto _ : state) {
        out.clear();
        keel::bam::util::pack_bam_record_to_BGZF_blocks(out, info, key, record, error);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_pack_bam_record_to_BGZF_blocks)->Arg(500)->Arg(5000)->Arg(50000);

}  // namespace
