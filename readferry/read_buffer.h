#pragma once
// Every read of one client between the caller and the server: an input queue of reads with
// their prepared wire messages, the reads in flight, parked sub-reads and an output queue.
// Callers queue and collect from their own threads; the worker sends and receives.

#include "common/active_object.h"
#include "common/state_context.h"
#include "common/trace.h"
#include "interfaces/read_holder.h"
#include "ipc_tools/ipc_tools.h"
#include "readferry/client_connection_state.h"
#include "readferry/work_signal.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace readferry {

enum class BufferQueueReadsResult : std::int32_t {
    success = 0,              // every read was taken
    queue_full = 1,           // the input queue stayed full for the whole wait; nothing was taken
    not_accepting_reads = 2,  // no more reads are accepted, or a message could not be built
};

class ReadBuffer : public common::diagnostics::state::StateProvider,
                   private common::diagnostics::tracing::TraceDomain<ReadBuffer> {
public:
    // Trace domain of the metadata validation records only.
    struct MetadataValidationTrace {};
    using Batch = std::vector<interfaces::ReadHolder>;

    // Reads shorter than this many samples are returned at once without being sent.
    static constexpr std::uint64_t MIN_READ_SAMPLES = 100;
    // Reads queued one at a time that travel together in one message, at most. A server
    // counts its input queue in reads: a few at a time keep its NOT_READY meaningful.
    static constexpr std::size_t MAX_READS_TRAVELLING_TOGETHER = 16;

    ReadBuffer() = default;
    // Wakes every waiting caller and waits until all have left their queueing calls.
    ~ReadBuffer() override;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    // Configuration, before any other use. Samples per wire block and batching threshold;
    // 0 is refused (std::invalid_argument).
    void set_block_size(std::uint64_t block_size);
    // Batches the input queue holds before queueing callers wait; 0 means every caller waits
    // (until the wait time runs out).
    void set_max_input_queue_size(std::uint64_t size);
    // Reconnections a read may be in flight for before it is returned without results.
    void set_max_read_failures(std::uint64_t count);

    // Queues one read, waiting up to `wait_ms` milliseconds for room (0: no wait). On success
    // the read has been moved out of the argument.
    BufferQueueReadsResult queue_read(interfaces::ReadHolder& read, std::uint64_t wait_ms);
    // As queue_read; `reached_lock`, when given, is signalled once the call holds the lock
    // (and again when it returns), so a test knows the call has reached its wait.
    BufferQueueReadsResult testable_queue_read(interfaces::ReadHolder& read, std::uint64_t wait_ms,
                                               lumen::utils::concurrency::Flag* reached_lock);
    // Queues many reads: short ones straight to the output, long ones alone, the rest packed
    // into batches of at most a block. On success the list is empty; otherwise every read is
    // back in the list, in its original order. Read tags within one call must be unique.
    BufferQueueReadsResult queue_reads(std::list<interfaces::ReadHolder>& reads, std::uint64_t wait_ms);
    // As queue_reads; `before_short_reads`, when given, runs once the queued reads are in and
    // the lock is released, just before the short reads go to the output queue, so a test
    // can act in that gap.
    BufferQueueReadsResult testable_queue_reads(std::list<interfaces::ReadHolder>& reads, std::uint64_t wait_ms,
                                                const std::function<void()>& before_short_reads);
    // Moves every finished read, in order, to the end of `reads`.
    void get_reads_out(std::list<interfaces::ReadHolder>& reads);

    // Values tried, in all, for reads whose tag's low 32 bits another read held: the work of
    // finding them free wire tags.
    std::uint64_t wire_tag_probes() const;
    std::uint64_t num_submitted_reads() const;
    std::uint64_t num_queued_reads() const;
    std::uint64_t num_samples_in_queued_reads() const;
    std::uint64_t num_reads_out() const;
    // No read in flight and nothing queued (finished reads waiting to be collected do not count).
    bool all_reads_processed() const;
    ErrorState get_error_state() const;
    void report_state(common::diagnostics::state::StateLogger& logger) const override;

    // Worker side. Notified whenever reads are queued, and when the buffer stops taking
    // reads; the worker waits on it between passes.
    std::shared_ptr<WorkSignal> work_signal() const { return m_work_signal; }
    // The messages of the front entry, every one built; the input queue must not be empty.
    // Reads queued one at a time that fit in one block are encoded only here, when they are
    // about to be sent: those waiting at the front together, up to a block of samples,
    // become one entry and go as one batch (a lone one as its single block). An entry that
    // cannot be encoded gives an empty vector.
    std::vector<ipc_tools::Message>& next_read_messages();
    // As next_read_messages, for the worker that sends them: the blocks of a read longer
    // than a block stay empty here until encode_front_block builds each one as it is sent,
    // so that the read's samples are never held in all its blocks at once.
    std::vector<ipc_tools::Message>& next_read_messages_to_send();
    // Builds block `index` of the front entry's long read; false when it cannot be encoded.
    bool encode_front_block(std::size_t index);
    // What waits at the front of the input queue, for the worker's timing.
    struct FrontState {
        // The front holds only reads queued one at a time, too few to fill a message: they
        // may wait a little for others to travel with.
        bool gathering = false;
        // When the first of them was queued.
        std::chrono::steady_clock::time_point since{};
    };
    FrontState front_state() const;
    // The front entry was delivered: its reads are now in flight.
    void reads_submitted();
    // The read in flight that a server names by this wire tag, or null. Only 32 bits of a
    // tag travel: each read queued or in flight travels under a wire tag of its own, the low
    // 32 bits of its read tag or, when another read holds those, the next free value.
    interfaces::ReadHolder* get_submitted_read_holder(std::uint32_t wire_tag);
    // What a read's metadata holds, roughly: an entry's bookkeeping, its key and any text.
    static std::uint64_t metadata_bytes(const keel::data_wrappers::v2::Metadata& metadata);
    // What a piece of a split read holds apart from its read's signal, which it shares.
    static std::uint64_t piece_bytes(const interfaces::ReadHolder& piece);
    // What the pieces parked for a read in flight hold together (piece_bytes of each).
    std::uint64_t parked_piece_bytes(std::uint64_t read_tag) const;
    // Keeps a sub-read being filled by the decoder (an existing entry wins; entries do not
    // outlive a reconnection); returns it.
    interfaces::ReadHolder* add_temp_sub_read(interfaces::ReadHolder& sub_read);
    // A read in flight came back: to the output queue, followed by its parked sub-reads.
    // Throws std::out_of_range "map::at" for a tag that is not in flight.
    void read_retrieved(std::uint64_t read_tag);
    // A sub-read is complete: parked until its parent comes back (straight to the output
    // queue when the parent has already gone there).
    void sub_read_retrieved(std::uint64_t read_tag, std::uint64_t sub_tag);
    // Reads and sub-reads of one returned batch, in any order: pieces are parked first, so
    // each follows its parent.
    void reads_retrieved(const std::vector<interfaces::ReadHolder*>& reads);
    // A read returned unsent (too short to call): to the output queue with an empty sequence
    // and quality string, as a read called into no bases.
    void put_read_on_output_queue(interfaces::ReadHolder& read);
    void set_no_more_data();
    void set_error_state(const ErrorState& error_state);
    void clear_submitted_reads();
    // Once no worker uses the buffer: moves every read still queued or in flight, uncalled,
    // to the end of `reads` (pieces the server split off them are dropped: a new call splits
    // again), so that a connection that ended early loses none.
    void take_unfinished_reads(std::list<interfaces::ReadHolder>& reads);
    // On every (re)connection: requeues everything queued or in flight, with messages for the
    // new id, and drops half-filled sub-reads; reads in flight too often are returned without
    // results instead, each followed by its parked sub-reads.
    void set_connection_id(std::string connection_id);

    // Checks that a read's barcoding metadata is all there or all absent, and records a
    // finding with `note` (only while the validation trace is switched on).
    static void validate_and_trace_metadata(const interfaces::ReadHolder& read, const std::string& note);

private:
    // The reads of one queueing call, sorted, with their wire tags and messages.
    struct Prepared {
        std::multimap<std::uint64_t, std::size_t> positions;  // read tag -> place in the call
        std::vector<interfaces::ReadHolder> short_reads;       // straight to the output
        std::vector<Batch> singles;                            // batches of one read, sent in blocks
        std::vector<Batch> batches;                            // packed reads, one message each
        std::vector<std::uint32_t> single_wire_tags;
        std::vector<std::vector<std::uint32_t>> batch_wire_tags;
        std::vector<std::uint64_t> reserved_read_tags;  // whose wire tags this call holds
        std::vector<std::vector<ipc_tools::Message>> single_messages;
        std::vector<ipc_tools::Message> batch_messages;
    };
    struct QueueCall;
    // The steps of queueing, in order (enqueue runs them).
    BufferQueueReadsResult enqueue(std::list<interfaces::ReadHolder>& reads, std::uint64_t wait_ms,
                                   const QueueCall& call);
    Prepared sort_for_queueing(std::list<interfaces::ReadHolder>& reads, bool one_read) const;
    // With the lock held.
    void reserve_wire_tags(Prepared& prepared);
    // The refusal's text when a read cannot be encoded, else null.
    const char* build_messages(Prepared& prepared, const std::string& connection_id, const QueueCall& call) const;
    // With the lock held: waits for room and queues every read that travels.
    BufferQueueReadsResult queue_prepared(std::unique_lock<std::mutex>& lock, Prepared& prepared,
                                          std::uint64_t wait_ms, const std::string& connection_id,
                                          const QueueCall& call);
    static void put_reads_back(Prepared& prepared, std::list<interfaces::ReadHolder>& reads);

    // Every message built here carries its reads' samples; each read then reads its samples
    // from the frame instead of holding a second copy (see DataSetData::read_elsewhere).
    // A read of one block gets its message; a longer read gets one empty message per block,
    // each built when it is sent (encode_front_block).
    std::vector<ipc_tools::Message> create_read_messages(interfaces::ReadHolder& read, std::uint32_t wire_tag,
                                                         const std::string& connection_id) const;
    // Block `index` of `blocks` of a read; an empty message when it cannot be encoded.
    ipc_tools::Message create_read_block(const interfaces::ReadHolder& read, std::uint64_t index,
                                         std::uint64_t blocks, std::uint32_t wire_tag,
                                         const std::string& connection_id) const;
    // One wire tag per read, in order.
    ipc_tools::Message create_reads_message(const std::vector<interfaces::ReadHolder*>& reads,
                                            const std::vector<std::uint32_t>& wire_tags,
                                            const std::string& connection_id) const;
    ipc_tools::Message create_reads_message(Batch& reads, const std::vector<std::uint32_t>& wire_tags,
                                            const std::string& connection_id) const;
    // Throws what encoding the read would throw, without copying its samples.
    void check_encodable(const interfaces::ReadHolder& read) const;
    // Encodes the deferred reads at the front of the input queue (worker only).
    void encode_front_entry();
    static bool all_valid(const std::vector<ipc_tools::Message>& messages);
    std::string connection_id_snapshot() const;

    // All with the lock held.
    // A wire tag for a read entering the buffer, held until the read leaves it.
    std::uint32_t reserve_wire_tag(std::uint64_t read_tag);
    void release_wire_tag(std::uint64_t read_tag);
    std::uint32_t wire_tag_of(std::uint64_t read_tag) const;
    bool wait_for_room(std::unique_lock<std::mutex>& lock, std::uint64_t wait_ms, BufferQueueReadsResult& result);
    void push_batch(Batch&& batch, std::vector<ipc_tools::Message>&& messages);
    void requeue(interfaces::ReadHolder&& read);
    void retrieve_read(std::uint64_t read_tag);
    void retrieve_sub_read(std::uint64_t read_tag, std::uint64_t sub_tag);
    void release_parked_sub_reads(std::uint64_t read_tag);
    std::string summary() const;
    void leave_queueing_call();

    mutable std::mutex m_mutex;
    std::condition_variable m_input_queue_event;
    std::deque<Batch> m_queued_reads;
    // When each entry of m_queued_reads was queued.
    std::deque<std::chrono::steady_clock::time_point> m_queued_since;
    std::map<std::uint64_t, interfaces::ReadHolder> m_submitted_reads;
    // The read tag of every wire tag held by a read queued or in flight, and the wire tags
    // that are not the low 32 bits of their read's tag (another read held those).
    std::unordered_map<std::uint32_t, std::uint64_t> m_wire_tags;
    std::unordered_map<std::uint64_t, std::uint32_t> m_diverted_wire_tags;
    // Where the search for a free wire tag goes on from, and how many values it has tried.
    std::uint32_t m_spare_wire_tag = 0x80000000u;
    std::uint64_t m_wire_tag_probes = 0;
    std::map<std::uint64_t, std::uint32_t> m_resubmission_counts;
    std::map<std::pair<std::uint64_t, std::uint64_t>, interfaces::ReadHolder> m_temp_sub_reads;
    std::list<std::vector<ipc_tools::Message>> m_message_queue_in;
    std::list<interfaces::ReadHolder> m_reads_out;
    std::uint64_t m_num_queued_reads = 0;
    std::uint64_t m_num_samples_in_queued_reads = 0;
    std::uint64_t m_max_input_queue_size = 0;
    std::uint64_t m_block_size = 256000;
    std::uint64_t m_max_read_failures = 10;
    std::string m_connection_id;
    bool m_no_more_data = false;
    ErrorState m_error_state;
    std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, interfaces::ReadHolder>> m_sub_reads;
    // piece_bytes of the pieces in m_sub_reads, per read tag (an entry exactly when m_sub_reads has one).
    std::unordered_map<std::uint64_t, std::uint64_t> m_parked_piece_bytes;
    std::uint64_t m_num_queue_read_waiting_threads = 0;
    std::unique_ptr<lumen::utils::concurrency::Latch> m_queue_read_latch;
    // Shared with the read processing protocol, which may outlive a wait on it.
    std::shared_ptr<WorkSignal> m_work_signal = std::make_shared<WorkSignal>();
};

}  // namespace readferry
