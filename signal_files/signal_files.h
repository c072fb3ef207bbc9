#pragma once
// Raw-signal files as sequencers write them: SLOW5 (text) and BLOW5 (binary, compressed)
// through libslow5, FAST5 (HDF5, signal optionally VBZ-compressed; multi-read files, and
// the older single-read ones for reading) through libhdf5, and POD5 (Arrow tables in a
// container, VBZ signal) through this folder's own reader (pod5_files.cpp, arrow_file.cpp).
// This header is the library's whole interface, shared by ferry-basecall (discovery and
// reading), ferry-simulate (writing), the benchmarks and the tests: which files of the inputs
// are signal files, open any of them for reading, count its reads, create one to write.
//
// Not part of the readferry library. Failures are false with the reason in `error`, like the
// BAM utilities. Any thread may use any file; FAST5 calls take turns on one process-wide
// lock (HDF5's own thread safety is a build option), SLOW5 and POD5 files are independent of
// each other.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferry_files {

// One read of a signal file. Current in pA = (raw + offset) * range / digitisation.
struct SignalRead {
    std::string read_id;
    std::vector<std::int16_t> signal;
    double digitisation = 0;
    double offset = 0;
    double range = 0;
    double sampling_rate = 0;
    std::uint64_t start_time = 0;  // samples since the start of the run
    std::int32_t channel = 0;
    std::uint32_t mux = 0;
    std::int32_t read_number = 0;
    std::string run_id;
    // The run's, where the file carries them (empty otherwise): read groups and FASTQ headers
    // name them. The start time is as the file gives it, ISO 8601.
    std::string sample_id;
    std::string flow_cell_id;
    std::string exp_start_time;
    double median_before = 0;  // pA; 0 where the file has none
    std::string end_reason;    // as the file names it; empty where the file has none
    // The run's facts as text (key: value), shared by the reads of one run; null where the
    // reader gives none.
    std::shared_ptr<const std::map<std::string, std::string>> run_metadata;
};

enum class SignalFormat { slow5, blow5, fast5, pod5 };

// The format a file's extension names (".slow5", ".blow5", ".fast5", ".pod5"); nullopt otherwise.
std::optional<SignalFormat> format_of(const std::filesystem::path& path);
const char* extension_of(SignalFormat format);

// The signal files among `inputs`: files as given, folders searched recursively. Symbolic
// links to folders are followed, each folder searched once whatever the links to it (so a link
// back to a parent is no loop), and each file taken once whatever the spellings it was reached
// by ("runs ./runs", a folder and its parent): files and folders are told apart by their
// canonical paths. Folders and files this process may not read are named, never passed over.
// An input folder under which no signal file is found (counting those reached before by
// other paths) is a problem, like an input file that is not a signal file.
struct InputFiles {
    // Signal files, each once, sorted by the path they were first reached by.
    std::vector<std::filesystem::path> files;
    // What was found but cannot be read, each as "PATH: reason" (the reason as the operating
    // system gives it, e.g. "Permission denied").
    std::vector<std::string> skipped_files;
    std::vector<std::string> skipped_folders;
    // Inputs that are not signal files, folders without any, or nothing at all: a bad command
    // line.
    std::vector<std::string> problems;
};
InputFiles find_signal_files(const std::vector<std::filesystem::path>& inputs);

// Microseconds since 1970 (UTC) of an ISO 8601 time such as a run's start
// ("2023-03-27T05:54:59.593666+01:00", "...Z"; a time without a zone is UTC); nullopt when the
// text is none.
std::optional<std::int64_t> epoch_microseconds(const std::string& text);

// Reads one file from front to back.
class SignalFileReader {
public:
    virtual ~SignalFileReader() = default;
    // The next read. At the end returns false with `error` emptied; a damaged record or file
    // returns false with the reason (the reader is then done).
    virtual bool next(SignalRead& read, std::string& error) = 0;
};

// Opens a file of a format that format_of() knows. Fails for a file that cannot be opened
// or whose header is damaged.
std::unique_ptr<SignalFileReader> open_signal_file(const std::filesystem::path& path, std::string& error);

// The number of reads in a file without decoding their signal (BLOW5 records are skipped
// whole, FAST5 read groups counted). Fails as open_signal_file, and for a damaged record.
bool count_reads(const std::filesystem::path& path, std::uint64_t& count, std::string& error);

struct WriterOptions {
    // BLOW5 records and FAST5 and POD5 signal compressed (zlib + stream-vbyte; VBZ) or stored plain.
    bool compress = true;
};

class SignalFileWriter {
public:
    virtual ~SignalFileWriter() = default;
    // Appends one read. All reads of a file share the run id (and the run's sample, flow cell
    // and start time) of the first.
    virtual bool write(const SignalRead& read, std::string& error) = 0;
    // Completes the file; closing twice succeeds.
    virtual bool close(std::string& error) = 0;
};

// Creates (or truncates) a file of the given format. A POD5 file holds its reads until
// close() writes it whole.
std::unique_ptr<SignalFileWriter> create_signal_file(const std::filesystem::path& path, SignalFormat format,
                                                     const WriterOptions& options, std::string& error);

}  // namespace ferry_files
