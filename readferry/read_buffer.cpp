#include "readferry/read_buffer.h"

#include "data_wrappers/metadata_keys.h"
#include "ipc_tools/fbbuilder_read_helper.h"

#include <gsl/gsl>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace readferry {

using interfaces::ReadHolder;
using ipc_tools::Message;

namespace {

using ValidationTrace = common::diagnostics::tracing::TraceDomainHelper<ReadBuffer::MetadataValidationTrace>;

std::atomic<std::uint32_t> g_failed_validations{0};

// A read without a duration has no samples to send.
std::uint64_t duration_of(const ReadHolder& read) {
    const std::uint64_t* duration = nullptr;
    return read.metadata.extract(read_data::duration::name, duration) && duration != nullptr ? *duration : 0;
}

// The root table around a block or batch: version, connection id, union, identifier.
std::size_t root_capacity(const std::string& connection_id) { return 128 + connection_id.size(); }

// The messages of an entry whose read is encoded only when it is sent (see
// next_read_messages): none yet when it was queued alone, one empty message when it came
// as a batch of one, which is how it goes should it still be alone then.
std::vector<Message> deferred_as_block() { return {}; }
std::vector<Message> deferred_as_batch() {
    std::vector<Message> messages;
    messages.emplace_back();
    return messages;
}
bool is_deferred(const std::vector<Message>& messages) {
    return messages.empty() || (messages.size() == 1 && messages.front().empty());
}

// Once a read's samples are in a frame, the read reads them there: a read in flight holds
// its signal once. The frame's bytes live as long as the read or ZeroMQ needs them; the
// caller gets the signal back with the read. A read whose raw data is longer than what it
// sends keeps its own.
void read_samples_from_frame(ReadHolder& read, const Message& message, const skiff_ipc::ReadBlockData* block) {
    const auto raw = read.datasets.find(ReadHolder::dataset::raw_data);
    std::shared_ptr<const void> keeper = message.frame_bytes();
    if (raw == read.datasets.end() || block == nullptr || block->raw_data() == nullptr || keeper == nullptr ||
        raw->second.type() != keel::data_wrappers::v2::DataSetType::Int16 ||
        raw->second.count() != block->raw_data()->size() || raw->second.count() == 0) {
        return;
    }
    raw->second.read_elsewhere(std::move(keeper), block->raw_data()->data());
}

Message finish(flatbuffers::FlatBufferBuilder& builder, const std::string& connection_id, skiff_ipc::Content type,
               flatbuffers::Offset<void> content) {
    const skiff_ipc::ProtocolVersion version(ipc_tools::PROTOCOL_VERSION_MAJOR, ipc_tools::PROTOCOL_VERSION_MINOR,
                                             ipc_tools::PROTOCOL_VERSION_PATCH);
    builder.Finish(
        skiff_ipc::CreateMessageData(builder, &version, builder.CreateString(connection_id), type, content), "0022");
    return Message(builder);
}

}  // namespace

ReadBuffer::~ReadBuffer() {
    auto trace = create_trace("~ReadBuffer");
    lumen::utils::concurrency::Latch* latch = nullptr;
    {
        std::lock_guard lock(m_mutex);
        m_no_more_data = true;
        m_queue_read_latch = std::make_unique<lumen::utils::concurrency::Latch>(m_num_queue_read_waiting_threads);
        latch = m_queue_read_latch.get();
        trace.message("creating latch for thread count: " + std::to_string(m_num_queue_read_waiting_threads));
    }
    m_input_queue_event.notify_all();
    trace.message("notified m_input_queue_event");
    latch->wait();
    trace.message("m_queue_read_latch zeroed");
    std::lock_guard lock(m_mutex);
    trace.message("acquired queue mutex");
}

void ReadBuffer::set_block_size(std::uint64_t block_size) {
    write_trace("set_block_size", std::to_string(block_size));
    if (block_size == 0) {
        throw std::invalid_argument("The block size must be at least one sample.");
    }
    m_block_size = block_size;
}

void ReadBuffer::set_max_input_queue_size(std::uint64_t size) {
    write_trace("set_max_input_queue_size", std::to_string(size));
    m_max_input_queue_size = size;
}

void ReadBuffer::set_max_read_failures(std::uint64_t count) {
    write_trace("set_max_read_failures", std::to_string(count));
    m_max_read_failures = count;
}

std::string ReadBuffer::summary() const {
    return "queue(in) " + std::to_string(m_num_queued_reads) + " samples " +
           std::to_string(m_num_samples_in_queued_reads) + ", sent " + std::to_string(m_submitted_reads.size()) +
           ", queue(out) " + std::to_string(m_reads_out.size());
}

std::string ReadBuffer::connection_id_snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_connection_id;
}

bool ReadBuffer::all_valid(const std::vector<Message>& messages) {
    if (messages.empty()) {
        return false;
    }
    for (const auto& message : messages) {
        // The blocks of a long read may wait to be built until they are sent.
        if (message.empty() ? messages.size() == 1 : message.get_type() == ipc_tools::UNSET) {
            return false;
        }
    }
    return true;
}

std::uint32_t ReadBuffer::reserve_wire_tag(std::uint64_t read_tag) {
    auto wire_tag = static_cast<std::uint32_t>(read_tag);
    const auto [natural, taken] = m_wire_tags.try_emplace(wire_tag, read_tag);
    if (taken || natural->second == read_tag) {
        return wire_tag;
    }
    // Another read travels under these bits: the next free value of a cursor that only moves
    // on, so that the values it passed are not tried again and a read costs constant time
    // (amortised) however many share their bits (the buffer holds far fewer reads than there
    // are values).
    do {
        wire_tag = m_spare_wire_tag++;
        ++m_wire_tag_probes;
    } while (!m_wire_tags.try_emplace(wire_tag, read_tag).second);
    m_diverted_wire_tags.insert_or_assign(read_tag, wire_tag);
    return wire_tag;
}

std::uint32_t ReadBuffer::wire_tag_of(std::uint64_t read_tag) const {
    if (m_diverted_wire_tags.empty()) {
        return static_cast<std::uint32_t>(read_tag);
    }
    const auto diverted = m_diverted_wire_tags.find(read_tag);
    return diverted == m_diverted_wire_tags.end() ? static_cast<std::uint32_t>(read_tag) : diverted->second;
}

void ReadBuffer::release_wire_tag(std::uint64_t read_tag) {
    const std::uint32_t wire_tag = wire_tag_of(read_tag);
    if (const auto held = m_wire_tags.find(wire_tag); held != m_wire_tags.end() && held->second == read_tag) {
        m_wire_tags.erase(held);
    }
    if (!m_diverted_wire_tags.empty()) {
        m_diverted_wire_tags.erase(read_tag);
    }
}

std::vector<Message> ReadBuffer::create_read_messages(ReadHolder& read, std::uint32_t wire_tag,
                                                      const std::string& connection_id) const {
    std::vector<Message> messages;
    const std::uint64_t duration = duration_of(read);
    const std::uint64_t blocks = (duration + m_block_size - 1) / m_block_size;
    if (blocks > 1) {
        try {
            check_encodable(read);
        } catch (const std::exception& e) {
            // A read that cannot be encoded is reported like a message that could not be made.
            write_hftrace("create_read_messages", [&] { return std::string("could not encode read: ") + e.what(); });
            messages.emplace_back();
            return messages;
        }
        messages.resize(blocks);
        return messages;
    }
    if (blocks == 1) {
        messages.push_back(create_read_block(read, 0, 1, wire_tag, connection_id));
        if (messages.front().get_type() != ipc_tools::UNSET) {
            read_samples_from_frame(read, messages.front(), messages.front().get_message_data()->content_as_ReadBlockData());
        }
    }
    return messages;
}

Message ReadBuffer::create_read_block(const ReadHolder& read, std::uint64_t index, std::uint64_t blocks,
                                      std::uint32_t wire_tag, const std::string& connection_id) const {
    const std::uint64_t duration = duration_of(read);
    const std::uint64_t offset = index * m_block_size;
    const std::uint64_t length = offset < duration ? std::min(m_block_size, duration - offset) : 0;
    try {
        // Sized from the read's texts too: a builder that had to grow would allocate again and
        // copy the whole block a second time.
        flatbuffers::FlatBufferBuilder builder(
            ipc_tools::read_block_capacity(read, length) + root_capacity(connection_id), &ipc_tools::FramePool::instance());
        const auto block = ipc_tools::append_read_block_data(builder, read, length, index, blocks, offset, wire_tag);
        return finish(builder, connection_id, skiff_ipc::Content::ReadBlockData, block.Union());
    } catch (const std::exception& e) {
        write_hftrace("create_read_messages", [&] { return std::string("could not encode read: ") + e.what(); });
        return Message();
    }
}

Message ReadBuffer::create_reads_message(Batch& reads, const std::vector<std::uint32_t>& wire_tags,
                                         const std::string& connection_id) const {
    std::vector<ReadHolder*> pointers;
    pointers.reserve(reads.size());
    for (auto& read : reads) {
        pointers.push_back(&read);
    }
    return create_reads_message(pointers, wire_tags, connection_id);
}

void ReadBuffer::check_encodable(const ReadHolder& read) const {
    // A block of no samples at the read's end: every check of a real block (the raw dataset,
    // its type, its length against the duration, each metadata key) without the copy.
    flatbuffers::FlatBufferBuilder scratch(512);
    ipc_tools::append_read_block_data(scratch, read, 0, 0, 1, duration_of(read));
}

Message ReadBuffer::create_reads_message(const std::vector<ReadHolder*>& reads,
                                         const std::vector<std::uint32_t>& wire_tags,
                                         const std::string& connection_id) const {
    std::size_t capacity = root_capacity(connection_id) + 4 * reads.size();
    for (const auto* read : reads) {
        capacity += ipc_tools::read_block_capacity(*read, duration_of(*read));
    }
    Message message;
    try {
        flatbuffers::FlatBufferBuilder builder(capacity, &ipc_tools::FramePool::instance());
        std::vector<flatbuffers::Offset<skiff_ipc::ReadBlockData>> blocks;
        blocks.reserve(reads.size());
        for (std::size_t i = 0; i < reads.size(); ++i) {
            blocks.push_back(
                ipc_tools::append_read_block_data(builder, *reads[i], duration_of(*reads[i]), 0, 1, 0, wire_tags[i]));
        }
        const auto batch =
            skiff_ipc::CreateReadBatchDataDirect(builder, skiff_ipc::ReadBatchType::PASS_READ_BATCH, &blocks);
        message = finish(builder, connection_id, skiff_ipc::Content::ReadBatchData, batch.Union());
        if (message.get_type() == ipc_tools::UNSET) {
            return message;
        }
        const auto* sent = message.get_message_data()->content_as_ReadBatchData()->blocks();
        for (std::size_t i = 0; i < reads.size(); ++i) {
            read_samples_from_frame(*reads[i], message, sent->Get(static_cast<flatbuffers::uoffset_t>(i)));
        }
        return message;
    } catch (const std::exception& e) {
        write_hftrace("create_reads_message", [&] { return std::string("could not encode reads: ") + e.what(); });
        return Message();
    }
}

void ReadBuffer::leave_queueing_call() {
    --m_num_queue_read_waiting_threads;
    if (m_queue_read_latch) {
        m_queue_read_latch->count_down();
        write_trace("leave_queueing_call", "counted down latch. m_num_queue_read_waiting_threads: " +
                                               std::to_string(m_num_queue_read_waiting_threads));
    }
}

bool ReadBuffer::wait_for_room(std::unique_lock<std::mutex>& lock, std::uint64_t wait_ms,
                               BufferQueueReadsResult& result) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (m_queued_reads.size() >= m_max_input_queue_size) {
        if (m_no_more_data) {
            write_hftrace("wait_for_room", [] { return std::string("no more data"); });
            result = BufferQueueReadsResult::not_accepting_reads;
            return false;
        }
        if (m_input_queue_event.wait_until(lock, deadline) == std::cv_status::timeout &&
            m_queued_reads.size() >= m_max_input_queue_size && !m_no_more_data) {
            write_hftrace("wait_for_room", [] { return std::string("timeout"); });
            result = BufferQueueReadsResult::queue_full;
            return false;
        }
    }
    if (m_no_more_data) {
        result = BufferQueueReadsResult::not_accepting_reads;
        return false;
    }
    return true;
}

void ReadBuffer::push_batch(Batch&& batch, std::vector<Message>&& messages) {
    const std::uint64_t samples_before = m_num_samples_in_queued_reads;
    for (const auto& read : batch) {
        m_num_samples_in_queued_reads += duration_of(read);
    }
    const bool was_empty = m_queued_reads.empty();
    const bool single = batch.size() == 1 && is_deferred(messages);
    m_num_queued_reads += batch.size();
    m_queued_reads.push_back(std::move(batch));
    m_message_queue_in.push_back(std::move(messages));
    m_queued_since.push_back(std::chrono::steady_clock::now());
    // The worker is woken when there is something new to do at once: a first read to wait
    // for (it times the wait itself), a message ready to go, or enough single reads to fill
    // one. Waking it for every read queued one at a time would cost a wake-up per read.
    if (was_empty || !single || m_queued_reads.size() % MAX_READS_TRAVELLING_TOGETHER == 0 ||
        samples_before / m_block_size != m_num_samples_in_queued_reads / m_block_size) {
        m_work_signal->notify();
    }
}

ReadBuffer::FrontState ReadBuffer::front_state() const {
    std::lock_guard lock(m_mutex);
    FrontState state;
    if (m_queued_reads.empty()) {
        return state;
    }
    std::size_t reads = 0;
    std::uint64_t samples = 0;
    auto messages = m_message_queue_in.begin();
    for (auto batch = m_queued_reads.begin(); batch != m_queued_reads.end(); ++batch, ++messages) {
        if (!is_deferred(*messages) || batch->size() != 1) {
            return state;  // a message ready behind them: they go now
        }
        ++reads;
        samples += duration_of(batch->front());
        if (reads >= MAX_READS_TRAVELLING_TOGETHER || samples >= m_block_size) {
            return state;  // a full message
        }
    }
    state.gathering = true;
    state.since = m_queued_since.front();
    return state;
}

// Queueing one read and queueing many take the same path; what differs is data: how the
// reads are sorted (a read queued alone is sent as blocks of its own, so that it can still
// travel with the next reads), the texts of the refusals and the hooks tests wait on.
struct ReadBuffer::QueueCall {
    bool one_read = false;
    const char* trace_name = "";
    const char* read_failure = "";   // a read sent alone could not be encoded
    const char* batch_failure = "";  // a packed batch could not be encoded
    lumen::utils::concurrency::Flag* reached_lock = nullptr;
    const std::function<void()>* before_short_reads = nullptr;
};

BufferQueueReadsResult ReadBuffer::queue_read(ReadHolder& read, std::uint64_t wait_ms) {
    return testable_queue_read(read, wait_ms, nullptr);
}

BufferQueueReadsResult ReadBuffer::testable_queue_read(ReadHolder& read, std::uint64_t wait_ms,
                                                       lumen::utils::concurrency::Flag* reached_lock) {
    if (duration_of(read) < MIN_READ_SAMPLES) {
        put_read_on_output_queue(read);
        if (reached_lock != nullptr) {
            reached_lock->signal();
        }
        return BufferQueueReadsResult::success;
    }
    QueueCall call;
    call.one_read = true;
    call.trace_name = "queue_read";
    call.read_failure = "Failed to construct IPC message(s) for single read, possibly due to insufficient memory.";
    call.batch_failure = call.read_failure;
    call.reached_lock = reached_lock;
    std::list<ReadHolder> reads;
    reads.push_back(std::move(read));
    const BufferQueueReadsResult result = enqueue(reads, wait_ms, call);
    if (!reads.empty()) {
        read = std::move(reads.front());  // refused: the caller keeps the read
    }
    return result;
}

BufferQueueReadsResult ReadBuffer::queue_reads(std::list<ReadHolder>& reads, std::uint64_t wait_ms) {
    return testable_queue_reads(reads, wait_ms, {});
}

BufferQueueReadsResult ReadBuffer::testable_queue_reads(std::list<ReadHolder>& reads, std::uint64_t wait_ms,
                                                        const std::function<void()>& before_short_reads) {
    QueueCall call;
    call.trace_name = "queue_reads";
    call.read_failure = "Failed to construct IPC message(s) for read, possibly due to insufficient memory.";
    call.batch_failure = "Failed to construct IPC message for read(s), possibly due to insufficient memory.";
    call.before_short_reads = before_short_reads ? &before_short_reads : nullptr;
    return enqueue(reads, wait_ms, call);
}

// Sort, hold wire tags, encode without the lock, then (with it) wait for room and queue; on
// every way out but success the tags are given back and the reads returned to the caller.
BufferQueueReadsResult ReadBuffer::enqueue(std::list<ReadHolder>& reads, std::uint64_t wait_ms,
                                           const QueueCall& call) {
    auto trace = create_hftrace(call.trace_name);
    Prepared prepared = sort_for_queueing(reads, call.one_read);

    std::unique_lock lock(m_mutex);
    const std::string connection_id = m_connection_id;
    reserve_wire_tags(prepared);
    lock.unlock();

    bool queued = false;
    bool counted = false;
    // The one way out: tags back unless queued, then the call leaves (the destructor may free
    // the members as soon as it has), then the waiting test is told.
    auto cleanup = gsl::finally([&] {
        if (!lock.owns_lock()) {
            lock.lock();
        }
        if (!queued) {
            for (const std::uint64_t read_tag : prepared.reserved_read_tags) {
                release_wire_tag(read_tag);
            }
        }
        if (counted) {
            leave_queueing_call();
        }
        lock.unlock();
        if (call.reached_lock != nullptr) {
            call.reached_lock->signal();
        }
    });

    if (const char* failure = build_messages(prepared, connection_id, call)) {
        set_error_state({ConnectionError::failed, failure});
        put_reads_back(prepared, reads);
        return BufferQueueReadsResult::not_accepting_reads;
    }
    lock.lock();
    trace.message("lock acquired");
    if (call.reached_lock != nullptr) {
        call.reached_lock->signal();
    }
    if (m_no_more_data) {
        put_reads_back(prepared, reads);
        return BufferQueueReadsResult::not_accepting_reads;
    }
    // The call counts as waiting until its very end, short reads included: the destructor
    // must not free the members while this call can still lock the mutex.
    ++m_num_queue_read_waiting_threads;
    counted = true;
    const BufferQueueReadsResult result = queue_prepared(lock, prepared, wait_ms, connection_id, call);
    if (result != BufferQueueReadsResult::success) {
        put_reads_back(prepared, reads);
        return result;
    }
    queued = true;
    write_hftrace("queue_reads_impl", [this] { return summary(); });
    lock.unlock();
    if (call.before_short_reads != nullptr) {
        (*call.before_short_reads)();
    }
    for (auto& read : prepared.short_reads) {
        put_read_on_output_queue(read);
    }
    return BufferQueueReadsResult::success;
}

// Short reads go straight to the output; a read longer than a block, or queued alone, is
// sent alone; the rest are packed into batches of at most a block. Tags are unique within a
// call; positions are a multimap so that every read is still put back should they not be.
ReadBuffer::Prepared ReadBuffer::sort_for_queueing(std::list<ReadHolder>& reads, bool one_read) const {
    Prepared prepared;
    Batch current;
    std::uint64_t current_samples = 0;
    const auto close_current = [&] {
        if (current.size() == 1) {
            prepared.singles.emplace_back(std::move(current));
        } else if (!current.empty()) {
            prepared.batches.emplace_back(std::move(current));
        }
        current = Batch();
        current_samples = 0;
    };
    std::size_t position = 0;
    for (auto& read : reads) {
        prepared.positions.emplace(read.read_tag, position++);
        const std::uint64_t duration = duration_of(read);
        if (duration < MIN_READ_SAMPLES) {
            prepared.short_reads.push_back(std::move(read));
        } else if (one_read || duration > m_block_size) {
            Batch single;
            single.push_back(std::move(read));
            prepared.singles.push_back(std::move(single));
        } else {
            if (current_samples + duration > m_block_size) {
                close_current();
            }
            current_samples += duration;
            current.push_back(std::move(read));
        }
    }
    if (!current.empty()) {
        // Encoded when sent even if alone (see build_messages): it may travel with the next reads.
        prepared.batches.emplace_back(std::move(current));
    }
    reads.clear();
    return prepared;
}

void ReadBuffer::reserve_wire_tags(Prepared& prepared) {
    for (const auto& single : prepared.singles) {
        prepared.single_wire_tags.push_back(reserve_wire_tag(single.front().read_tag));
        prepared.reserved_read_tags.push_back(single.front().read_tag);
    }
    for (const auto& batch : prepared.batches) {
        auto& tags = prepared.batch_wire_tags.emplace_back();
        tags.reserve(batch.size());
        for (const auto& read : batch) {
            tags.push_back(reserve_wire_tag(read.read_tag));
            prepared.reserved_read_tags.push_back(read.read_tag);
        }
    }
}

const char* ReadBuffer::build_messages(Prepared& prepared, const std::string& connection_id,
                                       const QueueCall& call) const {
    prepared.single_messages.clear();
    prepared.batch_messages.clear();
    const auto encodable = [&](const ReadHolder& read) {
        try {
            check_encodable(read);
            return true;
        } catch (const std::exception& e) {
            write_hftrace(call.trace_name, [&] { return std::string("could not encode read: ") + e.what(); });
            return false;
        }
    };
    for (std::size_t index = 0; index < prepared.singles.size(); ++index) {
        ReadHolder& read = prepared.singles[index].front();
        if (duration_of(read) <= m_block_size) {
            // Encoded when sent (and the signal copied once), so that it may still travel
            // with the next reads.
            if (!encodable(read)) {
                return call.read_failure;
            }
            prepared.single_messages.push_back(deferred_as_block());
            continue;
        }
        prepared.single_messages.push_back(create_read_messages(read, prepared.single_wire_tags[index], connection_id));
        if (!all_valid(prepared.single_messages.back())) {
            return call.read_failure;
        }
    }
    for (std::size_t index = 0; index < prepared.batches.size(); ++index) {
        Batch& batch = prepared.batches[index];
        if (batch.size() == 1) {
            if (!encodable(batch.front())) {
                return call.batch_failure;
            }
            prepared.batch_messages.emplace_back();  // queued as deferred_as_batch()
            continue;
        }
        prepared.batch_messages.push_back(create_reads_message(batch, prepared.batch_wire_tags[index], connection_id));
        if (prepared.batch_messages.back().get_type() == ipc_tools::UNSET) {
            return call.batch_failure;
        }
    }
    return nullptr;
}

BufferQueueReadsResult ReadBuffer::queue_prepared(std::unique_lock<std::mutex>& lock, Prepared& prepared,
                                                  std::uint64_t wait_ms, const std::string& connection_id,
                                                  const QueueCall& call) {
    if (prepared.singles.empty() && prepared.batches.empty()) {
        return BufferQueueReadsResult::success;
    }
    BufferQueueReadsResult result = BufferQueueReadsResult::success;
    if (!wait_for_room(lock, wait_ms, result)) {
        return result;
    }
    if (m_connection_id != connection_id) {
        // A reconnection happened while the messages were being built: they carry the old id.
        if (const char* failure = build_messages(prepared, m_connection_id, call)) {
            m_no_more_data = true;
            m_error_state = {ConnectionError::failed, failure};
            m_input_queue_event.notify_all();
            return BufferQueueReadsResult::not_accepting_reads;
        }
    }
    for (std::size_t i = 0; i < prepared.singles.size(); ++i) {
        validate_and_trace_metadata(prepared.singles[i].front(), "Queuing read to be sent to the server.");
        push_batch(std::move(prepared.singles[i]), std::move(prepared.single_messages[i]));
    }
    for (std::size_t i = 0; i < prepared.batches.size(); ++i) {
        for (const auto& read : prepared.batches[i]) {
            validate_and_trace_metadata(read, "Queuing read to be sent to the server.");
        }
        std::vector<Message> messages = deferred_as_batch();
        messages.front() = std::move(prepared.batch_messages[i]);
        push_batch(std::move(prepared.batches[i]), std::move(messages));
    }
    return BufferQueueReadsResult::success;
}

// Restores the caller's list, in the caller's order.
void ReadBuffer::put_reads_back(Prepared& prepared, std::list<ReadHolder>& reads) {
    std::vector<ReadHolder> ordered(prepared.positions.size());
    const auto place = [&](ReadHolder& read) {
        const auto slot = prepared.positions.find(read.read_tag);
        ordered[slot->second] = std::move(read);
        prepared.positions.erase(slot);
    };
    for (auto& read : prepared.short_reads) {
        place(read);
    }
    for (auto* group : {&prepared.singles, &prepared.batches}) {
        for (auto& batch : *group) {
            for (auto& read : batch) {
                place(read);
            }
        }
    }
    for (auto& read : ordered) {
        reads.push_back(std::move(read));
    }
}

void ReadBuffer::get_reads_out(std::list<ReadHolder>& reads) {
    std::lock_guard lock(m_mutex);
    for (const auto& read : m_reads_out) {
        validate_and_trace_metadata(read, "Read returned from client to caller.");
    }
    reads.splice(reads.end(), m_reads_out);
    write_hftrace("get_reads_out", [this] { return summary(); });
}

std::uint64_t ReadBuffer::wire_tag_probes() const {
    std::lock_guard lock(m_mutex);
    return m_wire_tag_probes;
}

std::uint64_t ReadBuffer::num_submitted_reads() const {
    std::lock_guard lock(m_mutex);
    return m_submitted_reads.size();
}

std::uint64_t ReadBuffer::num_queued_reads() const {
    std::lock_guard lock(m_mutex);
    return m_num_queued_reads;
}

std::uint64_t ReadBuffer::num_samples_in_queued_reads() const {
    std::lock_guard lock(m_mutex);
    return m_num_samples_in_queued_reads;
}

std::uint64_t ReadBuffer::num_reads_out() const {
    std::lock_guard lock(m_mutex);
    return m_reads_out.size();
}

bool ReadBuffer::all_reads_processed() const {
    std::lock_guard lock(m_mutex);
    return m_submitted_reads.empty() && m_queued_reads.empty();
}

ErrorState ReadBuffer::get_error_state() const {
    std::lock_guard lock(m_mutex);
    return m_error_state;
}

void ReadBuffer::report_state(common::diagnostics::state::StateLogger& logger) const {
    std::lock_guard lock(m_mutex);
    logger.log("m_queued_reads (awaiting pushing to server)", m_num_queued_reads);
    logger.log("m_num_samples_in_queued_reads", m_num_samples_in_queued_reads);
    logger.log("m_message_queue_in (awaiting sending to server)", static_cast<std::uint64_t>(m_message_queue_in.size()));
    logger.log("m_submitted_reads (pushed to server not yet pulled)", static_cast<std::uint64_t>(m_submitted_reads.size()));
    logger.log("m_reads_out (output queue of reads from server)", static_cast<std::uint64_t>(m_reads_out.size()));
    logger.log("m_max_input_queue_size", m_max_input_queue_size);
    logger.log("m_block_size ", m_block_size);
    logger.log("m_connection_id ", m_connection_id);
}

std::vector<Message>& ReadBuffer::next_read_messages() {
    auto& messages = next_read_messages_to_send();
    for (std::size_t index = 0; index < messages.size(); ++index) {
        if (messages[index].empty() && messages.size() > 1 && !encode_front_block(index)) {
            messages.clear();
            break;
        }
    }
    return messages;
}

std::vector<Message>& ReadBuffer::next_read_messages_to_send() {
    if (is_deferred(m_message_queue_in.front())) {
        encode_front_entry();
    }
    return m_message_queue_in.front();
}

bool ReadBuffer::encode_front_block(std::size_t index) {
    const ReadHolder* read = nullptr;
    std::vector<Message>* messages = nullptr;
    std::string connection_id;
    std::uint32_t wire_tag = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_queued_reads.empty() || m_queued_reads.front().size() != 1 || index >= m_message_queue_in.front().size()) {
            return false;
        }
        read = &m_queued_reads.front().front();
        messages = &m_message_queue_in.front();
        connection_id = m_connection_id;
        wire_tag = wire_tag_of(read->read_tag);
    }
    // Built without the lock, as encode_front_entry does: only this thread changes the front.
    Message block = create_read_block(*read, index, messages->size(), wire_tag, connection_id);
    if (block.get_type() == ipc_tools::UNSET) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    (*messages)[index] = std::move(block);
    return true;
}

void ReadBuffer::encode_front_entry() {
    std::vector<ReadHolder*> reads;
    std::vector<std::uint32_t> wire_tags;
    std::string connection_id;
    bool lone_as_batch = false;
    {
        std::lock_guard lock(m_mutex);
        connection_id = m_connection_id;
        lone_as_batch = !m_message_queue_in.front().empty();
        std::uint64_t samples = 0;
        auto messages = m_message_queue_in.begin();
        for (auto batch = m_queued_reads.begin(); batch != m_queued_reads.end(); ++batch, ++messages) {
            // Only deferred entries (one read, no messages yet) travel together.
            if (!is_deferred(*messages) || batch->size() != 1) {
                break;
            }
            const std::uint64_t duration = duration_of(batch->front());
            if (!reads.empty() && (samples + duration > m_block_size || reads.size() == MAX_READS_TRAVELLING_TOGETHER)) {
                break;
            }
            samples += duration;
            reads.push_back(&batch->front());
            wire_tags.push_back(wire_tag_of(batch->front().read_tag));
        }
    }
    if (reads.empty()) {
        return;
    }
    // Encoded without the lock: callers only add entries behind these (a deque keeps its
    // elements in place when it grows), and only this thread removes or changes them.
    std::vector<Message> built;
    if (reads.size() == 1 && !lone_as_batch) {
        built = create_read_messages(*reads.front(), wire_tags.front(), connection_id);
    } else {
        built.push_back(create_reads_message(reads, wire_tags, connection_id));
    }
    if (!all_valid(built)) {
        std::lock_guard lock(m_mutex);
        m_message_queue_in.front().clear();  // the worker finds nothing to send and stops
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        if (reads.size() > 1) {
            auto& front = m_queued_reads.front();
            const auto end = m_queued_reads.begin() + static_cast<std::ptrdiff_t>(reads.size());
            for (auto batch = m_queued_reads.begin() + 1; batch != end; ++batch) {
                front.push_back(std::move(batch->front()));
            }
            m_queued_reads.erase(m_queued_reads.begin() + 1, end);
            m_queued_since.erase(m_queued_since.begin() + 1,
                                 m_queued_since.begin() + static_cast<std::ptrdiff_t>(reads.size()));
            m_message_queue_in.erase(std::next(m_message_queue_in.begin()),
                                     std::next(m_message_queue_in.begin(), static_cast<std::ptrdiff_t>(reads.size())));
        }
        m_message_queue_in.front() = std::move(built);
        write_hftrace("encode_front_entry", [&] { return "reads in one message: " + std::to_string(reads.size()); });
    }
    if (reads.size() > 1) {
        // The entries merged free room in the input queue.
        m_input_queue_event.notify_all();
    }
}

void ReadBuffer::reads_submitted() {
    {
        std::lock_guard lock(m_mutex);
        if (m_queued_reads.empty()) {
            return;
        }
        for (auto& read : m_queued_reads.front()) {
            m_num_samples_in_queued_reads -= duration_of(read);
            const auto tag = read.read_tag;
            m_submitted_reads.insert_or_assign(tag, std::move(read));
            --m_num_queued_reads;
        }
        m_queued_reads.pop_front();
        m_queued_since.pop_front();
        m_message_queue_in.pop_front();
        write_hftrace("reads_submitted", [this] { return summary(); });
        // Callers waiting for room are woken once the queue is half empty, not at every
        // batch sent: one wake-up lets them queue several batches. (A waiter whose time runs
        // out still takes any room there is.)
        if (m_queued_reads.size() > m_max_input_queue_size / 2) {
            return;
        }
    }
    m_input_queue_event.notify_all();
}

ReadHolder* ReadBuffer::get_submitted_read_holder(std::uint32_t wire_tag) {
    std::lock_guard lock(m_mutex);
    const auto named = m_wire_tags.find(wire_tag);
    if (named == m_wire_tags.end()) {
        return nullptr;
    }
    const auto found = m_submitted_reads.find(named->second);
    return found == m_submitted_reads.end() ? nullptr : &found->second;
}

std::uint64_t ReadBuffer::metadata_bytes(const keel::data_wrappers::v2::Metadata& metadata) {
    // A map node with its key and value holder; texts longer than a short string hold more.
    constexpr std::uint64_t ENTRY_BYTES = 128;
    std::uint64_t bytes = 0;
    // Visited in place: a list of key copies would cost this read's sizing an allocation per field.
    metadata.for_each_entry([&bytes](std::string_view key, const keel::data_wrappers::v2::detail::StoredValue& value) {
        bytes += ENTRY_BYTES + key.size();
        if (const auto* text = std::get_if<std::string>(&value)) {
            bytes += text->size();
        }
    });
    return bytes;
}

std::uint64_t ReadBuffer::piece_bytes(const ReadHolder& piece) {
    // The holder itself and its dataset entries.
    constexpr std::uint64_t HOLDER_BYTES = 1024;
    std::uint64_t bytes = HOLDER_BYTES + metadata_bytes(piece.metadata);
    for (const auto& [key, data] : piece.datasets) {
        if (key != ReadHolder::dataset::raw_data) {
            bytes += data.count() * data.element_size();
        }
    }
    return bytes;
}

std::uint64_t ReadBuffer::parked_piece_bytes(std::uint64_t read_tag) const {
    std::lock_guard lock(m_mutex);
    const auto parked = m_parked_piece_bytes.find(read_tag);
    return parked == m_parked_piece_bytes.end() ? 0 : parked->second;
}

ReadHolder* ReadBuffer::add_temp_sub_read(ReadHolder& sub_read) {
    std::lock_guard lock(m_mutex);
    const auto key = std::make_pair(sub_read.read_tag, sub_read.sub_tag);
    auto [entry, inserted] = m_temp_sub_reads.try_emplace(key);
    if (inserted) {
        entry->second = std::move(sub_read);
    }
    return &entry->second;
}

void ReadBuffer::retrieve_read(std::uint64_t read_tag) {
    auto& read = m_submitted_reads.at(read_tag);
    validate_and_trace_metadata(read, "Read returned from server, placing on output queue.");
    m_reads_out.push_back(std::move(read));
    m_submitted_reads.erase(read_tag);
    release_wire_tag(read_tag);
    m_resubmission_counts.erase(read_tag);
    release_parked_sub_reads(read_tag);
    write_hftrace("read_retrieved_impl", [this] { return summary(); });
}

void ReadBuffer::release_parked_sub_reads(std::uint64_t read_tag) {
    m_parked_piece_bytes.erase(read_tag);
    const auto parked = m_sub_reads.find(read_tag);
    if (parked == m_sub_reads.end()) {
        return;
    }
    // In sub-tag order, so the pieces of a read always arrive the same way.
    std::map<std::uint64_t, ReadHolder*> ordered;
    for (auto& [sub_tag, sub_read] : parked->second) {
        ordered.emplace(sub_tag, &sub_read);
    }
    for (auto& [sub_tag, sub_read] : ordered) {
        m_reads_out.push_back(std::move(*sub_read));
    }
    m_sub_reads.erase(parked);
}

void ReadBuffer::retrieve_sub_read(std::uint64_t read_tag, std::uint64_t sub_tag) {
    const auto key = std::make_pair(read_tag, sub_tag);
    auto& sub_read = m_temp_sub_reads.at(key);
    validate_and_trace_metadata(sub_read, "Sub read, with sub_tag: " + std::to_string(sub_tag) +
                                              ", returned from server, placing on output queue.");
    if (m_submitted_reads.count(read_tag) == 0) {
        // The parent has gone out already: parked, the piece would never follow it.
        m_reads_out.push_back(std::move(sub_read));
    } else {
        auto& parked = m_sub_reads[read_tag];
        std::uint64_t& bytes = m_parked_piece_bytes[read_tag];
        if (const auto replaced = parked.find(sub_tag); replaced != parked.end()) {
            bytes -= std::min(bytes, piece_bytes(replaced->second));
        }
        bytes += piece_bytes(sub_read);
        parked[sub_tag] = std::move(sub_read);
    }
    m_temp_sub_reads.erase(key);
}

void ReadBuffer::read_retrieved(std::uint64_t read_tag) {
    std::lock_guard lock(m_mutex);
    retrieve_read(read_tag);
}

void ReadBuffer::sub_read_retrieved(std::uint64_t read_tag, std::uint64_t sub_tag) {
    std::lock_guard lock(m_mutex);
    retrieve_sub_read(read_tag, sub_tag);
}

void ReadBuffer::reads_retrieved(const std::vector<ReadHolder*>& reads) {
    std::lock_guard lock(m_mutex);
    // Pieces first, whatever the order of the batch: each is parked before its parent goes
    // out, so the parent takes it along. (A retrieved piece's holder is gone: read each
    // pointer once, before anything moves.)
    std::vector<std::uint64_t> parents;
    for (const auto* read : reads) {
        if (read->sub_tag != 0) {
            retrieve_sub_read(read->read_tag, read->sub_tag);
        } else {
            parents.push_back(read->read_tag);
        }
    }
    for (const auto tag : parents) {
        retrieve_read(tag);
    }
}

void ReadBuffer::put_read_on_output_queue(ReadHolder& read) {
    // Called as a read of no bases: every reader finds a sequence and a quality string.
    read.datasets[ReadHolder::dataset::sequence].own(std::string());
    read.datasets[ReadHolder::dataset::qstring].own(std::string());
    validate_and_trace_metadata(read, "Read placed directly on output queue without sending to server.");
    std::lock_guard lock(m_mutex);
    m_reads_out.push_back(std::move(read));
    write_hftrace("put_read_on_output_queue", [this] { return summary(); });
}

void ReadBuffer::set_no_more_data() {
    {
        std::lock_guard lock(m_mutex);
        m_no_more_data = true;
    }
    m_input_queue_event.notify_all();
    m_work_signal->notify();
}

void ReadBuffer::set_error_state(const ErrorState& error_state) {
    {
        std::lock_guard lock(m_mutex);
        m_no_more_data = true;
        m_error_state = error_state;
    }
    m_input_queue_event.notify_all();
    m_work_signal->notify();
}

void ReadBuffer::clear_submitted_reads() {
    std::lock_guard lock(m_mutex);
    // Pieces of the lost reads go with them: no parent will come back to release them.
    for (const auto& [tag, read] : m_submitted_reads) {
        m_sub_reads.erase(tag);
        m_parked_piece_bytes.erase(tag);
        m_resubmission_counts.erase(tag);
        release_wire_tag(tag);
    }
    std::erase_if(m_temp_sub_reads, [this](const auto& entry) { return m_submitted_reads.contains(entry.first.first); });
    m_submitted_reads.clear();
}

void ReadBuffer::take_unfinished_reads(std::list<ReadHolder>& reads) {
    auto trace = create_trace("take_unfinished_reads");
    std::lock_guard lock(m_mutex);
    const std::size_t before = reads.size();
    for (auto& batch : m_queued_reads) {
        for (auto& read : batch) {
            reads.push_back(std::move(read));
        }
    }
    for (auto& [tag, read] : m_submitted_reads) {
        reads.push_back(std::move(read));
    }
    m_queued_reads.clear();
    m_queued_since.clear();
    m_message_queue_in.clear();
    m_submitted_reads.clear();
    m_wire_tags.clear();
    m_diverted_wire_tags.clear();
    m_resubmission_counts.clear();
    m_temp_sub_reads.clear();
    m_sub_reads.clear();
    m_parked_piece_bytes.clear();
    m_num_queued_reads = 0;
    m_num_samples_in_queued_reads = 0;
    m_input_queue_event.notify_all();
    trace.message([&] { return std::to_string(reads.size() - before) + " reads taken"; });
}

void ReadBuffer::requeue(ReadHolder&& read) {
    auto messages = create_read_messages(read, wire_tag_of(read.read_tag), m_connection_id);
    if (!all_valid(messages)) {
        // It was encoded once; if it cannot be again, hand it back rather than lose it.
        release_wire_tag(read.read_tag);
        m_reads_out.push_back(std::move(read));
        return;
    }
    validate_and_trace_metadata(read, "Requeued read following successful (re)connection.");
    Batch batch;
    batch.push_back(std::move(read));
    push_batch(std::move(batch), std::move(messages));
}

void ReadBuffer::set_connection_id(std::string connection_id) {
    auto trace = create_hftrace("set_connection_id");
    trace.message([&] { return "connection id: " + connection_id; });
    std::lock_guard lock(m_mutex);
    m_connection_id = std::move(connection_id);

    // Half-filled pieces belong to the connection that is gone: the new one sends them again
    // from the start, and a stale entry must not stand in for the fresh one.
    m_temp_sub_reads.clear();

    std::vector<ReadHolder> queued;
    for (auto& batch : m_queued_reads) {
        for (auto& read : batch) {
            queued.push_back(std::move(read));
        }
    }
    m_queued_reads.clear();
    m_queued_since.clear();
    m_message_queue_in.clear();
    m_num_queued_reads = 0;
    m_num_samples_in_queued_reads = 0;

    std::vector<ReadHolder> in_flight;
    bool failed = false;
    for (auto& [tag, read] : m_submitted_reads) {
        if (++m_resubmission_counts[tag] > m_max_read_failures) {
            write_hftrace("set_connection_id", [tag = tag] {
                return "Max resubmission count exceeded for read tag " + std::to_string(tag);
            });
            failed = true;
        }
        in_flight.push_back(std::move(read));
    }
    m_submitted_reads.clear();
    if (failed) {
        m_resubmission_counts.clear();
    }
    trace.message([&] {
        return "requeuing reads, total: " + std::to_string(queued.size() + (failed ? 0 : in_flight.size()));
    });

    if (failed) {
        trace.message([&] {
            return "Skipping requeuing reads due to repeated server failures, total: " + std::to_string(in_flight.size());
        });
        for (auto& read : in_flight) {
            validate_and_trace_metadata(read, "Read skipped due to repeated server failures.");
            const auto tag = read.read_tag;
            release_wire_tag(tag);
            m_reads_out.push_back(std::move(read));
            // Finished pieces parked for it go with it: nothing else would ever release them.
            release_parked_sub_reads(tag);
        }
    } else {
        trace.message([&] { return "resending " + std::to_string(in_flight.size()) + " reads previously sent"; });
        for (auto& read : in_flight) {
            requeue(std::move(read));
        }
    }
    for (auto& read : queued) {
        requeue(std::move(read));
    }
    write_hftrace("set_connection_id", [this] { return summary(); });
}

void ReadBuffer::validate_and_trace_metadata(const ReadHolder& read, const std::string& note) {
    if (!ValidationTrace::get_hftrace_context()->is_active()) {
        return;
    }
    static constexpr std::array<const char*, 8> keys{"barcode_arrangement", "barcode_kit", "barcode_variant",
                                                     "barcode_score", "barcode_front_score",
                                                     "barcode_front_begin_index", "barcode_rear_score",
                                                     "barcode_rear_end_index"};
    const bool arrangement = read.metadata.exists(keys[0]);
    for (const char* key : keys) {
        if (read.metadata.exists(key) == arrangement) {
            continue;
        }
        const auto count = ++g_failed_validations;
        const std::string* read_id = nullptr;
        const std::string id = read.metadata.extract("read_id", read_id) && read_id != nullptr ? *read_id : "unknown";
        std::string text = note;
        text += arrangement ? " Missing metadata key, barcode_arrangement is present but " + std::string(key) +
                                  " is missing."
                            : " Unexpected metadata key, barcode_arrangement is missing but " + std::string(key) +
                                  " is present.";
        text += " Read ID: " + id + ", Read tag: " + std::to_string(read.read_tag) +
                ", failed validation count: " + std::to_string(count);
        ValidationTrace::write_hftrace("validate_and_trace_metadata", [&text] { return text; });
        return;
    }
}

}  // namespace readferry
