/*
 * Collects signal files and streams their reads to a consumer through a bounded queue.
 * find_signal_files walks the inputs into one sorted list. ReadSource then runs two threads from
 * start(): a reader that pushes each read not named in the skip set, and a low-priority counter
 * that totals the reads for progress. The consumer pulls batches with take(). The queue, its
 * sample count, the done and stop flags and the failures are guarded by m_mutex. One condition
 * variable wakes both sides.
 */
#include "tools/ferry_basecall/read_source.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace ferry_basecall {

std::vector<std::filesystem::path> find_signal_files(const std::vector<std::filesystem::path>& inputs,
                                                     std::vector<std::string>& problems) {
    std::vector<std::filesystem::path> files;
    for (const auto& input : inputs) {
        std::error_code ec;
        if (std::filesystem::is_directory(input, ec)) {
            std::filesystem::recursive_directory_iterator it(
                input, std::filesystem::directory_options::skip_permission_denied, ec);
            for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                if (it->is_regular_file(ec) && ferry_files::format_of(it->path())) {
                    files.push_back(it->path());
                }
            }
            if (ec) {
                problems.push_back(input.string() + ": cannot be searched: " + ec.message());
            }
        } else if (std::filesystem::exists(input, ec)) {
            if (ferry_files::format_of(input)) {
                files.push_back(input);
            } else {
                problems.push_back(input.string() + ": not a signal file (.slow5, .blow5, .fast5 or .pod5)");
            }
        } else {
            problems.push_back(input.string() + ": no such file or folder");
        }
    }
    // Sorting and unique only merge inputs that give the very same path, such as a file named both
    // alone and inside a listed folder under the same spelling.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

ReadSource::ReadSource(std::vector<std::filesystem::path> files, std::unordered_set<std::string> skip, Limits limits)
    : m_files(std::move(files)), m_skip(std::move(skip)), m_limits(limits) {}

ReadSource::~ReadSource() {
    // Stopping first releases a reader blocked in push, so the join below cannot hang on a full
    // queue.
    stop();
    m_stop_counting = true;
    if (m_reader.joinable()) {
        m_reader.join();
    }
    if (m_counter.joinable()) {
        m_counter.join();
    }
}

void ReadSource::start() {
    m_reader = std::thread([this] {
        pthread_setname_np(pthread_self(), "signal_reader");
        read_files();
    });
    m_counter = std::thread([this] {
        pthread_setname_np(pthread_self(), "signal_counter");
        // Counting only feeds the progress display: it yields the processor to the real work.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
        count_files();
    });
}

void ReadSource::stop() {
    std::lock_guard lock(m_mutex);
    m_stop = true;
    m_changed.notify_all();
}

bool ReadSource::take(std::vector<SourceRead>& out, std::size_t max, std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, wait, [this] { return !m_queue.empty() || m_done; });
    // A max of zero takes nothing, and then the reader is not woken.
    const bool took = !m_queue.empty() && max > 0;
    while (!m_queue.empty() && max-- > 0) {
        m_queued_samples -= m_queue.front().read.signal.size();
        out.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
    }
    // The reading thread may be waiting for room for a read of any size.
    if (took) {
        m_changed.notify_all();
    }
    // False only once the reader has finished and everything it queued has been taken, so the
    // caller can tell that no reads remain from a mere timeout.
    return !(m_done && m_queue.empty());
}

bool ReadSource::push(SourceRead read) {
    std::unique_lock lock(m_mutex);
    const std::size_t samples = read.read.signal.size();
    m_changed.wait(lock, [&] {
        // An empty queue always admits the read, so a read bigger than the sample limit cannot
        // block forever. For example, with a limit of 1000 samples and 800 queued, a read of 300
        // waits, but a read of 5000 goes in once the queue is empty.
        return m_stop || m_queue.empty() ||
               (m_queue.size() < m_limits.reads && m_queued_samples + samples <= m_limits.samples);
    });
    if (m_stop) {
        return false;
    }
    m_queued_samples += samples;
    m_queue.push_back(std::move(read));
    m_changed.notify_all();
    return true;
}

void ReadSource::read_files() {
    for (std::size_t index = 0; index < m_files.size(); ++index) {
        std::string error;
        auto reader = ferry_files::open_signal_file(m_files[index], error);
        SourceRead next;
        next.file = index;
        while (reader && reader->next(next.read, error)) {
            if (m_skip.count(next.read.read_id) != 0) {
                ++m_skipped;
                continue;
            }
            m_samples += next.read.signal.size();
            // A refused push means stop() was called. Marking done wakes any consumer waiting in
            // take.
            if (!push(std::move(next))) {
                std::lock_guard lock(m_mutex);
                m_done = true;
                m_changed.notify_all();
                return;
            }
            // The moved-from read is replaced by a fresh one carrying the same file index, so
            // nothing of the last read leaks into the next.
            next = SourceRead{};
            next.file = index;
        }
        // Covers both a file that would not open and one that failed partway. Its error is kept
        // and the next file is still read.
        if (!error.empty()) {
            std::lock_guard lock(m_mutex);
            m_failures.push_back(error);
        }
    }
    std::lock_guard lock(m_mutex);
    m_done = true;
    m_changed.notify_all();
}

void ReadSource::count_files() {
    for (const auto& file : m_files) {
        // Stopping is checked only between files, so the destructor may wait for the file being
        // counted. An early stop leaves m_total_known false.
        if (m_stop_counting) {
            return;
        }
        std::uint64_t count = 0;
        std::string ignored;  // the reading thread reports a damaged file
        if (ferry_files::count_reads(file, count, ignored)) {
            m_total += count;
        }
    }
    m_total_known = true;
}

std::vector<std::string> ReadSource::failures() const {
    std::lock_guard lock(m_mutex);
    return m_failures;
}

}  // namespace ferry_basecall
