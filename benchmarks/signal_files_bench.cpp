// How fast the signal-file library delivers signal: the files found and read through the
// library's interface, one after the other on one thread, as ferry-basecall's reading thread
// does, and nothing else.
//
//   signal_files_bench FILE_OR_FOLDER...

#include "signal_files/signal_files.h"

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
    const auto files = ferry_files::find_signal_files(inputs, problems);
    for (const auto& problem : problems) {
        std::cerr << problem << '\n';
    }
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t reads = 0;
    std::uint64_t samples = 0;
    std::size_t failed = 0;
    for (const auto& file : files) {
        std::string error;
        auto reader = ferry_files::open_signal_file(file, error);
        ferry_files::SignalRead read;
        while (reader && reader->next(read, error)) {
            ++reads;
            samples += read.signal.size();
        }
        if (!error.empty()) {
            std::cerr << error << '\n';
            ++failed;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%llu reads, %.1f Msamples in %.2f s: %.1f Msamples/s read from %zu files (%zu failed)\n",
                static_cast<unsigned long long>(reads), static_cast<double>(samples) / 1e6, seconds,
                static_cast<double>(samples) / seconds / 1e6, files.size(), failed);
    return 0;
}
