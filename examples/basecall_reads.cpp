// A host program: basecalls the reads of a file through a basecall server and prints the
// called reads as SAM records.
//
//   basecall_reads ADDRESS CONFIG READS_FILE > calls.sam
//
// READS_FILE holds one read per line, tab-separated: read id, sampling rate (Hz), DAQ
// offset, DAQ scaling, start time (samples), then the raw signal as comma-separated
// integers. Lines starting with '#' are comments.

#include <apps/readferry.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<apps::Read> load_reads(const std::string& path) {
    std::vector<apps::Read> reads;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string read_id;
        float sampling_rate = 0;
        float daq_offset = 0;
        float daq_scaling = 0;
        std::uint64_t start_time = 0;
        std::string signal;
        fields >> read_id >> sampling_rate >> daq_offset >> daq_scaling >> start_time >> signal;
        std::vector<std::int16_t> samples;
        std::istringstream values(signal);
        for (std::string value; std::getline(values, value, ',');) {
            samples.push_back(static_cast<std::int16_t>(std::stoi(value)));
        }

        apps::Read read;
        read.set_read_tag(reads.size());  // unique per client; lets us match results to inputs
        read.set_raw_data(std::move(samples));
        auto& metadata = read.get_metadata();
        metadata.insert("read_id", read_id);
        metadata.insert("sampling_rate", sampling_rate);
        metadata.insert("daq_offset", daq_offset);
        metadata.insert("daq_scaling", daq_scaling);
        metadata.insert("start_time", start_time);
        reads.push_back(std::move(read));
    }
    return reads;
}

// Prints every completed read waiting in the client; returns how many there were.
std::size_t print_completed(apps::Readferry& client) {
    std::vector<std::vector<apps::Read>> groups;
    client.get_completed_reads(groups);
    std::size_t count = 0;
    for (const auto& group : groups) {  // one group per read passed in
        for (const auto& read : group) {  // the read, then any pieces the server split off
            ++count;
            if (read.get_sequence().empty()) {  // under 100 samples: returned uncalled
                std::cerr << "basecall_reads: " << read.get_by_name("read_id") << " was too short to call\n";
                continue;
            }
            for (const auto& line : read.extract_sam_and_bed_lines(5.0f)) {
                std::cout << line.sam_line << '\n';
            }
        }
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: basecall_reads ADDRESS CONFIG READS_FILE\n";
        return 2;
    }
    std::vector<apps::Read> reads = load_reads(argv[3]);
    std::cerr << "basecall_reads: " << reads.size() << " reads from " << argv[3] << '\n';

    apps::Readferry client(argv[1], argv[2], "", true);
    keel::data_wrappers::v2::Metadata params;
    params.insert("client_name", std::string("basecall_reads"));
    params.insert("max_reads_queued", std::uint64_t{50});
    client.set_params(params);
    if (const apps::Result result = client.connect(); result != apps::Result::success) {
        std::cerr << "basecall_reads: cannot connect: " << result << ' ' << client.get_error_message() << '\n';
        return 1;
    }

    std::size_t reads_out = 0;
    for (auto& read : reads) {
        apps::PassReadResult result;
        // A full queue is normal: collect what is ready and try again.
        while ((result = client.pass_read(read, 100)) == apps::PassReadResult::queue_full) {
            reads_out += print_completed(client);
        }
        if (result != apps::PassReadResult::success) {
            std::cerr << "basecall_reads: read refused: " << result << '\n';
            return 1;
        }
    }
    const apps::Result finished = client.finish(60);
    reads_out += print_completed(client);
    std::cerr << "basecall_reads: " << reads.size() << " reads in, " << reads_out << " reads out, finish: " << finished
              << '\n';
    return finished == apps::Result::success ? 0 : 1;
}
