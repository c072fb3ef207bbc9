/*
 * Checks read ids and reads signal files on a reader thread into a queue bounded by read count and
 * sample count, while a low-priority counter thread sums the files' read counts for progress. The
 * consumer drains the queue with `take`, and `stop` or the destructor ends the reader. One mutex
 * and one condition variable guard the queue, the done and stop flags, failures and refusals, and
 * wake both sides: the reader waiting for room and the consumer waiting for reads. Counters read
 * from other threads are atomics.
 */
#include "tools/ferry-basecall/read_source.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace ferry_basecall {

namespace {

// SAM's limit on a query name, which BAM stores with its terminating zero in one byte.
constexpr std::size_t MAX_READ_ID = 254;
// Refused reads beyond these are counted, not named.
constexpr std::size_t MAX_REFUSALS_KEPT = 1000;

}  // namespace

// The first problem found is returned: empty, then too long, then the first bad character. A space
// gets its own message although it also falls outside '!'..'~'.
std::string read_id_problem(const std::string& read_id) {
    if (read_id.empty()) {
        return "the read id is empty";
    }
    if (read_id.size() > MAX_READ_ID) {
        return "the read id has " + std::to_string(read_id.size()) + " characters, more than the " +
               std::to_string(MAX_READ_ID) + " BAM allows";
    }
    for (const char c : read_id) {
        if (c == ' ') {
            return "the read id holds a space";
        }
        if (c < '!' || c > '~') {
            return "the read id holds a character outside printable ASCII";
        }
    }
    return {};
}

// Shows at most 64 characters and escapes backslash and quote as well, so the quoted text cannot
// be misread. Example: "a", tab, "b" gives 'a\x09b'; a 70-character id shows its first 64 followed
// by '...
std::string printable_read_id(const std::string& read_id) {
    constexpr std::size_t SHOWN = 64;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text = "'";
    for (std::size_t i = 0; i < read_id.size() && i < SHOWN; ++i) {
        const auto c = static_cast<unsigned char>(read_id[i]);
        if (c < ' ' || c > '~' || c == '\\' || c == '\'') {
            text += "\\x";
            text += HEX[c >> 4];
            text += HEX[c & 15];
        } else {
            text += static_cast<char>(c);
        }
    }
    text += read_id.size() > SHOWN ? "'..." : "'";
    return text;
}

ReadSource::ReadSource(std::vector<std::filesystem::path> files, std::unordered_set<std::string> skip, Limits limits,
                       Selection selection)
    : m_files(std::move(files)), m_skip(std::move(skip)), m_limits(limits), m_selection(std::move(selection)) {}

// `stop` wakes a reader blocked in `push`; the counter checks its flag only between files, so
// joining it can wait for one file's count.
ReadSource::~ReadSource() {
    stop();
    m_stop_counting = true;
    if (m_reader.joinable()) {
        m_reader.join();
    }
    if (m_counter.joinable()) {
        m_counter.join();
    }
}

// Both threads use this object, which is why the destructor joins them before members go away.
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

// Returns true while more reads may still come, even when this call moved none. With `max` 0
// nothing is moved and nobody is woken.
bool ReadSource::take(std::vector<SourceRead>& out, std::size_t max, std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, wait, [this] { return !m_queue.empty() || m_done; });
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
    return !(m_done && m_queue.empty());
}

// A read is admitted when the queue is empty, so a read over the sample limit still passes alone,
// or when both limits hold. Example: with 256 reads and 32 Mi samples allowed and 30 Mi samples
// queued, a 4 Mi-sample read waits for `take` to free room.
bool ReadSource::push(SourceRead read) {
    std::unique_lock lock(m_mutex);
    const std::size_t samples = read.read.signal.size();
    m_changed.wait(lock, [&] {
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

// Order matters: the id filter comes first, refused reads do not count toward `max_reads`, skipped
// reads do count, and only pushed reads add to the sample total.
void ReadSource::read_files() {
    std::uint64_t selected = 0;
    const bool limited = m_selection.max_reads > 0;
    for (std::size_t index = 0; index < m_files.size() && !(limited && selected >= m_selection.max_reads); ++index) {
        std::string error;
        auto reader = ferry_files::open_signal_file(m_files[index], error);
        SourceRead next;
        next.file = index;
        while (reader && reader->next(next.read, error)) {
            if (m_selection.by_id && m_selection.ids.count(next.read.read_id) == 0) {
                continue;  // not asked for: not checked either
            }
            if (limited && selected >= m_selection.max_reads) {
                break;
            }
            // Checked here, where the read is met, so that one bad read costs only itself.
            std::string refusal;
            if (const auto problem = read_id_problem(next.read.read_id); !problem.empty()) {
                refusal = printable_read_id(next.read.read_id) + " of " + m_files[index].string() + ": " + problem;
            } else if (const auto [first, added] = m_first_file.emplace(next.read.read_id, index); !added) {
                refusal = next.read.read_id + " of " + m_files[index].string() + ": met before in " +
                          m_files[first->second].string();
            }
            if (!refusal.empty()) {
                ++m_refused;
                std::lock_guard lock(m_mutex);
                if (m_refusals.size() < MAX_REFUSALS_KEPT) {
                    m_refusals.push_back(std::move(refusal));
                }
                continue;
            }
            ++selected;
            if (m_skip.count(next.read.read_id) != 0) {
                ++m_skipped;
                continue;
            }
            m_samples += next.read.signal.size();
            if (!push(std::move(next))) {
                std::lock_guard lock(m_mutex);
                m_done = true;
                m_changed.notify_all();
                return;
            }
            // `next` was moved from, so it is rebuilt before the reader fills it again.
            next = SourceRead{};
            next.file = index;
        }
        // A file that fails to open or breaks part way is recorded, and reading goes on with the
        // next file.
        if (!error.empty()) {
            std::lock_guard lock(m_mutex);
            m_failures.push_back(error);
        }
    }
    // Computed only when every file was read; when `max_reads` stopped the reading early, unread
    // ids cannot be called missing.
    if (m_selection.by_id && !(limited && selected >= m_selection.max_reads)) {
        m_ids_missing = m_selection.ids.size() - std::min<std::uint64_t>(selected, m_selection.ids.size());
    }
    std::lock_guard lock(m_mutex);
    m_done = true;
    m_changed.notify_all();
}

// `m_total` grows file by file while counting goes on, then is capped by the selection. Example:
// 1000 reads in the files, 50 ids and `max_reads` 20 give 20.
void ReadSource::count_files() {
    for (const auto& file : m_files) {
        if (m_stop_counting) {
            return;
        }
        std::uint64_t count = 0;
        std::string ignored;  // the reading thread reports a damaged file
        if (ferry_files::count_reads(file, count, ignored)) {
            m_total += count;
        }
    }
    // A selection calls fewer reads than the files hold.
    std::uint64_t total = m_total;
    if (m_selection.by_id) {
        total = std::min<std::uint64_t>(total, m_selection.ids.size());
    }
    if (m_selection.max_reads > 0) {
        total = std::min(total, m_selection.max_reads);
    }
    m_total = total;
    m_total_known = true;
}

std::vector<std::string> ReadSource::failures() const {
    std::lock_guard lock(m_mutex);
    return m_failures;
}

// A `first` past the end yields an empty list, so a caller can fetch only refusals added since its
// last call.
std::vector<std::string> ReadSource::refusals(std::size_t first) const {
    std::lock_guard lock(m_mutex);
    return {m_refusals.begin() + static_cast<long>(std::min(first, m_refusals.size())), m_refusals.end()};
}

}  // namespace ferry_basecall
