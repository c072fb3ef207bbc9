#pragma once
// Reads signal files on a thread of its own into a bounded queue, so that reading overlaps
// basecalling and memory stays bounded whatever the input size. A second thread counts the
// reads of every file meanwhile, for the progress display.

#include "signal_files/signal_files.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ferry_basecall {

// Why a read id cannot be written, empty when it can: it must be 1 to 254 printable ASCII
// characters without spaces, as SAM's QNAME and a FASTQ header's first word need.
std::string read_id_problem(const std::string& read_id);

// A read id as it can be shown on one line: characters outside printable ASCII as \xHH, a
// long id cut short with its length.
std::string printable_read_id(const std::string& read_id);

struct SourceRead {
    ferry_files::SignalRead read;
    std::size_t file = 0;  // index into files()
};

class ReadSource {
public:
    struct Limits {
        std::size_t reads = 256;
        std::size_t samples = std::size_t{32} << 20;  // a single longer read still passes alone
    };

    // The reads to call: those of `ids` when `by_id`, and of them the first `max_reads` met
    // (0: all). Reads done earlier count toward the number, so that a resumed run completes
    // the same reads.
    struct Selection {
        bool by_id = false;
        std::unordered_set<std::string> ids;
        std::uint64_t max_reads = 0;
    };

    // Reads whose id is in `skip` are left out (counted by skipped_reads()).
    ReadSource(std::vector<std::filesystem::path> files, std::unordered_set<std::string> skip, Limits limits,
               Selection selection);
    // Stops both threads.
    ~ReadSource();
    ReadSource(const ReadSource&) = delete;
    ReadSource& operator=(const ReadSource&) = delete;

    void start();
    // Moves up to `max` queued reads into `out`, waiting up to `wait` for the first. False
    // when the source is done and the queue empty.
    bool take(std::vector<SourceRead>& out, std::size_t max, std::chrono::milliseconds wait);
    // The reading thread stops at the next read.
    void stop();

    const std::vector<std::filesystem::path>& files() const { return m_files; }
    // Reads in all files, once counted (0 before). Files that fail to count add nothing.
    bool total_known() const { return m_total_known.load(); }
    std::uint64_t total_reads() const { return m_total.load(); }
    std::uint64_t skipped_reads() const { return m_skipped.load(); }
    std::uint64_t samples_read() const { return m_samples.load(); }
    // "path: reason" of every file that failed, in the order found.
    std::vector<std::string> failures() const;
    // Reads left out: an id that cannot be written, or met before in the input (the first is
    // called). Each as "ID of PATH: reason", in the order met, from the `first`; the first
    // thousand are kept, the rest only counted.
    std::uint64_t refused_reads() const { return m_refused.load(); }
    std::vector<std::string> refusals(std::size_t first = 0) const;
    // Ids of the selection that the inputs did not hold, once the reading is done.
    std::uint64_t selected_ids_missing() const { return m_ids_missing.load(); }

private:
    void read_files();
    void count_files();
    bool push(SourceRead read);

    const std::vector<std::filesystem::path> m_files;
    const std::unordered_set<std::string> m_skip;
    const Limits m_limits;
    const Selection m_selection;
    std::atomic<std::uint64_t> m_ids_missing{0};

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<SourceRead> m_queue;
    std::size_t m_queued_samples = 0;
    bool m_done = false;
    bool m_stop = false;
    std::vector<std::string> m_failures;
    std::vector<std::string> m_refusals;
    std::unordered_map<std::string, std::size_t> m_first_file;  // read id -> the file it came from first

    std::atomic<bool> m_total_known{false};
    std::atomic<std::uint64_t> m_total{0};
    std::atomic<std::uint64_t> m_skipped{0};
    std::atomic<std::uint64_t> m_refused{0};
    std::atomic<std::uint64_t> m_samples{0};
    std::atomic<bool> m_stop_counting{false};
    std::thread m_reader;
    std::thread m_counter;
};

}  // namespace ferry_basecall
