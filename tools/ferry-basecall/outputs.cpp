/*
 * Writes the results of a basecalling run. Call files are FASTQ or BAM, placed in pass and fail
 * folders (optionally one folder per barcode) or sent to standard output. Beside them go a
 * tab-separated summary with one line per call, an optional BED-hits table and a run-options
 * record. Outputs::open prepares the folders. On resume it rebuilds each earlier call file with
 * only the reads whose ids are in the set it is given, cuts the summary back to whole lines and
 * rewrites the BED hits. write_group and write_read route each call to a Sink and queue summary
 * and BED-hit lines in memory. flush writes call files first, then BED hits, then summary lines.
 * close flushes and closes everything and, when the run is complete and sorting is on, sorts and
 * indexes each BAM file.
 */
#include "tools/ferry-basecall/outputs.h"

#include "signal_files/signal_files.h"
#include "tools/ferry-basecall/sort_bam.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <system_error>

namespace ferry_basecall {
namespace {

constexpr const char* SUMMARY_FILE = "summary.tsv";
// read_earlier_run compares the first summary line to this text byte for byte. Any change to the
// columns makes summaries written with the old header be refused on resume.
constexpr const char* SUMMARY_HEADER =
    "read_id\tparent_read_id\tfilename\trun_id\tchannel\tmux\tstart_time\tduration\tnum_samples\t"
    "sequence_length\tmean_qscore\tpasses_filtering\tbarcode_arrangement\talignment_genome\t"
    "alignment_genome_start\talignment_genome_end\talignment_direction\talignment_mapping_quality\t"
    "poly_tail_length\tbed_hits\tsequence_length_template\tmean_qscore_template\ttemplate_start\t"
    "template_duration\tend_reason\tbarcode_kit\tbarcode_score\talignment_identity\talignment_accuracy\t"
    "alignment_length\talignment_num_bed_hits\n";
constexpr const char* BED_HITS_FILE = "bed_hits.tsv";
constexpr const char* BED_HITS_HEADER =
    "read_id\talignment\talignment_direction\tbed_contig\tbed_start\tbed_end\tbed_name\tbed_strand\n";
constexpr const char* RUN_OPTIONS_HEADER = "option\tvalue\n";
// Positions in a split summary line. They must match the order of SUMMARY_HEADER and of the line
// built in write_read.
constexpr int READ_ID_COLUMN = 0;
constexpr int PARENT_READ_ID_COLUMN = 1;

// "cannot write PATH: REASON", the reason from the failed call just made (a full disk, a
// folder where the file should be, no permission).
std::string cannot_write(const std::filesystem::path& path) {
    // Captured before building the message, because the string allocations that follow could
    // change errno.
    const int reason = errno;
    // With errno at 0 the message is just "cannot write PATH", with no reason appended.
    return "cannot write " + path.string() + (reason != 0 ? ": " + std::generic_category().message(reason) : "");
}


// Text as one cell of a tab-separated line: tabs, line breaks and other control characters
// as backslash escapes (\t, \n, \r, \xHH), and the backslash itself doubled.
std::string escape_cell(const std::string& text) {
    // Control bytes become two lowercase hex digits, high nibble first. For example byte 0x1b
    // becomes "\x1b" and 0x7f becomes "\x7f".
    static constexpr char HEX[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            escaped += "\\x";
            escaped += HEX[byte >> 4];
            escaped += HEX[byte & 15];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Reverses escape_cell. A backslash as the last character is kept as it is. An escape it does not
// name, including a doubled backslash, yields the character after the backslash, so "\\\\" gives
// one backslash.
std::string unescape_cell(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            plain += text[i];
            continue;
        }
        // i now points at the escape letter; the loop's ++i then moves past it.
        const char next = text[++i];
        if (next == 't') {
            plain += '\t';
        } else if (next == 'n') {
            plain += '\n';
        } else if (next == 'r') {
            plain += '\r';
        } else if (next == 'x' && i + 2 < text.size()) {
            plain += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // Skips the two hex digits just consumed.
            i += 2;
        } else {
            plain += next;
        }
    }
    return plain;
}

// getline drops a trailing empty field and an empty line gives no fields. "a\tb\t" splits into
// {"a", "b"}, and "opt\t" into {"opt"}, which read_run_options takes as an empty value.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) {
        fields.push_back(field);
    }
    return fields;
}

// Returns fallback when the key is absent, when extract reports failure, or when it leaves the
// pointer null. Callers pick the fallback (0, -1) that the summary and headers then show.
template <typename T>
T value_or(const apps::Read& read, const char* key, T fallback) {
    const T* value = nullptr;
    return read.get_metadata().extract(key, value) && value != nullptr ? *value : fallback;
}

// A metadata value as text, "-" when the read has none: a summary cell is never empty, and
// never holds a tab or a line break.
std::string cell(const apps::Read& read, const char* key) {
    const std::string text = read.get_by_name(key);
    return text.empty() ? "-" : escape_cell(text);
}

// A metadata value as text for the columns QC tools read as numbers: empty when the read has
// none, which such tools take as missing where a "-" would fail to parse.
std::string optional_cell(const apps::Read& read, const char* key) {
    return escape_cell(read.get_by_name(key));
}

// Sample count over sampling rate, to four decimals. 6000 samples at 4000 Hz give "1.5000". A rate
// of zero or below gives "0.0000" instead of dividing by zero.
std::string seconds(double samples, float rate) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(4) << (rate > 0 ? samples / rate : 0.0);
    return out.str();
}

// The SAM line with the flag that marks a read failing the quality check (0x200) set.
std::string with_qc_fail_flag(const std::string& line) {
    // The flag is the second tab-separated field. A line with fewer than two tabs is returned
    // unchanged.
    const auto start = line.find('\t');
    const auto end = start == std::string::npos ? std::string::npos : line.find('\t', start + 1);
    if (end == std::string::npos) {
        return line;
    }
    unsigned flag = 0;
    // If the flag does not parse it stays 0, so the result carries just 0x200. For example
    // "r1\t16\t..." becomes "r1\t528\t...".
    std::from_chars(line.data() + start + 1, line.data() + end, flag);
    return line.substr(0, start + 1) + std::to_string(flag | 0x200u) + line.substr(end);
}

// The read bases the primary alignment covers, empty when the read did not align.
std::string alignment_length(const apps::Read& read) {
    // A missing strand position reads as -1 and marks the read as unaligned. Positions 100 and
    // 1600 give "1500".
    const auto start = value_or<std::int32_t>(read, "alignment_strand_start", -1);
    const auto end = value_or<std::int32_t>(read, "alignment_strand_end", -1);
    if (read.get_by_name("alignment_genome").empty() || read.get_by_name("alignment_genome") == "*" || start < 0 ||
        end < start) {
        return {};
    }
    return std::to_string(end - start);
}

// The SAM header of the BAM files: the server's (or a bare @HD line), then our @PG line.
std::string bam_header_text(const OutputSettings& settings) {
    std::string text = settings.server_header;
    // Ensures a line break before further lines are appended to the server's text.
    if (!text.empty() && text.back() != '\n') {
        text += '\n';
    }
    // A prefix test: an @HD line must come first in SAM. An empty server header becomes just this
    // @HD line.
    if (text.rfind("@HD", 0) != 0) {
        text = "@HD\tVN:1.6\tSO:unknown\n" + text;
    }
    // Tabs and line breaks would end the CL field or the header line, so they become spaces.
    std::string command_line = settings.command_line;
    for (auto& c : command_line) {
        c = (c == '\t' || c == '\n') ? ' ' : c;
    }
    // One read group per run and configuration; SM, PU and DT where the input names them.
    const auto field = [](std::string value) {
        for (auto& c : value) {
            c = (c == '\t' || c == '\n') ? ' ' : c;
        }
        return value;
    };
    // Two runs with the same run id give one @RG line, since read_group_id gives them the same ID.
    std::unordered_set<std::string> groups;
    for (const auto& run : settings.runs) {
        const auto id = read_group_id(run.run_id, settings.config);
        if (!groups.insert(id).second) {
            continue;
        }
        text += "@RG\tID:" + field(id) + "\tDS:runid=" + field(run.run_id) + " basecall_model=" + field(settings.config);
        if (!run.sample_id.empty()) {
            text += "\tSM:" + field(run.sample_id);
        }
        if (!run.flow_cell_id.empty()) {
            text += "\tPU:" + field(run.flow_cell_id);
        }
        // Zero seconds gives the run start itself as ISO text. The result is empty when the start
        // cannot be parsed, and then no DT is written.
        const auto start = iso_time_after(run.exp_start_time, 0);
        if (!start.empty()) {
            text += "\tDT:" + start;
        }
        text += "\n";
    }
    text += "@PG\tID:ferry-basecall\tPN:ferry-basecall\tVN:" + settings.program_version +
            "\tDS:readferry library " + settings.library_version + "\tCL:" + command_line + '\n';
    return text;
}

// The file an interrupted copy left behind, or the file itself moved aside: the calls of the
// earlier run are read from there into a fresh file.
bool set_aside(const std::filesystem::path& path, std::filesystem::path& earlier, std::string& error) {
    // The copy source is PATH.earlier. If it already exists, an earlier rebuild was interrupted:
    // PATH holds a partial copy and is removed, while the .earlier file stays the source.
    earlier = path;
    earlier += ".earlier";
    std::error_code ec;
    if (std::filesystem::exists(earlier, ec)) {
        std::filesystem::remove(path, ec);  // a copy that was cut short
        return true;
    }
    // No file and no leftover: earlier is cleared so open_file copies nothing.
    if (!std::filesystem::exists(path, ec)) {
        earlier.clear();
        return true;
    }
    std::filesystem::rename(path, earlier, ec);
    if (ec) {
        error = "cannot move " + path.string() + " aside: " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

const char* const RUN_OPTIONS_FILE = "run_options.tsv";

// Every byte outside printable ASCII, space included, becomes '_'. Run "abc 1" with config "cfg"
// gives "abc_1_cfg", and an empty run id gives "unknown_cfg". write_read tags records with the
// same ID, so records match their @RG line.
std::string read_group_id(const std::string& run_id, const std::string& config) {
    // An ID is one word of printable characters.
    std::string id = (run_id.empty() ? std::string("unknown") : run_id) + "_" + config;
    for (auto& c : id) {
        const auto byte = static_cast<unsigned char>(c);
        c = (byte <= 0x20 || byte >= 0x7f) ? '_' : c;
    }
    return id;
}

// Returns the time a number of seconds after start, as UTC ISO 8601 with milliseconds. It is empty
// when start cannot be parsed or the time cannot be converted.
std::string iso_time_after(const std::string& start, double seconds) {
    const auto start_us = ferry_files::epoch_microseconds(start);
    if (!start_us) {
        return {};
    }
    // To the nearest millisecond, rounding down across the second (and 1970) as time goes.
    const std::int64_t total_us = *start_us + std::llround(std::max(0.0, seconds) * 1e6) + 500;
    std::int64_t whole_s = total_us / 1000000;
    std::int64_t rest_us = total_us % 1000000;
    // C++ remainder keeps the sign of the dividend, so before 1970 a second is borrowed. A total
    // of -1500 µs becomes second -1 with 998500 µs, which prints 23:59:59.998.
    if (rest_us < 0) {
        rest_us += 1000000;
        --whole_s;
    }
    const auto when = static_cast<std::time_t>(whole_s);
    std::tm utc{};
    if (::gmtime_r(&when, &utc) == nullptr) {
        return {};
    }
    char text[128];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld+00:00", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(rest_us / 1000));
    return text;
}

// Returns the first sign of an earlier run in the folder, as a path relative to it, or empty if
// there is none. Output files are checked first, then any entry in pass or fail.
std::string earlier_run_evidence(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const char* file : {SUMMARY_FILE, RUN_OPTIONS_FILE, BED_HITS_FILE}) {
        if (std::filesystem::exists(folder / file, ec)) {
            return file;
        }
    }
    // Calls without their summary are an earlier run too: a new run would truncate them.
    for (const char* part : {"pass", "fail"}) {
        // A missing folder sets ec and is skipped rather than reported.
        std::filesystem::directory_iterator it(folder / part, ec);
        if (!ec && it != std::filesystem::directory_iterator()) {
            return (std::filesystem::path(part) / it->path().filename()).string();
        }
    }
    return {};
}

// Adds each summary line's read id to output_reads and its parent read id to input_reads. A
// missing summary is not an error and adds nothing.
bool read_earlier_run(const std::filesystem::path& folder, std::unordered_set<std::string>& input_reads,
                      std::unordered_set<std::string>& output_reads, std::string& error) {
    const auto path = folder / SUMMARY_FILE;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path.string();
        return false;
    }
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        // A line without its line feed was cut short by the end of the earlier run.
        if (in.eof()) {
            break;
        }
        if (header) {
            header = false;
            if (line + '\n' != SUMMARY_HEADER) {
                error = path.string() + " is not a summary written by ferry-basecall";
                return false;
            }
            continue;
        }
        const auto fields = split_tabs(line);
        // At least the read id and parent read id columns must be present.
        if (fields.size() <= PARENT_READ_ID_COLUMN) {
            error = path.string() + ": a line without read ids: " + line;
            return false;
        }
        output_reads.insert(fields[READ_ID_COLUMN]);
        input_reads.insert(fields[PARENT_READ_ID_COLUMN]);
    }
    return true;
}

// found reports whether the record exists. A missing record is success with found false and
// options untouched.
bool read_run_options(const std::filesystem::path& folder, RunOptions& options, bool& found, std::string& error) {
    const auto path = folder / RUN_OPTIONS_FILE;
    std::error_code ec;
    found = std::filesystem::exists(path, ec);
    if (!found) {
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // If the file opens but its first line is not the header, the message says so. An unreadable
    // or empty file gives just "cannot read PATH".
    if (!in || !std::getline(in, line) || line + '\n' != RUN_OPTIONS_HEADER) {
        error = "cannot read " + path.string() + (in ? ": not the record of a ferry-basecall run" : "");
        return false;
    }
    while (std::getline(in, line)) {
        const auto fields = split_tabs(line);
        // Values are written through escape_cell, so a valid record has no tab inside a value and
        // never more than two fields.
        if (fields.empty() || fields.size() > 2) {
            error = path.string() + ": a line that is not OPTION<tab>VALUE: " + line;
            return false;
        }
        // Options are kept in file order, duplicates included. Only the value was escaped when
        // written, so only it is unescaped.
        options.emplace_back(fields[0], fields.size() == 2 ? unescape_cell(fields[1]) : std::string());
    }
    return true;
}

// Returns one line for each option whose value differs, or that only one side records. Earlier
// {a=1, b=2} and now {a=1, c=3} give "c: earlier not recorded, now 3" and then "b: earlier 2, now
// not recorded".
std::vector<std::string> run_option_differences(const RunOptions& earlier, const RunOptions& now) {
    const auto shown = [](const std::string* value) {
        return value == nullptr ? std::string("not recorded") : value->empty() ? std::string("none")
                                                                               : escape_cell(*value);
    };
    // Takes the first entry of a name. A name listed twice in now is compared, and reported, once
    // for each listing.
    const auto find = [](const RunOptions& options, const std::string& name) -> const std::string* {
        for (const auto& [key, value] : options) {
            if (key == name) {
                return &value;
            }
        }
        return nullptr;
    };
    std::vector<std::string> differences;
    const auto compare = [&](const std::string& name) {
        const std::string* before = find(earlier, name);
        const std::string* after = find(now, name);
        if (before == nullptr || after == nullptr || *before != *after) {
            differences.push_back(name + ": earlier " + shown(before) + ", now " + shown(after));
        }
    };
    for (const auto& option : now) {
        compare(option.first);
    }
    for (const auto& option : earlier) {
        if (find(now, option.first) == nullptr) {
            compare(option.first);
        }
    }
    return differences;
}

std::filesystem::path Outputs::summary_path() const {
    // In stream mode this is the summary_file setting, which may be empty. open_stream then opens
    // no summary, and close never asks for the path.
    return m_settings.stream ? m_settings.summary_file : m_settings.folder / SUMMARY_FILE;
}

FastqFile::~FastqFile() { close(); }

bool FastqFile::open(const std::filesystem::path& path, bool gzip) {
    // Closes whatever was open, so reopening does not leak the earlier handle.
    close();
    const bool out = path == "-";
    if (gzip) {
        // Standard output is given to zlib as a duplicated descriptor, so gzclose closes the copy
        // and not standard output itself. "wb6" is zlib's mode for binary writing at compression
        // level 6.
        m_gzip = out ? gzdopen(::dup(STDOUT_FILENO), "wb6") : gzopen(path.c_str(), "wb6");
    } else {
        m_plain = out ? stdout : std::fopen(path.c_str(), "wb");
    }
    return is_open();
}

bool FastqFile::write(const std::string& text) {
    if (m_gzip != nullptr) {
        // Empty text succeeds without calling gzwrite, whose zero return for zero bytes would
        // otherwise read as a failure.
        return text.empty() || gzwrite(static_cast<gzFile>(m_gzip), text.data(), static_cast<unsigned>(text.size())) > 0;
    }
    return m_plain != nullptr && std::fwrite(text.data(), 1, text.size(), m_plain) == text.size();
}

bool FastqFile::flush() {
    if (m_gzip != nullptr) {
        // A sync point: everything so far can be decompressed even if the file ends here.
        return gzflush(static_cast<gzFile>(m_gzip), Z_SYNC_FLUSH) == Z_OK;
    }
    return m_plain != nullptr && std::fflush(m_plain) == 0;
}

bool FastqFile::close() {
    // Both handles are reset even when closing fails, so a second close does nothing and returns
    // true. Standard output is only flushed, never closed.
    bool closed = true;
    if (m_gzip != nullptr) {
        closed = gzclose(static_cast<gzFile>(m_gzip)) == Z_OK;
        m_gzip = nullptr;
    }
    if (m_plain != nullptr) {
        closed = (m_plain == stdout ? std::fflush(m_plain) : std::fclose(m_plain)) == 0;
        m_plain = nullptr;
    }
    return closed;
}

std::string Outputs::file_name(std::size_t index) const {
    // With reads_per_file 4000, index 2 and compression on, this gives "reads_2.fastq.gz". With
    // reads_per_file 0 it gives "reads.fastq", and the BAM setting outranks compression.
    const std::string stem = m_settings.reads_per_file > 0 ? "reads_" + std::to_string(index) : std::string("reads");
    return stem + (m_settings.bam ? ".bam" : m_settings.compress ? ".fastq.gz" : ".fastq");
}

bool Outputs::open_sink(Sink& sink, const std::string& name, bool resume, const std::unordered_set<std::string>& keep,
                        std::string& error) {
    if (m_settings.stream) {
        // The BAM writer takes a path: standard output has one of its own.
        sink.path = m_settings.bam ? std::filesystem::path("/dev/stdout") : std::filesystem::path("-");
        const bool opened = m_settings.bam ? sink.bam.open(sink.path.string(), m_header, error)
                                           : sink.fastq.open(sink.path, m_settings.compress);
        if (!opened) {
            error = "cannot write standard output" + (error.empty() ? std::string() : ": " + error);
        }
        sink.path = "standard output";  // as messages name it from here on
        return opened;
    }
    sink.folder = m_settings.folder / name;
    std::error_code ec;
    std::filesystem::create_directories(sink.folder, ec);
    if (ec) {
        error = "cannot create " + sink.folder.string() + ": " + ec.message();
        return false;
    }
    // Counts indexes from 0 for which the file or its .earlier leftover exists, stopping at the
    // first gap. If reads_0 and reads_1 exist, both are rebuilt and closed, and new calls start in
    // reads_2.
    if (m_settings.reads_per_file > 0 && resume) {
        // Each earlier file keeps the calls its summary lists; this run goes on in new files.
        std::size_t count = 0;
        for (std::size_t index = 0; std::filesystem::exists(sink.folder / file_name(index), ec) ||
                                    std::filesystem::exists(sink.folder / (file_name(index) + ".earlier"), ec);
             ++index) {
            count = index + 1;
        }
        for (std::size_t index = 0; index < count; ++index) {
            if (!open_file(sink, sink.folder / file_name(index), true, keep, error) || !close_file(sink, error)) {
                return false;
            }
        }
        sink.next_index = count;
        return open_file(sink, sink.folder / file_name(sink.next_index++), false, keep, error);
    }
    // Without splitting, the one file is rebuilt with the kept calls and stays open, so new calls
    // follow them in the same file.
    return open_file(sink, sink.folder / file_name(sink.next_index++), resume, keep, error);
}

bool Outputs::close_file(Sink& sink, std::string& error) {
    const bool closed = m_settings.bam ? sink.bam.close(error) : sink.fastq.close();
    if (!closed) {
        error = "cannot write " + sink.path.string() + (error.empty() ? std::string() : ": " + error);
    }
    return closed;
}

bool Outputs::open_file(Sink& sink, const std::filesystem::path& path, bool resume,
                        const std::unordered_set<std::string>& keep, std::string& error) {
    std::error_code ec;
    sink.path = path;
    sink.reads_in_file = 0;
    // Every path opened is recorded so close can sort each one, earlier ones included.
    sink.files.push_back(path);
    std::filesystem::path earlier;
    // On resume the current file is moved to PATH.earlier, and its kept records are copied into a
    // fresh file at PATH.
    if (resume && !set_aside(sink.path, earlier, error)) {
        return false;
    }

    if (m_settings.bam) {
        // An index of the earlier, sorted file no longer describes it once records are added;
        // the completed run writes a new one.
        auto index = sink.path;
        index += ".bai";
        // Errors are ignored here, so a missing index is not a failure.
        std::filesystem::remove(index, ec);
        if (!sink.bam.open(sink.path.string(), m_header, error)) {
            return false;
        }
        if (!earlier.empty()) {
            // Records of reads the summary lists; a file cut short keeps what was whole.
            keel::bam::BamFileReader reader;
            keel::bam::BamRecord record;
            std::string damage;
            // Reading errors only end the copy. If the earlier file does not open, no records are
            // kept, and the file is still removed below.
            if (reader.open(earlier.string(), damage)) {
                while (reader.next(record, damage)) {
                    if (keep.count(record.read_name) != 0 && !sink.bam.write_sam_line(record.sam_line, error)) {
                        return false;
                    }
                }
            }
        }
        // Copied records reach disk before the .earlier file is removed at the end. An
        // interruption in between leaves the leftover that set_aside recovers from on the next
        // run.
        if (!sink.bam.flush(error)) {
            return false;
        }
    } else {
        if (!sink.fastq.open(sink.path, m_settings.compress)) {
            error = cannot_write(sink.path);
            return false;
        }
        if (!earlier.empty()) {
            // Reads plain and gzip files alike; a compressed file cut short gives what was whole.
            gzFile in = gzopen(earlier.c_str(), "rb");
            std::string text;
            if (in != nullptr) {
                char buffer[1 << 16];
                int got = 0;
                while ((got = gzread(in, buffer, sizeof buffer)) > 0) {
                    text.append(buffer, static_cast<std::size_t>(got));
                }
                gzclose(in);
            }
            std::istringstream lines_in(text);
            std::string lines[4];
            while (std::getline(lines_in, lines[0]) && std::getline(lines_in, lines[1]) &&
                   std::getline(lines_in, lines[2]) && std::getline(lines_in, lines[3]) && !lines_in.eof()) {
                if (lines[0].size() < 2 || lines[0][0] != '@') {
                    break;  // not the FASTQ this program writes: keep nothing after it
                }
                // The id runs from after '@' to the first space, or to the end when there is none.
                // "@abc runid=x" gives "abc".
                const auto id = lines[0].substr(1, lines[0].find(' ') - 1);
                if (keep.count(id) != 0 &&
                    !sink.fastq.write(lines[0] + '\n' + lines[1] + '\n' + lines[2] + '\n' + lines[3] + '\n')) {
                    error = cannot_write(sink.path);
                    return false;
                }
            }
        }
        if (!sink.fastq.flush()) {
            error = cannot_write(sink.path);
            return false;
        }
    }
    if (!earlier.empty()) {
        std::filesystem::remove(earlier, ec);
    }
    return true;
}

// The first line is skipped as the header without being checked. A last line without a line feed
// is dropped by the eof test. The file is then rewritten from the kept text.
bool Outputs::open_bed_hits(bool resume, const std::unordered_set<std::string>& keep, std::string& error) {
    const auto path = m_settings.folder / BED_HITS_FILE;
    // A resumed run keeps the whole lines of the reads its summary lists.
    std::string kept = BED_HITS_HEADER;
    std::error_code ec;
    if (resume && std::filesystem::exists(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        bool header = true;
        while (std::getline(in, line) && !in.eof()) {
            if (!header && keep.count(line.substr(0, line.find('\t'))) != 0) {
                kept += line + '\n';
            }
            header = false;
        }
    }
    m_bed_hits.open(path, std::ios::binary | std::ios::trunc);
    if (!m_bed_hits || !(m_bed_hits << kept) || !m_bed_hits.flush()) {
        error = cannot_write(path);
        return false;
    }
    return true;
}

// Queues one table line for each BED line of each alignment and returns how many it queued. The
// lines reach the file only in flush.
std::size_t Outputs::add_bed_hits(const std::string& read_id, const std::vector<apps::Read::AlignmentSamLine>& lines) {
    std::size_t hits = 0;
    for (const auto& line : lines) {
        const auto fields = split_tabs(line.sam_line);
        unsigned flag = 0;
        if (fields.size() > 1) {
            std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), flag);
        }
        // Flag bits in SAM: 0x100 secondary, 0x800 supplementary, 0x10 reverse strand.
        const char* kind = (flag & 0x100u) != 0 ? "secondary" : (flag & 0x800u) != 0 ? "supplementary" : "primary";
        for (const auto& bed_line : line.bed_lines) {
            auto bed = split_tabs(bed_line);
            // Short BED lines are padded to six fields and missing cells show "-". The fifth field
            // is not carried over. "chr1\t100\t200\tgeneA\t0\t+" yields chr1, 100, 200, geneA and
            // +.
            bed.resize(std::max<std::size_t>(bed.size(), 6));
            const auto field = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
            m_bed_hits_pending += read_id + '\t' + kind + '\t' + ((flag & 0x10u) != 0 ? "-" : "+") + '\t' +
                                  field(bed[0]) + '\t' + field(bed[1]) + '\t' + field(bed[2]) + '\t' +
                                  field(bed[3]) + '\t' + field(bed[5]) + '\n';
            ++hits;
        }
    }
    return hits;
}

bool Outputs::open(const OutputSettings& settings, bool resume, const std::unordered_set<std::string>& earlier_reads,
                   std::string& error) {
    // Later calls (sink_for, write_read, summary_path) read this copy, not the caller's settings.
    m_settings = settings;
    std::error_code ec;
    if (settings.stream) {
        return open_stream(error);
    }
    std::filesystem::create_directories(settings.folder, ec);
    if (ec) {
        error = "cannot create " + settings.folder.string() + ": " + ec.message();
        return false;
    }
    // Recorded before any call is written, and whole or not at all, so that every folder that
    // holds calls says which options made them.
    const auto options_path = settings.folder / RUN_OPTIONS_FILE;
    // An existing record is left as it is. A new one is written to .part and renamed, so the
    // folder never holds a partial record.
    if (!std::filesystem::exists(options_path, ec)) {
        auto part = options_path;
        part += ".part";
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << RUN_OPTIONS_HEADER;
        for (const auto& [name, value] : settings.run_options) {
            out << name << '\t' << escape_cell(value) << '\n';
        }
        out.close();
        if (!out) {
            error = "cannot write " + part.string();
            return false;
        }
        std::filesystem::rename(part, options_path, ec);
        if (ec) {
            error = "cannot write " + options_path.string() + ": " + ec.message();
            return false;
        }
    }
    // The header is built before any sink opens, because open_file writes m_header into each BAM
    // file.
    if (settings.bam && !keel::bam::AlignmentFileHeader::from_text(bam_header_text(settings), m_header, error)) {
        error = "the server's alignment header is not usable: " + error;
        return false;
    }
    // Kept for sinks that sink_for opens later, so that a barcode folder first met during the run
    // is also rebuilt.
    m_settings.resume = resume;
    m_earlier_reads = earlier_reads;
    std::vector<std::string> folders;
    // Without demultiplexing, pass and fail are opened at once. With it, only resumed barcode
    // folders are opened here, and the rest open on their first read.
    if (!settings.demux) {
        folders = {"pass", "fail"};
    } else if (resume) {
        // Every barcode's calls of the earlier run are checked against its summary now, not
        // only those of barcodes this run meets again.
        for (const char* part : {"pass", "fail"}) {
            for (std::filesystem::directory_iterator it(settings.folder / part, ec), end; !ec && it != end;
                 it.increment(ec)) {
                if (it->is_directory(ec)) {
                    folders.push_back(std::string(part) + "/" + it->path().filename().string());
                }
            }
        }
    }
    for (const auto& folder : folders) {
        auto sink = std::make_unique<Sink>();
        if (!open_sink(*sink, folder, resume, earlier_reads, error)) {
            return false;
        }
        m_sinks.emplace(folder, std::move(sink));
    }

    // The summary keeps its whole lines; a line cut short is dropped.
    const auto path = summary_path();
    std::uintmax_t keep_bytes = 0;
    if (resume && std::filesystem::exists(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto last = text.rfind('\n');
        // Keeps up to and including the last line feed; 0 means nothing whole remains, and the
        // file is truncated and a fresh header written.
        keep_bytes = last == std::string::npos ? 0 : last + 1;
        std::filesystem::resize_file(path, keep_bytes, ec);
        if (ec) {
            error = "cannot repair " + path.string() + ": " + ec.message();
            return false;
        }
    }
    if (settings.bed_hits && !open_bed_hits(resume, earlier_reads, error)) {
        return false;
    }
    // Appends after the kept lines, or truncates when none were kept.
    m_summary.open(path, std::ios::binary | (keep_bytes > 0 ? std::ios::app : std::ios::trunc));
    if (keep_bytes == 0) {
        m_summary << SUMMARY_HEADER;
    }
    if (!m_summary.flush()) {
        error = cannot_write(path);
        return false;
    }
    m_open = true;
    return true;
}

// Stream mode: one sink under the key "-", no resume, no run-options record and no BED hits. The
// summary is written only when a summary file is named.
bool Outputs::open_stream(std::string& error) {
    if (m_settings.bam && !keel::bam::AlignmentFileHeader::from_text(bam_header_text(m_settings), m_header, error)) {
        error = "the server's alignment header is not usable: " + error;
        return false;
    }
    auto sink = std::make_unique<Sink>();
    if (!open_sink(*sink, "-", false, {}, error)) {
        return false;
    }
    m_sinks.emplace("-", std::move(sink));
    if (!m_settings.summary_file.empty()) {
        m_summary.open(m_settings.summary_file, std::ios::binary | std::ios::trunc);
        if (!(m_summary << SUMMARY_HEADER) || !m_summary.flush()) {
            error = cannot_write(m_settings.summary_file);
            return false;
        }
    }
    m_open = true;
    return true;
}

// Picks the sink for a call, opening its folder and file on first use.
bool Outputs::sink_for(bool passes, const std::string& barcode, Sink*& sink, std::string& error) {
    if (m_settings.stream) {
        sink = m_sinks.begin()->second.get();
        return true;
    }
    std::string folder = passes ? "pass" : "fail";
    if (m_settings.demux) {
        // A folder name whatever the server calls the arrangement.
        std::string name = barcode.empty() ? std::string("unclassified") : barcode;
        // Characters other than letters, digits, '-', '_' and '.' become '_', so "barcode 01/x"
        // gives "barcode_01_x". Different arrangements may map to one folder and then share its
        // sink.
        for (auto& c : name) {
            const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
            c = plain ? c : '_';
        }
        // "." and ".." would name the pass or fail folder itself or its parent, so they become
        // "_".
        if (name == "." || name == "..") {
            name = "_";
        }
        folder += "/" + name;
    }
    auto found = m_sinks.find(folder);
    if (found == m_sinks.end()) {
        auto opened = std::make_unique<Sink>();
        if (!open_sink(*opened, folder, m_settings.resume, m_earlier_reads, error)) {
            return false;
        }
        found = m_sinks.emplace(folder, std::move(opened)).first;
    }
    sink = found->second.get();
    return true;
}

bool Outputs::write_read(const apps::Read& read, const std::string& parent_id, const ReadContext& context,
                         std::string& error) {
    const std::string& file = context.file;
    const std::string read_id = read.get_by_name("read_id");
    const std::string sequence = read.get_sequence();
    const float qscore = value_or(read, "mean_qscore", 0.f);
    // A read with no sequence gets only a summary line. It goes to no call file, counts as
    // uncalled and is marked FALSE.
    const bool called = !sequence.empty();
    const bool passes = called && qscore >= m_settings.min_qscore;
    const float rate = value_or(read, "sampling_rate", 0.f);
    const auto samples = read.get_raw_data().size();
    const auto start = value_or<std::uint64_t>(read, "start_time", 0);

    std::vector<apps::Read::AlignmentSamLine> lines;
    // Alignment lines are extracted only when a BAM file or the BED table needs them.
    if (called && (m_settings.bam || m_settings.bed_hits)) {
        lines = read.extract_sam_and_bed_lines(m_settings.modbase_threshold);
    }
    const std::string bed_hits = m_settings.bed_hits ? std::to_string(add_bed_hits(read_id, lines)) : "-";
    if (called) {
        const std::string barcode = read.get_by_name("barcode_arrangement");
        Sink* target = nullptr;
        if (!sink_for(passes, barcode, target, error)) {
            return false;
        }
        Sink& sink = *target;
        // Rolls over to the next numbered file once this one holds reads_per_file calls; the new
        // file starts empty, not resumed.
        if (m_settings.reads_per_file > 0 && sink.reads_in_file >= m_settings.reads_per_file &&
            (!close_file(sink, error) ||
             !open_file(sink, sink.folder / file_name(sink.next_index++), false, m_earlier_reads, error))) {
            return false;
        }
        ++sink.reads_in_file;
        if (m_settings.bam) {
            // Tags of the input and of this run, which the server's records cannot know.
            std::string tags = "\tRG:Z:" + read_group_id(context.run.run_id, m_settings.config);
            if (!barcode.empty()) {
                tags += "\tBC:Z:" + barcode;
            }
            for (const auto& line : lines) {
                // In folders, pass and fail are told apart by the folder. On a stream, failing
                // calls carry the 0x200 flag instead.
                if (!sink.bam.write_sam_line((m_settings.stream && !passes ? with_qc_fail_flag(line.sam_line)
                                                                           : line.sam_line) +
                                                 tags,
                                             error)) {
                    error = sink.path.string() + ": " + error;
                    return false;
                }
            }
        } else {
            // The key=value fields the field's tools read first, then this program's own.
            const auto time = iso_time_after(context.run.exp_start_time, rate > 0 ? static_cast<double>(start) / rate : 0);
            std::ostringstream record;
            const auto key = [&](const char* name, const std::string& value) {
                if (!value.empty()) {
                    record << ' ' << name << '=' << escape_cell(value);
                }
            };
            record << '@' << read_id;
            key("runid", context.run.run_id);
            record << " read=" << context.read_number;
            key("ch", read.get_by_name("channel"));
            key("start_time", time);
            key("flow_cell_id", context.run.flow_cell_id);
            key("sample_id", context.run.sample_id);
            key("basecall_model_version_id", m_settings.config);
            key("barcode", barcode);
            if (m_settings.stream) {
                // Pass and fail share the stream: the header says which, as the summary does.
                key("passes_filtering", passes ? "TRUE" : "FALSE");
            }
            // Unlike the key fields above, these are always written; a missing value shows "-"
            // through cell.
            record << " parent_read_id=" << parent_id << " run_id=" << cell(read, "run_id")
                   << " channel=" << cell(read, "channel") << " mux=" << cell(read, "mux")
                   << " duration=" << seconds(static_cast<double>(samples), rate) << " qs=" << std::fixed
                   << std::setprecision(2) << qscore;
            record << '\n' << sequence << "\n+\n" << read.get_qstring() << '\n';
            if (!sink.fastq.write(record.str())) {
                error = cannot_write(sink.path);
                return false;
            }
        }
        ++(passes ? m_counts.pass : m_counts.fail);
        m_counts.bases += sequence.size();
    } else {
        ++m_counts.uncalled;
    }

    std::ostringstream line;
    line << read_id << '\t' << parent_id << '\t' << escape_cell(file) << '\t' << cell(read, "run_id") << '\t'
         << cell(read, "channel") << '\t' << cell(read, "mux") << '\t' << seconds(static_cast<double>(start), rate)
         << '\t' << seconds(static_cast<double>(samples), rate) << '\t' << samples << '\t' << sequence.size() << '\t'
         << std::fixed << std::setprecision(2) << qscore << '\t' << (passes ? "TRUE" : "FALSE") << '\t'
         << cell(read, "barcode_arrangement") << '\t' << cell(read, "alignment_genome") << '\t'
         << cell(read, "alignment_genome_start") << '\t' << cell(read, "alignment_genome_end") << '\t'
         << cell(read, "alignment_direction") << '\t' << cell(read, "alignment_mapping_quality") << '\t'
         << cell(read, "poly_tail_length") << '\t' << bed_hits << '\t';
    // The template is the read without the lead-in the server trimmed (adapter, stall).
    const auto trimmed = std::min<std::uint64_t>(value_or<std::uint64_t>(read, "trimmed_samples", 0), samples);
    line << sequence.size() << '\t' << std::fixed << std::setprecision(2) << qscore << '\t'
         << seconds(static_cast<double>(start + trimmed), rate) << '\t'
         << seconds(static_cast<double>(samples - trimmed), rate) << '\t' << escape_cell(context.end_reason) << '\t'
         << optional_cell(read, "barcode_kit") << '\t' << optional_cell(read, "barcode_score") << '\t'
         << optional_cell(read, "alignment_identity") << '\t' << optional_cell(read, "alignment_accuracy") << '\t'
         << alignment_length(read) << '\t' << (m_settings.bed_hits ? bed_hits : std::string()) << '\n';
    // Queued, not written: the line reaches the summary only in flush, after the call itself.
    m_summary_pending += line.str();
    return true;
}

bool Outputs::write_group(const std::vector<apps::Read>& group, const ReadContext& context, std::string& error) {
    if (group.empty()) {
        return true;
    }
    // Every read of the group, the first included, records the first read's id as its parent.
    const std::string parent_id = group.front().get_by_name("read_id");
    for (const auto& read : group) {
        if (!write_read(read, parent_id, context, error)) {
            return false;
        }
    }
    // A group counts as one input read, and its samples are taken from the first read only. A
    // write that fails leaves the group's earlier lines queued but not counted.
    ++m_counts.input_reads;
    m_counts.samples += group.front().get_raw_data().size();
    return true;
}

// The order here matters for resume: a summary line marks a read as done, so call files and BED
// hits are flushed before the summary lines are written.
bool Outputs::flush(std::string& error) {
    for (auto& [folder, sink] : m_sinks) {
        const bool flushed = m_settings.bam ? sink->bam.flush(error) : sink->fastq.flush();
        if (!flushed) {
            error = error.empty() ? cannot_write(sink->path) : "cannot write " + sink->path.string() + ": " + error;
            return false;
        }
    }
    // The BED hits of the calls, then the summary lines that make them count as done.
    if (m_bed_hits.is_open()) {
        m_bed_hits << m_bed_hits_pending;
        m_bed_hits_pending.clear();
        if (!m_bed_hits.flush()) {
            error = cannot_write(m_settings.folder / BED_HITS_FILE);
            return false;
        }
    }
    if (!m_summary.is_open()) {
        // Without a summary, as on a stream with no summary file, the queued lines are dropped.
        m_summary_pending.clear();
        m_bed_hits_pending.clear();
        return true;
    }
    m_summary << m_summary_pending;
    m_summary_pending.clear();
    if (!m_summary.flush()) {
        error = cannot_write(summary_path());
        return false;
    }
    return true;
}

bool Outputs::close(std::string& error, bool complete) {
    if (!m_open) {
        return true;
    }
    // Cleared first, so a second close after a failure returns at once.
    m_open = false;
    if (!flush(error)) {
        return false;
    }
    for (auto& [folder, sink] : m_sinks) {
        if (m_settings.bam) {
            if (!sink->bam.close(error)) {
                return false;
            }
            for (const auto& file : sink->files) {
                // Sorting happens only for a complete run. Stream sinks have an empty files list,
                // so their output is never sorted.
                if (m_settings.sort && complete && !sort_and_index_bam(file, m_settings.sort_memory, error)) {
                    return false;
                }
            }
        } else {
            if (!sink->fastq.close()) {
                error = cannot_write(sink->path);
                return false;
            }
        }
    }
    if (m_bed_hits.is_open()) {
        m_bed_hits.close();
        if (!m_bed_hits) {
            error = cannot_write(m_settings.folder / BED_HITS_FILE);
            return false;
        }
    }
    if (!m_summary.is_open()) {
        return true;
    }
    m_summary.close();
    if (!m_summary) {
        error = cannot_write(summary_path());
        return false;
    }
    return true;
}

}  // namespace ferry_basecall
