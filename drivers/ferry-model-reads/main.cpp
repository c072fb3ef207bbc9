// ferry-model-reads: writes model reads as a text file a host program can read (the format of
// examples/basecall_reads.cpp) and the bases each read was made from as FASTA.
//
//   ferry-model-reads COUNT SEED READS_FILE TRUTH_FASTA [REFERENCE_FASTA]
//
// Reads are 60 to 400 bases of random bases; the same seed gives the same files. With a
// reference they are 400 to 1200 bases cut from it (either strand, long enough for their
// first part to align), and each truth record says where: >READ_ID origin=CONTIG:START:STRAND
// (START 0-based).

#include "signal_model/signal_model.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::cerr << "usage: ferry-model-reads COUNT SEED READS_FILE TRUTH_FASTA [REFERENCE_FASTA]\n";
        return 2;
    }
    std::vector<ferry_model::Contig> contigs;
    if (argc == 6) {
        try {
            contigs = ferry_model::read_fasta(argv[5]);
        } catch (const std::exception& e) {
            std::cerr << "ferry-model-reads: " << e.what() << '\n';
            return 1;
        }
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
        std::string bases;
        std::string origin;
        if (contigs.empty()) {
            bases = ferry_model::random_bases(60 + read_seed % 341, read_seed);
        } else {
            ferry_model::SplitMix64 random(read_seed);
            const auto& contig = contigs[random.next() % contigs.size()];
            const std::size_t length = std::min<std::size_t>(400 + random.next() % 801, contig.bases.size());
            const std::size_t start = random.next() % (contig.bases.size() - length + 1);
            const bool minus = random.next() % 2 == 1;
            bases = ferry_model::cut_from_reference(contig, start, length, minus);
            origin = " origin=" + contig.name + ":" + std::to_string(start) + ":" + (minus ? "-" : "+");
        }
        const auto read = ferry_model::make_read(bases, read_seed);
        reads << read.read_id << '\t' << read.sampling_rate << '\t' << read.daq_offset << '\t' << read.daq_scaling
              << '\t' << read.start_time << '\t';
        for (std::size_t s = 0; s < read.signal.size(); ++s) {
            reads << (s == 0 ? "" : ",") << read.signal[s];
        }
        reads << '\n';
        truth << '>' << read.read_id << origin << '\n' << read.molecules[0] << '\n';
    }
    reads.close();
    truth.close();
    if (!reads || !truth) {
        std::cerr << "ferry-model-reads: could not write " << argv[3] << " or " << argv[4] << '\n';
        return 1;
    }
    return 0;
}
