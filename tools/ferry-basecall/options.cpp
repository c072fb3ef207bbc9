/*
 * Turns ferry-basecall's argv into an `Options` value, prints the usage text, and turns a parsed
 * `Options` into the two forms the rest of the program uses. `parse_options` reads each argument
 * in order, checks numbers through the ferry_tools helpers, then applies the rules that tie
 * options together, and throws `std::invalid_argument` at the first problem. `client_params`
 * builds the metadata sent to the basecall server. `output_options` lists the settings that shape
 * the written output, as text, so a run can record them and a resumed run can be compared with
 * them. Both are meant to be called on an `Options` that `parse_options` returned, since they rely
 * on its checks.
 */
#include "tools/ferry-basecall/options.h"

#include "tools/command_line.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace ferry_basecall {
namespace {

using ferry_tools::real_number;
using ferry_tools::real_number_between;
using ferry_tools::whole_number;

// Keeps an unset (empty) path empty instead of resolving it against the working directory. It is
// used only by the '>' check, so that check sees the same absolute path that `client_params`
// sends.
std::string absolute_or_empty(const std::string& path) {
    return path.empty() ? path : std::filesystem::absolute(path).string();
}

// A size in bytes with an optional K, M or G (powers of 1024), at least 1K.
std::size_t memory_size(const std::string& text, const std::string& option) {
    // Works on a copy so the error message can still quote the text as given. The suffix letter is
    // matched in either case, and is removed only when it is K, M or G.
    std::string digits = text;
    std::size_t unit = 1;
    if (!digits.empty()) {
        const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back())));
        // Any other last character leaves the unit at 1 and stays in `digits`. For example, "512"
        // keeps its '2' and is read as 512 bytes.
        unit = last == 'K' ? std::size_t{1} << 10 : last == 'M' ? std::size_t{1} << 20 : last == 'G' ? std::size_t{1} << 30 : 1;
        if (unit != 1) {
            digits.pop_back();
        }
    }
    // Example: "200M" gives digits "200" and unit 1<<20, so count is 200 and the result is
    // 209715200 bytes.
    const auto count = whole_number(digits, option, std::size_t{1} << 40);
    // The floor is checked on the product, not on the count. "1K" gives exactly 1024 and passes,
    // while "1023" (unit 1) is refused.
    if (count * unit < 1024) {
        throw std::invalid_argument(option + " must be at least 1K: " + text);
    }
    return count * unit;
}

// The highest quality a FASTQ character can carry ('~').
constexpr double MAX_QSCORE = 93;

}  // namespace

// The help text is what users read about behaviour. Its exit codes (0, 1, 2, 3, 130) are the
// values of `ExitCode` in options.h, so change the two together.
void usage(std::ostream& out) {
    out << "usage: ferry-basecall INPUT... --output FOLDER [options]\n"
           "       ferry-basecall --list-inputs INPUT...\n"
           "Basecalls raw-signal files through a basecall server and writes the calls as FASTQ\n"
           "or BAM, split into pass/ and fail/ by mean q-score, with a per-read summary.tsv.\n"
           "\n"
           "Input:\n"
           "  INPUT                  POD5, SLOW5, BLOW5 or FAST5 files (multi-read or\n"
           "                         single-read, VBZ-compressed or not), or folders searched\n"
           "                         recursively for them, following links to folders; a folder\n"
           "                         may mix the formats. Each file is called once however\n"
           "                         many paths reach it. A file or folder that cannot be read\n"
           "                         (damaged, permission denied) is named and skipped; a read\n"
           "                         whose id is empty, longer than 254 characters or not\n"
           "                         printable ASCII without spaces, or met before in another\n"
           "                         file, is named and refused. An input that is not a signal\n"
           "                         file, or a folder without any, is a bad command line.\n"
           "  --list-inputs          call nothing: print the signal files of the inputs, found as\n"
           "                         a run would find them, one line each: the size in bytes, a\n"
           "                         tab, the absolute path (as reached, links not resolved).\n"
           "                         Exit codes as a run's: 2 for a bad input, 3 when files or\n"
           "                         folders that cannot be read were named and left out\n"
           "Server:\n"
           "  --address A[,B...]     basecall servers: a port, HOST:PORT, [IPV6]:PORT, tcp://HOST:PORT\n"
           "                         (as ferry-server prints it), ipc://PATH.\n"
           "                         Without it an embedded reference server is started in this\n"
           "                         process on a private ipc:// endpoint. The embedded server\n"
           "                         only calls model signal (ferry-simulate's reads), not the\n"
           "                         signal of a real sequencer.\n"
           "  --config NAME          basecalling configuration (default ferry_dna_fast)\n"
           "  --modified-bases MOD   call modified bases MOD (e.g. 5mCG) with the --config model:\n"
           "                         the server's configuration of that model calling them is\n"
           "                         used; refused, with the server's list, when it has none\n"
           "                         (ferry-query ADDRESS --configs lists them)\n"
           "  --clients N            clients per server address, reads spread over all (default 1)\n"
           "  --barcode-kits \"K ...\" classify barcodes of these kits\n"
           "  --trim-barcodes        trim the barcodes found\n"
           "  --require-barcodes-both-ends\n"
           "  --align-ref FASTA      align every call to this reference (the server loads it)\n"
           "  --bed-file FILE        report the BED intervals each alignment overlaps: one line\n"
           "                         per read and interval in bed_hits.tsv beside the summary,\n"
           "                         and their number in the summary's bed_hits column\n"
           "  --minimap-opts \"...\"   aligner options (-x PRESET, -k, -w, ...)\n"
           "  --moves                ask for move tables (the mv tag in BAM)\n"
           "  --estimate-poly-a      estimate poly-A/poly-T tail lengths\n"
           "  --modbase-threshold P  modified-base call threshold in percent (0 to 100) for MM/ML\n"
           "                         (default 5)\n"
           "  --query-timeout MS     reply timeout of each request (server default 2000)\n"
           "  --connection-timeout MS  time a server may take to answer at the start (default\n"
           "                         15000); one that does not is named and left out, and the\n"
           "                         run fails when none answers\n"
           "  --reconnect-timeout S  time to get a lost server back (default 300); standard\n"
           "                         error says when one is lost and when it is back\n"
           "  --file-load-timeout S  time the server may take to load the configuration, index\n"
           "                         and bed file (default 180)\n"
           "  --max-reads-queued N   reads each client queues for sending (default 200)\n"
           "Output:\n"
           "  --output FOLDER        pass/ and fail/ with reads.fastq (or reads.bam), summary.tsv\n"
           "                         and run_options.tsv (the options below that shape the\n"
           "                         output); the folder must not hold an earlier run (any of\n"
           "                         these files) unless --resume is given. At the end\n"
           "                         ferry-report (beside this program, else on the PATH)\n"
           "                         writes report.html from the summary; when it cannot, a\n"
           "                         warning says why and the exit code is unchanged\n"
           "  --no-report            no report.html (a workflow that reports on the whole)\n"
           "  --output -             the calls to standard output for a pipe, FASTQ or with --bam\n"
           "                         BAM, pass and fail together: a failing read has the BAM flag\n"
           "                         0x200 (not passing quality controls) or passes_filtering=FALSE\n"
           "                         in its FASTQ header. Messages, progress and the final line go\n"
           "                         to standard error; a closed pipe ends the run (exit 1). No\n"
           "                         --resume, --demux, bed_hits.tsv or report.html\n"
           "  --summary FILE         with --output -: the summary to FILE (none without it)\n"
           "  --bam                  write BAM (header from the server, @PG line, MM/ML and mv\n"
           "                         tags; aligned when --align-ref is given) instead of FASTQ\n"
           "  --demux                with --barcode-kits: one output per barcode arrangement,\n"
           "                         pass/barcode01/reads.fastq, pass/unclassified/... (and so\n"
           "                         under fail/); every BAM record carries its arrangement in a\n"
           "                         BC:Z: tag, every FASTQ header in barcode=\n"
           "  --sort                 with --bam: each BAM sorted by coordinate (SO:coordinate) with\n"
           "                         its index (reads.bam.bai) once the run completes; runs larger\n"
           "                         than --sort-memory are sorted in chunks spilled beside the\n"
           "                         file and merged\n"
           "  --sort-memory SIZE     records held at once while sorting, e.g. 64K, 200M, 2G\n"
           "                         (default 512M)\n"
           "  --compress             gzip FASTQ (reads.fastq.gz)\n"
           "  --reads-per-file N     at most N reads per file: reads_0.fastq, reads_1.fastq, ...\n"
           "                         (a resumed run goes on in new files)\n"
           "  --read-ids FILE        call only the reads named in FILE (one id per line, the first\n"
           "                         word; a read_id header and # lines are passed over); ids not\n"
           "                         in the input are counted on standard error\n"
           "  --max-reads N          call only the first N reads of the input (of FILE's with\n"
           "                         --read-ids), in the order the inputs are walked\n"
           "  --min-qscore Q         reads with a lower mean q-score go to fail/ (0 to 93, the\n"
           "                         highest FASTQ quality; default 9)\n"
           "  --resume               skip the reads in the summary of an earlier run in FOLDER\n"
           "                         and complete it; earlier calls are kept, none twice. Refused\n"
           "                         when an option that shapes the output (--bam, --demux, --sort,\n"
           "                         --compress, --reads-per-file, --read-ids, --max-reads,\n"
           "                         --config, barcoding, --align-ref, --bed-file, --minimap-opts,\n"
           "                         --moves, --estimate-poly-a, --modbase-threshold,\n"
           "                         --min-qscore) differs from the earlier run's\n"
           "  --quiet                no progress on standard error\n"
           "  --progress-interval S  seconds between progress lines when standard error is not\n"
           "                         a terminal (default 10); a terminal gets a progress bar\n"
           "  --version              the versions of this program (the @PG line's) and the library\n"
           "  --help                 this text\n"
           "\n"
           "Exit codes: 0 every read called; 1 the run failed (server unreachable, configuration\n"
           "refused, output not writable); 2 bad command line or output folder (an earlier run\n"
           "without --resume, or --resume with other options); 3 the run completed but some files,\n"
           "folders or reads were skipped or refused (see standard error and the final line); 130\n"
           "interrupted (run again with --resume to complete).\n";
}

// Scalar options may be repeated and the last one wins. `--address` instead appends to the list,
// and bare arguments are collected as inputs in the order given.
Options parse_options(int argc, char** argv, bool& help) {
    Options options;
    help = false;
    // Joins every argument, the program name included, with single spaces and no quoting. For
    // example, {"ferry-basecall", "in", "--bam"} gives "ferry-basecall in --bam".
    for (int i = 0; i < argc; ++i) {
        options.command_line += (i == 0 ? "" : " ") + std::string(argv[i]);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the value by advancing `i`, so the loop does not read it
        // again as an option. The value is taken even when it starts with '-': "--output --bam"
        // sets the output to "--bam". The lambda throws when the option is the last argument.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            return argv[++i];
        };
        // The limit passed is 0xffffffff, the largest `std::uint32_t`, which matches the cast.
        // Assigning the result makes the optional set, and only set timeouts are sent by
        // `client_params`.
        const auto timeout = [&]() { return static_cast<std::uint32_t>(whole_number(value(), arg, 0xffffffffu)); };
        // Returns at once, before any later argument is read or any check is made, so `inputs` may
        // be empty here.
        if (arg == "--help" || arg == "-h") {
            help = true;
            return options;
        } else if (arg == "--list-inputs") {
            options.list_inputs = true;
        } else if (arg == "--output" || arg == "-o") {
            options.output = value();
        } else if (arg == "--summary") {
            options.summary_file = value();
        } else if (arg == "--address") {
            // Splits on commas into separate addresses. "a,b" gives "a" then "b". A leading,
            // doubled or trailing comma ("a,", "a,,b") yields an empty piece and is refused.
            const std::string list = value();
            std::size_t start = 0;
            // The step `start = end + 1` runs after each piece. The loop stops once `find` returns
            // npos, after the last piece has been taken with `substr(start, npos)`.
            for (std::size_t end = 0; end != std::string::npos; start = end + 1) {
                end = list.find(',', start);
                const std::string address = list.substr(start, end == std::string::npos ? end : end - start);
                if (address.empty()) {
                    throw std::invalid_argument("--address: an empty address in '" + list + "'");
                }
                options.addresses.push_back(address);
            }
        } else if (arg == "--config") {
            options.config = value();
        } else if (arg == "--modified-bases") {
            options.modified_bases = value();
        } else if (arg == "--clients") {
            // Zero is checked separately, so the accepted range is 1 to 64.
            options.clients = whole_number(value(), arg, 64);
            if (options.clients == 0) {
                throw std::invalid_argument("--clients must be at least 1");
            }
        } else if (arg == "--barcode-kits") {
            options.barcode_kits = value();
        } else if (arg == "--trim-barcodes") {
            options.trim_barcodes = true;
        } else if (arg == "--require-barcodes-both-ends") {
            options.require_barcodes_both_ends = true;
        } else if (arg == "--align-ref") {
            options.align_ref = value();
        } else if (arg == "--bed-file") {
            options.bed_file = value();
        } else if (arg == "--minimap-opts") {
            options.minimap_opts = value();
        } else if (arg == "--moves") {
            options.moves = true;
        } else if (arg == "--estimate-poly-a") {
            options.estimate_poly_a = true;
        } else if (arg == "--modbase-threshold") {
            // The threshold is a percentage from 0 to 100, stored as float.
            options.modbase_threshold = static_cast<float>(real_number_between(value(), arg, 0, 100));
        } else if (arg == "--query-timeout") {
            options.query_timeout_ms = timeout();
        } else if (arg == "--connection-timeout") {
            options.connection_timeout_ms = timeout();
        } else if (arg == "--reconnect-timeout") {
            options.reconnect_timeout_s = timeout();
        } else if (arg == "--file-load-timeout") {
            options.file_load_timeout_s = timeout();
        } else if (arg == "--max-reads-queued") {
            // Refusing zero keeps at least one read queued per client.
            options.max_reads_queued = whole_number(value(), arg, 1000000);
            if (options.max_reads_queued == 0) {
                throw std::invalid_argument("--max-reads-queued must be at least 1");
            }
        } else if (arg == "--bam") {
            options.bam = true;
        } else if (arg == "--compress") {
            options.compress = true;
        } else if (arg == "--reads-per-file") {
            // Zero is refused here because 0 in `Options` means "not given". Both the stream check
            // below and `output_options` read it that way.
            options.reads_per_file = whole_number(value(), arg, std::uint64_t{1} << 40);
            if (options.reads_per_file == 0) {
                throw std::invalid_argument("--reads-per-file must be at least 1");
            }
        } else if (arg == "--read-ids") {
            options.read_ids_file = value();
        } else if (arg == "--max-reads") {
            // As with `--reads-per-file`, 0 is kept to mean no limit, so a given value must be at
            // least 1.
            options.max_reads = whole_number(value(), arg, std::uint64_t{1} << 40);
            if (options.max_reads == 0) {
                throw std::invalid_argument("--max-reads must be at least 1");
            }
        } else if (arg == "--sort") {
            options.sort = true;
        } else if (arg == "--sort-memory") {
            // Parsed by `memory_size`, so a suffix is allowed and the value is at least 1K.
            options.sort_memory = memory_size(value(), arg);
        } else if (arg == "--demux") {
            options.demux = true;
        } else if (arg == "--min-qscore") {
            // The ceiling is `MAX_QSCORE` (93), the highest quality a FASTQ character can carry.
            options.min_qscore = static_cast<float>(real_number_between(value(), arg, 0, MAX_QSCORE));
        } else if (arg == "--resume") {
            options.resume = true;
        } else if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
        } else if (arg == "--no-report") {
            options.no_report = true;
        } else if (arg == "--progress-interval") {
            // `real_number` alone does not exclude zero or negative values; the check below does.
            options.progress_interval_s = real_number(value(), arg);
            if (options.progress_interval_s <= 0) {
                throw std::invalid_argument("--progress-interval must be above 0");
            }
        } else if (!arg.empty() && arg[0] == '-') {
            throw std::invalid_argument("unknown option " + arg);
        } else {
            options.inputs.emplace_back(arg);
        }
    }
    // Checked before `--list-inputs` returns, so listing also needs at least one input.
    if (options.inputs.empty()) {
        throw std::invalid_argument("no input file or folder");
    }
    // Listing returns before the output checks below, so options that only matter for a run are
    // accepted without being checked.
    if (options.list_inputs) {
        if (!options.output.empty()) {
            throw std::invalid_argument("--list-inputs calls nothing, so it takes no --output");
        }
        return options;
    }
    if (options.output.empty()) {
        throw std::invalid_argument("--output is required");
    }
    // `stream` is never set by an argument; it is derived here from the output name alone.
    options.stream = options.output == "-";
    if (options.stream && options.resume) {
        throw std::invalid_argument("--resume needs an output folder, not --output -");
    }
    // The cross-option checks run in this order, and only the first one that fails is reported.
    if (options.compress && options.bam) {
        throw std::invalid_argument("--compress is for FASTQ; BAM is compressed already");
    }
    // `reads_per_file > 0` means the option was given, because parsing refuses an explicit 0.
    if (options.stream && options.reads_per_file > 0) {
        throw std::invalid_argument("--reads-per-file splits files; one stream cannot be split");
    }
    if (options.sort && !options.bam) {
        throw std::invalid_argument("--sort needs --bam");
    }
    if (options.stream && options.sort) {
        throw std::invalid_argument("--sort writes a file and its index; for a stream, pipe it to a sorter");
    }
    if (options.stream && options.demux) {
        throw std::invalid_argument("--demux writes one output per barcode, which one stream cannot hold");
    }
    // A summary file is allowed only for a stream; a folder output writes its own summary.
    if (!options.summary_file.empty() && !options.stream) {
        throw std::invalid_argument("--summary names the summary of --output -; a folder holds its own");
    }
    if (options.demux && options.barcode_kits.empty()) {
        throw std::invalid_argument("--demux needs --barcode-kits");
    }
    if (!options.bed_file.empty() && options.align_ref.empty()) {
        throw std::invalid_argument("--bed-file needs --align-ref");
    }
    // The connection string that carries these to the server separates its items with '>'.
    for (const auto& [option, text] :
         {std::pair<const char*, std::string>{"--align-ref", absolute_or_empty(options.align_ref)},
          {"--bed-file", absolute_or_empty(options.bed_file)},
          {"--barcode-kits", options.barcode_kits},
          {"--minimap-opts", options.minimap_opts}}) {
        if (text.find('>') != std::string::npos) {
            throw std::invalid_argument(std::string(option) + ": '" + text +
                                        "' holds a '>', which cannot reach the server (it separates the items of "
                                        "the connection string); rename the file or link it from another path");
        }
    }
    return options;
}

// Barcode trimming and end requirements are sent only together with kits. `move_enabled` is always
// sent, true or false, while `estimate_poly_a` is sent only when true. Timeouts are sent only when
// given, so the server's own defaults apply otherwise.
keel::data_wrappers::v2::Metadata Options::client_params() const {
    keel::data_wrappers::v2::Metadata params;
    params.insert("client_name", std::string("ferry-basecall"));
    params.insert("max_reads_queued", max_reads_queued);
    if (!barcode_kits.empty()) {
        params.insert("barcode_kits", barcode_kits);
        params.insert("enable_trim_barcodes", trim_barcodes);
        params.insert("require_barcodes_both_ends", require_barcodes_both_ends);
    }
    if (!align_ref.empty()) {
        // Made absolute here, as in the '>' check in `parse_options`, so a relative path keeps
        // pointing at the same file wherever the server resolves it.
        params.insert("align_ref", std::filesystem::absolute(align_ref).string());
    }
    if (!bed_file.empty()) {
        params.insert("bed_file", std::filesystem::absolute(bed_file).string());
    }
    if (!minimap_opts.empty()) {
        params.insert("minimap_opt_string", minimap_opts);
    }
    params.insert("move_enabled", moves);
    if (estimate_poly_a) {
        params.insert("estimate_poly_a", true);
    }
    if (query_timeout_ms) {
        params.insert("query_timeout", *query_timeout_ms);
    }
    if (connection_timeout_ms) {
        params.insert("connection_timeout", *connection_timeout_ms);
    }
    if (reconnect_timeout_s) {
        params.insert("reconnect_timeout", *reconnect_timeout_s);
    }
    if (file_load_timeout_s) {
        params.insert("server_file_load_timeout", *file_load_timeout_s);
    }
    return params;
}

// Every value is plain text so two runs compare entry by entry. The order of the list is fixed,
// and a count of 0 becomes an empty string, meaning "not given".
std::vector<std::pair<std::string, std::string>> Options::output_options() const {
    const auto yes_no = [](bool value) { return std::string(value ? "yes" : "no"); };
    // Uses default stream formatting, so 9.f becomes "9" and 7.5f becomes "7.5". An equal float
    // always gives the same text.
    const auto number = [](float value) {
        std::ostringstream text;
        text << value;
        return text.str();
    };
    // A file by where it is, however it was spelled.
    const auto file = [](const std::string& path) {
        if (path.empty()) {
            return path;
        }
        std::error_code ec;
        // Resolves links and "." or ".." segments as far as the path exists. "./ref.fa" and the
        // same file reached by its full path therefore record the same value. If resolving fails,
        // the plain absolute path is used instead.
        const auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
        return ec ? std::filesystem::absolute(path).string() : canonical.string();
    };
    // The order of these pairs is the fixed order the header promises. Adding, removing or
    // reordering an entry changes what a recorded run holds, which a resumed run is compared
    // against.
    return {
        {"--bam", yes_no(bam)},
        {"--demux", yes_no(demux)},
        {"--sort", yes_no(sort)},
        {"--compress", yes_no(compress)},
        {"--reads-per-file", reads_per_file == 0 ? std::string() : std::to_string(reads_per_file)},
        {"--read-ids", file(read_ids_file)},
        {"--max-reads", max_reads == 0 ? std::string() : std::to_string(max_reads)},
        {"--config", config},
        {"--modified-bases", modified_bases},
        {"--barcode-kits", barcode_kits},
        {"--trim-barcodes", yes_no(trim_barcodes)},
        {"--require-barcodes-both-ends", yes_no(require_barcodes_both_ends)},
        {"--align-ref", file(align_ref)},
        {"--bed-file", file(bed_file)},
        {"--minimap-opts", minimap_opts},
        {"--moves", yes_no(moves)},
        {"--estimate-poly-a", yes_no(estimate_poly_a)},
        {"--modbase-threshold", number(modbase_threshold)},
        {"--min-qscore", number(min_qscore)},
    };
}

}  // namespace ferry_basecall
