// ferry-demo: basecalls a few hundred model reads through the client, aligned to the reference
// they were cut from and with their methylated CGs, and says how it went.
//
//   ferry-demo ADDRESS [READS [FOLDER]]
//
// The reads are pieces of one small random reference sequence (written as FASTA into FOLDER,
// default the system's temporary folder, for the server to load as the alignment index), read
// from either strand, with every other CG methylated, made into signal by the signal model; a
// few are two molecules joined by an open pore, which the server splits. The configuration
// calls 5mC in CG context. Prints every status change of the connection, then reads in and out,
// reads per second, how many calls equal the bases they were made from, how many aligned where
// they were cut, how the 5mC probabilities of methylated and other CGs came out, and a few SAM
// records with their alignment and modified-base tags.

#include "apps/readferry.h"
#include "tools/command_line.h"
#include "signal_model/signal_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t SEED = 2024;
constexpr std::size_t REFERENCE_BASES = 20000;
constexpr std::size_t JOINED_EVERY = 40;  // every 40th read is two molecules

std::mutex g_output_mutex;

// Where each molecule was cut from.
struct Origin {
    std::size_t start = 0;
    bool minus = false;
};
struct DemoRead {
    ferry_model::ModelRead model;
    std::vector<Origin> origins;  // one per molecule
};

apps::Read to_read(const ferry_model::ModelRead& model, unsigned long tag) {
    apps::Read read;
    read.set_read_tag(tag);
    read.set_raw_data(model.signal);
    auto& metadata = read.get_metadata();
    metadata.insert("read_id", model.read_id);
    metadata.insert("daq_offset", model.daq_offset);
    metadata.insert("daq_scaling", model.daq_scaling);
    metadata.insert("sampling_rate", model.sampling_rate);
    metadata.insert("start_time", model.start_time);
    return read;
}

// Model reads cut from the reference: 150 to 1000 bases each, every third from the minus
// strand, every other CG methylated.
std::map<unsigned long, DemoRead> make_reads(const std::string& reference, std::size_t count) {
    std::map<unsigned long, DemoRead> reads;
    std::uint64_t state = SEED;
    const auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    const ferry_model::Contig contig{"demo_reference", reference};
    const auto piece = [&](std::vector<Origin>& origins) {
        const std::size_t length = 150 + next() % 851;
        const Origin origin{next() % (reference.size() - length), next() % 3 == 0};
        origins.push_back(origin);
        ferry_model::Molecule molecule{ferry_model::cut_from_reference(contig, origin.start, length, origin.minus),
                                       {}, 0, 0};
        const auto cgs = ferry_model::cg_positions(molecule.bases);
        for (std::size_t i = 0; i < cgs.size(); i += 2) {
            molecule.methylated.push_back(cgs[i]);
        }
        return molecule;
    };
    for (unsigned long tag = 1; tag <= count; ++tag) {
        DemoRead read;
        std::vector<ferry_model::Molecule> molecules{piece(read.origins)};
        if (tag % JOINED_EVERY == 0) {
            molecules.push_back(piece(read.origins));
        }
        read.model = ferry_model::make_molecules_read(molecules, SEED + tag);
        reads[tag] = std::move(read);
    }
    return reads;
}

// A SAM record with its long fields cut short for the screen.
std::string shortened(const std::string& sam_line) {
    std::istringstream fields(sam_line);
    std::string out;
    for (std::string field; std::getline(fields, field, '\t');) {
        if (field.size() > 40) {
            field = field.substr(0, 32) + "...(" + std::to_string(field.size()) + ")";
        }
        out += (out.empty() ? "" : "\t") + field;
    }
    return out;
}

}  // namespace

void usage(std::ostream& out) {
    out << "usage: ferry-demo ADDRESS [READS [FOLDER]]\n"
           "Basecalls READS (default 300) model reads through the server at ADDRESS (a port,\n"
           "host:port, tcp://..., ipc://PATH), aligned to the reference they were cut from\n"
           "(written as FOLDER/demo_reference.fasta, default the temporary folder) with 5mC in CG\n"
           "context, and prints what came back.\n"
           "  --version   the versions of this program and of the library\n"
           "  --help      this text\n";
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        }
        if (arg == "--version") {
            std::cout << ferry_tools::version_text("ferry-demo");
            return 0;
        }
        if (arg.starts_with("-")) {
            std::cerr << "ferry-demo: unknown option " << arg << '\n';
            usage(std::cerr);
            return 2;
        }
    }
    if (argc < 2 || argc > 4) {
        usage(std::cerr);
        return 2;
    }
    const std::string address = argv[1];
    std::size_t count = 300;
    try {
        if (argc >= 3) {
            count = ferry_tools::whole_number(argv[2], "READS", 1000000);
        }
    } catch (const std::exception& e) {
        std::cerr << "ferry-demo: " << e.what() << '\n';
        usage(std::cerr);
        return 2;
    }
    const std::filesystem::path folder = argc == 4 ? std::filesystem::path(argv[3])
                                                   : std::filesystem::temp_directory_path();

    const std::string reference = ferry_model::random_bases(REFERENCE_BASES, SEED);
    const std::string fasta = std::filesystem::absolute(folder / "demo_reference.fasta").string();
    {
        std::ofstream out(fasta);
        out << ">demo_reference\n";
        for (std::size_t i = 0; i < reference.size(); i += 70) {
            out << reference.substr(i, 70) << '\n';
        }
        if (!out) {
            std::cerr << "ferry-demo: cannot write " << fasta << '\n';
            return 1;
        }
    }
    const auto models = make_reads(reference, count);
    std::size_t samples = 0;
    for (const auto& [tag, demo] : models) {
        samples += demo.model.signal.size();
    }
    std::cout << "made " << models.size() << " model reads (" << samples << " samples) from a reference of "
              << reference.size() << " bases (" << fasta << ")\n";

    apps::Readferry client(address, "ferry_dna_hac_5mCG", "", true);
    keel::data_wrappers::v2::Metadata params;
    params.insert("client_name", std::string("ferry-demo"));
    params.insert("move_enabled", true);
    params.insert("max_reads_queued", std::uint64_t{100});
    params.insert("align_ref", fasta);
    client.set_params(params);
    client.set_state_change_handler([](apps::ConnectionStatus from, apps::ConnectionStatus to, std::string error) {
        std::lock_guard lock(g_output_mutex);
        std::cout << "  status: " << from << " -> " << to;
        if (error != "[no_error] ") {
            std::cout << "  " << error;
        }
        std::cout << '\n';
    });

    std::cout << "connecting to " << address << '\n';
    if (const auto result = client.connect(); result != apps::Result::success) {
        std::cerr << "ferry-demo: could not connect: " << result << ' ' << client.get_error_message() << '\n';
        return 1;
    }

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::vector<apps::Read>> groups;
    std::vector<apps::Read> batch;
    for (const auto& [tag, demo] : models) {
        batch.push_back(to_read(demo.model, tag));
        if (batch.size() == 20 || tag == models.rbegin()->first) {
            apps::PassReadResult result;
            while ((result = client.pass_reads(batch, 100)) == apps::PassReadResult::queue_full) {
                client.get_completed_reads(groups);
            }
            if (result != apps::PassReadResult::success) {
                std::cerr << "ferry-demo: reads refused: " << result << '\n';
                return 1;
            }
        }
        client.get_completed_reads(groups);
    }
    const apps::Result finished = client.finish(60);
    client.get_completed_reads(groups);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    {
        std::lock_guard lock(g_output_mutex);
        std::cout << "finish: " << finished << '\n';
    }

    std::size_t reads_out = 0;
    std::size_t split = 0;
    std::size_t equal = 0;
    std::size_t bases = 0;
    std::size_t at_origin = 0;
    std::size_t methylated_likely = 0;
    std::size_t methylated = 0;
    std::size_t other_likely = 0;
    std::size_t other = 0;
    for (const auto& group : groups) {
        split += group.size() > 1 ? 1 : 0;
        for (const auto& read : group) {
            ++reads_out;
            const auto& demo = models.at(read.get_read_tag());
            const auto piece = read.get_sub_tag();
            const std::string sequence = read.get_sequence();
            bases += sequence.size();
            if (piece >= demo.model.parts.size()) {
                continue;
            }
            const auto& molecule = demo.model.parts[piece];
            equal += sequence == molecule.bases ? 1 : 0;

            // Aligned where it was cut, on its strand (the primary alignment).
            const auto& metadata = read.get_metadata();
            const std::int32_t* genome_start = nullptr;
            const std::string* direction = nullptr;
            if (metadata.extract("alignment_genome_start", genome_start) &&
                metadata.extract("alignment_direction", direction)) {
                const auto& origin = demo.origins[piece];
                const auto distance = std::abs(static_cast<long>(*genome_start) - static_cast<long>(origin.start));
                at_origin += distance <= 5 && *direction == (origin.minus ? "-" : "+") ? 1 : 0;
            }
            // The 5mC probability of every CG, methylated or not ("A C m G T": m is channel 2).
            const auto& datasets = read.get_datasets();
            const auto probabilities = datasets.find(interfaces::ReadHolder::dataset::base_mod_probs);
            if (probabilities == datasets.end() || sequence != molecule.bases) {
                continue;
            }
            const auto values = probabilities->second.get_vec<std::uint8_t>();
            for (const auto position : ferry_model::cg_positions(sequence)) {
                const bool likely = values[position * 5 + 2] >= 128;
                const bool marked = std::find(molecule.methylated.begin(), molecule.methylated.end(), position) !=
                                    molecule.methylated.end();
                (marked ? methylated : other) += 1;
                (marked ? methylated_likely : other_likely) += likely ? 1 : 0;
            }
        }
    }
    std::cout << std::fixed << std::setprecision(1);
    std::cout << "\nreads in:  " << models.size() << "\n"
              << "reads out: " << reads_out << " in " << groups.size() << " groups (" << split
              << " reads split at an open pore into two pieces)\n"
              << "time:      " << seconds << " s, " << reads_out / seconds << " reads/s, " << samples / seconds / 1e6
              << " M samples/s\n"
              << "calls equal to the bases they were made from: " << equal << " of " << reads_out << " (" << bases
              << " bases called)\n"
              << "aligned where they were cut, on their strand: " << at_origin << " of " << reads_out << "\n"
              << "5mC likely (p >= 0.5): " << methylated_likely << " of " << methylated << " methylated CGs, "
              << other_likely << " of " << other << " other CGs\n";

    std::cout << "\nfirst SAM records (fields over 40 characters shortened):\n";
    std::size_t shown = 0;
    for (const auto& group : groups) {
        for (const auto& read : group) {
            for (const auto& line : read.extract_sam_and_bed_lines(5.0f)) {
                if (shown++ < 3) {
                    std::cout << shortened(line.sam_line) << '\n';
                }
            }
        }
    }
    const bool all_good = finished == apps::Result::success && equal == reads_out && at_origin == reads_out &&
                          methylated_likely == methylated && other_likely == 0 && reads_out >= models.size();
    return all_good ? 0 : 1;
}
