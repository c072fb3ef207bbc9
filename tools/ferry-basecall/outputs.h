#pragma once
// What ferry-basecall writes into its output folder:
//   pass/reads.fastq, fail/reads.fastq   (or reads.bam) calls split on mean q-score
//   summary.tsv                          one line per called read (and per piece of a split read)
//   bed_hits.tsv                         with a bed file: one line per read and BED interval hit
// The summary is written after the calls it lists have reached the operating system, so that
// an interrupted run can be resumed from it: the reads it lists are done, anything else in the
// call files is dropped when a resumed run starts.

#include "apps/read.h"
#include "bam/bam_file.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ferry_basecall {

// What the input says about a read's run, which the server does not carry back.
struct RunInfo {
    std::string run_id;
    std::string sample_id;
    std::string flow_cell_id;
    std::string exp_start_time;  // ISO 8601, as the signal file gives it
};

// What a written read needs from its input beside the call.
struct ReadContext {
    std::string file;  // the signal file's name
    RunInfo run;
    std::int32_t read_number = 0;
    std::string end_reason;  // as the signal file gives it, empty when it does not
};

// The read group of a run's reads called with `config`: one per run and configuration.
std::string read_group_id(const std::string& run_id, const std::string& config);

// The time `seconds` after `start` (ISO 8601: date, time, optional fraction and zone) as ISO
// 8601 in UTC with milliseconds; empty when `start` is not such a time.
std::string iso_time_after(const std::string& start, double seconds);

// The options that shape a run's output, as (option, value) pairs.
using RunOptions = std::vector<std::pair<std::string, std::string>>;

struct OutputSettings {
    std::filesystem::path folder;
    bool bam = false;
    float min_qscore = 9.f;
    float modbase_threshold = 5.f;
    bool bed_hits = false;
    bool demux = false;     // one output per barcode arrangement: pass/barcode01/, pass/unclassified/
    bool resume = false;
    // Calls to standard output (pass and fail together, each marked), the summary to
    // `summary_file` when one is named; no folder, no run record, no bed_hits.tsv.
    bool stream = false;
    // BAM sorted by coordinate with its .bai once the run completes, sorting in about this
    // much memory.
    bool sort = false;
    bool compress = false;            // gzip FASTQ (reads.fastq.gz)
    std::uint64_t reads_per_file = 0;  // 0: one file; else reads_0.fastq, reads_1.fastq, ...
    std::size_t sort_memory = std::size_t{512} << 20;
    std::filesystem::path summary_file;  // a bed file was given: bed_hits.tsv and the summary's hit counts
    // The header of the server's alignment index (empty without one) and our @PG line.
    std::string server_header;
    std::string program_version;  // the package's, as --version prints it
    std::string library_version;  // in the @PG line's description
    std::string command_line;
    std::string config;         // the basecalling configuration: read groups, FASTQ headers
    std::vector<RunInfo> runs;  // one @RG line each
    // Recorded in the folder when a run starts there (run_options.tsv).
    RunOptions run_options;
};

struct OutputCounts {
    std::uint64_t input_reads = 0;  // groups written: one per input read
    std::uint64_t pass = 0;
    std::uint64_t fail = 0;
    std::uint64_t uncalled = 0;     // came back without a sequence (too short to call)
    std::uint64_t bases = 0;
    std::uint64_t samples = 0;
};

// The reads an earlier run in `folder` completed, from its summary: the input reads (parent
// read ids) and every read written (read ids). False with the reason when the summary cannot
// be read; a folder without a summary has none done.
bool read_earlier_run(const std::filesystem::path& folder, std::unordered_set<std::string>& input_reads,
                      std::unordered_set<std::string>& output_reads, std::string& error);

// What in `folder` shows that an earlier run wrote there (its summary, its options, or any file
// under pass/ or fail/), as a path relative to the folder; empty when nothing does.
std::string earlier_run_evidence(const std::filesystem::path& folder);

// The options an earlier run in `folder` recorded. False with the reason when they cannot be
// read; `found` tells whether the folder holds a record at all.
bool read_run_options(const std::filesystem::path& folder, RunOptions& options, bool& found, std::string& error);

// Where `now` differs from `earlier`, one "OPTION: earlier VALUE, now VALUE" each.
std::vector<std::string> run_option_differences(const RunOptions& earlier, const RunOptions& now);

// The file of a folder that records its run's options.
extern const char* const RUN_OPTIONS_FILE;

// A FASTQ file, plain or gzip-compressed; flushed so that what was flushed can be read back
// even when the process ends before closing it.
class FastqFile {
public:
    FastqFile() = default;
    FastqFile(const FastqFile&) = delete;
    FastqFile& operator=(const FastqFile&) = delete;
    ~FastqFile();
    // `path` "-" is standard output.
    bool open(const std::filesystem::path& path, bool gzip);
    bool write(const std::string& text);
    bool flush();
    bool close();
    bool is_open() const { return m_plain != nullptr || m_gzip != nullptr; }

private:
    std::FILE* m_plain = nullptr;
    void* m_gzip = nullptr;  // a gzFile
};

class Outputs {
public:
    // Creates the folders and files. With `resume`, keeps the calls of `earlier_reads` that
    // are in the files already (and nothing else), and appends to the summary.
    bool open(const OutputSettings& settings, bool resume, const std::unordered_set<std::string>& earlier_reads,
              std::string& error);
    // One completed read with the pieces the server split off, from signal file `file`.
    bool write_group(const std::vector<apps::Read>& group, const ReadContext& context, std::string& error);
    // Calls to the operating system first, then the summary lines of those calls.
    bool flush(std::string& error);
    // With `complete` (every read called), sorts and indexes the BAM files when asked to; an
    // interrupted run leaves them as written, for --resume.
    bool close(std::string& error, bool complete = true);

    const OutputCounts& counts() const { return m_counts; }
    std::filesystem::path summary_path() const;

private:
    struct Sink {
        std::filesystem::path folder;
        std::filesystem::path path;                // the file being written
        std::vector<std::filesystem::path> files;  // every file it wrote, for sorting
        FastqFile fastq;
        keel::bam::BamFileWriter bam;
        std::uint64_t reads_in_file = 0;
        std::size_t next_index = 0;  // of the next file, with reads_per_file
    };

    bool open_sink(Sink& sink, const std::string& name, bool resume, const std::unordered_set<std::string>& keep,
                   std::string& error);
    // Opens `path` for the sink; with `resume` keeps the calls of `keep` an earlier file there held.
    bool open_file(Sink& sink, const std::filesystem::path& path, bool resume,
                   const std::unordered_set<std::string>& keep, std::string& error);
    bool close_file(Sink& sink, std::string& error);
    std::string file_name(std::size_t index) const;
    bool write_read(const apps::Read& read, const std::string& parent_id, const ReadContext& context,
                    std::string& error);

    OutputSettings m_settings;
    keel::bam::AlignmentFileHeader m_header;
    // The output of a read: its folder under pass/ or fail/, opened when first needed.
    bool open_stream(std::string& error);
    bool sink_for(bool passes, const std::string& barcode, Sink*& sink, std::string& error);
    // By folder relative to the output folder ("pass", "fail/barcode03").
    std::map<std::string, std::unique_ptr<Sink>> m_sinks;
    std::unordered_set<std::string> m_earlier_reads;
    bool open_bed_hits(bool resume, const std::unordered_set<std::string>& keep, std::string& error);
    // Appends the BED hits of the read's alignments to the pending lines; their number.
    std::size_t add_bed_hits(const std::string& read_id, const std::vector<apps::Read::AlignmentSamLine>& lines);

    std::ofstream m_summary;
    std::string m_summary_pending;
    std::ofstream m_bed_hits;
    std::string m_bed_hits_pending;
    OutputCounts m_counts;
    bool m_open = false;
};

}  // namespace ferry_basecall
