// ferry-simulate: writes model reads (the signal model the reference server calls) as BLOW5,
// SLOW5 or FAST5 files, with a FASTA of the bases each read was made from, so that
// ferry-basecall can be tried without a sequencer.
//
// Every read is one molecule: random bases or a stretch of a reference (either strand),
// optionally with a kit's barcodes at both ends, 5mC on a share of its CGs and a poly-A tail.
// The same options and seed give the same files.

#include "tools/command_line.h"
#include "signal_files/signal_files.h"
#include "reference_server/reference_server.h"
#include "signal_model/signal_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Chosen so that range / digitisation gives back the model's float scaling exactly.
constexpr double DIGITISATION = 8192.0;

void usage(std::ostream& out) {
    out << "usage: ferry-simulate --output FOLDER [options]\n"
           "Writes model reads as raw-signal files and the bases they were made from as\n"
           "FOLDER/truth.fasta (one record per read: >READ_ID origin=CONTIG:START:STRAND\n"
           "coordinates=0-based, then barcode=KIT:INDEX, poly_a=N and methylated=POSITIONS when\n"
           "they apply). START and the methylated POSITIONS count from 0: START is the first\n"
           "reference base of the insert, POSITIONS are offsets into the read's bases.\n"
           "  --output FOLDER        where the files go (created when missing)\n"
           "  --reads N              number of reads (default 100)\n"
           "  --lengths MIN:MAX      insert length in bases, uniform between MIN and MAX\n"
           "                         (default 200:2000)\n"
           "  --lengths lognormal:MEAN:SD  log-normal insert lengths of this mean and standard\n"
           "                         deviation in bases (at least 50)\n"
           "                         With --reference, an insert is cut from a contig at least\n"
           "                         as long: MAX (or MEAN) longer than every contig is refused,\n"
           "                         and a log-normal draw longer than every contig is cut to\n"
           "                         the longest.\n"
           "  --seed N               seed of every random choice (default 1)\n"
           "  --reference FASTA      cut inserts from this reference, either strand (default:\n"
           "                         random bases)\n"
           "  --targets SHARE[:LENGTH]  with --reference: also write FOLDER/targets.bed, target\n"
           "                         regions covering this share (0 to 1) of every contig, spread\n"
           "                         evenly along it in regions of at most LENGTH bases (default\n"
           "                         10000), for adaptive sampling (ferry-playback --targets)\n"
           "  --barcode-kit KIT      put barcodes of KIT at both ends of every read; KIT is one\n"
           "                         of the reference server's kits (FRY-BC12, FRY-BC96, ...)\n"
           "  --barcodes N           use the kit's barcodes 1..N in turn, N at most the kit's\n"
           "                         barcodes (default 12, or all of a smaller kit)\n"
           "  --methylated SHARE     mark this share (0 to 1) of the CGs as 5mC (default 0)\n"
           "  --poly-a N             end every read with a poly-A tail of N bases (default 0)\n"
           "  --format FORMAT        blow5, slow5, fast5, pod5, or both (blow5/ and fast5/ folders\n"
           "                         with the same reads) (default blow5). POD5 files are read\n"
           "                         back by this project's reader and by apache-arrow; they have\n"
           "                         not been checked against other POD5 readers.\n"
           "  --reads-per-file N     reads per signal file (default 4000)\n"
           "  --no-compression       store records and signal uncompressed\n"
           "  --force                write into a folder that already holds files: the signal\n"
           "                         files (reads_N.*) and truth.fasta of an earlier run there are\n"
           "                         removed first, other files left. Without it such a folder\n"
           "                         is refused, so that no truth.fasta describes other reads\n"
           "  --version              the versions of this program and of the library\n"
           "  --help                 this text\n";
}

using ferry_tools::real_number;
using ferry_tools::split;
using ferry_tools::whole_number;

// The simulator's own draws on the model's generator, so that a seed gives the same reads everywhere.
class Random : public ferry_model::SplitMix64 {
public:
    using SplitMix64::SplitMix64;
    // Maps a 64-bit draw to 0..n-1 by remainder. n == 0 gives 0 rather than a division by zero.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    // The top 53 bits of a draw, divided by 2^53, give a double in [0, 1). Every such value is
    // exact in a double.
    double uniform() { return static_cast<double>(next() >> 11) / static_cast<double>(1ull << 53); }
    // Box–Muller turns two uniforms into one standard normal. u1 is 1 - uniform(), which lies in
    // (0, 1], so log(u1) is never log(0). The constant is 2π.
    double normal() {
        const double u1 = 1.0 - uniform();
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
};

// Describes the insert-length distribution: either uniform whole numbers MIN..MAX, or log-normal
// with a given MEAN and SD. a and b hold the two numbers of whichever form is in use.
struct Lengths {
    bool lognormal = false;
    double a = 200;  // MIN, or MEAN
    double b = 2000; // MAX, or SD

    static Lengths parse(const std::string& text) {
        const auto parts = split(text, ':');
        Lengths lengths;
        // "lognormal:1000:300" takes this branch. Three parts whose first is not "lognormal" fall
        // through to the final error.
        if (parts.size() == 3 && parts[0] == "lognormal") {
            lengths.lognormal = true;
            lengths.a = real_number(parts[1], "--lengths");
            lengths.b = real_number(parts[2], "--lengths");
            if (lengths.a < 50 || lengths.b < 0) {
                throw std::invalid_argument("--lengths: the mean must be at least 50 and the deviation not negative");
            }
        } else if (parts.size() == 2) {
            // Both bounds must be whole numbers with 1 <= MIN <= MAX, so "0:10" and "100:50" are
            // refused.
            lengths.a = static_cast<double>(whole_number(parts[0], "--lengths"));
            lengths.b = static_cast<double>(whole_number(parts[1], "--lengths"));
            if (lengths.a < 1 || lengths.b < lengths.a) {
                throw std::invalid_argument("--lengths: MIN:MAX with 1 <= MIN <= MAX");
            }
        } else {
            throw std::invalid_argument("--lengths: MIN:MAX or lognormal:MEAN:SD");
        }
        return lengths;
    }

    std::size_t draw(Random& random) const {
        if (!lognormal) {
            // Uniform over MIN..MAX inclusive. For example, 200:2000 gives 200 plus a draw below
            // 1801, so 200 to 2000.
            return static_cast<std::size_t>(a) + random.below(static_cast<std::uint64_t>(b - a) + 1);
        }
        // The log-normal of this mean and deviation.
        const double sigma2 = std::log(1.0 + (b * b) / (a * a));
        // This gives the log-normal whose mean and SD are a and b. For mean 1000 and SD 500:
        // sigma2 = ln(1.25) ≈ 0.223 and mu ≈ 6.908 - 0.112 = 6.796. exp(mu + sigma2/2) then
        // returns the mean, 1000. With SD 0 every draw is the mean.
        const double mu = std::log(a) - sigma2 / 2;
        const double value = std::exp(mu + std::sqrt(sigma2) * random.normal());
        // A draw is capped at 10^7 before rounding, so the conversion stays in range, and then
        // raised to at least 50.
        return std::max<std::size_t>(50, static_cast<std::size_t>(std::llround(std::min(value, 1e7))));
    }
};

struct Options {
    std::filesystem::path output;
    std::uint64_t reads = 100;
    Lengths lengths;
    std::uint64_t seed = 1;
    std::string reference;
    std::string barcode_kit;
    // Stays empty when no kit is given. parse fills it whenever barcode_kit is set, and main
    // dereferences it only then.
    std::optional<std::uint64_t> barcodes;  // default: 12, or the kit's when it has fewer
    double methylated = 0;
    std::uint64_t poly_a = 0;
    std::string format = "blow5";
    std::uint64_t reads_per_file = 4000;
    bool compress = true;
    bool force = false;
    double target_share = 0;  // 0: no targets.bed
    std::uint64_t target_length = 10000;
};

// Options are read in order, and a repeated option overwrites the earlier value. Every unknown
// option, missing value or value out of range throws std::invalid_argument, which main turns into
// exit 2 with the usage text.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances i past the value it returns, so the loop skips that value.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--output") {
            options.output = value();
        } else if (arg == "--reads") {
            options.reads = whole_number(value(), arg);
        } else if (arg == "--lengths") {
            options.lengths = Lengths::parse(value());
        } else if (arg == "--seed") {
            options.seed = whole_number(value(), arg);
        } else if (arg == "--reference") {
            options.reference = value();
        } else if (arg == "--targets") {
            // Accepts "0.3" or "0.3:5000"; more than one colon is refused. The share must lie
            // between 0 and 1, and 0 itself is refused because target_share 0 means no
            // targets.bed.
            const auto parts = split(value(), ':');
            if (parts.size() > 2) {
                throw std::invalid_argument("--targets takes SHARE or SHARE:LENGTH");
            }
            options.target_share = ferry_tools::real_number_between(parts[0], arg, 0, 1);
            if (options.target_share <= 0) {
                throw std::invalid_argument("--targets: the share must be above 0");
            }
            if (parts.size() == 2) {
                options.target_length = whole_number(parts[1], arg);
                if (options.target_length == 0) {
                    throw std::invalid_argument("--targets: LENGTH must be at least 1");
                }
            }
        } else if (arg == "--barcode-kit") {
            options.barcode_kit = value();
        } else if (arg == "--barcodes") {
            options.barcodes = whole_number(value(), arg);
            if (options.barcodes == 0) {
                throw std::invalid_argument("--barcodes must be at least 1");
            }
        } else if (arg == "--methylated") {
            options.methylated = real_number(value(), arg);
            if (options.methylated < 0 || options.methylated > 1) {
                throw std::invalid_argument("--methylated takes a share between 0 and 1");
            }
        } else if (arg == "--poly-a") {
            options.poly_a = whole_number(value(), arg);
        } else if (arg == "--format") {
            options.format = value();
            if (options.format != "blow5" && options.format != "slow5" && options.format != "fast5" &&
                options.format != "pod5" && options.format != "both") {
                throw std::invalid_argument("--format takes blow5, slow5, fast5, pod5 or both");
            }
        } else if (arg == "--reads-per-file") {
            options.reads_per_file = whole_number(value(), arg);
            if (options.reads_per_file == 0) {
                throw std::invalid_argument("--reads-per-file must be at least 1");
            }
        } else if (arg == "--no-compression") {
            options.compress = false;
        } else if (arg == "--force") {
            options.force = true;
        } else {
            throw std::invalid_argument("unknown option " + arg);
        }
    }
    // The checks below run after every option has been read, so "--targets 0.3 --reference ref.fa"
    // works in either order.
    if (options.output.empty()) {
        throw std::invalid_argument("--output is required");
    }
    if (options.target_share > 0 && options.reference.empty()) {
        throw std::invalid_argument("--targets needs --reference: targets are regions of it");
    }
    if (!options.barcode_kit.empty()) {
        // The kits the reference server classifies: barcodes of another name would never be found.
        const auto kits = ferry_server::ServerOptions::default_kits();
        const auto kit = std::find_if(kits.begin(), kits.end(),
                                      [&](const ferry_server::KitEntry& k) { return k.name == options.barcode_kit; });
        if (kit == kits.end()) {
            std::string names;
            for (const auto& k : kits) {
                names += (names.empty() ? "" : ", ") + k.name;
            }
            throw std::invalid_argument("--barcode-kit: unknown kit '" + options.barcode_kit + "' (the kits are " +
                                        names + ")");
        }
        // The kit's barcode count comes from its inclusive index range, so 1..96 gives 96. A
        // first_index below 1 counts as a single barcode.
        const std::uint64_t size =
            kit->first_index < 1 ? 1 : static_cast<std::uint64_t>(kit->last_index - kit->first_index + 1);
        // An unset --barcodes counts as 0 here and passes. A set value above the kit's size is
        // refused.
        if (options.barcodes.value_or(0) > size) {
            throw std::invalid_argument("--barcodes: " + options.barcode_kit + " has " + std::to_string(size) +
                                        " barcode" + (size == 1 ? "" : "s") + ", not " +
                                        std::to_string(*options.barcodes));
        }
        // Without --barcodes the default is 12, or the whole kit when it is smaller (a kit of 4
        // gives 4).
        options.barcodes = options.barcodes.value_or(std::min<std::uint64_t>(12, size));
    }
    return options;
}

// The longest contig's length; std::invalid_argument when the lengths asked for do not fit in it.
std::size_t check_lengths_fit(const Lengths& lengths, const std::vector<ferry_model::Contig>& contigs,
                              const std::string& reference) {
    // Only the longest contig matters: MAX is compared for uniform lengths, MEAN for log-normal.
    // For contigs of 1500 and 1800, "200:2000" is refused. "lognormal:1500:800" passes, and main
    // cuts its longer draws to 1800.
    std::size_t longest = 0;
    for (const auto& contig : contigs) {
        longest = std::max(longest, contig.bases.size());
    }
    const double needed = lengths.lognormal ? lengths.a : lengths.b;
    if (needed > static_cast<double>(longest)) {
        throw std::invalid_argument("--lengths: " + std::string(lengths.lognormal ? "the mean " : "MAX ") +
                                    std::to_string(static_cast<std::uint64_t>(needed)) +
                                    " is longer than every contig of " + reference + " (the longest has " +
                                    std::to_string(longest) + " bases)");
    }
    return longest;
}

// Target regions covering `share` of every contig, evenly spread, each at most `length`
// bases, as BED lines (0-based, end exclusive).
void write_targets(const std::filesystem::path& path, const std::vector<ferry_model::Contig>& contigs, double share,
                   std::uint64_t length) {
    // Worked example: a 100000-base contig, share 0.25 and length 10000 give covered 25000, so
    // ceil(2.5) = 3 regions. Spacing is 33333.3 and each region is llround(8333.3) = 8333 bases,
    // centred in its third of the contig. The first region therefore starts at (33333.3 - 8333)/2
    // → 12500 and ends at 20833.
    std::ofstream bed(path);
    if (!bed) {
        throw std::runtime_error("cannot write " + path.string());
    }
    for (const auto& contig : contigs) {
        const double size = static_cast<double>(contig.bases.size());
        const double covered = size * share;
        // A contig whose covered share is below one base (3 bases at share 0.2, say) gets no
        // region.
        if (covered < 1) {
            continue;
        }
        const auto regions = static_cast<std::uint64_t>(std::ceil(covered / static_cast<double>(length)));
        const double spacing = size / static_cast<double>(regions);
        const auto region = static_cast<std::uint64_t>(std::llround(covered / static_cast<double>(regions)));
        for (std::uint64_t i = 0; i < regions; ++i) {
            const auto start = static_cast<std::uint64_t>(static_cast<double>(i) * spacing +
                                                          (spacing - static_cast<double>(region)) / 2);
            // Each region has at least one base and is clipped to the contig's end.
            const auto end = std::min<std::uint64_t>(start + std::max<std::uint64_t>(region, 1), contig.bases.size());
            bed << contig.name << '\t' << start << '\t' << end << "\ttarget_" << contig.name << '_' << i + 1 << '\n';
        }
    }
    // Checking after close catches a failed final write, not only a failed open.
    bed.close();
    if (!bed) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// One output format: its folder and the file being filled.
struct Sink {
    // The writer stays null until the first read opens reads_0. files counts the files opened so
    // far and numbers the next one.
    ferry_files::SignalFormat format;
    std::filesystem::path folder;
    std::unique_ptr<ferry_files::SignalFileWriter> writer;
    std::uint64_t files = 0;
};

// Turns a false result and its message into std::runtime_error, which main reports with exit 1.
void check(bool ok, const std::string& error) {
    if (!ok) {
        throw std::runtime_error(error);
    }
}

// A file this program writes: truth.fasta, or reads_N with a signal-file extension.
bool written_here(const std::filesystem::path& path) {
    // Matches truth.fasta, targets.bed and names such as reads_12.blow5, whose stem is "reads_"
    // followed by at least one digit and nothing else, with an extension format_of recognises.
    // "reads_.blow5" and "reads_a.blow5" do not match.
    const std::string name = path.filename().string();
    if (name == "truth.fasta" || name == "targets.bed") {
        return true;
    }
    const std::string stem = path.stem().string();
    return ferry_files::format_of(path) && stem.size() > 6 && stem.rfind("reads_", 0) == 0 &&
           stem.find_first_not_of("0123456789", 6) == std::string::npos;
}

// The output folder must be new or empty, unless --force: then what an earlier run wrote there
// goes, so that the truth written next describes every signal file beside it. Returns the
// reason for refusing the folder, empty when it can be used.
std::string prepare_output(const std::filesystem::path& folder, bool force) {
    namespace fs = std::filesystem;
    // The error_code forms make a missing or unreadable path count as not existing, rather than
    // throwing.
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    if (!fs::exists(status)) {
        return {};
    }
    if (!fs::is_directory(status)) {
        return folder.string() + " is not a folder";
    }
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return "cannot read " + folder.string() + ": " + ec.message();
    }
    // An existing empty folder is used as it is.
    if (it == fs::directory_iterator()) {
        return {};
    }
    if (!force) {
        // The refusal names the first entry, adding ", ..." when there are more.
        const std::string first = it->path().filename().string();
        const bool more = it.increment(ec) != fs::directory_iterator();
        return folder.string() + " already holds files (" + first + (more ? ", ..." : "") +
               "): give a new or empty folder, or --force to replace the reads an earlier run wrote there";
    }
    // Only the folder itself and the blow5/ and fast5/ folders that --format both writes are
    // cleaned. Only files written_here matches are removed; other files and subfolders stay.
    for (const auto& sub : {folder, folder / "blow5", folder / "fast5"}) {
        if (!fs::is_directory(sub, ec)) {
            continue;
        }
        // Paths are collected first and removed afterwards, so removing them does not disturb the
        // directory iteration.
        std::vector<fs::path> earlier;
        for (const auto& entry : fs::directory_iterator(sub)) {
            if (entry.is_regular_file() && written_here(entry.path())) {
                earlier.push_back(entry.path());
            }
        }
        for (const auto& path : earlier) {
            fs::remove(path);
        }
    }
    return {};
}

}  // namespace

// --help and --version are looked for before parsing, so they work beside otherwise invalid
// options. Exits 0 on success, 2 for a wrong command line or a refused folder, and 1 for an
// unreadable reference or a failure while writing.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            usage(std::cout);
            return 0;
        }
        if (std::string(argv[i]) == "--version") {
            std::cout << ferry_tools::version_text("ferry-simulate");
            return 0;
        }
    }
    Options options;
    std::vector<ferry_model::Contig> contigs;
    std::size_t longest_contig = 0;
    try {
        options = parse(argc, argv);
        if (!options.reference.empty()) {
            // An unreadable reference gives exit 1 without the usage text, unlike option errors.
            try {
                contigs = ferry_model::read_fasta(options.reference);
            } catch (const std::exception& e) {
                std::cerr << "ferry-simulate: " << e.what() << '\n';
                return 1;
            }
            // Lengths that cannot fit throw into the outer catch, giving exit 2 with usage.
            longest_contig = check_lengths_fit(options.lengths, contigs, options.reference);
        }
    } catch (const std::exception& e) {
        std::cerr << "ferry-simulate: " << e.what() << "\n";
        usage(std::cerr);
        return 2;
    }

    try {
        // The folder is checked before anything is created, so a refused folder is left untouched.
        if (const auto refusal = prepare_output(options.output, options.force); !refusal.empty()) {
            std::cerr << "ferry-simulate: " << refusal << '\n';
            return 2;
        }

        std::filesystem::create_directories(options.output);
        std::vector<Sink> sinks;
        const auto add_sink = [&](ferry_files::SignalFormat format, const std::filesystem::path& folder) {
            std::filesystem::create_directories(folder);
            sinks.push_back({format, folder, nullptr, 0});
        };
        if (options.format == "both") {
            add_sink(ferry_files::SignalFormat::blow5, options.output / "blow5");
            add_sink(ferry_files::SignalFormat::fast5, options.output / "fast5");
        } else {
            const auto format = options.format == "fast5"   ? ferry_files::SignalFormat::fast5
                                : options.format == "slow5" ? ferry_files::SignalFormat::slow5
                                : options.format == "pod5"  ? ferry_files::SignalFormat::pod5
                                                            : ferry_files::SignalFormat::blow5;
            add_sink(format, options.output);
        }
        const auto truth_path = options.output / "truth.fasta";
        std::ofstream truth(truth_path);
        check(static_cast<bool>(truth), "cannot write " + truth_path.string());

        // All random choices come from this one generator, in a fixed order per read: length, then
        // the random-bases seed or the contig, start and strand, then one draw per CG when
        // methylating, then the model's seed. Adding, removing or reordering a draw changes every
        // later read for a seed.
        Random random(options.seed);
        const ferry_files::WriterOptions writer_options{options.compress};
        std::uint64_t samples = 0;
        std::uint64_t bases = 0;
        for (std::uint64_t i = 0; i < options.reads; ++i) {
            std::size_t length = options.lengths.draw(random);
            std::string origin = "random";
            ferry_model::Molecule molecule;
            if (contigs.empty()) {
                molecule.bases = ferry_model::random_bases(length, random.next());
            } else {
                // A contig long enough, in proportion to its length, then a stretch of it.
                length = std::min(length, longest_contig);
                // Contigs are picked in proportion to their length, among those at least length
                // bases long. With contigs of 300, 1000 and 5000, length 500 and pick 2500: the
                // 300 is skipped without subtracting, the 1000 is passed leaving 1500, and the
                // 5000 is chosen.
                std::uint64_t fitting_bases = 0;
                for (const auto& contig : contigs) {
                    fitting_bases += contig.bases.size() >= length ? contig.bases.size() : 0;
                }
                std::uint64_t pick = random.below(fitting_bases);
                std::size_t c = 0;
                // The loop ends inside the vector because pick < fitting_bases, and at least the
                // longest contig fits.
                while (contigs[c].bases.size() < length || pick >= contigs[c].bases.size()) {
                    pick -= contigs[c].bases.size() < length ? 0 : contigs[c].bases.size();
                    ++c;
                }
                const auto& contig = contigs[c];
                // start runs from 0 to size - length, so the stretch lies wholly inside the
                // contig. A 1000-base contig with length 1000 can only start at 0.
                const std::size_t start = random.below(contig.bases.size() - length + 1);
                const bool minus = random.below(2) == 1;
                molecule.bases = ferry_model::cut_from_reference(contig, start, length, minus);
                origin = contig.name + ":" + std::to_string(start) + ":" + (minus ? "-" : "+") + " coordinates=0-based";
            }
            if (options.methylated > 0) {
                // Each CG is marked independently with probability SHARE. At SHARE 0 the loop is
                // skipped and no draws are used.
                for (const auto position : ferry_model::cg_positions(molecule.bases)) {
                    if (random.uniform() < options.methylated) {
                        molecule.methylated.push_back(position);
                    }
                }
            }
            std::string notes = " origin=" + origin;
            if (options.poly_a > 0) {
                // The tail and barcodes are added after methylation, so the share is drawn over
                // the insert's CGs only.
                molecule = ferry_model::with_poly_a(std::move(molecule), options.poly_a);
                notes += " poly_a=" + std::to_string(options.poly_a);
            }
            if (!options.barcode_kit.empty()) {
                // Barcodes cycle 1..N by read number. With N = 12, read 0 gets 1, read 11 gets 12
                // and read 12 gets 1 again. The same index goes on both ends.
                const int index = static_cast<int>(1 + i % *options.barcodes);
                molecule = ferry_model::with_barcodes(std::move(molecule), options.barcode_kit, index, index);
                notes += " barcode=" + options.barcode_kit + ":" + std::to_string(index);
            }
            if (!molecule.methylated.empty()) {
                notes += " methylated=";
                for (std::size_t m = 0; m < molecule.methylated.size(); ++m) {
                    notes += (m == 0 ? "" : ",") + std::to_string(molecule.methylated[m]);
                }
            }

            const auto model = ferry_model::make_read(molecule, random.next());
            ferry_files::SignalRead read;
            read.read_id = model.read_id;
            read.signal = model.signal;
            read.digitisation = DIGITISATION;
            read.offset = model.daq_offset;
            // The model's scaling times DIGITISATION, so a reader dividing range by digitisation
            // gets daq_scaling back.
            read.range = static_cast<double>(model.daq_scaling) * DIGITISATION;
            read.sampling_rate = model.sampling_rate;
            read.start_time = model.start_time;
            read.channel = model.channel;
            read.mux = model.mux;
            // This is the read's place in the whole run, not its place in its file.
            read.read_number = static_cast<std::int32_t>(i);
            read.run_id = model.run_id;
            // A run as a sequencer records it, so that read groups and FASTQ headers have
            // something to name; fixed, so that the same seed gives the same files.
            read.sample_id = "ferry_sample";
            read.flow_cell_id = "FRY00001";
            read.exp_start_time = "2026-01-01T09:00:00Z";

            for (auto& sink : sinks) {
                // A new file starts every reads_per_file reads. With 4000 and 10000 reads, reads_0
                // takes reads 0–3999, reads_1 takes 4000–7999 and reads_2 takes 8000–9999.
                if (i % options.reads_per_file == 0) {
                    std::string error;
                    // The previous file is closed first. On the first read there is none, and the
                    // null check skips close.
                    check(sink.writer == nullptr || sink.writer->close(error), error);
                    const auto path = sink.folder / ("reads_" + std::to_string(sink.files++) +
                                                     ferry_files::extension_of(sink.format));
                    sink.writer = ferry_files::create_signal_file(path, sink.format, writer_options, error);
                    check(sink.writer != nullptr, error);
                }
                std::string error;
                check(sink.writer->write(read, error), error);
            }
            // The truth record is ">READ_ID" plus notes, then the model's molecules[0] as the
            // bases on one line.
            truth << '>' << model.read_id << notes << '\n' << model.molecules[0] << '\n';
            samples += model.signal.size();
            bases += model.molecules[0].size();
        }
        // Closes each sink's last file. With --reads 0 no file was opened, and the writer is still
        // null.
        for (auto& sink : sinks) {
            std::string error;
            check(sink.writer == nullptr || sink.writer->close(error), error);
        }
        truth.close();
        check(static_cast<bool>(truth), "cannot write " + truth_path.string());
        // targets.bed is written only after every read and truth.fasta have been written.
        if (options.target_share > 0) {
            write_targets(options.output / "targets.bed", contigs, options.target_share, options.target_length);
        }

        std::cout << "ferry-simulate: " << options.reads << " reads, " << bases << " bases, " << samples
                  << " samples in";
        for (const auto& sink : sinks) {
            // extension_of yields a character pointer, and + 1 drops its first character (the
            // dot), so ".blow5" prints as "blow5".
            std::cout << ' ' << sink.files << ' ' << ferry_files::extension_of(sink.format) + 1 << " file"
                      << (sink.files == 1 ? "" : "s") << " (" << sink.folder.string() << ")";
        }
        std::cout << "; truth in " << truth_path.string();
        if (options.target_share > 0) {
            std::cout << ", targets in " << (options.output / "targets.bed").string();
        }
        std::cout << '\n';
    } catch (const std::exception& e) {
        std::cerr << "ferry-simulate: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
