#pragma once
// The read traffic of one connection: keep the line alive, push queued reads to the server,
// pull called reads back and decode them into their read holders, and tell the server when
// no more reads will come. Runs on the client's worker thread.

#include "common/trace.h"
#include "interfaces/read_holder.h"
#include "ipc_tools/ipc_tools.h"
#include "readferry/client_connection_state.h"
#include "readferry/read_buffer.h"
#include "readferry/request_broker_adapter.h"
#include "readferry/work_signal.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace readferry {

class AbstractReadProcessingProtocol {
public:
    virtual ~AbstractReadProcessingProtocol() = default;
    // Runs the traffic until the connection fails, an error is reported or stop() is called;
    // returns the error state that ended it (no_error after a stop).
    virtual ErrorState process_reads(ReadBuffer* read_buffer, RequestBrokerAdapter* request_broker) = 0;
    // Ends the current and every later process_reads at the start of its next pass.
    virtual void stop() = 0;
    // Called after every (re)connection, before process_reads.
    virtual void set_connection_id(std::string connection_id) = 0;
    // Ask the server to include move tables with every called read.
    virtual void set_enable_moves(bool enable_moves) = 0;
    // No more reads will come: NO_MORE_DATA is sent once the input queue has drained.
    virtual void set_no_more_data() = 0;
};

// How the worker paces the traffic while reads trickle in: the trade between the latency
// the client adds and the CPU it spends (every exchange costs the client tens of
// microseconds of a core in thread wake-ups). Full messages are never held back. The
// defaults are the latency end of the trade (measured: waiting longer saved processor time
// only once reads waited a millisecond or more).
struct TrafficPacing {
    // How long the first of the reads queued one at a time waits for others to travel with
    // it in one message.
    std::chrono::microseconds gather_wait{0};
    // How long after a pull that brought reads the next one comes (sooner after a push, or
    // after a pull that brought a full message's worth).
    std::chrono::microseconds pull_interval{50};
    // While pulls bring nothing the interval doubles, up to this.
    std::chrono::microseconds longest_pull_interval{1000};
};

class ReadProcessingProtocol : public AbstractReadProcessingProtocol,
                               private common::diagnostics::tracing::TraceDomain<ReadProcessingProtocol> {
public:
    ReadProcessingProtocol();
    ~ReadProcessingProtocol() override;
    ReadProcessingProtocol(const ReadProcessingProtocol&) = delete;
    ReadProcessingProtocol& operator=(const ReadProcessingProtocol&) = delete;

    ErrorState process_reads(ReadBuffer* read_buffer, RequestBrokerAdapter* request_broker) override;
    void stop() override;
    void set_connection_id(std::string connection_id) override;
    void set_enable_moves(bool enable_moves) override;
    void set_no_more_data() override;
    // Before process_reads.
    void set_pacing(const TrafficPacing& pacing) { m_pacing = pacing; }

    // What one reply may make the client allocate while it is decoded: FRAME_MULTIPLE times
    // the bytes of its frames (the reply and the further blocks it asks for), plus
    // SIGNAL_COPIES copies of the raw signal and the caller's metadata of each read it names
    // (a piece of a split read shares its read's signal but copies its metadata), plus
    // SLACK. FlatBuffers lets many entries point at the same table or text, so the sizes
    // stated in a reply are no bound on their own.
    static constexpr std::uint64_t FRAME_MULTIPLE = 16;
    static constexpr std::uint64_t SIGNAL_COPIES = 4;
    static constexpr std::uint64_t SLACK = std::uint64_t{1} << 20;
    // What the pieces of one read, parked until the read itself returns, may hold together
    // over all the replies that brought them: SIGNAL_COPIES copies of the read's signal and
    // metadata, plus PARKED_SLACK.
    static constexpr std::uint64_t PARKED_SLACK = std::uint64_t{64} << 10;
    static std::uint64_t parked_allowance(const interfaces::ReadHolder& read);

    // Turns one called read returned by the server into results on its read holder (or on a
    // new sub-read for a piece of a split read), fetching the read's further called blocks.
    // Nothing is written to the read before all its blocks are in. `frame_bytes`: the size
    // of the reply that holds the block. Returns the filled read, or null after setting the
    // error state (or, after a stop, with no error). Worker thread only; process_reads must
    // have been given the read buffer.
    interfaces::ReadHolder* process_read_message(RequestBrokerAdapter* request_broker,
                                                 const skiff_ipc::ReadBlockData* block, std::size_t frame_bytes);

    // Takes one reply to a pull into the read buffer as the pull step does (finished reads
    // handed over, further blocks of a long read fetched through the adapter). Returns false
    // after setting the error state. For a caller that holds the reply itself, such as the
    // fuzz target of the decoder.
    bool take_pull_reply(ReadBuffer* read_buffer, RequestBrokerAdapter* request_broker,
                         const ipc_tools::Message& reply);

    bool keep_alive() const;
    bool send_no_more_data(RequestBrokerAdapter* request_broker);
    const ErrorState& error_state() const { return m_error_state; }

private:
    using Clock = std::chrono::steady_clock;
    // Result of one push or pull step.
    enum class StepResult { work_done = 0, stop = 1, nothing_done = 2 };

    // When pulls are due. A pull follows every push (a quick server has the reads ready by
    // then) and otherwise comes when due: a pull interval after one that brought reads, at
    // once after one that brought a full message's worth, backing off while none come.
    class PullSchedule {
    public:
        explicit PullSchedule(const TrafficPacing& pacing) : m_pacing(pacing), m_backoff(pacing.pull_interval) {}
        bool due(Clock::time_point now) const { return now >= m_next; }
        Clock::time_point next() const { return m_next; }
        // Records a pull that brought `reads` (none when !brought_reads); true when the next
        // should follow at once.
        bool after_pull(bool brought_reads, std::size_t reads, Clock::time_point now);

    private:
        TrafficPacing m_pacing;
        Clock::time_point m_next{};  // at once to begin with
        Clock::duration m_backoff;   // the wait after a pull that brings nothing
    };
    struct PushStep {
        bool stop = false;
        bool pushed = false;
        bool server_not_ready = false;
        Clock::time_point push_at = Clock::time_point::max();  // when gathering reads are due
    };
    struct PassResult {
        bool stop = false;   // the error state says why (no error after a stop)
        bool again = false;  // work was done: the next pass follows at once
        bool server_not_ready = false;
        Clock::time_point push_at = Clock::time_point::max();
    };
    PassResult traffic_pass(RequestBrokerAdapter* request_broker, PullSchedule& pulls);
    bool line_and_buffer_ok(RequestBrokerAdapter* request_broker);
    PushStep push_step(RequestBrokerAdapter* request_broker);
    void wait_for_next_pass(WorkSignal& signal, std::uint64_t events_seen, const PassResult& pass,
                            const PullSchedule& pulls) const;

    // The bytes a reply may still make the client allocate (see FRAME_MULTIPLE).
    class ReplyBudget {
    public:
        explicit ReplyBudget(std::size_t frame_bytes) { add_frame(frame_bytes); }
        void add_frame(std::size_t bytes) { m_allowed += FRAME_MULTIPLE * bytes; }
        // The signal of a read the reply names, once per read.
        void add_read(const interfaces::ReadHolder& read);
        // False, taking nothing, when `bytes` would go past what is allowed.
        bool take(std::uint64_t bytes);
        std::uint64_t allowed() const { return m_allowed; }
        // Pieces of a read decoded from this reply so far, in bytes, and one more.
        std::uint64_t pieces(std::uint64_t read_tag) const;
        void add_piece(std::uint64_t read_tag, std::uint64_t bytes);

    private:
        std::uint64_t m_allowed = SLACK;
        std::uint64_t m_taken = 0;
        std::vector<std::uint64_t> m_reads;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> m_pieces;
    };

    // The results of one called read, kept apart from the read until all its blocks are in.
    struct DecodedRead {
        interfaces::ReadHolder* submitted = nullptr;
        std::uint64_t sub_tag = 0;
        interfaces::ReadHolder results;
    };

    // What decoding a first called block allocates (see decoding_cost).
    struct DecodingCost {
        std::uint64_t bytes = 0;
        std::uint64_t sam_bytes = 0;  // the SAM records, one line each
        std::uint64_t bed_bytes = 0;  // the BED lines, one line each
    };
    static DecodingCost decoding_cost(const skiff_ipc::ReadBlockData& block, const interfaces::ReadHolder& submitted);
    // A first called block that passed its checks: the read it belongs to (null when it did
    // not pass) and what decoding it costs.
    struct FirstBlock {
        interfaces::ReadHolder* submitted = nullptr;
        DecodingCost cost;
    };
    // What every block of a called read adds to, gathered before any is stored.
    struct CalledParts {
        std::string sequence;
        std::string qstring;
        std::vector<std::uint8_t> moves;
        std::vector<std::uint8_t> probabilities;
        std::uint64_t channels = 0;  // modification channels of the alphabet
        std::uint64_t sequence_length = 0;
    };

    // Fills `decoded` from a first called block and the further blocks it fetches; false
    // after setting the error state (no error after a stop). The steps below, in order.
    bool decode_called_read(RequestBrokerAdapter* request_broker, const skiff_ipc::ReadBlockData* block,
                            ReplyBudget& budget, DecodedRead& decoded);
    // The block is well formed, names a read of this client and its cost fits the budget.
    FirstBlock check_first_block(const skiff_ipc::ReadBlockData* block, ReplyBudget& budget);
    static void decode_read_metadata(const skiff_ipc::ReadBlockData& block, interfaces::ReadHolder& results);
    // False after setting the error state (a genome name too long for the table).
    bool decode_alignments(const skiff_ipc::CalledBlockData& called, const DecodingCost& cost,
                           interfaces::ReadHolder& results);
    static CalledParts first_called_parts(const skiff_ipc::ReadBlockData& block,
                                          const interfaces::ReadHolder& submitted);
    // Asks the server for blocks 2..n of the read and appends them; false after setting the
    // error state (no error after a stop).
    bool fetch_further_blocks(RequestBrokerAdapter* request_broker, const skiff_ipc::ReadBlockData& block,
                              ReplyBudget& budget, CalledParts& parts);
    // False after setting the error state (probabilities that do not fill their matrix).
    bool store_called_parts(CalledParts parts, std::uint32_t read_tag, interfaces::ReadHolder& results);
    // Writes the results into their read (or a new piece of it, made from the read as it was
    // submitted); returns that read.
    interfaces::ReadHolder* commit(DecodedRead& decoded);
    // Takes `bytes` from the budget or sets the error state that refuses the reply.
    bool charge(ReplyBudget& budget, std::uint64_t bytes, std::uint64_t read_tag);

    // One push exchange; a deferred pull reply is decoded while it waits for the answer.
    bool push_exchange(RequestBrokerAdapter* request_broker, ipc_tools::Message& request, ipc_tools::Message& reply);
    // Whether this pull reply can wait to be decoded until the next push is on its way:
    // none of its reads needs further blocks from the server.
    static bool can_defer(const ipc_tools::Message& reply);
    // Reads (and pieces) a pull reply returns.
    static std::size_t reads_in(const ipc_tools::Message& reply);
    // Decodes the deferred reply, if there is one, now; false after setting the error state.
    bool take_deferred_reply(RequestBrokerAdapter* request_broker);
    StepResult push_into_server(RequestBrokerAdapter* request_broker);
    StepResult push_batch(RequestBrokerAdapter* request_broker, ipc_tools::Message& message);
    StepResult push_single_read(RequestBrokerAdapter* request_broker, std::vector<ipc_tools::Message>& messages);
    StepResult pull_from_server(RequestBrokerAdapter* request_broker);
    StepResult handle_pull_reply(RequestBrokerAdapter* request_broker, const ipc_tools::Message& reply);
    bool should_send_no_more_data() const;
    // Cuts the worker's current wait short.
    void wake_worker() const;
    void set_error(ConnectionError error, std::string message);
    // Sets the error state and writes its text form as the record "process_read_message".
    void set_traced_decode_error(ConnectionError error, std::string message);

    ErrorState m_error_state;
    ReadBuffer* m_read_buffer = nullptr;
    bool m_enable_moves = false;
    std::string m_connection_id;
    mutable std::mutex m_mutex;
    bool m_stop = false;
    // The read buffer's signal while process_reads runs, so that stop() can wake the worker.
    std::shared_ptr<WorkSignal> m_work_signal;
    std::atomic<bool> m_no_more_data{false};
    std::atomic<bool> m_sent_no_more_data{false};
    // Set when the current reply was refused for the memory it would take.
    bool m_reply_too_large = false;
    // A pull's reply kept to be decoded while the next push waits for its answer, so that
    // decoding overlaps the server's work instead of adding to it; the wire carries the same
    // requests in the same order. Set when its decoding failed.
    ipc_tools::Message m_deferred_reply;
    bool m_deferred_failed = false;
    // Reads the last pull brought.
    std::size_t m_last_pull_reads = 0;
    TrafficPacing m_pacing;
};

}  // namespace readferry
