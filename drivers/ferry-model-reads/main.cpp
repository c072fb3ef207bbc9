// ferry-model-reads: writes model reads as a text file a host program can read (the format of
// examples/basecall_reads.cpp) and the bases each read was made from as FASTA.
//
//   ferry-model-reads COUNT SEED READS_FILE TRUTH_FASTA
//
// Reads are 60 to 400 bases long; the same seed gives the same files.

#include "signal_model/signal_model.h"

#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: ferry-model-reads COUNT SEED READS_FILE TRUTH_FASTA\n";
        return 2;
    }
    const unsigned long count = std::stoul(argv[1]);
    const std::uint64_t seed = std::stoull(argv[2]);
    std::ofstream reads(argv[3]);
    std::ofstream truth(argv[4]);
    // Floats written with enough digits to read back exactly.
    reads.precision(std::numeric_limits<float>::max_digits10);
    reads << "# read_id\tsampling_rate\tdaq_offset\tdaq_scaling\tstart_time\tsignal\n";
    for (unsigned long i = 0; i < count; ++i) {
        const std::uint64_t read_seed = seed * 1000003 + i;
        const std::size_t length = 60 + read_seed % 341;
        const auto read = ferry_model::make_read(ferry_model::random_bases(length, read_seed), read_seed);
        reads << read.read_id << '\t' << read.sampling_rate << '\t' << read.daq_offset << '\t' << read.daq_scaling
              << '\t' << read.start_time << '\t';
        for (std::size_t s = 0; s < read.signal.size(); ++s) {
            reads << (s == 0 ? "" : ",") << read.signal[s];
        }
        reads << '\n';
        truth << '>' << read.read_id << '\n' << read.molecules[0] << '\n';
    }
    reads.close();
    truth.close();
    if (!reads || !truth) {
        std::cerr << "ferry-model-reads: could not write " << argv[3] << " or " << argv[4] << '\n';
        return 1;
    }
    return 0;
}
