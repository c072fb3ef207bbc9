// ferry-demo: basecalls a few hundred model reads through the client and says how it went.
//
//   ferry-demo ADDRESS [READS]
//
// The reads are pieces of one small random reference sequence, made into signal by the
// signal model; a few are two molecules joined by an open pore, which the server splits.
// Prints every status change of the connection, then reads in and out, reads per second,
// how many calls equal the bases they were made from, and a few SAM records.

#include "apps/readferry.h"
#include "tools/signal_model/signal_model.h"

#include <chrono>
#include <cstdint>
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

struct DemoRead {
    ferry_model::ModelRead model;
    apps::Read read;
};

// Copies the model read's signal, its tag and the acquisition fields the server needs into a read
// for the client.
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

// Model reads cut from the reference: 150 to 1000 bases each.
std::map<unsigned long, ferry_model::ModelRead> make_reads(const std::string& reference, std::size_t count) {
    std::map<unsigned long, ferry_model::ModelRead> reads;
    std::uint64_t state = SEED;
    // A multiply-add step from a fixed seed, so every run cuts the same pieces. The shift keeps
    // the high bits of the state.
    const auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    const auto piece = [&] {
        // The length is 150 plus a value from 0 to 850, so it runs from 150 to 1000. With the
        // 20000-base reference, a 1000-base piece starts somewhere in 0 to 18999.
        const std::size_t length = 150 + next() % 851;
        return reference.substr(next() % (reference.size() - length), length);
    };
    for (unsigned long tag = 1; tag <= count; ++tag) {
        // Tags 40, 80 and so on become two joined molecules, so the default 300 reads hold 7 of
        // them. Each read's model seed also depends on its tag.
        reads[tag] = tag % JOINED_EVERY == 0 ? ferry_model::make_joined_read({piece(), piece()}, SEED + tag)
                                             : ferry_model::make_read(piece(), SEED + tag);
    }
    return reads;
}

// A SAM record with its long fields cut short for the screen.
std::string shortened(const std::string& sam_line) {
    std::istringstream fields(sam_line);
    std::string out;
    for (std::string field; std::getline(fields, field, '\t');) {
        if (field.size() > 40) {
            // For example, a 120-character field becomes its first 32 characters followed by
            // "...(120)".
            field = field.substr(0, 32) + "...(" + std::to_string(field.size()) + ")";
        }
        out += (out.empty() ? "" : "\t") + field;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: ferry-demo ADDRESS [READS]\n";
        return 2;
    }
    const std::string address = argv[1];
    // Defaults to 300 reads. std::stoul throws on a count that is not a number.
    const std::size_t count = argc == 3 ? std::stoul(argv[2]) : 300;

    const std::string reference = ferry_model::random_bases(REFERENCE_BASES, SEED);
    const auto models = make_reads(reference, count);
    std::size_t samples = 0;
    for (const auto& [tag, model] : models) {
        samples += model.signal.size();
    }
    std::cout << "made " << models.size() << " model reads (" << samples << " samples) from a reference of "
              << reference.size() << " bases\n";

    apps::Readferry client(address, "ferry_dna_fast", "", true);
    keel::data_wrappers::v2::Metadata params;
    params.insert("client_name", std::string("ferry-demo"));
    params.insert("move_enabled", true);
    params.insert("max_reads_queued", std::uint64_t{100});
    client.set_params(params);
    // The handler locks g_output_mutex so that its lines do not interleave with main's output, and
    // it prints the error text only when it differs from the no-error text.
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
    for (const auto& [tag, model] : models) {
        batch.push_back(to_read(model, tag));
        // Reads are handed over in batches of 20, and at the largest tag (the map is ordered) so
        // that the tail shorter than 20 is sent too.
        if (batch.size() == 20 || tag == models.rbegin()->first) {
            apps::PassReadResult result;
            // While the client's queue is full, completed reads are drained between retries, each
            // of which waits up to 100.
            while ((result = client.pass_reads(batch, 100)) == apps::PassReadResult::queue_full) {
                client.get_completed_reads(groups);
            }
            if (result != apps::PassReadResult::success) {
                std::cerr << "ferry-demo: reads refused: " << result << '\n';
                return 1;
            }
        }
        // Draining after every read keeps completed reads from piling up in the client while reads
        // are still being passed.
        client.get_completed_reads(groups);
    }
    const apps::Result finished = client.finish(60);
    // Picks up the reads that completed during finish.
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
    for (const auto& group : groups) {
        // A group with more than one read is a read the server split, counted once however many
        // pieces it has.
        split += group.size() > 1 ? 1 : 0;
        for (const auto& read : group) {
            ++reads_out;
            const auto& molecules = models.at(read.get_read_tag()).molecules;
            const std::string sequence = read.get_sequence();
            bases += sequence.size();
            // The sub tag picks the molecule the piece came from. A sub tag beyond the molecules
            // made counts as not equal.
            if (read.get_sub_tag() < molecules.size() && sequence == molecules[read.get_sub_tag()]) {
                ++equal;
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
              << " bases called)\n";

    std::cout << "\nfirst SAM records (fields over 40 characters shortened):\n";
    std::size_t shown = 0;
    for (const auto& group : groups) {
        for (const auto& read : group) {
            for (const auto& line : read.extract_sam_and_bed_lines(5.0f)) {
                // Every read's lines are extracted, but only the first three SAM lines are
                // printed.
                if (shown++ < 3) {
                    std::cout << shortened(line.sam_line) << '\n';
                }
            }
        }
    }
    // Success needs a clean finish, every call equal to its molecule, and at least as many reads
    // out as in, since splits add reads.
    return finished == apps::Result::success && equal == reads_out && reads_out >= models.size() ? 0 : 1;
}
