// How fast ferry-basecall's reading side delivers signal: the files read by the same reading
// thread and bounded queue the tool uses, taken in the tool's batches, and nothing else. Set
// against the tool's own figure with a server that answers at once (ferry-server
// --null-caller), it shows what reading the files costs and what the rest of the tool costs.
//
//   signal_files_bench FILE_OR_FOLDER...   (POD5, SLOW5, BLOW5 or FAST5 files, or folders of them)

#include "tools/ferry_basecall/read_source.h"

#include <chrono>
#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: signal_files_bench FILE_OR_FOLDER...\n";
        return 2;
    }
    std::vector<std::filesystem::path> inputs(argv + 1, argv + argc);
    std::vector<std::string> problems;
    auto files = ferry_basecall::find_signal_files(inputs, problems);
    for (const auto& problem : problems) {
        std::cerr << problem << '\n';
    }
    const auto start = std::chrono::steady_clock::now();
    ferry_basecall::ReadSource source(std::move(files), {}, ferry_basecall::ReadSource::Limits{});
    source.start();
    std::uint64_t reads = 0;
    std::uint64_t samples = 0;
    std::vector<ferry_basecall::SourceRead> batch;
    for (bool more = true; more;) {
        // The last reads come with the answer that there are no more.
        more = source.take(batch, 16, std::chrono::milliseconds(50));
        for (const auto& read : batch) {
            samples += read.read.signal.size();
        }
        reads += batch.size();
        batch.clear();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%llu reads, %.1f Msamples in %.2f s: %.1f Msamples/s read from %zu files (%zu failed)\n",
                static_cast<unsigned long long>(reads), static_cast<double>(samples) / 1e6, seconds,
                static_cast<double>(samples) / seconds / 1e6, source.files().size(), source.failures().size());
    return 0;
}
