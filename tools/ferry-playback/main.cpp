// ferry-playback: plays signal files back as a sequencer produces them and drives adaptive
// sampling through a basecall server at high priority: every few tenths of a second the
// signal of each read still being decided is called and aligned, and the read is kept or
// ejected by whether its alignment overlaps a target.
//
// Time. Each channel takes the next read of the inputs after a capture delay; the read's
// signal arrives at its sampling rate, --speed times faster than real time. All times below
// are run time (what a sequencer's clock would show) unless named wall time; the decision
// latency is wall time, since that is what the server and the client spend.
//
// One thread: it starts reads on channels, sends the chunks that are due, collects the called
// chunks and decides. The client's own worker does the server traffic meanwhile.

#include "apps/read.h"
#include "apps/readferry.h"
#include "reference_server/reference_server.h"
#include "signal_files/signal_files.h"
#include "signal_model/signal_model.h"
#include "tools/command_line.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ferry_tools::real_number_between;
using ferry_tools::whole_number;

// 130 follows the shell convention for a process ended by SIGINT (128 + 2); run() returns it
// whenever a signal was caught, even if the outputs were written.
enum ExitCode : int { exit_success = 0, exit_failed = 1, exit_usage = 2, exit_interrupted = 130 };

// main prints this to standard output for --help, and to standard error after a command-line
// error.
void usage(std::ostream& out) {
    out << "usage: ferry-playback [options] --align-ref FASTA --targets BED --output FOLDER INPUT...\n"
           "Plays the reads of signal files (files or folders) back as a sequencer would produce\n"
           "them and decides for each read, while it is still in the pore, whether to keep\n"
           "sequencing it or to eject it, from the alignment of its first chunks.\n"
           "  --output FOLDER        decisions.tsv, yield.tsv, summary.json and playback.html\n"
           "                         go here (created when missing; files of an earlier run\n"
           "                         there are replaced)\n"
           "  --align-ref FASTA      the reference the chunks are aligned to (required)\n"
           "  --targets BED          the target regions on that reference (required)\n"
           "  --mode enrich|deplete  enrich (default): keep reads that align to a target, eject\n"
           "                         reads that align elsewhere; deplete: the reverse\n"
           "  --channels N           pores sequencing at once (default 512)\n"
           "  --speed X              play X times faster than real time (default 1)\n"
           "  --chunk-seconds S      a read's signal so far is called every S seconds (default 0.4)\n"
           "  --max-chunks N         a read not aligned after N chunks is ejected (enrich) or\n"
           "                         kept (deplete) (default 4)\n"
           "  --capture-seconds S    a channel's wait between one read and the next (default 0.5)\n"
           "  --eject-seconds S      time from an ejection decision to the read leaving the pore\n"
           "                         (default 0.1)\n"
           "  --max-reads N          play at most N reads of the inputs (default: all)\n"
           "  --address ADDRESS      a basecall server (default: the reference server, embedded)\n"
           "  --config NAME          basecalling configuration (default ferry_dna_fast)\n"
           "  --quiet                no progress on standard error\n"
           "  --progress-interval S  seconds between progress lines when standard error is not\n"
           "                         a terminal (default 10)\n"
           "  --version              the versions of this program and of the library\n"
           "  --help                 this text\n"
           "Exit status: 0 done, 1 the run failed (server), 2 bad command line or input,\n"
           "130 interrupted.\n";
}

// The defaults apply when an option is absent. max_reads 0 means every read, and an empty address
// makes run() start the embedded reference server.
struct Options {
    std::vector<fs::path> inputs;
    fs::path output;
    std::string align_ref;
    std::string targets;
    bool enrich = true;
    std::uint64_t channels = 512;
    double speed = 1;
    double chunk_seconds = 0.4;
    std::uint64_t max_chunks = 4;
    double capture_seconds = 0.5;
    double eject_seconds = 0.1;
    std::uint64_t max_reads = 0;
    std::string address;
    std::string config = "ferry_dna_fast";
    bool quiet = false;
    double progress_interval_s = 10;
};

// Walks argv once and throws std::invalid_argument on the first problem. Options that take a value
// consume the next argument. Anything not starting with '-' is an input. main handles --help and
// --version before this runs.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advancing i here means an option's value is never read again as an input; an option
        // given as the last argument throws instead.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--output") {
            o.output = value();
        } else if (arg == "--align-ref") {
            o.align_ref = value();
        } else if (arg == "--targets") {
            o.targets = value();
        } else if (arg == "--mode") {
            const std::string mode = value();
            if (mode != "enrich" && mode != "deplete") {
                throw std::invalid_argument("--mode takes enrich or deplete, not '" + mode + "'");
            }
            o.enrich = mode == "enrich";
        } else if (arg == "--channels") {
            o.channels = whole_number(value(), arg, 100000);
            // A count of zero would leave no channel to play on, so it is rejected after the range
            // check.
            if (o.channels == 0) {
                throw std::invalid_argument("--channels must be at least 1");
            }
        } else if (arg == "--speed") {
            o.speed = real_number_between(value(), arg, 0.01, 10000);
        } else if (arg == "--chunk-seconds") {
            o.chunk_seconds = real_number_between(value(), arg, 0.01, 60);
        } else if (arg == "--max-chunks") {
            o.max_chunks = whole_number(value(), arg, 1000);
            // With zero chunks no read could ever send a chunk or reach a decision.
            if (o.max_chunks == 0) {
                throw std::invalid_argument("--max-chunks must be at least 1");
            }
        } else if (arg == "--capture-seconds") {
            o.capture_seconds = real_number_between(value(), arg, 0, 3600);
        } else if (arg == "--eject-seconds") {
            o.eject_seconds = real_number_between(value(), arg, 0, 3600);
        } else if (arg == "--max-reads") {
            o.max_reads = whole_number(value(), arg);
        } else if (arg == "--address") {
            o.address = value();
        } else if (arg == "--config") {
            o.config = value();
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "--progress-interval") {
            o.progress_interval_s = real_number_between(value(), arg, 0.01, 86400);
        } else if (!arg.empty() && arg[0] == '-') {
            throw std::invalid_argument("unknown option " + arg);
        } else {
            o.inputs.emplace_back(arg);
        }
    }
    // The required options are checked after the loop, so they may appear in any order.
    if (o.output.empty()) {
        throw std::invalid_argument("--output is required");
    }
    if (o.align_ref.empty()) {
        throw std::invalid_argument("--align-ref is required: reads are kept or ejected by their alignment");
    }
    if (o.targets.empty()) {
        throw std::invalid_argument("--targets is required");
    }
    if (o.inputs.empty()) {
        throw std::invalid_argument("no input: name signal files or folders");
    }
    return o;
}

// The target BED checked against the reference's contigs: every line names a contig of the
// reference and an interval inside it. Throws std::runtime_error with the file and line.
void check_targets(const std::string& bed_path, const std::vector<ferry_model::Contig>& contigs) {
    std::ifstream bed(bed_path);
    if (!bed) {
        throw std::runtime_error("cannot read the targets " + bed_path);
    }
    // Contig name to length in bases; a repeated name keeps the length of the last contig with
    // that name.
    std::map<std::string, std::size_t> lengths;
    for (const auto& contig : contigs) {
        lengths[contig.name] = contig.bases.size();
    }
    std::string line;
    // Line numbers count the skipped lines too, so the numbers in messages match the file.
    std::size_t number = 0;
    std::size_t regions = 0;
    while (std::getline(bed, line)) {
        ++number;
        // Empty lines, '#' comments and track or browser header lines carry no region.
        if (line.empty() || line[0] == '#' || line.rfind("track", 0) == 0 || line.rfind("browser", 0) == 0) {
            continue;
        }
        const auto where = bed_path + " line " + std::to_string(number) + ": ";
        const auto fields = ferry_tools::split(line, '\t');
        if (fields.size() < 3) {
            throw std::runtime_error(where + "not a BED line (CONTIG, START and END separated by tabs)");
        }
        const auto length = lengths.find(fields[0]);
        if (length == lengths.end()) {
            throw std::runtime_error(where + "contig '" + fields[0] + "' is not in the reference");
        }
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        try {
            start = whole_number(fields[1], "START");
            end = whole_number(fields[2], "END");
        } catch (const std::invalid_argument&) {
            throw std::runtime_error(where + "START and END must be whole numbers");
        }
        // BED intervals are zero-based and half-open. For a 1000-base contig, "0 1000" passes,
        // "990 1001" fails, and "5 5" fails as empty.
        if (start >= end || end > length->second) {
            throw std::runtime_error(where + "the interval " + fields[1] + "-" + fields[2] + " is not inside " +
                                     fields[0] + " (" + std::to_string(length->second) + " bases)");
        }
        ++regions;
    }
    // A file of only comments or headers would give no target at all, so it is refused.
    if (regions == 0) {
        throw std::runtime_error("the targets " + bed_path + " name no region");
    }
}

// The reads of the input files in order, one at a time.
class Inputs {
public:
    explicit Inputs(std::vector<fs::path> files) : m_files(std::move(files)) {}

    bool next(ferry_files::SignalRead& read) {
        while (m_next_file <= m_files.size()) {
            if (m_reader == nullptr) {
                if (m_next_file == m_files.size()) {
                    return false;
                }
                std::string error;
                m_reader = ferry_files::open_signal_file(m_files[m_next_file], error);
                ++m_next_file;
                // A file that cannot be opened is recorded and skipped; the reads of the other
                // files still play.
                if (m_reader == nullptr) {
                    m_failures.push_back(m_files[m_next_file - 1].string() + ": " + error);
                    continue;
                }
            }
            std::string error;
            if (m_reader->next(read, error)) {
                return true;
            }
            // An empty error means the file simply ran out of reads; a non-empty one is recorded
            // before moving on.
            if (!error.empty()) {
                m_failures.push_back(m_files[m_next_file - 1].string() + ": " + error);
            }
            m_reader.reset();
        }
        return false;
    }
    const std::vector<std::string>& failures() const { return m_failures; }

private:
    std::vector<fs::path> m_files;
    std::size_t m_next_file = 0;
    std::unique_ptr<ferry_files::SignalFileReader> m_reader;
    std::vector<std::string> m_failures;
};

// The reads of the inputs decoded ahead of the channels on a thread of its own. Decoding a
// compressed read costs more than everything else the playback does for it; on the thread that
// sends the chunks it held them back whenever many channels took new reads at once. Only the
// signal a chunk can carry is kept; the read's whole length is kept as a count.
class ReadAhead {
public:
    struct Loaded {
        ferry_files::SignalRead read;
        std::uint64_t samples = 0;  // of the whole read
    };

    // Keeps up to `depth` reads decoded, each cut to at most `keep_seconds` of signal; stops
    // after `max_reads` playable reads (0: all).
    ReadAhead(std::vector<fs::path> files, std::size_t depth, double keep_seconds, std::uint64_t max_reads)
        : m_inputs(std::move(files)), m_depth(std::max<std::size_t>(depth, 1)), m_keep_seconds(keep_seconds),
          m_max_reads(max_reads) {
        // The thread starts in the body, after every member it touches has been initialised.
        m_thread = std::thread([this] { decode(); });
    }
    ~ReadAhead() { stop(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Blocks until the next read is decoded; false when the inputs have no more.
    bool next(Loaded& loaded) {
        std::unique_lock lock(m_mutex);
        // The wait returns when a read is queued or decoding has finished. Because decode() sets
        // m_done even when stopped, this never blocks after the thread ends.
        m_ready.wait(lock, [this] { return !m_queue.empty() || m_done; });
        if (m_queue.empty()) {
            return false;
        }
        loaded = std::move(m_queue.front());
        m_queue.pop_front();
        // This wakes the decoder if it was waiting for room at full depth.
        m_space.notify_one();
        return true;
    }
    // Waits until `depth` reads are decoded or the inputs end: the run starts with every
    // channel's first read at hand, as a sequencer's pores are all there at its start.
    void fill() {
        std::unique_lock lock(m_mutex);
        // This also returns when the inputs hold fewer than `depth` playable reads.
        m_ready.wait(lock, [this] { return m_queue.size() >= m_depth || m_done; });
    }
    // Ends the thread; safe to call twice.
    void stop() {
        {
            // m_stop is set under the lock so the decoder's wait predicate cannot miss it. A
            // second call finds the thread no longer joinable and does not join again.
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_space.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    // After stop().
    const std::vector<std::string>& failures() const { return m_inputs.failures(); }
    // Read only after stop() has joined the thread, which orders this read after the thread's
    // write.
    double cpu_seconds() const { return m_cpu_seconds; }

private:
    void decode() {
        pthread_setname_np(pthread_self(), "playback_read");
        std::uint64_t taken = 0;
        // Reads with no signal or no sampling rate are skipped before `taken` counts them, so
        // max_reads counts only reads that can play.
        while (m_max_reads == 0 || taken < m_max_reads) {
            Loaded loaded;
            if (!m_inputs.next(loaded.read)) {
                break;
            }
            auto& read = loaded.read;
            if (read.signal.empty() || read.sampling_rate <= 0) {
                continue;  // nothing to play
            }
            ++taken;
            loaded.samples = read.signal.size();
            // This is the most signal any chunk can carry, plus one sample. For example, with 4
            // chunks of 0.4 s, keep_seconds is 1.6; at 4000 Hz that gives 6400 + 1 = 6401 samples.
            // `samples` keeps the full length for timing and yield.
            const auto keep = static_cast<std::uint64_t>(std::ceil(m_keep_seconds * read.sampling_rate)) + 1;
            if (keep < read.signal.size()) {
                read.signal.resize(keep);
                read.signal.shrink_to_fit();
            }
            std::unique_lock lock(m_mutex);
            // Blocks while the queue is at depth. A stop while waiting drops this read and ends
            // the thread.
            m_space.wait(lock, [this] { return m_queue.size() < m_depth || m_stop; });
            if (m_stop) {
                break;
            }
            m_queue.push_back(std::move(loaded));
            m_ready.notify_one();
        }
        rusage usage{};
        // RUSAGE_THREAD reports only the calling thread, so the decoding thread measures itself
        // just before it ends.
        if (::getrusage(RUSAGE_THREAD, &usage) == 0) {
            m_cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        }
        std::lock_guard lock(m_mutex);
        // m_done is set under the lock, and notify_all wakes both next() and fill().
        m_done = true;
        m_ready.notify_all();
    }

    Inputs m_inputs;  // the decoding thread's only
    const std::size_t m_depth;
    const double m_keep_seconds;
    const std::uint64_t m_max_reads;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_space;
    std::deque<Loaded> m_queue;
    bool m_done = false;
    bool m_stop = false;
    double m_cpu_seconds = 0;  // the decoding thread's, written before it ends
    std::thread m_thread;
};

// none means undecided. The _unmapped variants are chosen when no chunk aligned by the last
// allowed chunk.
enum class Decision { none, keep, eject, keep_unmapped, eject_unmapped };

const char* decision_name(Decision decision) {
    switch (decision) {
        case Decision::keep: return "keep";
        case Decision::eject: return "eject";
        case Decision::keep_unmapped: return "keep_unmapped";
        case Decision::eject_unmapped: return "eject_unmapped";
        default: return "none";
    }
}

bool ejects(Decision decision) { return decision == Decision::eject || decision == Decision::eject_unmapped; }

// One read as it is played.
struct Played {
    std::string read_id;
    std::uint64_t channel = 0;
    std::vector<std::int16_t> signal;  // released once the read has left the pore
    std::uint64_t samples = 0;
    double rate = 0;
    float offset = 0;
    float scaling = 0;
    // The read's start expressed as a sample count since the run began, sent as start_time with
    // every chunk.
    std::uint64_t start_samples = 0;
    std::string run_id;
    double start = 0;       // run time the read began
    double end = 0;         // when it ends when played whole
    // Starts equal to `end` and moves earlier only when an ejection is decided in time.
    double stop = 0;        // when it left the pore
    double next_chunk = 0;  // when its next chunk is due
    // This counts every chunk slot that came due, including empty and refused ones, so max_chunks
    // bounds attempts, not answers.
    std::uint64_t chunks_sent = 0;
    bool ended = false;
    Decision decision = Decision::none;
    std::uint64_t chunks_used = 0;
    std::uint64_t decision_samples = 0;
    std::uint64_t decision_bases = 0;
    double latency_ms = -1;
    bool on_target = false;
    bool late = false;
    double bases_per_sample = 0;  // of its last called chunk; 0 before
};

// A chunk in flight.
struct Chunk {
    // The index into m_reads.
    std::size_t read = 0;
    // The chunk's 1-based ordinal within its read, compared with max_chunks to detect the last
    // one.
    std::uint64_t number = 0;
    std::uint64_t samples = 0;
    // The wall time the chunk was due, not when it was sent, so latency includes any delay in
    // sending it.
    Clock::time_point due_wall;
};

// The primary alignment of a called chunk: whether it aligned and whether it hit a target.
struct Mapping {
    bool mapped = false;
    bool on_target = false;
};

// Takes the first SAM line that is mapped, primary and names a reference. It is on target when
// that line carries BED hits. With no such line, both flags stay false.
Mapping mapping_of(const apps::Read& read) {
    Mapping mapping;
    if (!read.has_alignment_data()) {
        return mapping;
    }
    for (const auto& line : read.extract_sam_and_bed_lines(0.f)) {
        const auto fields = ferry_tools::split(line.sam_line, '\t');
        if (fields.size() < 3) {
            continue;
        }
        unsigned long flag = 0;
        try {
            flag = std::stoul(fields[1]);
        } catch (const std::exception&) {
            continue;
        }
        // 0x4 marks an unmapped read, 0x100 a secondary alignment and 0x800 a supplementary one in
        // the SAM flag field.
        if ((flag & 0x904) != 0 || fields[2] == "*") {
            continue;  // unmapped, secondary or supplementary
        }
        mapping.mapped = true;
        mapping.on_target = !line.bed_lines.empty();
        return mapping;
    }
    return mapping;
}

// A nearest-rank percentile on a sorted copy. For 10 values, p50 gives rank ceil(5) = 5, which is
// values[4]; p99 gives rank 10, values[9]; p0 gives values[0]. An empty list gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size()))) ;
    return values[std::min(values.size() - 1, index == 0 ? 0 : index - 1)];
}

// CPU time of each live thread of this process, by the kernel's per-thread accounting.
struct ThreadCpu {
    std::string name;
    double seconds = 0;
};

std::vector<ThreadCpu> thread_cpu_seconds() {
    std::vector<ThreadCpu> threads;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    // With the error code the loop is skipped when /proc is absent, instead of throwing.
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;  // ended meanwhile
        }
        // "TID (NAME) STATE ...": the name may hold spaces and parentheses, so it ends at the last ')'.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        // After the last ')', the first field is the state (the line's third field), so values[11]
        // and values[12] are the line's 14th and 15th fields.
        std::istringstream fields(line.substr(close + 1));
        std::string field;
        std::vector<std::string> values;
        while (fields >> field && values.size() < 13) {
            values.push_back(field);
        }
        // Both times are in clock ticks, so an unknown tick rate makes them useless.
        if (values.size() < 13 || tick <= 0) {
            continue;
        }
        try {
            // utime and stime, the 14th and 15th fields of the line.
            threads.push_back(ThreadCpu{line.substr(open + 1, close - open - 1),
                                        (std::stod(values[11]) + std::stod(values[12])) / tick});
        } catch (const std::exception&) {
            continue;
        }
    }
    return threads;
}

// The client library's own threads: its worker and ZeroMQ's I/O threads.
bool client_thread(const std::string& name) {
    return name == "client_worker" || name == "conn_state_ntfy" || name.rfind("ZMQbg/", 0) == 0;
}

// Written only by the handler and polled by the run loop; any non-zero value ends the loop and
// makes run() return exit_interrupted.
std::atomic<int> g_signal{0};
extern "C" void on_signal(int signal) { g_signal = signal; }

// Bases of a read between its start and run time t, spread evenly over its time in the pore.
double bases_until(double start, double stop, double bases, double t) {
    // Bases accrue linearly between start and stop. For start 10, stop 20 and 1000 bases, t = 15
    // gives 500 and t ≥ 20 gives 1000. A span with no length gives all its bases from stop on and
    // none before.
    if (t <= start || stop <= start) {
        return t >= stop ? bases : 0;
    }
    return bases * std::min(1.0, (t - start) / (stop - start));
}

std::string fixed(double value, int digits) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(digits) << value;
    return out.str();
}

// Only <, > and & are replaced; every other character passes unchanged.
std::string html_escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            default: out += c;
        }
    }
    return out;
}

// A bar chart of counts per bin as inline SVG.
std::string svg_bars(const std::vector<std::pair<std::string, double>>& bars, const std::string& colour) {
    // The tallest bar sets the scale, never less than 1, so an all-zero chart divides by 1 instead
    // of 0.
    double top = 1;
    for (const auto& bar : bars) {
        top = std::max(top, bar.second);
    }
    const int width = 640;
    const int height = 160;
    const double step = bars.empty() ? 1 : static_cast<double>(width) / static_cast<double>(bars.size());
    std::ostringstream svg;
    svg << "<svg width='" << width << "' height='" << height + 30 << "'>";
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const double h = bars[i].second / top * height;
        svg << "<rect x='" << fixed(static_cast<double>(i) * step, 1) << "' y='" << fixed(height - h, 1) << "' width='"
            << fixed(step * 0.9, 1) << "' height='" << fixed(h, 1) << "' fill='" << colour << "'><title>"
            << html_escape(bars[i].first) << ": " << bars[i].second << "</title></rect>";
        // Up to 12 bars each get a label. For more, every (n/8+1)-th bar does: with 20 bars that
        // is every third, bars 0, 3, ..., 18.
        if (bars.size() <= 12 || i % (bars.size() / 8 + 1) == 0) {
            svg << "<text x='" << fixed(static_cast<double>(i) * step, 1) << "' y='" << height + 14
                << "' font-size='10'>" << html_escape(bars[i].first) << "</text>";
        }
    }
    svg << "</svg>";
    return svg.str();
}

// Lines of (x, y) series as inline SVG.
std::string svg_lines(const std::vector<std::pair<std::string, std::vector<std::pair<double, double>>>>& series,
                      const std::string& x_label, const std::string& y_label) {
    const char* colours[] = {"#1b6ac9", "#d0542b", "#2a9d55", "#8a3ab9"};
    // The starting maxima keep the scaling divisions finite when every point is zero or there are
    // no points.
    double max_x = 1e-9;
    double max_y = 1e-9;
    for (const auto& s : series) {
        for (const auto& [x, y] : s.second) {
            max_x = std::max(max_x, x);
            max_y = std::max(max_y, y);
        }
    }
    const int width = 640;
    const int height = 220;
    std::ostringstream svg;
    svg << "<svg width='" << width + 60 << "' height='" << height + 40 << "'><g transform='translate(50,10)'>"
        << "<line x1='0' y1='" << height << "' x2='" << width << "' y2='" << height << "' stroke='black'/>"
        << "<line x1='0' y1='0' x2='0' y2='" << height << "' stroke='black'/>"
        << "<text x='" << width / 2 << "' y='" << height + 28 << "' font-size='11'>" << html_escape(x_label) << " (0-"
        << fixed(max_x, 1) << ")</text><text x='4' y='10' font-size='11'>" << html_escape(y_label) << " (max "
        << fixed(max_y, 0) << ")</text>";
    for (std::size_t i = 0; i < series.size(); ++i) {
        svg << "<polyline fill='none' stroke-width='2' stroke='" << colours[i % 4] << "' points='";
        for (const auto& [x, y] : series[i].second) {
            // SVG's y axis points down, so y is subtracted from the height to draw larger values
            // higher.
            svg << fixed(x / max_x * width, 1) << ',' << fixed(height - y / max_y * height, 1) << ' ';
        }
        // Each series' legend is drawn in its line's colour, 14 px below the previous one; colours
        // repeat after four series.
        svg << "'/><text x='" << width - 200 << "' y='" << 20 + 14 * i << "' font-size='11' fill='" << colours[i % 4]
            << "'>" << html_escape(series[i].first) << "</text>";
    }
    svg << "</g></svg>";
    return svg.str();
}

class Playback {
public:
    explicit Playback(Options options) : m_options(std::move(options)) {}
    int run();

private:
    bool start_next_read(std::size_t channel, double at);
    void send_due_chunks(Played& read, std::size_t index, double now);
    void collect();
    void decide(const apps::Read& called);
    void progress(bool final);
    bool nothing_left_to_send() const;
    // The run time of the next chunk due, read ending or channel free; infinity when none.
    double next_event() const;
    Clock::time_point wall_time_of(double run_time) const;
    int write_outputs(double run_seconds);

    Options m_options;
    std::unique_ptr<ReadAhead> m_inputs;
    std::unique_ptr<apps::Readferry> m_client;
    std::vector<Played> m_reads;
    // A pore. `read` indexes the read playing on it. free_at is the run time it may take its next
    // read. exhausted is set on every channel once the shared inputs run dry.
    struct Channel {
        std::optional<std::size_t> read;
        double free_at = 0;
        bool exhausted = false;
    };
    std::vector<Channel> m_channels;
    // Chunks awaiting an answer, keyed by the read tag passed to the client; decide() matches
    // answers back through this map.
    std::unordered_map<std::uint64_t, Chunk> m_in_flight;
    std::uint64_t m_next_tag = 1;
    std::uint64_t m_chunks_sent = 0;
    // Chunks the client would not queue; they are skipped and not counted in m_chunks_sent.
    std::uint64_t m_chunks_refused = 0;
    // Answers that arrived after their read was already decided.
    std::uint64_t m_stale_answers = 0;
    Clock::time_point m_start_wall;
    Clock::time_point m_last_progress;
    // True when standard error is a terminal and progress is redrawn in place on one line.
    bool m_bar = false;
    std::size_t m_bar_width = 0;
    std::vector<ThreadCpu> m_thread_cpu;
    double m_wall_seconds = 0;  // from the run's start to its last decision
};

// Wall time since the start, scaled by speed; at --speed 10, 2 s of wall time is 20 s of run time.
double run_time_since(Clock::time_point start, double speed) {
    return std::chrono::duration<double>(Clock::now() - start).count() * speed;
}

// The read starts at `at`, the channel's free_at, not at the current time, so a loop pass that
// notices the free channel late does not shift the read's timeline. It returns false once the
// inputs have no more reads.
bool Playback::start_next_read(std::size_t channel, double at) {
    ReadAhead::Loaded loaded;
    if (!m_inputs->next(loaded)) {
        return false;
    }
    auto& in = loaded.read;
    Played read;
    read.read_id = in.read_id;
    read.channel = channel + 1;
    read.samples = loaded.samples;
    read.signal = std::move(in.signal);
    read.rate = in.sampling_rate;
    read.offset = static_cast<float>(in.offset);
    // Scaling is range over digitisation, or 0 when digitisation is 0.
    read.scaling = static_cast<float>(in.digitisation != 0 ? in.range / in.digitisation : 0.0);
    read.start_samples = static_cast<std::uint64_t>(at * in.sampling_rate);
    read.run_id = in.run_id;
    read.start = at;
    // The full length sets `end`; 40000 samples at 4000 Hz starting at 2.5 s end at 12.5 s.
    read.end = at + static_cast<double>(read.samples) / read.rate;
    read.stop = read.end;
    read.next_chunk = at + m_options.chunk_seconds;
    m_reads.push_back(std::move(read));
    m_channels[channel].read = m_reads.size() - 1;
    return true;
}

// Sends every chunk due by `now` while the read is undecided, under max_chunks and not yet at its
// end. Each chunk carries all the signal from the read's start up to its due time, not just the
// newest part.
void Playback::send_due_chunks(Played& read, std::size_t index, double now) {
    while (read.decision == Decision::none && read.chunks_sent < m_options.max_chunks && read.next_chunk <= now &&
           read.next_chunk < read.end) {
        // Samples played by the due time, capped at the kept signal. With start 2.5 s, chunks of
        // 0.4 s and 4000 Hz, the first chunk at 2.9 s carries 1600 samples and the second, at 3.3
        // s, 3200.
        const auto samples = std::min<std::uint64_t>(
            read.signal.size(), static_cast<std::uint64_t>(std::llround((read.next_chunk - read.start) * read.rate)));
        const double due = read.next_chunk;
        // The ordinal advances before any skip, so an empty or refused chunk still uses up one of
        // the read's max_chunks.
        ++read.chunks_sent;
        read.next_chunk += m_options.chunk_seconds;
        if (samples == 0) {
            continue;
        }
        apps::Read chunk;
        const std::uint64_t tag = m_next_tag++;
        chunk.set_read_tag(tag);
        chunk.set_raw_data(std::vector<std::int16_t>(read.signal.begin(),
                                                     read.signal.begin() + static_cast<std::ptrdiff_t>(samples)));
        auto& metadata = chunk.get_metadata();
        metadata.insert("read_id", read.read_id);
        metadata.insert("daq_offset", read.offset);
        metadata.insert("daq_scaling", read.scaling);
        metadata.insert("sampling_rate", static_cast<float>(read.rate));
        metadata.insert("start_time", read.start_samples);
        metadata.insert("channel", static_cast<std::int32_t>(read.channel));
        metadata.insert("run_id", read.run_id);
        const auto due_wall = m_start_wall + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(due / m_options.speed));
        // If the client refuses the chunk, no entry is made in m_in_flight; a refused last chunk
        // leaves the read undecided.
        if (m_client->pass_read(chunk, 0) != apps::PassReadResult::success) {
            ++m_chunks_refused;  // the client's queue is full: this chunk is skipped, the next has more signal
            continue;
        }
        ++m_chunks_sent;
        // read.chunks_sent, already incremented, is this chunk's 1-based number.
        m_in_flight[tag] = Chunk{index, read.chunks_sent, samples, due_wall};
    }
}

void Playback::collect() {
    std::vector<std::vector<apps::Read>> groups;
    m_client->get_completed_reads(groups);
    for (const auto& group : groups) {
        for (const auto& called : group) {
            // Only called reads with sub tag 0 reach decide(); the others are dropped here.
            if (called.get_sub_tag() == 0) {
                decide(called);
            }
        }
    }
}

// Matches an answer to its chunk and records what it shows about the read. It decides only the
// first time a chunk maps, or when the last allowed chunk still has not mapped; other answers just
// update the figures.
void Playback::decide(const apps::Read& called) {
    const auto it = m_in_flight.find(called.get_read_tag());
    // A tag not in flight is ignored.
    if (it == m_in_flight.end()) {
        return;
    }
    const Chunk chunk = it->second;
    m_in_flight.erase(it);
    Played& read = m_reads[chunk.read];
    const double now = run_time_since(m_start_wall, m_options.speed);
    const std::string sequence = called.get_sequence();
    if (chunk.samples > 0 && !sequence.empty()) {
        // Every answer, stale or not, refreshes the bases-per-sample estimate that write_outputs
        // uses to turn samples into bases.
        read.bases_per_sample = static_cast<double>(sequence.size()) / static_cast<double>(chunk.samples);
    }
    const Mapping mapping = mapping_of(called);
    if (mapping.mapped) {
        read.on_target = mapping.on_target;
    }
    if (read.decision != Decision::none) {
        ++m_stale_answers;  // an earlier chunk decided already
        return;
    }
    Decision decision = Decision::none;
    if (mapping.mapped) {
        // Enrich keeps on-target reads and ejects off-target ones; deplete does the reverse. For
        // example, deplete with an on-target alignment gives false == false is false, so the read
        // is ejected.
        decision = (mapping.on_target == m_options.enrich) ? Decision::keep : Decision::eject;
    } else if (chunk.number >= m_options.max_chunks) {
        decision = m_options.enrich ? Decision::eject_unmapped : Decision::keep_unmapped;
    } else {
        return;  // the next chunk has more signal
    }
    read.decision = decision;
    read.chunks_used = chunk.number;
    read.decision_samples = chunk.samples;
    read.decision_bases = sequence.size();
    read.latency_ms = std::chrono::duration<double, std::milli>(Clock::now() - chunk.due_wall).count();
    // A decision that comes after the read has already played to its end cannot shorten it, so a
    // late ejection leaves stop at end.
    read.late = now >= read.end;
    if (ejects(decision) && !read.late) {
        // The read leaves eject_seconds after the decision; decided at 5.0 s with 0.1 s and an end
        // at 12.5 s, it stops at 5.1 s.
        read.stop = std::min(read.end, now + m_options.eject_seconds);
    }
}

double Playback::next_event() const {
    double next = std::numeric_limits<double>::infinity();
    for (const auto& channel : m_channels) {
        if (channel.read) {
            const Played& read = m_reads[*channel.read];
            if (read.decision == Decision::none && read.chunks_sent < m_options.max_chunks &&
                read.next_chunk < read.end) {
                next = std::min(next, read.next_chunk);
            }
            // A decided read's stop still counts, because the channel must be freed then.
            next = std::min(next, read.stop);
        } else if (!channel.exhausted) {
            next = std::min(next, channel.free_at);
        }
    }
    return next;
}

// Converts run time to a wall deadline. Infinity, meaning no event is pending, is clamped to 1e7 s
// so the duration cast cannot overflow.
Clock::time_point Playback::wall_time_of(double run_time) const {
    // Far enough for any run; and no overflow for an infinite one.
    const double seconds = std::min(run_time / m_options.speed, 1e7);
    return m_start_wall + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// These are send_due_chunks' conditions without the time check: true when no read on any channel
// can ever send another chunk.
bool Playback::nothing_left_to_send() const {
    return std::all_of(m_channels.begin(), m_channels.end(), [this](const Channel& channel) {
        if (!channel.read) {
            return true;
        }
        const Played& read = m_reads[*channel.read];
        return read.decision != Decision::none || read.chunks_sent >= m_options.max_chunks ||
               read.next_chunk >= read.end;
    });
}

void Playback::progress(bool final) {
    if (m_options.quiet) {
        return;
    }
    const auto now = Clock::now();
    // The terminal bar refreshes every 0.2 s; plain lines use --progress-interval. A final call
    // always prints.
    const auto interval = m_bar ? std::chrono::duration<double>(0.2) : std::chrono::duration<double>(m_options.progress_interval_s);
    if (!final && now - m_last_progress < interval) {
        return;
    }
    m_last_progress = now;
    std::size_t decided = 0;
    std::size_t ejected = 0;
    for (const auto& read : m_reads) {
        decided += read.decision != Decision::none;
        ejected += ejects(read.decision);
    }
    std::ostringstream text;
    text << m_reads.size() << " reads started, " << decided << " decided (" << ejected << " ejected), "
         << m_in_flight.size() << " chunks in flight, run time "
         << fixed(run_time_since(m_start_wall, m_options.speed), 1) << " s";
    if (m_bar) {
        const std::string line = "\r" + text.str();
        // The line is padded with spaces to the previous line's length, so a shorter update erases
        // the tail of a longer one.
        std::cerr << line << std::string(m_bar_width > line.size() ? m_bar_width - line.size() : 0, ' ');
        m_bar_width = line.size();
        if (final) {
            std::cerr << '\n';
        }
        std::cerr.flush();
    } else {
        std::cerr << "ferry-playback: " << text.str() << std::endl;
    }
}

int Playback::run() {
    // Everything that can be checked is checked before anything runs.
    const auto found = ferry_files::find_signal_files(m_options.inputs);
    for (const auto& problem : found.problems) {
        std::cerr << "ferry-playback: " << problem << '\n';
    }
    for (const auto& skipped : found.skipped_files) {
        std::cerr << "ferry-playback: cannot read " << skipped << '\n';
    }
    for (const auto& skipped : found.skipped_folders) {
        std::cerr << "ferry-playback: cannot read " << skipped << '\n';
    }
    if (!found.problems.empty() || !found.skipped_files.empty() || !found.skipped_folders.empty()) {
        return exit_usage;
    }
    if (found.files.empty()) {
        std::cerr << "ferry-playback: no signal files in the inputs\n";
        return exit_usage;
    }
    // Each file is opened once here only as a check; the reader is discarded and ReadAhead opens
    // it again.
    for (const auto& file : found.files) {
        std::string error;
        if (ferry_files::open_signal_file(file, error) == nullptr) {
            std::cerr << "ferry-playback: cannot read " << file.string() << ": " << error << '\n';
            return exit_usage;
        }
    }
    try {
        std::vector<ferry_model::Contig> contigs;
        if (!fs::is_regular_file(m_options.align_ref)) {
            throw std::runtime_error("cannot read the reference " + m_options.align_ref);
        }
        contigs = ferry_model::read_fasta(m_options.align_ref);
        if (contigs.empty()) {
            throw std::runtime_error("the reference " + m_options.align_ref + " holds no contig");
        }
        check_targets(m_options.targets, contigs);
        fs::create_directories(m_options.output);
        // The probe file tests writability now, so an unwritable folder fails before any playing
        // instead of after.
        const auto probe_path = m_options.output / ".ferry-playback-probe";
        const bool writable = static_cast<bool>(std::ofstream(probe_path));
        std::error_code ec;
        fs::remove(probe_path, ec);
        if (!writable) {
            throw std::runtime_error("cannot write in " + m_options.output.string());
        }
    } catch (const std::exception& e) {
        std::cerr << "ferry-playback: " << e.what() << '\n';
        return exit_usage;
    }

    // Without an address the reference server runs here, on an endpoint only we know.
    std::unique_ptr<ferry_server::ReferenceServer> server;
    fs::path server_folder;
    std::string address = m_options.address;
    if (address.empty()) {
        // mkdtemp fills in XXXXXX and creates the folder with owner-only permissions, so the
        // socket inside it is private to this user.
        std::string pattern = (fs::temp_directory_path() / "ferry-playback-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::cerr << "ferry-playback: cannot create a folder under " << fs::temp_directory_path().string() << '\n';
            return exit_failed;
        }
        server_folder = pattern;
        server = std::make_unique<ferry_server::ReferenceServer>();
        address = server->start("ipc://" + (server_folder / "server.sock").string());
    }
    // Disconnects the client before stopping the embedded server, then removes the server's
    // folder. Every return after the client is created goes through it.
    const auto cleanup = [&] {
        if (m_client) {
            m_client->disconnect();
        }
        if (server) {
            server->stop();
            std::error_code ec;
            fs::remove_all(server_folder, ec);
        }
    };

    m_client = std::make_unique<apps::Readferry>(address, m_options.config, "", false);
    m_client->set_priority(apps::Read::HIGH_PRIORITY);
    keel::data_wrappers::v2::Metadata params;
    params.insert("align_ref", m_options.align_ref);
    params.insert("bed_file", m_options.targets);
    params.insert("client_name", std::string("ferry-playback"));
    // Chunks wait for nothing: a full queue means the server is behind and the chunk is skipped.
    params.insert("max_reads_queued", std::uint64_t{4 * m_options.channels + 64});
    m_client->set_params(params);
    if (const auto result = m_client->connect(); result != apps::Result::success) {
        std::cerr << "ferry-playback: cannot connect to " << (server ? "the embedded reference server" : address)
                  << ": " << apps::to_string(result) << ": " << m_client->get_error_message() << '\n';
        cleanup();
        return exit_failed;
    }

    // Reads stay decoded ahead of the channels: two for every channel, enough for each to
    // start its next read at once even when all finish together.
    m_inputs = std::make_unique<ReadAhead>(found.files, 2 * m_options.channels + 16,
                                           static_cast<double>(m_options.max_chunks) * m_options.chunk_seconds,
                                           m_options.max_reads);
    // Starting the clock only after the queue is full means the first reads are not held back by
    // decoding.
    m_inputs->fill();
    m_channels.assign(m_options.channels, Channel{});
    // Channels come up staggered over one capture delay, as pores capture their first molecules.
    for (std::size_t c = 0; c < m_channels.size(); ++c) {
        // Channel c comes up at capture × c / n. With 512 channels and 0.5 s, channel 256 first
        // takes a read at 0.25 s.
        m_channels[c].free_at =
            m_options.capture_seconds * static_cast<double>(c) / static_cast<double>(m_channels.size());
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    m_bar = !m_options.quiet && ::isatty(STDERR_FILENO);
    m_start_wall = Clock::now();
    m_last_progress = m_start_wall;
    double now = 0;
    Clock::time_point drained_since{};
    while (g_signal == 0) {
        now = run_time_since(m_start_wall, m_options.speed);
        bool playing = false;
        for (std::size_t c = 0; c < m_channels.size(); ++c) {
            auto& channel = m_channels[c];
            // A channel may finish one read and start the next within one pass.
            while (true) {
                if (channel.read) {
                    Played& read = m_reads[*channel.read];
                    send_due_chunks(read, *channel.read, now);
                    // The read keeps its channel until its stop time; only then is its signal
                    // released and the channel freed.
                    if (now < read.stop) {
                        break;
                    }
                    read.ended = true;
                    read.signal = {};
                    read.signal.shrink_to_fit();
                    // The next read starts a capture delay after this one left the pore, measured
                    // from its stop, not from now.
                    channel.free_at = read.stop + m_options.capture_seconds;
                    channel.read.reset();
                }
                if (channel.exhausted || now < channel.free_at) {
                    break;
                }
                // Several reads can start and finish in one pass if the loop fell behind, since
                // each starts at free_at.
                if (!start_next_read(c, channel.free_at)) {
                    channel.exhausted = true;
                    for (auto& other : m_channels) {
                        other.exhausted = true;  // the inputs are shared: none has more
                    }
                    break;
                }
            }
            playing = playing || channel.read.has_value();
        }
        collect();
        progress(false);
        if (m_channels.front().exhausted && m_in_flight.empty() && nothing_left_to_send()) {
            // Every read has been decided or has no chunk left to send and the inputs have no
            // more: the reads still in their pores would only play on to the end already
            // known, so the run ends here and the figures count them to that end.
            for (const auto& read : m_reads) {
                // now is advanced to the latest stop so the run time handed to write_outputs
                // covers every read's end.
                now = std::max(now, read.stop);
            }
            break;
        }
        if (!playing && m_channels.front().exhausted) {
            if (m_in_flight.empty()) {
                break;
            }
            // Answers still owed after every read ended: wait for them, but not forever.
            if (drained_since == Clock::time_point{}) {
                drained_since = Clock::now();
            } else if (Clock::now() - drained_since > std::chrono::seconds(60)) {
                std::cerr << "ferry-playback: " << m_in_flight.size()
                          << " chunks never came back within 60 s of the last read\n";
                break;
            }
        }
        // A failed connection ends the run with exit_failed and no output files.
        if (m_client->get_status() == apps::ConnectionStatus::error) {
            progress(true);
            std::cerr << "ferry-playback: the connection failed: " << m_client->get_error_message() << '\n';
            cleanup();
            return exit_failed;
        }
        // Awake for the next chunk due, read ending or read starting, and every 200 us while
        // chunks are out: the client gives no signal when called reads arrive, so they are
        // polled for, and the poll interval is part of each decision's latency.
        const auto poll = m_in_flight.empty() ? std::chrono::microseconds(5000) : std::chrono::microseconds(200);
        std::this_thread::sleep_until(std::min(Clock::now() + poll, wall_time_of(next_event())));
    }
    m_wall_seconds = std::chrono::duration<double>(Clock::now() - m_start_wall).count();
    progress(true);
    // While the client's threads still run: they end with the connection.
    m_thread_cpu = thread_cpu_seconds();
    m_inputs->stop();
    // The reader has usually ended by now; it counted its own time.
    std::erase_if(m_thread_cpu, [](const ThreadCpu& thread) { return thread.name == "playback_read"; });
    // The reader's entry is replaced by the figure it measured on itself, since its thread may
    // already have ended before the sample.
    m_thread_cpu.push_back(ThreadCpu{"playback_read", m_inputs->cpu_seconds()});
    for (const auto& failure : m_inputs->failures()) {
        std::cerr << "ferry-playback: " << failure << '\n';
    }
    m_client->finish(5);
    cleanup();
    // Outputs are written even after an interrupt, covering the reads started so far; the
    // interrupt then sets the exit code instead of their status.
    const int written = write_outputs(now);
    if (g_signal != 0) {
        std::cerr << "ferry-playback: interrupted; the outputs cover the reads played so far\n";
        return exit_interrupted;
    }
    return written;
}

// Writes decisions.tsv, yield.tsv, summary.json and playback.html from the played reads, compared
// against the same reads played whole. It returns exit_failed if any of the four files failed to
// write.
int Playback::write_outputs(double run_seconds) {
    // Bases per sample of the run, for reads that ended before any chunk was called.
    double called_bases = 0;
    double called_samples = 0;
    for (const auto& read : m_reads) {
        if (read.bases_per_sample > 0) {
            // The run-wide rate is weighted by read length. A read at 0.2 bases/sample with 10000
            // samples and one at 0.1 with 30000 give (2000 + 3000) / 40000 = 0.125.
            called_bases += read.bases_per_sample * static_cast<double>(read.samples);
            called_samples += static_cast<double>(read.samples);
        }
    }
    const double run_bases_per_sample = called_samples > 0 ? called_bases / called_samples : 0;

    std::ofstream decisions(m_options.output / "decisions.tsv");
    decisions << "read_id\tchannel\tdecision\tchunks_used\tsamples_at_decision\tbases_at_decision\t"
                 "decision_latency_ms\ton_target\tlate\tread_samples\tsequenced_samples\n";
    struct Totals {
        double on_target = 0;
        double all = 0;
    } with_as, without_as;
    std::map<std::string, std::uint64_t> per_class;
    std::vector<double> latencies;
    std::vector<double> kept_lengths;
    std::vector<double> ejected_lengths;
    std::uint64_t late = 0;
    struct Span {
        double start, stop, bases;
        bool on_target;
    };
    std::vector<Span> spans;
    for (const auto& read : m_reads) {
        // Before the sequenced samples below are computed, a read ejected at 5.1 s that started at
        // 2.5 s at 4000 Hz counts llround(2.6 × 4000) = 10400 samples.
        const double stop = std::min(read.stop, read.end);
        // A read never ejected played whole (its end is its length over the rate, rounded).
        const auto sequenced = read.stop >= read.end
                                   ? read.samples
                                   : std::min<std::uint64_t>(read.samples, static_cast<std::uint64_t>(std::llround(
                                                                               std::max(0.0, stop - read.start) * read.rate)));
        const double per_sample = read.bases_per_sample > 0 ? read.bases_per_sample : run_bases_per_sample;
        const double bases = per_sample * static_cast<double>(sequenced);
        // Without adaptive sampling, the same read is counted whole at the same bases-per-sample
        // rate.
        const double whole = per_sample * static_cast<double>(read.samples);
        with_as.all += bases;
        without_as.all += whole;
        if (read.on_target) {
            with_as.on_target += bases;
            without_as.on_target += whole;
        }
        spans.push_back(Span{read.start, stop, bases, read.on_target});
        ++per_class[decision_name(read.decision)];
        late += read.late;
        if (read.latency_ms >= 0) {
            latencies.push_back(read.latency_ms);
        }
        (ejects(read.decision) && !read.late ? ejected_lengths : kept_lengths).push_back(bases);
        decisions << read.read_id << '\t' << read.channel << '\t' << decision_name(read.decision) << '\t'
                  << read.chunks_used << '\t' << read.decision_samples << '\t' << read.decision_bases << '\t'
                  << (read.latency_ms >= 0 ? fixed(read.latency_ms, 2) : std::string("NA")) << '\t'
                  << (read.on_target ? 1 : 0) << '\t' << (read.late ? 1 : 0) << '\t' << read.samples << '\t'
                  << sequenced << '\n';
    }
    decisions.close();

    // The same reads without adaptive sampling: each channel plays every read to its end, the
    // reads taken in the same order by whichever channel is free first.
    std::vector<Span> whole_spans;
    {
        std::vector<double> free_at(m_channels.size());
        for (std::size_t c = 0; c < free_at.size(); ++c) {
            free_at[c] = m_options.capture_seconds * static_cast<double>(c) / static_cast<double>(free_at.size());
        }
        for (const auto& read : m_reads) {
            // Ties go to the lowest channel index, because min_element returns the first minimum.
            const auto earliest = std::min_element(free_at.begin(), free_at.end());
            const double start = *earliest;
            const double stop = start + static_cast<double>(read.samples) / read.rate;
            const double per_sample = read.bases_per_sample > 0 ? read.bases_per_sample : run_bases_per_sample;
            whole_spans.push_back(Span{start, stop, per_sample * static_cast<double>(read.samples), read.on_target});
            *earliest = stop + m_options.capture_seconds;
        }
    }
    // The horizon covers both the actual run and the longer whole-read simulation, so the two
    // curves share one time axis.
    double horizon = run_seconds;
    for (const auto& span : whole_spans) {
        horizon = std::max(horizon, span.stop);
    }
    std::ofstream yield(m_options.output / "yield.tsv");
    yield << "run_seconds\ton_target_bases\tbases\ton_target_bases_without\tbases_without\n";
    std::vector<std::pair<double, double>> curve_with;
    std::vector<std::pair<double, double>> curve_without;
    constexpr int POINTS = 60;
    // There are POINTS + 1 samples, from t = 0 to the horizon inclusive.
    for (int i = 0; i <= POINTS; ++i) {
        const double t = horizon * i / POINTS;
        double on = 0, all = 0, on_without = 0, all_without = 0;
        for (const auto& span : spans) {
            const double b = bases_until(span.start, span.stop, span.bases, t);
            all += b;
            on += span.on_target ? b : 0;
        }
        for (const auto& span : whole_spans) {
            const double b = bases_until(span.start, span.stop, span.bases, t);
            all_without += b;
            on_without += span.on_target ? b : 0;
        }
        yield << fixed(t, 2) << '\t' << fixed(on, 0) << '\t' << fixed(all, 0) << '\t' << fixed(on_without, 0) << '\t'
              << fixed(all_without, 0) << '\n';
        curve_with.emplace_back(t, on);
        curve_without.emplace_back(t, on_without);
    }
    yield.close();

    const double share_with = with_as.all > 0 ? with_as.on_target / with_as.all : 0;
    const double share_without = without_as.all > 0 ? without_as.on_target / without_as.all : 0;
    // The ratio of on-target shares; 30% with against 10% without gives 3, and no on-target bases
    // without gives 0.
    const double enrichment = share_without > 0 ? share_with / share_without : 0;
    const double p50 = percentile(latencies, 50);
    const double p99 = percentile(latencies, 99);
    // Decisions made before the read's next chunk was due: what keeping up in real time means.
    const double chunk_ms = m_options.chunk_seconds * 1000.0 / m_options.speed;
    const auto in_time = std::count_if(latencies.begin(), latencies.end(), [&](double l) { return l < chunk_ms; });
    const double in_time_share = latencies.empty() ? 0 : static_cast<double>(in_time) / static_cast<double>(latencies.size());
    // The whole process (with an embedded server, the server's work too).
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

    // The client library's threads apart from the playback's own (its loop and the reader);
    // with the embedded server, that server's ZeroMQ threads carry the same names as the
    // client's and are counted with them.
    double client_cpu = 0;
    double playback_cpu = 0;
    // Each sampled thread is counted once, as client if its name matches, otherwise as the
    // playback's.
    for (const auto& thread : m_thread_cpu) {
        (client_thread(thread.name) ? client_cpu : playback_cpu) += thread.seconds;
    }

    std::ofstream json(m_options.output / "summary.json");
    json << "{\n  \"reads\": " << m_reads.size() << ",\n  \"channels\": " << m_options.channels
         << ",\n  \"mode\": \"" << (m_options.enrich ? "enrich" : "deplete") << "\",\n  \"speed\": " << m_options.speed
         << ",\n  \"run_seconds\": " << fixed(run_seconds, 3) << ",\n  \"wall_seconds\": " << fixed(m_wall_seconds, 3)
         << ",\n  \"decisions\": {";
    bool first = true;
    // per_class is a std::map, so decision names appear in alphabetical order here and in the
    // report.
    for (const auto& [name, count] : per_class) {
        json << (first ? "" : ", ") << '"' << name << "\": " << count;
        first = false;
    }
    json << "},\n  \"late\": " << late << ",\n  \"chunks_sent\": " << m_chunks_sent
         << ",\n  \"chunks_refused\": " << m_chunks_refused << ",\n  \"latency_ms_p50\": " << fixed(p50, 3)
         << ",\n  \"latency_ms_p99\": " << fixed(p99, 3) << ",\n  \"decided_before_next_chunk\": "
         << fixed(in_time_share, 4) << ",\n  \"process_cpu_seconds\": " << fixed(cpu_seconds, 3)
         << ",\n  \"client_threads_cpu_seconds\": " << fixed(client_cpu, 3)
         << ",\n  \"playback_threads_cpu_seconds\": " << fixed(playback_cpu, 3) << ",\n  \"threads\": [";
    for (std::size_t i = 0; i < m_thread_cpu.size(); ++i) {
        json << (i == 0 ? "" : ", ") << "{\"name\": \"" << m_thread_cpu[i].name << "\", \"cpu_seconds\": "
             << fixed(m_thread_cpu[i].seconds, 3) << "}";
    }
    json << "]"
         << ",\n  \"embedded_server\": " << (m_options.address.empty() ? "true" : "false") << ",\n  \"on_target_bases\": " << fixed(with_as.on_target, 0)
         << ",\n  \"bases\": " << fixed(with_as.all, 0) << ",\n  \"on_target_bases_without\": "
         << fixed(without_as.on_target, 0) << ",\n  \"bases_without\": " << fixed(without_as.all, 0)
         << ",\n  \"enrichment\": " << fixed(enrichment, 4) << "\n}\n";
    json.close();

    // The report page.
    std::ofstream html(m_options.output / "playback.html");
    html << "<!DOCTYPE html><html><head><meta charset='utf-8'><title>ferry-playback report</title>"
            "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
            "td,th{border:1px solid #bbb;padding:3px 8px;text-align:right}</style></head><body>"
         << "<h1>Adaptive sampling playback</h1><p>" << m_reads.size() << " reads on " << m_options.channels
         << " channels, mode " << (m_options.enrich ? "enrich" : "deplete") << ", chunks every "
         << m_options.chunk_seconds << " s (at most " << m_options.max_chunks << "), played at " << m_options.speed
         << "x for " << fixed(run_seconds, 1) << " s of run time.</p>";
    html << "<h2>Sequenced bases</h2><table><tr><th></th><th>on target</th><th>total</th><th>on-target share</th></tr>"
         << "<tr><th>with adaptive sampling</th><td>" << fixed(with_as.on_target, 0) << "</td><td>"
         << fixed(with_as.all, 0) << "</td><td>" << fixed(100 * share_with, 2) << "%</td></tr>"
         << "<tr><th>without (every read to its end)</th><td>" << fixed(without_as.on_target, 0) << "</td><td>"
         << fixed(without_as.all, 0) << "</td><td>" << fixed(100 * share_without, 2) << "%</td></tr></table><p>Enrichment "
         << fixed(enrichment, 2) << "x</p>";
    html << "<h2>Decisions</h2><table><tr><th>decision</th><th>reads</th></tr>";
    for (const auto& [name, count] : per_class) {
        html << "<tr><th>" << name << "</th><td>" << count << "</td></tr>";
    }
    html << "<tr><th>late (decided after the read ended)</th><td>" << late << "</td></tr></table>";
    html << "<h2>Decision latency</h2><p>From the chunk being due to the decision, wall time: p50 " << fixed(p50, 1)
         << " ms, p90 " << fixed(percentile(latencies, 90), 1) << " ms, p99 " << fixed(p99, 1) << " ms, max "
         << fixed(percentile(latencies, 100), 1) << " ms; " << fixed(100 * in_time_share, 1)
         << "% of the decisions came before the read's next chunk was due.</p>";
    {
        std::vector<std::pair<std::string, double>> bins;
        // The scale is the largest latency, at least 1 ms.
        const double top = std::max(1.0, percentile(latencies, 100));
        const int count = 20;
        std::vector<double> counts(count, 0);
        for (const double l : latencies) {
            // A latency at the maximum would land in bin 20, so it is clamped into the last bin;
            // with a 50 ms top, 12 ms falls in bin 4.
            counts[std::min(count - 1, static_cast<int>(l / top * count))] += 1;
        }
        for (int i = 0; i < count; ++i) {
            bins.emplace_back(fixed(top * i / count, 0) + " ms", counts[i]);
        }
        html << svg_bars(bins, "#1b6ac9");
    }
    html << "<h2>Read lengths (bases sequenced)</h2><table><tr><th></th><th>reads</th><th>median</th><th>mean</th></tr>";
    for (const auto& [name, lengths] : {std::pair{"kept", &kept_lengths}, std::pair{"ejected", &ejected_lengths}}) {
        double sum = 0;
        for (const double l : *lengths) {
            sum += l;
        }
        html << "<tr><th>" << name << "</th><td>" << lengths->size() << "</td><td>" << fixed(percentile(*lengths, 50), 0)
             << "</td><td>" << fixed(lengths->empty() ? 0 : sum / static_cast<double>(lengths->size()), 0)
             << "</td></tr>";
    }
    html << "</table><h2>On-target yield over time</h2>"
         << svg_lines({{"with adaptive sampling", curve_with}, {"without", curve_without}}, "run time (s)",
                      "on-target bases")
         << "<p>yield.tsv holds these curves; decisions.tsv every read.</p></body></html>\n";
    html.close();

    std::cout << "ferry-playback: " << m_reads.size() << " reads on " << m_options.channels << " channels; ";
    for (const auto& [name, count] : per_class) {
        std::cout << name << ' ' << count << ", ";
    }
    std::cout << "late " << late << "; decision latency p50 " << fixed(p50, 1) << " ms, p99 " << fixed(p99, 1)
              << " ms; on target " << fixed(with_as.on_target, 0) << " of " << fixed(with_as.all, 0)
              << " bases with adaptive sampling (" << fixed(100 * share_with, 2) << "%), " << fixed(without_as.on_target, 0)
              << " of " << fixed(without_as.all, 0) << " without (" << fixed(100 * share_without, 2)
              << "%); enrichment " << fixed(enrichment, 2) << "x; report in "
              << (m_options.output / "playback.html").string() << '\n';
    // Each stream is closed before this check, so a failure while flushing is caught too.
    if (!decisions || !yield || !json || !html) {
        std::cerr << "ferry-playback: cannot write the outputs in " << m_options.output.string() << '\n';
        return exit_failed;
    }
    return exit_success;
}

}  // namespace

int main(int argc, char** argv) {
    // --help and --version are found anywhere on the line and answered before parsing, so they
    // work even alongside invalid options.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return exit_success;
        }
        if (arg == "--version") {
            std::cout << ferry_tools::version_text("ferry-playback");
            return exit_success;
        }
    }
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "ferry-playback: " << e.what() << '\n';
        usage(std::cerr);
        return exit_usage;
    }
    try {
        return Playback(std::move(options)).run();
    } catch (const std::exception& e) {
        std::cerr << "ferry-playback: " << e.what() << '\n';
        return exit_failed;
    }
}
