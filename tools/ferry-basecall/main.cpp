// ferry-basecall: basecalls SLOW5/BLOW5 and FAST5 files through a basecall server (or a
// reference server embedded in this process) and writes FASTQ or BAM, split on mean q-score,
// with a per-read summary. `ferry-basecall --help` lists the options and exit codes.
//
// Three threads: one reads the signal files into a bounded queue, one counts their reads for
// the progress display, and this one passes reads to the clients, collects the calls and
// writes them. A read's signal is held from the queue until its call is written, so memory
// follows the queue and the clients' limits, not the input size.

#include "apps/readferry.h"
#include "apps/readferry_group.h"
#include "common/logger_utils.h"
#include "tools/ferry-basecall/options.h"
#include "tools/ferry-basecall/outputs.h"
#include "tools/ferry-basecall/progress.h"
#include "tools/ferry-basecall/read_source.h"
#include "tools/command_line.h"
#include "tools/ferry-basecall/report.h"
#include "tools/server_configs.h"
#include "reference_server/reference_server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <system_error>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace ferry_basecall;

// Reads handed to the clients in one call: enough to fill a batch message.
constexpr std::size_t PASS_BATCH = 16;
constexpr auto FLUSH_INTERVAL = std::chrono::seconds(1);

std::atomic<int> g_signal{0};

void on_signal(int signal) { g_signal = signal; }

apps::Read to_read(ferry_files::SignalRead& in, unsigned long tag) {
    apps::Read read;
    read.set_read_tag(tag);
    read.set_raw_data(std::move(in.signal));
    auto& metadata = read.get_metadata();
    metadata.insert("read_id", in.read_id);
    metadata.insert("daq_offset", static_cast<float>(in.offset));
    metadata.insert("daq_scaling", static_cast<float>(in.digitisation != 0 ? in.range / in.digitisation : 0.0));
    metadata.insert("sampling_rate", static_cast<float>(in.sampling_rate));
    metadata.insert("start_time", in.start_time);
    metadata.insert("channel", in.channel);
    metadata.insert("mux", in.mux);
    metadata.insert("run_id", in.run_id);
    return read;
}

// A private folder for the embedded server's endpoint, removed at the end.
class PrivateFolder {
public:
    PrivateFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ferry-basecall-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a folder under " + std::filesystem::temp_directory_path().string());
        }
        m_path = pattern;
    }
    ~PrivateFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string text;
    for (const auto& item : items) {
        text += (text.empty() ? "" : separator) + item;
    }
    return text;
}

// The runs of the files, from the first read of each: a BAM header lists their read groups
// before any read is called. A file that cannot be read adds none (the run names it later).
std::vector<RunInfo> runs_of(const std::vector<std::filesystem::path>& files) {
    std::vector<RunInfo> runs;
    std::set<std::string> seen;
    for (const auto& path : files) {
        std::string error;
        auto reader = ferry_files::open_signal_file(path, error);
        ferry_files::SignalRead read;
        if (reader == nullptr || !reader->next(read, error) || !seen.insert(read.run_id).second) {
            continue;
        }
        runs.push_back({read.run_id, read.sample_id, read.flow_cell_id, read.exp_start_time});
    }
    return runs;
}

// The read ids of a --read-ids file: the first word of each line, without a "read_id" header,
// blank lines or # comments (so that a summary's first column serves too).
bool read_id_list(const std::string& path, std::unordered_set<std::string>& ids, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path + ": " + std::generic_category().message(errno);
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        const auto id = line.substr(start, line.find_first_of(" \t\r", start) - start);
        if (id != "read_id") {
            ids.insert(id);
        }
    }
    if (ids.empty()) {
        error = path + " names no reads";
        return false;
    }
    return true;
}

class Run {
public:
    explicit Run(const Options& options) : m_options(options) {}

    int execute();

private:
    // The phases of execute, in order.
    int find_work();
    int start_clients();
    int open_outputs();
    void call_reads();
    void finish_calls();
    int end_of_run();
    void shut_down();
    // Takes the next reads of the files into the batch; false once the files are done.
    bool take_reads();

    int fail(const std::string& message) {
        std::cerr << "ferry-basecall: " << message << '\n';
        return exit_failed;
    }
    // Passes the batch, one read at a time when the clients refuse it as a whole, so that one
    // bad read is reported and the others still go. False on a fatal refusal.
    bool pass_batch(std::string& error);
    bool collect(std::string& error);
    // Whether the options that shape the output are those the earlier run recorded; names the
    // differences when not.
    bool check_earlier_options();
    // The configuration of the chosen model that calls --modified-bases, from the server's
    // list; names what the server offers when none does.
    bool choose_modbase_config(const std::string& address, std::string& config);
    void report_files();
    // Names, once per address, the servers whose clients ended in error while others go on.
    void report_lost_clients();
    // Hears the clients' status changes (on the library's threads): a server lost, and back.
    void watch_connections();
    // Says on standard error what watch_connections heard.
    void report_connection_events();

    const Options& m_options;
    // Before the clients, so that they outlive the clients' last status changes.
    std::mutex m_events_mutex;
    std::vector<std::string> m_connection_events;                  // lines not yet printed
    std::map<std::string, std::set<std::size_t>> m_reconnecting;  // address -> its clients trying again
    // The embedded reference server when no address was given; before the clients, which
    // must go first.
    std::unique_ptr<PrivateFolder> m_server_folder;
    std::unique_ptr<ferry_server::ReferenceServer> m_server;
    std::string m_where;  // the servers, as the messages name them
    std::string m_config;
    std::unique_ptr<apps::ReadferryGroup> m_engines;
    std::unordered_set<std::string> m_done_inputs;  // of an earlier run being resumed
    std::unordered_set<std::string> m_done_outputs;
    ReadSource::Selection m_selection;
    std::unique_ptr<Progress> m_progress;
    std::chrono::steady_clock::time_point m_start;
    std::string m_fatal;  // what ended the run early
    bool m_interrupted = false;
    std::set<std::string> m_lost_addresses_reported;  // addresses named "going on without"
    std::unique_ptr<ReadSource> m_source;
    std::vector<std::filesystem::path> m_files;
    Outputs m_outputs;
    std::vector<apps::Read> m_batch;
    std::vector<std::size_t> m_batch_files;
    struct InFlight {
        std::size_t file = 0;  // index into the source's files
        ReadContext context;
    };
    std::unordered_map<unsigned long, InFlight> m_in_flight;  // by read tag
    unsigned long m_next_tag = 1;
    std::uint64_t m_refused_reads = 0;
    std::size_t m_skipped_files = 0;    // found but not readable, before the run
    std::size_t m_skipped_folders = 0;
    std::size_t m_failures_reported = 0;
    std::size_t m_refusals_reported = 0;
    bool m_bar = false;  // a progress bar is on the current line of standard error
};

bool Run::pass_batch(std::string& error) {
    const auto result = m_engines->pass_reads(m_batch, 10);
    switch (result) {
    case apps::PassReadResult::success:
        m_batch.clear();
        m_batch_files.clear();
        return true;
    case apps::PassReadResult::queue_full:
        // Whatever was not taken stays, in order, at the end of the batch.
        m_batch_files.erase(m_batch_files.begin(), m_batch_files.end() - static_cast<long>(m_batch.size()));
        return true;
    case apps::PassReadResult::bad_read:
        break;
    case apps::PassReadResult::not_accepting_reads:
        error = "the clients stopped accepting reads: " + m_engines->get_error_message();
        return false;
    }
    std::vector<apps::Read> left;
    std::vector<std::size_t> left_files;
    for (std::size_t i = 0; i < m_batch.size(); ++i) {
        auto single = m_engines->pass_read(m_batch[i], 0);
        if (single == apps::PassReadResult::bad_read) {
            const auto tag = m_batch[i].get_read_tag();
            std::cerr << "ferry-basecall: read " << m_batch[i].get_by_name("read_id") << " of "
                      << m_source->files()[m_batch_files[i]].string() << " refused: it lacks signal or metadata\n";
            m_in_flight.erase(tag);
            ++m_refused_reads;
        } else if (single != apps::PassReadResult::success) {
            left.push_back(std::move(m_batch[i]));
            left_files.push_back(m_batch_files[i]);
        }
    }
    m_batch = std::move(left);
    m_batch_files = std::move(left_files);
    return true;
}

bool Run::choose_modbase_config(const std::string& address, std::string& config) {
    // The logging the clients would set up, before the query: else the embedded server's
    // records reach standard error through the logging library's default.
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    std::vector<ferry_tools::ServerConfig> configs;
    std::string error;
    if (!ferry_tools::server_configs(address, m_options.connection_timeout_ms.value_or(15000), configs, error)) {
        std::cerr << "ferry-basecall: --modified-bases: " << error << '\n';
        return false;
    }
    const auto chosen = std::find_if(configs.begin(), configs.end(),
                                     [&](const ferry_tools::ServerConfig& c) { return c.name == config; });
    if (chosen == configs.end()) {
        std::cerr << "ferry-basecall: --modified-bases: the server at " << address << " has no configuration "
                  << config << '\n';
        return false;
    }
    // The configuration itself, or one of the same model that also calls these modifications.
    for (const auto* candidate : {&*chosen}) {
        if (candidate->modified_bases() == m_options.modified_bases) {
            return true;
        }
    }
    for (const auto& candidate : configs) {
        if (candidate.model_version_id == chosen->model_version_id && candidate.duplex == chosen->duplex &&
            candidate.modified_bases() == m_options.modified_bases) {
            config = candidate.name;
            return true;
        }
    }
    std::string offered;
    for (const auto& candidate : configs) {
        if (!candidate.modified_bases().empty()) {
            offered += (offered.empty() ? "" : ", ") + candidate.name + " (" + candidate.modified_bases() + " with " +
                       candidate.model_version_id + ")";
        }
    }
    std::cerr << "ferry-basecall: --modified-bases: the server at " << address << " has no configuration calling "
              << m_options.modified_bases << " with " << config << " (" << chosen->model_version_id
              << "); its configurations with modified bases: " << (offered.empty() ? "none" : offered) << '\n';
    return false;
}

bool Run::check_earlier_options() {
    RunOptions earlier;
    bool found = false;
    std::string error;
    const auto folder = m_options.output.string();
    if (!read_run_options(m_options.output, earlier, found, error)) {
        std::cerr << "ferry-basecall: " << error << '\n';
        return false;
    }
    if (!found) {
        std::cerr << "ferry-basecall: " << folder << " holds an earlier run without the record of its options ("
                  << RUN_OPTIONS_FILE << "), so --resume cannot tell that they match: complete it with the "
                  << "program that started it, or use another folder\n";
        return false;
    }
    const auto differences = run_option_differences(earlier, m_options.output_options());
    if (differences.empty()) {
        return true;
    }
    std::cerr << "ferry-basecall: cannot resume the run in " << folder << " with other options than it was started with:\n";
    for (const auto& difference : differences) {
        std::cerr << "ferry-basecall:   " << difference << '\n';
    }
    std::cerr << "ferry-basecall: give the earlier options with --resume, or use another folder\n";
    return false;
}

bool Run::collect(std::string& error) {
    std::vector<std::vector<apps::Read>> groups;
    m_engines->get_completed_reads(groups);
    for (const auto& group : groups) {
        if (group.empty()) {
            continue;
        }
        const auto found = m_in_flight.find(group.front().get_read_tag());
        ReadContext context;
        context.file = "-";
        if (found != m_in_flight.end()) {
            context = std::move(found->second.context);
            m_in_flight.erase(found);
        }
        if (!m_outputs.write_group(group, context, error)) {
            return false;
        }
    }
    return true;
}

void Run::report_files() {
    const auto failures = m_source->failures();
    for (; m_failures_reported < failures.size(); ++m_failures_reported) {
        std::cerr << (m_bar ? "\n" : "") << "ferry-basecall: skipped a damaged file: " << failures[m_failures_reported] << '\n';
    }
    for (const auto& refusal : m_source->refusals(m_refusals_reported)) {
        std::cerr << (m_bar ? "\n" : "") << "ferry-basecall: refused read " << refusal << '\n';
        ++m_refusals_reported;
    }
}

void Run::report_lost_clients() {
    // One line per client in error: "ADDRESS (client I): [error] message".
    std::istringstream lines(m_engines->get_error_message());
    for (std::string line; std::getline(lines, line);) {
        const auto end = line.find(" (client ");
        const std::string address = line.substr(0, end);
        const std::string reason = end == std::string::npos ? std::string() : line.substr(line.find("): ", end) + 3);
        if (m_lost_addresses_reported.insert(address).second) {
            std::cerr << (m_bar ? "\n" : "") << "ferry-basecall: warning: going on without " << address << ": "
                      << reason << '\n';
        }
    }
}

void Run::watch_connections() {
    const unsigned reconnect_s = m_options.reconnect_timeout_s.value_or(300);
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < m_engines->size(); ++i) {
        addresses.push_back(m_engines->address(i));
    }
    m_engines->set_state_change_handler([this, reconnect_s, addresses](std::size_t client, apps::ConnectionStatus before,
                                                                       apps::ConnectionStatus after, const std::string&) {
        using apps::ConnectionStatus;
        const bool setting_up = after != ConnectionStatus::connected && after != ConnectionStatus::error &&
                                after != ConnectionStatus::disconnected;
        const std::string& address = addresses.at(client);
        std::lock_guard lock(m_events_mutex);
        auto& reconnecting = m_reconnecting[address];
        if (before == ConnectionStatus::connected && setting_up) {
            if (reconnecting.empty()) {
                m_connection_events.push_back("lost the server at " + address + "; trying to get it back for up to " +
                                              std::to_string(reconnect_s) + " s");
            }
            reconnecting.insert(client);
        } else if (reconnecting.count(client) != 0 && !setting_up) {
            reconnecting.erase(client);
            if (reconnecting.empty() && after == ConnectionStatus::connected) {
                m_connection_events.push_back("the server at " + address + " is back");
            }
        }
    });
}

void Run::report_connection_events() {
    std::vector<std::string> events;
    {
        std::lock_guard lock(m_events_mutex);
        events.swap(m_connection_events);
    }
    for (const auto& event : events) {
        std::cerr << (m_bar ? "\n" : "") << "ferry-basecall: " << event << '\n';
    }
}

// The signal files of the inputs, as a run and --list-inputs both find them. Names the bad
// inputs (exit_usage) and what cannot be read (skipped; the caller counts them); exit_success
// when there is something to call.
int find_inputs(const std::vector<std::filesystem::path>& inputs, ferry_files::InputFiles& found) {
    found = ferry_files::find_signal_files(inputs);
    if (!found.problems.empty()) {
        for (const auto& problem : found.problems) {
            std::cerr << "ferry-basecall: " << problem << '\n';
        }
        return exit_usage;
    }
    // Named before the run, and counted in the final line: nothing is passed over in silence.
    for (const auto& folder : found.skipped_folders) {
        std::cerr << "ferry-basecall: skipped a folder: " << folder << '\n';
    }
    for (const auto& file : found.skipped_files) {
        std::cerr << "ferry-basecall: skipped a file: " << file << '\n';
    }
    if (found.files.empty()) {
        std::cerr << "ferry-basecall: no .slow5, .blow5, .fast5 or .pod5 files in " << inputs.front().string()
                  << (inputs.size() > 1 ? " and the other inputs" : "") << " that can be read\n";
        return exit_usage;
    }
    return exit_success;
}

// --list-inputs: what a workflow splits among its runs, found by the same search as a run's.
int list_inputs(const Options& options) {
    ferry_files::InputFiles found;
    if (const int code = find_inputs(options.inputs, found); code != exit_success) {
        return code;
    }
    std::string listing;
    for (const auto& file : found.files) {
        std::error_code ec;
        const auto path = std::filesystem::absolute(file, ec);
        const auto size = ec ? 0 : std::filesystem::file_size(path, ec);
        if (ec) {
            std::cerr << "ferry-basecall: " << file.string() << ": " << ec.message() << '\n';
            return exit_failed;
        }
        // One line per file: a name holding a line break could not be told from two files.
        if (path.string().find('\n') != std::string::npos) {
            std::cerr << "ferry-basecall: " << path.string()
                      << ": a name with a line break cannot be listed one per line; rename it\n";
            return exit_usage;
        }
        listing += std::to_string(size) + '\t' + path.string() + '\n';
    }
    std::cout << listing << std::flush;
    if (!std::cout) {
        std::cerr << "ferry-basecall: cannot write the list to standard output\n";
        return exit_failed;
    }
    return found.skipped_files.empty() && found.skipped_folders.empty() ? exit_success : exit_files_skipped;
}

// The run in its phases. Each phase returns exit_success to go on, or the exit code that ends
// the run; whichever way it ends, shut_down is the one cleanup.
int Run::execute() {
    int code = find_work();
    if (code == exit_success) {
        code = start_clients();
    }
    if (code == exit_success) {
        code = open_outputs();
    }
    if (code == exit_success) {
        call_reads();
        finish_calls();
        code = end_of_run();
    }
    shut_down();
    return code;
}

// The inputs, an earlier run in the output folder and the reads selected.
int Run::find_work() {
    ferry_files::InputFiles found;
    if (const int code = find_inputs(m_options.inputs, found); code != exit_success) {
        return code;
    }
    m_skipped_files = found.skipped_files.size();
    m_skipped_folders = found.skipped_folders.size();
    m_files = std::move(found.files);
    const auto earlier = m_options.stream ? std::string() : earlier_run_evidence(m_options.output);
    if (!m_options.resume && !earlier.empty()) {
        std::cerr << "ferry-basecall: " << m_options.output.string() << " holds an earlier run (" << earlier
                  << "): use --resume to complete it, or another folder\n";
        return exit_usage;
    }
    std::string error;
    m_selection.max_reads = m_options.max_reads;
    if (!m_options.read_ids_file.empty()) {
        m_selection.by_id = true;
        if (!read_id_list(m_options.read_ids_file, m_selection.ids, error)) {
            std::cerr << "ferry-basecall: " << error << '\n';
            return exit_usage;
        }
    }
    if (m_options.resume && !earlier.empty() && !check_earlier_options()) {
        return exit_usage;
    }
    if (m_options.resume && !read_earlier_run(m_options.output, m_done_inputs, m_done_outputs, error)) {
        return fail(error);
    }
    return exit_success;
}

// The servers (without an address the reference server runs here, on an endpoint only we
// know), the configuration and the connected clients.
int Run::start_clients() {
    std::vector<std::string> addresses = m_options.addresses;
    if (addresses.empty()) {
        m_server_folder = std::make_unique<PrivateFolder>();
        m_server = std::make_unique<ferry_server::ReferenceServer>();
        addresses.push_back(m_server->start("ipc://" + (m_server_folder->path() / "server.sock").string()));
    }
    m_config = m_options.config;
    if (!m_options.modified_bases.empty() && !choose_modbase_config(addresses.front(), m_config)) {
        return exit_failed;
    }
    m_engines = std::make_unique<apps::ReadferryGroup>(addresses, m_options.clients, m_config, "", true);
    m_engines->set_params(m_options.client_params());
    watch_connections();
    m_where = m_server ? std::string("the embedded reference server") : join(addresses, ", ");
    try {
        if (const auto result = m_engines->connect(); result != apps::Result::success) {
            return fail("cannot basecall through " + m_where + ": " + apps::to_string(result) + ": " +
                        m_engines->get_error_message());
        }
    } catch (const std::exception& e) {
        return fail("cannot basecall through " + m_where + ": " + e.what());
    }
    report_lost_clients();
    return exit_success;
}

int Run::open_outputs() {
    OutputSettings settings;
    settings.folder = m_options.output;
    settings.bam = m_options.bam;
    settings.demux = m_options.demux;
    settings.stream = m_options.stream;
    settings.sort = m_options.sort;
    settings.compress = m_options.compress;
    settings.reads_per_file = m_options.reads_per_file;
    settings.sort_memory = m_options.sort_memory;
    settings.summary_file = m_options.summary_file;
    settings.min_qscore = m_options.min_qscore;
    settings.modbase_threshold = m_options.modbase_threshold;
    settings.bed_hits = !m_options.bed_file.empty();
    settings.program_version = ferry_tools::package_version();
    settings.library_version = apps::application_version_string();
    settings.command_line = m_options.command_line;
    settings.run_options = m_options.output_options();
    settings.config = m_config;
    if (m_options.bam) {
        settings.runs = runs_of(m_files);
    }
    m_engines->get_alignment_sam_header(settings.server_header);
    std::string error;
    if (!m_outputs.open(settings, m_options.resume, m_done_outputs, error)) {
        return fail(error);
    }
    return exit_success;
}

// Takes reads from the files, passes them and writes what comes back, until the files are
// done and every read is back, a fatal error, or a signal.
void Run::call_reads() {
    m_source = std::make_unique<ReadSource>(m_files, std::move(m_done_inputs), ReadSource::Limits{},
                                            std::move(m_selection));
    m_source->start();
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // A closed pipe is a failed write with its reason, not a silent end.
    std::signal(SIGPIPE, SIG_IGN);

    const auto style = m_options.quiet ? Progress::Style::none
                       : ::isatty(STDERR_FILENO) ? Progress::Style::bar
                                                 : Progress::Style::lines;
    m_progress = std::make_unique<Progress>(style, std::cerr, m_options.progress_interval_s);
    m_bar = style == Progress::Style::bar;
    m_start = std::chrono::steady_clock::now();
    auto last_flush = m_start;
    bool source_open = true;

    while (g_signal == 0) {
        if (m_batch.empty() && source_open) {
            source_open = take_reads();
        }
        if (!m_batch.empty() && !pass_batch(m_fatal)) {
            break;
        }
        if (!collect(m_fatal)) {
            break;
        }
        // A server lost for good leaves its reads to the others; only losing them all ends the run.
        if (m_engines->get_status() == apps::ConnectionStatus::error) {
            m_fatal = "the connection to " + m_where + " failed: " + m_engines->get_error_message();
            break;
        }
        report_connection_events();
        report_lost_clients();
        report_files();
        if (!source_open && m_batch.empty() && m_in_flight.empty()) {
            break;
        }
        if (!source_open && m_batch.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_flush >= FLUSH_INTERVAL) {
            last_flush = now;
            if (!m_outputs.flush(m_fatal)) {
                break;
            }
        }
        const auto& counts = m_outputs.counts();
        m_progress->update(counts.input_reads + m_source->skipped_reads() + m_source->refused_reads(),
                           m_source->total_known() ? m_source->total_reads() : 0, counts.samples);
    }
    m_interrupted = g_signal != 0 && m_fatal.empty();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    m_source->stop();
}

bool Run::take_reads() {
    std::vector<SourceRead> taken;
    // A short wait: calls keep being collected while the files are slow to read.
    const bool source_open =
        m_source->take(taken, PASS_BATCH, std::chrono::milliseconds(m_in_flight.empty() ? 50 : 5));
    for (auto& next : taken) {
        InFlight flight;
        flight.file = next.file;
        flight.context.file = m_source->files()[next.file].filename().string();
        flight.context.run = {next.read.run_id, next.read.sample_id, next.read.flow_cell_id, next.read.exp_start_time};
        flight.context.read_number = next.read.read_number;
        flight.context.end_reason = next.read.end_reason;
        m_in_flight.emplace(m_next_tag, std::move(flight));
        m_batch.push_back(to_read(next.read, m_next_tag++));
        m_batch_files.push_back(next.file);
    }
    return source_open;
}

// A run that went to its end waits for every read to come back; any other drops the calls
// still in flight (a resumed run calls those reads again).
void Run::finish_calls() {
    if (m_fatal.empty() && !m_interrupted) {
        m_engines->no_more_data();
        // No limit of its own: every client gives up on a silent server after the reconnect timeout.
        const apps::Result finished = m_engines->finish(0);
        if (!collect(m_fatal)) {
            m_engines->disconnect();
        } else if (!m_in_flight.empty()) {
            m_fatal = std::to_string(m_in_flight.size()) + " reads did not come back (" + apps::to_string(finished) +
                      ": " + m_engines->get_error_message() + "); run again with --resume to call them";
        }
    } else {
        m_engines->disconnect();
    }
    report_connection_events();
    report_files();
}

// The last warnings, the outputs closed, the final line and the report; the exit code.
int Run::end_of_run() {
    if (m_fatal.empty() && !m_interrupted && m_source->selected_ids_missing() > 0) {
        std::cerr << "ferry-basecall: warning: " << m_source->selected_ids_missing() << " of the "
                  << (m_options.read_ids_file) << " reads are not in the input\n";
    }
    if (m_source->refused_reads() > m_refusals_reported) {
        std::cerr << "ferry-basecall: " << m_source->refused_reads() - m_refusals_reported
                  << " more reads refused for the same reasons (not named)\n";
    }
    const auto& counts = m_outputs.counts();
    m_progress->finish(counts.input_reads + m_source->skipped_reads() + m_source->refused_reads(),
                       m_source->total_known() ? m_source->total_reads() : 0, counts.samples);
    std::string close_error;
    if (!m_outputs.close(close_error, m_fatal.empty() && !m_interrupted) && m_fatal.empty()) {
        m_fatal = close_error;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    const auto skipped_files = m_skipped_files + m_source->failures().size();
    const auto refused_reads = m_refused_reads + m_source->refused_reads();
    std::ostringstream line;
    line << std::fixed << std::setprecision(1);
    line << "ferry-basecall: " << (m_interrupted ? "interrupted" : m_fatal.empty() ? "done" : "failed") << ": "
         << counts.input_reads << " reads called in " << seconds << " s (" << std::setprecision(2)
         << (seconds > 0 ? static_cast<double>(counts.samples) / seconds / 1e6 : 0.0) << " Msamples/s), "
         << counts.pass << " pass, " << counts.fail << " fail, " << counts.uncalled << " too short to call, "
         << counts.bases << " bases; " << m_source->skipped_reads() << " done earlier; " << skipped_files
         << " file" << (skipped_files == 1 ? "" : "s") << " skipped, ";
    if (m_skipped_folders > 0) {
        line << m_skipped_folders << " folder" << (m_skipped_folders == 1 ? "" : "s") << " skipped, ";
    }
    line << refused_reads << " reads refused; output in "
         << (m_options.stream ? std::string("standard output") : m_options.output.string());
    // Standard output carries the calls of a stream.
    (m_options.stream ? std::cerr : std::cout) << line.str() << std::endl;
    // Every run that wrote its summary in the output folder gets its report (a stream has no
    // folder); one that cannot be made fails nothing. After the final line, whose rate is the
    // calling's alone.
    if (!m_options.stream && !m_options.no_report) {
        if (std::string report_error; !write_report(m_outputs.summary_path(), report_error)) {
            std::cerr << "ferry-basecall: warning: no report.html: " << report_error << '\n';
        }
    }

    if (!m_fatal.empty()) {
        return fail(m_fatal);
    }
    if (m_interrupted) {
        std::cerr << "ferry-basecall: interrupted; run again with --resume to complete\n";
        return exit_interrupted;
    }
    return skipped_files == 0 && m_skipped_folders == 0 && refused_reads == 0 ? exit_success : exit_files_skipped;
}

// Clients first, then the server they talk to: however the run ended, no client is left
// trying to reach a server that has gone.
void Run::shut_down() {
    if (m_engines) {
        m_engines->disconnect();
    }
    if (m_server) {
        m_server->stop();
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--version") {
            std::cout << ferry_tools::version_text("ferry-basecall");
            return exit_success;
        }
    }
    bool help = false;
    Options options;
    try {
        options = parse_options(argc, argv, help);
    } catch (const std::exception& e) {
        std::cerr << "ferry-basecall: " << e.what() << "\n";
        usage(std::cerr);
        return exit_usage;
    }
    if (help) {
        usage(std::cout);
        return exit_success;
    }
    try {
        if (options.list_inputs) {
            return list_inputs(options);
        }
        Run run(options);
        return run.execute();
    } catch (const std::exception& e) {
        std::cerr << "ferry-basecall: " << e.what() << '\n';
        return exit_failed;
    }
}
