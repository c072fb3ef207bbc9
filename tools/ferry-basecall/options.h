#pragma once
// The command line of ferry-basecall.

#include "data_wrappers/metadata.h"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferry_basecall {

// Exit codes; --help lists them.
enum ExitCode : int {
    exit_success = 0,
    exit_failed = 1,          // the run could not go on: server, configuration or output
    exit_usage = 2,           // bad command line or output folder
    exit_files_skipped = 3,   // the run completed, but some files or reads could not be read
    exit_interrupted = 130,   // SIGINT or SIGTERM; --resume completes the run
};

struct Options {
    std::vector<std::filesystem::path> inputs;
    bool list_inputs = false;  // --list-inputs: name the signal files of the inputs, call none
    std::filesystem::path output;
    bool stream = false;                 // --output -: the calls to standard output
    std::filesystem::path summary_file;  // --summary FILE, with --output -

    std::vector<std::string> addresses;  // empty: the embedded reference server
    std::string config = "ferry_dna_fast";
    std::string modified_bases;  // e.g. 5mCG: the configuration of `config`'s model calling them
    std::size_t clients = 1;
    std::string barcode_kits;
    bool trim_barcodes = false;
    bool require_barcodes_both_ends = false;
    std::string align_ref;
    std::string bed_file;
    std::string minimap_opts;
    bool moves = false;
    bool estimate_poly_a = false;
    float modbase_threshold = 5.f;  // percent
    std::optional<std::uint32_t> query_timeout_ms;
    std::optional<std::uint32_t> connection_timeout_ms;
    std::optional<std::uint32_t> reconnect_timeout_s;
    std::optional<std::uint32_t> file_load_timeout_s;
    std::uint64_t max_reads_queued = 200;

    bool bam = false;
    bool demux = false;
    bool sort = false;
    bool compress = false;
    std::uint64_t reads_per_file = 0;
    std::string read_ids_file;
    std::uint64_t max_reads = 0;
    std::size_t sort_memory = std::size_t{512} << 20;
    float min_qscore = 9.f;
    bool resume = false;
    bool quiet = false;
    bool no_report = false;  // --no-report: no report.html at the end
    double progress_interval_s = 10;

    // The command line as given, for the @PG line.
    std::string command_line;

    // The client parameters these options ask for.
    keel::data_wrappers::v2::Metadata client_params() const;
    // The options that shape what is written, as (option, value) in a fixed order: recorded
    // with a run, and a resumed run must give the same.
    std::vector<std::pair<std::string, std::string>> output_options() const;
};

void usage(std::ostream& out);

// Throws std::invalid_argument with the reason. Sets `help` for --help (and leaves the rest).
Options parse_options(int argc, char** argv, bool& help);

}  // namespace ferry_basecall
