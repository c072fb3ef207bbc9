#pragma once
// The reference server's read traffic: reads come in as raw blocks or batches, wait in one
// bounded input queue, are called by worker threads and wait per client until the client
// pulls them back.
//
// Input. A read of several blocks is reassembled by read tag; it takes its place in the input
// queue at its first block, so NOT_READY is only ever the answer to a first block or a batch
// (the client treats NOT_READY on a later block as an error). A batch is taken whole whenever
// the queue is not full, so a batch larger than the queue is not refused forever. A client
// whose chunk size is set has each read cut to that many samples as it is taken.
//
// Priority. There is one input queue per client priority (high, medium, low), each bounded by
// the input queue size on its own, so a saturating low-priority client never makes a
// high-priority read wait for room. Workers always take the oldest read of the most urgent
// non-empty queue: reads are called in priority order, first in first out within a priority
// across all clients, and a high-priority read waits for no queued lower-priority read, only
// for the reads already being called. The order is strict: under a sustained load of
// higher-priority reads, lower-priority reads wait (starve) until that load eases; they are
// never dropped and never refused for it beyond their own queue being full.
//
// Output. A read split at open pores comes back as pieces with sub tags 1, 2, ..., each with
// its split point (first sample of the piece) and a strand id derived from the one before it;
// the read itself keeps sub tag 0 and carries the first molecule. The pieces are queued before
// their read, because the client parks pieces until the read they belong to comes back.
// GET_FIRST_CALLED_BLOCK answers, in completion order: a read longer than called_block_bases
// as its first called block (the rest with GET_NEXT_CALLED_BLOCK), else the run of finished
// reads that fit together in called_block_bases bases (at most 64) as RETURN_COMPLETED_BATCH,
// or alone as RETURN_FIRST_CALLED_BLOCK; NONE_PENDING (number 0) when nothing is finished.
//
// Analyses. Each read is called and analysed (analyses.h) by its worker, as its client's
// registration asked.
//
// Duplex. For a client that pairs duplex reads, a called read with channel, mux and run waits
// (held, with all its pieces) for another read of the same channel that is its complement
// (duplex.h): workers finish reads in any order, so the partner may have started before or
// after it, and the earlier of the two is the template. Pieces of one read may pair with each
// other too. A pair comes back as both reads flagged as duplex parents, and a duplex read made
// of the two, returned as a piece (the next free sub tag) of the read that completed the pair,
// before it. Held reads go back unpaired when more than MAX_HELD_PER_CHANNEL wait on one
// channel (the oldest first), when they have waited the duplex wait, and once the client sent
// NO_MORE_DATA and has nothing left to call.
//
// Lost reads. With the lose-reads knob on, a GET_FIRST_CALLED_BLOCK from a client that has
// reads anywhere in the pipeline drops all of them and is answered NONE_PENDING with number 1;
// `once` then switches the knob off, `sticky` keeps it on.
//
// Threads: the serving thread calls the request handlers, the workers call reads, any thread
// may turn the knobs. One mutex guards everything; reads are called, analysed and paired and
// replies encoded outside it. Pairing decisions are serialised by a second mutex, taken
// before the first, so that two reads completing at once still meet.

#include "ipc_tools/ipc_tools.h"
#include "reference_server/analyses.h"
#include "reference_server/called_blocks.h"
#include "reference_server/caller.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ferry_server {

// Scheduling classes, most urgent first.
constexpr std::size_t PRIORITY_CLASSES = 3;
// The class of a client priority as it travels with CONNECT (2 high ... 0 low).
std::size_t priority_class(std::uint32_t wire_priority);
// "high", "medium" or "low".
const char* priority_class_name(std::size_t priority_class);

struct QueueLength {
    std::size_t queued = 0;    // whole reads waiting for a worker
    std::size_t arriving = 0;  // reads whose blocks are still coming in
};

// One read taken up by a worker. Arrivals are numbered from 1 in the order reads were taken
// into the input queues; `arrivals_before` is how many had arrived when the worker took it, so
// a read that arrived before another was taken up can be told from one that did not.
struct CallRecord {
    std::string client_uid;
    std::uint32_t read_tag = 0;
    std::size_t priority_class = 0;
    std::uint64_t arrival = 0;
    std::uint64_t arrivals_before = 0;
};

// Read counts as GET_STATISTICS reports them.
struct Statistics {
    std::uint64_t lifetime_reads_in = 0;
    std::uint64_t lifetime_reads_out = 0;
    std::uint64_t period_reads_in = 0;
    std::uint64_t period_reads_out = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> clients;  // (reads in, reads out)
};

enum class LoseReads {
    off,
    once,    // the next client that pulls with reads pending loses them; then off
    sticky,  // every pull of a client with reads pending loses them
};

// What tests observe of the traffic; these survive restart().
struct ReadCounters {
    std::uint64_t reads_received = 0;  // whole reads taken (every block arrived)
    std::uint64_t reads_called = 0;    // reads called and waiting for their client (or returned)
    std::uint64_t reads_returned = 0;  // reads and pieces sent back (first blocks and batch entries)
    std::uint64_t not_ready = 0;       // NOT_READY answers
    std::uint64_t reads_lost = 0;      // dropped by lose-reads, DISCONNECT or restart
    std::uint64_t no_more_data = 0;    // NO_MORE_DATA requests
};

class ReadPipeline {
public:
    ReadPipeline();
    // Stops the workers.
    ~ReadPipeline();
    ReadPipeline(const ReadPipeline&) = delete;
    ReadPipeline& operator=(const ReadPipeline&) = delete;

    // Starts the configured number of workers (again after stop_workers).
    void start_workers();
    // Joins the workers promptly: a processing delay is cut short and its read stays queued.
    void stop_workers();

    static constexpr std::size_t MAX_HELD_PER_CHANNEL = 4;
    // Reads kept in the call log (the oldest go first).
    static constexpr std::size_t CALL_LOG_SIZE = 65536;

    // Clients, as they register and leave. `priority` is the client's as it travels with
    // CONNECT (2 high, 1 medium, 0 low; above 2 counts as high).
    void add_client(const std::string& client_uid, std::shared_ptr<const Analyses> analyses,
                    std::uint32_t priority = 1);
    // Drops the client and every read of it.
    void remove_client(const std::string& client_uid);
    // Drops every client and read, and the statistics: a restarted server.
    void clear();

    // Request handlers: each returns the reply. A connection id that is not a client here is
    // answered CLIENT_NOT_RECOGNISED; malformed read traffic is answered BAD_REQUEST.
    ipc_tools::Message pass_block(const std::string& client_uid, const skiff_ipc::ReadBlockData& block);
    ipc_tools::Message pass_batch(const std::string& client_uid, const skiff_ipc::ReadBatchData& batch);
    ipc_tools::Message get_first_called_block(const std::string& client_uid, bool with_moves);
    ipc_tools::Message get_next_called_block(const std::string& client_uid, std::uint32_t read_tag,
                                             const std::string& strand_id);
    ipc_tools::Message no_more_data(const std::string& client_uid);

    // Counts in and out, one client entry per given id in that order; starts a new period.
    Statistics take_statistics(const std::vector<std::string>& client_uids);
    ReadCounters counters() const;
    // Reads waiting per priority (taken, or still arriving in blocks), most urgent first.
    std::array<QueueLength, PRIORITY_CLASSES> queue_lengths() const;
    // The most recent reads workers took up, in the order they took them.
    std::vector<CallRecord> call_log() const;

    // Knobs.
    // Each read is held this long by its worker before it is called (0: none).
    void set_processing_delay(std::chrono::milliseconds delay);
    // Reads waiting to be called (including reads still arriving in blocks) before first
    // blocks and batches are answered NOT_READY; 0 refuses every read.
    void set_input_queue_size(std::size_t reads);
    // Worker threads; 0 leaves reads queued until workers are added. Applies at once.
    void set_worker_count(unsigned count);
    // Bases per called block; longer reads come back in several blocks. 0 counts as 1.
    void set_called_block_bases(std::size_t bases);
    void set_lose_reads(LoseReads mode);
    // Reads are answered as soon as they are taken, with the caller's fixed tiny result,
    // without queue, workers or delay (for transport benchmarks).
    void set_null_caller(bool enabled);
    // A held read of a duplex client goes back unpaired after this long.
    void set_duplex_wait(std::chrono::milliseconds wait);

private:
    // Reads pair only within one channel, mux and run.
    struct PairingKey {
        std::int32_t channel = 0;
        std::int32_t mux = 0;
        std::string run_id;
        bool operator==(const PairingKey&) const = default;
    };
    // A read as it arrives.
    struct InputRead {
        std::uint32_t read_tag = 0;
        std::uint32_t sub_tag = 0;
        std::string read_id;
        std::string strand_id;
        std::uint64_t start_time = 0;
        std::uint64_t num_daqhost_events = 0;
        float daq_offset = 0.f;
        float daq_scaling = 0.f;
        float sampling_rate = 0.f;
        std::uint32_t blocks_expected = 1;
        std::uint32_t blocks_received = 0;
        std::vector<std::int16_t> samples;
        std::optional<PairingKey> pairing;
    };
    using CalledParts = std::vector<std::shared_ptr<CalledRead>>;  // a read and its pieces, in signal order
    // A called read of a duplex client waiting for its partner.
    struct Held {
        std::uint64_t id;
        PairingKey key;
        CalledParts parts;
        std::chrono::steady_clock::time_point since;
    };
    struct Job {
        std::string client_uid;
        std::uint64_t epoch;
        InputRead read;
        std::uint64_t arrival = 0;
    };
    // A read being returned in several called blocks.
    struct Sending {
        CalledReadPtr read;
        bool with_moves;
        std::uint32_t next_block;
        std::uint32_t num_blocks;
        std::size_t block_bases;  // as when the first block went out
    };
    struct Client {
        // Changes whenever the client's reads are dropped, so that workers discard late results.
        std::uint64_t epoch = 0;
        std::shared_ptr<const Analyses> analyses;
        std::size_t priority_class = 1;
        std::map<std::uint32_t, InputRead> arriving;
        std::size_t in_pipeline = 0;  // queued or being called
        std::deque<CalledReadPtr> finished;
        std::optional<Sending> sending;
        std::uint32_t reads_in = 0;
        std::uint32_t reads_out = 0;
        std::vector<Held> held;     // oldest first
        bool no_more_data = false;  // NO_MORE_DATA came after the last read taken
    };

    // A worker takes the oldest read of the most urgent queue. The urgent worker takes only
    // high-priority reads, and only while every worker is busy and one at least with a read of
    // lower priority: a high-priority read then waits for no lower-priority read at all, not
    // even one already being called (which can take far longer than a short chunk).
    void worker(bool urgent);
    // Without the lock: what a worker does with a read once it is called and analysed.
    void finish(const Job& job, CalledParts parts);
    void pair_and_finish(const Job& job, const Analyses& analyses, CalledParts parts);
    // With m_workers_mutex held.
    void launch_workers();
    void halt_workers();
    // All with the lock held.
    Client* find(const std::string& client_uid);
    std::size_t queue_occupancy(std::size_t priority_class) const;
    // The oldest read of the most urgent non-empty queue; false when all are empty.
    bool next_job(Job& job, std::size_t& priority_class);
    bool urgent_job(Job& job);
    void pop_job(std::size_t priority_class, Job& job);
    std::size_t priority_class_of(const Job& job) const;
    ipc_tools::Message refuse_not_ready();
    void take(const std::string& client_uid, Client& client, InputRead&& read);
    void drop_reads(const std::string& client_uid, Client& client);
    void count_out(Client& client, std::size_t reads);
    void push_finished(Client& client, const CalledParts& parts, const CalledParts& duplex_reads = {});
    // Sends back held reads: those past the duplex wait, or all once the client is done.
    void release_held(Client& client, bool all);
    void release_held_when_done(Client& client);

    static InputRead read_from_block(const skiff_ipc::ReadBlockData& block);
    static CalledParts called_reads(const InputRead& read, std::vector<CalledPiece>&& pieces,
                                    const std::string& model_version_id, std::uint32_t stride);

    std::mutex m_pairing_mutex;  // serialises pairing decisions; taken before m_mutex
    mutable std::mutex m_mutex;
    std::condition_variable m_work;    // a job was queued, or the workers must stop
    std::condition_variable m_urgent_work;  // the same for the urgent worker
    unsigned m_busy = 0;        // workers (not the urgent one) calling a read
    unsigned m_busy_lower = 0;  // those of them calling a read of less than high priority
    std::condition_variable m_wakeup;  // cuts processing delays short when the workers must stop
    bool m_stop_workers = false;
    std::mutex m_workers_mutex;  // serialises starting and stopping the worker threads; guards the two below
    std::vector<std::thread> m_workers;
    bool m_running = false;  // between start_workers and stop_workers

    std::map<std::string, Client> m_clients;
    std::array<std::deque<Job>, PRIORITY_CLASSES> m_queues;
    std::array<std::size_t, PRIORITY_CLASSES> m_arriving{};  // reads still arriving in blocks, per priority
    std::uint64_t m_arrivals = 0;
    std::deque<CallRecord> m_call_log;
    std::uint64_t m_next_epoch = 1;
    std::uint64_t m_next_held = 1;
    Statistics m_statistics;
    ReadCounters m_counters;

    // Knobs.
    unsigned m_worker_count = 2;
    std::chrono::milliseconds m_processing_delay{0};
    std::size_t m_input_queue_size = 200;
    std::size_t m_called_block_bases = 50000;
    LoseReads m_lose_reads = LoseReads::off;
    bool m_null_caller = false;
    std::chrono::milliseconds m_duplex_wait{10000};
    CallerSettings m_caller;
};

}  // namespace ferry_server
