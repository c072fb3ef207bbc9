// ferry-model-sam: sends model reads cut from a reference through the client engine to a
// reference server, and prints the SAM header and the SAM records the library renders for
// them, so that independent SAM readers can check the whole road of a read.
//
//   ferry-model-sam --reference FASTA [options]
//     --server ADDRESS    a running server, as the client names it (PORT, HOST:PORT or ipc://PATH);
//                         default: a reference server of our own
//     --bed FILE          BED file to load; each record's BED lines go to --bed-out
//     --config NAME       basecall configuration (default ferry_dna_hac_5mCG: 5mC in CG context)
//     --cut SPEC          one read: segments CONTIG:START:LENGTH:STRAND (+ or -) joined by ','
//                         (several segments make a chimera); repeatable
//     --nowhere LENGTH    one read of random bases found nowhere in the reference; repeatable
//     --random N          N reads cut at random places (the default is 8 when no read is given)
//     --seed S            seed of the random cuts, marks and signals (default 1)
//     --truth FILE        per read: name, segments, methylated positions, CG positions
//     --bed-out FILE      per record: name, flag, BED line
// Every read has every other CG of its bases methylated.

#include "common/diagnostics.h"
#include "interfaces/read_alignment.h"
#include "readferry/client.h"
#include "reference_server/reference_server.h"
#include "signal_model/signal_model.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Segment {
    std::string contig;
    std::size_t start = 0;
    std::size_t length = 0;
    bool minus = false;
};

struct Plan {
    std::vector<Segment> segments;  // empty: random bases
    std::size_t nowhere_length = 0;
};

int usage() {
    std::cerr << "usage: ferry-model-sam --reference FASTA [--server ADDRESS] [--bed FILE] [--config NAME]\n"
                 "         [--cut CONTIG:START:LENGTH:STRAND[,...]]... [--nowhere LENGTH]... [--random N]\n"
                 "         [--seed S] [--truth FILE] [--bed-out FILE]\n";
    return 2;
}

std::size_t number(const std::string& text) {
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument("'" + text + "' is not a number");
    }
    return std::stoull(text);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

std::vector<Segment> parse_cut(const std::string& spec) {
    std::vector<Segment> segments;
    for (const auto& text : split(spec, ',')) {
        const auto fields = split(text, ':');
        if (fields.size() != 4 || (fields[3] != "+" && fields[3] != "-")) {
            throw std::invalid_argument("a cut is CONTIG:START:LENGTH:STRAND, not '" + text + "'");
        }
        segments.push_back(Segment{fields[0], number(fields[1]), number(fields[2]), fields[3] == "-"});
    }
    return segments;
}

const ferry_model::Contig& contig_named(const std::vector<ferry_model::Contig>& reference, const std::string& name) {
    for (const auto& contig : reference) {
        if (contig.name == name) {
            return contig;
        }
    }
    throw std::invalid_argument("no contig " + name + " in the reference");
}

std::string join(const std::vector<std::size_t>& values) {
    std::string text;
    for (const auto value : values) {
        text += (text.empty() ? "" : ",") + std::to_string(value);
    }
    return text.empty() ? "-" : text;
}

std::string describe(const Plan& plan) {
    if (plan.segments.empty()) {
        return "nowhere:" + std::to_string(plan.nowhere_length);
    }
    std::string text;
    for (const auto& s : plan.segments) {
        text += (text.empty() ? "" : ",") + s.contig + ":" + std::to_string(s.start) + ":" + std::to_string(s.length) +
                ":" + (s.minus ? "-" : "+");
    }
    return text;
}

// Random cuts of 300 to 1,500 bases, on either strand. The engine's raw output is the same on
// every platform (the standard fixes it); only its modulo is used.
std::vector<Plan> random_plans(const std::vector<ferry_model::Contig>& reference, std::size_t count,
                               std::uint64_t seed) {
    std::vector<Plan> plans;
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& contig = reference[random() % reference.size()];
        const std::size_t length = std::min<std::size_t>(contig.bases.size(), 300 + random() % 1200);
        const std::size_t start = random() % (contig.bases.size() - length + 1);
        plans.push_back(Plan{{Segment{contig.name, start, length, random() % 2 == 1}}, 0});
    }
    return plans;
}

}  // namespace

int main(int argc, char** argv) {
    std::string server_endpoint, reference_path, bed_path, truth_path, bed_out_path;
    std::string config = "ferry_dna_hac_5mCG";
    std::vector<Plan> plans;
    std::optional<std::size_t> random_count;
    std::uint64_t seed = 1;
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const auto value = [&]() -> const std::string& {
                if (i + 1 >= args.size()) {
                    throw std::invalid_argument(args[i] + " needs a value");
                }
                return args[++i];
            };
            if (args[i] == "--server") {
                server_endpoint = value();
            } else if (args[i] == "--reference") {
                reference_path = value();
            } else if (args[i] == "--bed") {
                bed_path = value();
            } else if (args[i] == "--config") {
                config = value();
            } else if (args[i] == "--cut") {
                plans.push_back(Plan{parse_cut(value()), 0});
            } else if (args[i] == "--nowhere") {
                plans.push_back(Plan{{}, number(value())});
            } else if (args[i] == "--random") {
                random_count = number(value());
            } else if (args[i] == "--seed") {
                seed = number(value());
            } else if (args[i] == "--truth") {
                truth_path = value();
            } else if (args[i] == "--bed-out") {
                bed_out_path = value();
            } else {
                throw std::invalid_argument("unknown argument " + args[i]);
            }
        }
        if (reference_path.empty()) {
            throw std::invalid_argument("--reference is required");
        }
    } catch (const std::exception& e) {
        std::cerr << "ferry-model-sam: " << e.what() << "\n";
        return usage();
    }

    // Standard output carries the SAM text alone.
    common::diagnostics::DiagnosticFlags flags;
    flags.quiet = true;
    common::diagnostics::configure_from_flags(flags);

    try {
        const auto reference = ferry_model::read_fasta(reference_path);
        if (random_count || plans.empty()) {
            for (auto& plan : random_plans(reference, random_count.value_or(8), seed)) {
                plans.push_back(std::move(plan));
            }
        }

        // The reads, with every other CG methylated.
        std::list<interfaces::ReadHolder> reads;
        std::vector<ferry_model::Molecule> molecules;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < plans.size(); ++i) {
            ferry_model::Molecule molecule;
            if (plans[i].segments.empty()) {
                molecule.bases = ferry_model::random_bases(plans[i].nowhere_length, seed * 1000 + i);
            }
            for (const auto& s : plans[i].segments) {
                molecule.bases += ferry_model::cut_from_reference(contig_named(reference, s.contig), s.start, s.length,
                                                                  s.minus);
            }
            const auto cgs = ferry_model::cg_positions(molecule.bases);
            for (std::size_t k = (seed + i) % 2; k < cgs.size(); k += 2) {
                molecule.methylated.push_back(cgs[k]);
            }
            const auto read = ferry_model::make_read(molecule, seed * 7919 + i);
            names.push_back(read.read_id);
            reads.push_back(ferry_model::to_read_holder(read, i + 1));
            molecules.push_back(std::move(molecule));
        }

        std::optional<ferry_server::ReferenceServer> own_server;
        if (server_endpoint.empty()) {
            own_server.emplace();
            // The client names a TCP server as host:port.
            server_endpoint = own_server->start("tcp://127.0.0.1:0").substr(std::string("tcp://").size());
        }
        ipc_tools::ConnectionInfo info;
        info.config_name = config;
        info.client_name = "ferry-model-sam";
        info.timeout_interval = 30000;
        info.alignment_reference = reference_path;
        info.bed_file = bed_path;
        info.parameters.insert("align_ref", reference_path);
        if (!bed_path.empty()) {
            info.parameters.insert("bed_file", bed_path);
        }
        info.parameters.insert("move_enabled", true);
        readferry::Client client(256000, 1000, 10, true, nullptr);
        client.connect(server_endpoint, 5000, 60, info);
        if (client.get_connection_state().get_status() != readferry::ClientStatus::connected) {
            std::cerr << "ferry-model-sam: " << to_string(client.get_connection_state().get_error_state()) << "\n";
            return 1;
        }
        const std::size_t expected = reads.size();
        if (client.pass_reads(reads, 10000) != readferry::ClientQueueReadsResult::success ||
            !client.finish_by(120)) {
            std::cerr << "ferry-model-sam: the reads did not all come back\n";
            return 1;
        }
        std::list<interfaces::ReadHolder> called;
        client.get_completed_reads(called, interfaces::ReadPriority::medium);
        if (called.size() != expected) {
            std::cerr << "ferry-model-sam: " << called.size() << " of " << expected << " reads came back\n";
            return 1;
        }

        std::cout << client.get_alignment_sam_header();
        std::ofstream bed_out;
        if (!bed_out_path.empty()) {
            bed_out.open(bed_out_path);
        }
        called.sort([](const auto& a, const auto& b) { return a.read_tag < b.read_tag; });
        for (const auto& read : called) {
            for (const auto& line :
                 interfaces::ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 0, true)) {
                std::cout << line.sam_line << '\n';
                const auto name = line.sam_line.substr(0, line.sam_line.find('\t'));
                const auto flag_start = name.size() + 1;
                const auto flag = line.sam_line.substr(flag_start, line.sam_line.find('\t', flag_start) - flag_start);
                for (const auto& bed_line : line.bed_lines) {
                    bed_out << name << '\t' << flag << '\t' << bed_line << '\n';
                }
            }
        }
        if (!truth_path.empty()) {
            std::ofstream truth(truth_path);
            for (std::size_t i = 0; i < plans.size(); ++i) {
                truth << names[i] << '\t' << describe(plans[i]) << '\t' << join(molecules[i].methylated) << '\t'
                      << join(ferry_model::cg_positions(molecules[i].bases)) << '\n';
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "ferry-model-sam: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
