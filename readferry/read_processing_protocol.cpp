#include "readferry/read_processing_protocol.h"

#include "common/contract.h"
#include "common/logger.h"
#include "interfaces/read_alignment.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace readferry {

using interfaces::ReadHolder;
using ipc_tools::Message;
using keel::data_wrappers::v2::DataSetType;
using keel::data_wrappers::v2::DataTable;

namespace {

// How long the worker waits when a pass did nothing. A queued read, the end of the reads
// or a stop wakes it at once, whatever the wait.
// - Nothing queued and nothing in flight: about a hundred passes a second, as an idle line
//   always cost (each pings only when the line has been quiet).
constexpr auto IDLE_WAIT = std::chrono::milliseconds(10);
// - Reads in flight, or reads queued one at a time: paced by TrafficPacing.
// - The server not ready for more reads: offer them again after this long (new reads do
//   not make it readier).
constexpr auto NOT_READY_WAIT = std::chrono::milliseconds(10);

// What decoding one called read costs besides its texts and vectors: its metadata entries
// (about forty keys), the holder of its results and its place in the batch.
constexpr std::uint64_t READ_COST = 4096;

// The contract reports name the protocol's source the same way whatever the build folder.
constexpr const char* CONTRACT_FILE = "readferry/read_processing_protocol";

// Modification channels of an alphabet text: its space-separated entries, as the SAM tag
// writer counts them.
std::uint64_t count_channels(const flatbuffers::String* alphabet) {
    std::uint64_t count = 0;
    bool in_entry = false;
    for (char c : alphabet->string_view()) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!blank && !in_entry) {
            ++count;
        }
        in_entry = !blank;
    }
    return count;
}

std::string text_of(const flatbuffers::String* text) { return text == nullptr ? std::string() : text->str(); }

template <typename T>
void append_bytes(std::vector<std::uint8_t>& out, const flatbuffers::Vector<T>* bytes) {
    if (bytes != nullptr) {
        out.insert(out.end(), bytes->begin(), bytes->end());
    }
}

// The first required field a called block lacks, or null when it has all of them. Checked
// before anything is written, so that a malformed reply never leaves half a result behind.
const char* missing_required_field(const skiff_ipc::ReadBlockData* block) {
    const auto* called = block->called_data();
    if (called == nullptr) return "called_data";
    if (block->strand_id() == nullptr) return "strand_id";
    if (called->basecall_type() == nullptr) return "basecall_type";
    if (called->model_version_id() == nullptr) return "model_version_id";
    if (called->modbase_model_version_id() == nullptr) return "modbase_model_version_id";
    if (called->sequence() == nullptr) return "sequence";
    if (called->qstring() == nullptr) return "qstring";
    if (const auto* barcoding = called->barcoding()) {
        if (barcoding->front() == nullptr) return "barcoding front result";
        if (barcoding->rear() == nullptr) return "barcoding rear result";
        if (barcoding->barcode_arrangement() == nullptr) return "barcode_arrangement";
        if (barcoding->barcode_kit() == nullptr) return "barcode_kit";
        if (barcoding->barcode_variant() == nullptr) return "barcode_variant";
    }
    if (called->base_mod_data() != nullptr) {
        const auto* mods = called->base_mod_data();
        if (mods->base_mod_probs() == nullptr) return "base_mod_probs";
        if (mods->base_mod_alphabet() == nullptr) return "base_mod_alphabet";
    }
    return nullptr;
}

const char* orientation_text(std::int32_t orientation) {
    switch (orientation) {
        case -1: return "-";
        case 0: return "?";
        case 1: return "+";
        default: return nullptr;
    }
}

std::uint64_t text_size(const flatbuffers::String* text) { return text == nullptr ? 0 : text->size(); }

void write_barcoding(ReadHolder& read, const skiff_ipc::BarcodeArrangementResults& barcoding) {
    auto& metadata = read.metadata;
    metadata.insert("trim_front", barcoding.trim_front());
    metadata.insert("trim_rear", barcoding.trim_rear());
    metadata.insert("barcode_score", barcoding.barcode_score());
    metadata.emplace("barcode_kit", barcoding.barcode_kit()->str());
    metadata.emplace("barcode_arrangement", barcoding.barcode_arrangement()->str());
    metadata.emplace("barcode_variant", barcoding.barcode_variant()->str());
    metadata.insert("barcode_front_score", barcoding.front()->score());
    metadata.insert("barcode_front_foundseq_length", barcoding.front()->foundseq_length());
    metadata.insert("barcode_front_begin_index", barcoding.front()->index());
    metadata.insert("barcode_rear_score", barcoding.rear()->score());
    metadata.insert("barcode_rear_foundseq_length", barcoding.rear()->foundseq_length());
    metadata.insert("barcode_rear_end_index", barcoding.rear()->index());
}

}  // namespace

ReadProcessingProtocol::ReadProcessingProtocol() { write_trace("ReadProcessingProtocol", "created"); }

ReadProcessingProtocol::~ReadProcessingProtocol() { write_trace("~ReadProcessingProtocol", "destroyed"); }

void ReadProcessingProtocol::stop() {
    auto trace = create_trace("stop");
    std::shared_ptr<WorkSignal> signal;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        signal = m_work_signal;
    }
    if (signal) {
        signal->notify();
    }
}

void ReadProcessingProtocol::wake_worker() const {
    std::shared_ptr<WorkSignal> signal;
    {
        std::lock_guard lock(m_mutex);
        signal = m_work_signal;
    }
    if (signal) {
        signal->notify();
    }
}

bool ReadProcessingProtocol::keep_alive() const {
    std::lock_guard lock(m_mutex);
    return !m_stop;
}

void ReadProcessingProtocol::set_connection_id(std::string connection_id) {
    write_trace("set_connection_id", connection_id);
    m_connection_id = std::move(connection_id);
    m_sent_no_more_data = false;
}

void ReadProcessingProtocol::set_enable_moves(bool enable_moves) {
    write_trace("set_enable_moves", enable_moves ? "1" : "0");
    m_enable_moves = enable_moves;
}

void ReadProcessingProtocol::set_no_more_data() {
    auto trace = create_trace("set_no_more_data");
    m_no_more_data = true;
    m_sent_no_more_data = false;
    // The announcement goes out once the queue has drained: a waiting worker looks now.
    wake_worker();
}

bool ReadProcessingProtocol::send_no_more_data(RequestBrokerAdapter* request_broker) {
    auto trace = create_trace("send_no_more_data");
    Message request(ipc_tools::NO_MORE_DATA, m_connection_id, 0, std::string());
    Message reply;
    if (!request_broker->send_request(request, reply)) {
        m_error_state = request_broker->error_state();
        return false;
    }
    m_sent_no_more_data = true;
    return true;
}

bool ReadProcessingProtocol::should_send_no_more_data() const {
    return m_no_more_data.load() && m_read_buffer->num_queued_reads() == 0 && !m_sent_no_more_data.load();
}

void ReadProcessingProtocol::set_error(ConnectionError error, std::string message) {
    m_error_state = ErrorState{error, std::move(message)};
}

void ReadProcessingProtocol::set_traced_decode_error(ConnectionError error, std::string message) {
    set_error(error, std::move(message));
    write_trace("process_read_message", to_string(m_error_state));
}

ErrorState ReadProcessingProtocol::process_reads(ReadBuffer* read_buffer, RequestBrokerAdapter* request_broker) {
    if (m_connection_id.empty()) {
        common::contract::detail::contract_failed("!m_connection_id.empty()", "process_reads requires valid connection id",
                                                  CONTRACT_FILE, __LINE__);
    }
    if (request_broker == nullptr) {
        common::contract::detail::contract_failed("request_broker != nullptr",
                                                  "process_reads requires valid request_broker", CONTRACT_FILE, __LINE__);
    }
    if (read_buffer == nullptr) {
        common::contract::detail::contract_failed("read_buffer != nullptr", "process_reads requires valid read_buffer",
                                                  CONTRACT_FILE, __LINE__);
    }
    auto trace = create_trace("process_reads");
    m_read_buffer = read_buffer;
    std::shared_ptr<WorkSignal> signal = read_buffer != nullptr ? read_buffer->work_signal() : nullptr;
    {
        std::lock_guard lock(m_mutex);
        m_work_signal = signal;
    }
    m_error_state = ErrorState{};
    // A reply of an earlier connection is not decoded: its reads are sent again.
    m_deferred_reply = Message();
    m_deferred_failed = false;
    if (m_connection_id.empty() || request_broker == nullptr || read_buffer == nullptr) {
        // Only reached when the contract policy lets the violation pass.
        set_error(ConnectionError::failed, "process_reads called without a connection id, broker or read buffer");
        return m_error_state;
    }

    PullSchedule pulls(m_pacing);
    try {
        while (keep_alive()) {
            // Events before this point are seen by the checks below; later ones end the wait.
            const std::uint64_t events_seen = signal->events();
            const PassResult pass = traffic_pass(request_broker, pulls);
            if (pass.stop) {
                break;
            }
            if (pass.again) {
                continue;
            }
            wait_for_next_pass(*signal, events_seen, pass, pulls);
        }
        if (m_error_state.error == ConnectionError::no_error) {
            take_deferred_reply(request_broker);  // stopped: what came back is handed over
        }
    } catch (const std::exception& e) {
        // Nothing a server sends may end the worker thread (and with it the process); the
        // reads in flight stay submitted and are requeued on the next connection.
        set_error(ConnectionError::failed, std::string("Read processing failed: ") + e.what());
    }
    trace.message(to_string(m_error_state));
    return m_error_state;
}

// One pass of the traffic: check the line and the buffer, push what is queued, pull what
// is due, tell the server when no more reads will come.
//
// A pull's reply may be deferred to be decoded while the next push waits for its answer
// (pull_from_server decides). It is taken at the latest where no push is about to carry it:
// after a push step that sent nothing, after a pass that will not go round again at once,
// and when the traffic stops.
ReadProcessingProtocol::PassResult ReadProcessingProtocol::traffic_pass(RequestBrokerAdapter* request_broker,
                                                                        PullSchedule& pulls) {
    PassResult pass;
    pass.stop = true;
    if (!line_and_buffer_ok(request_broker)) {
        return pass;
    }
    const PushStep push = push_step(request_broker);
    if (push.stop || !take_deferred_reply(request_broker)) {
        return pass;
    }
    pass.push_at = push.push_at;
    pass.server_not_ready = push.server_not_ready;
    const bool pushed = push.pushed;

    bool pull_again = false;
    if (m_read_buffer->num_submitted_reads() > 0 && (pushed || pulls.due(Clock::now()))) {
        const StepResult pulled = pull_from_server(request_broker);
        if (pulled == StepResult::stop) {
            return pass;
        }
        pull_again = pulls.after_pull(pulled == StepResult::work_done, m_last_pull_reads, Clock::now());
    }
    if (should_send_no_more_data() && !send_no_more_data(request_broker)) {
        return pass;
    }
    pass.again = pushed || pull_again;
    if (!pass.again && !take_deferred_reply(request_broker)) {
        return pass;
    }
    pass.stop = false;
    return pass;
}

bool ReadProcessingProtocol::line_and_buffer_ok(RequestBrokerAdapter* request_broker) {
    if (!request_broker->ping_server_if_quiet(m_connection_id)) {
        m_error_state = request_broker->error_state();
        return false;
    }
    if (ErrorState buffer_error = m_read_buffer->get_error_state(); buffer_error.error != ConnectionError::no_error) {
        m_error_state = std::move(buffer_error);
        return false;
    }
    return true;
}

// Reads queued one at a time wait (up to the gather wait) for others to travel with; then
// they are pushed.
ReadProcessingProtocol::PushStep ReadProcessingProtocol::push_step(RequestBrokerAdapter* request_broker) {
    PushStep step;
    if (m_read_buffer->num_queued_reads() == 0) {
        return step;
    }
    if (m_sent_no_more_data.load()) {
        common::contract::detail::contract_failed(
            "!m_sent_no_more_data.load()",
            "Data added to ReadProceessingProtocol::m_read_buffer after NO_MORE_DATA message was sent.", CONTRACT_FILE,
            __LINE__);
    }
    const ReadBuffer::FrontState front = m_read_buffer->front_state();
    if (front.gathering && !m_no_more_data.load() && Clock::now() - front.since < m_pacing.gather_wait) {
        step.push_at = front.since + m_pacing.gather_wait;
        return step;
    }
    const StepResult result = push_into_server(request_broker);
    step.stop = result == StepResult::stop;
    step.pushed = result == StepResult::work_done;
    step.server_not_ready = result == StepResult::nothing_done;
    return step;
}

// A pass that did nothing waits for an event (a queued read, the end of the reads, a stop)
// or until the next thing falls due: the gathering reads' push, the next pull, the idle
// ping. A server that was not ready is offered reads again only after NOT_READY_WAIT: new
// reads would meet the same answer, so only a stop cuts that wait short.
void ReadProcessingProtocol::wait_for_next_pass(WorkSignal& signal, std::uint64_t events_seen, const PassResult& pass,
                                                const PullSchedule& pulls) const {
    if (pass.server_not_ready) {
        const auto until = Clock::now() + NOT_READY_WAIT;
        while (keep_alive() && Clock::now() < until) {
            signal.wait_for_event(signal.events(), until - Clock::now());
        }
        return;
    }
    const auto now = Clock::now();
    auto until = std::min(now + IDLE_WAIT, pass.push_at);
    if (m_read_buffer->num_submitted_reads() > 0) {
        until = std::min(until, pulls.next());
    }
    if (until > now) {
        signal.wait_for_event(events_seen, until - now);
    }
}

bool ReadProcessingProtocol::PullSchedule::after_pull(bool brought_reads, std::size_t reads,
                                                      Clock::time_point now) {
    if (!brought_reads) {
        m_next = now + m_backoff;
        m_backoff = std::min<Clock::duration>(m_backoff * 2, m_pacing.longest_pull_interval);
        return false;
    }
    m_backoff = m_pacing.pull_interval;
    const bool again = reads >= ReadBuffer::MAX_READS_TRAVELLING_TOGETHER;
    m_next = again ? now : now + m_pacing.pull_interval;
    return again;
}

bool ReadProcessingProtocol::push_exchange(RequestBrokerAdapter* request_broker, Message& request, Message& reply) {
    if (m_deferred_reply.empty()) {
        return request_broker->send_request(request, reply);
    }
    return request_broker->send_request(request, reply, [this, request_broker] {
        if (!take_deferred_reply(request_broker)) {
            m_deferred_failed = true;
        }
    });
}

std::size_t ReadProcessingProtocol::reads_in(const Message& reply) {
    try {
        if (reply.get_type() == ipc_tools::RETURN_FIRST_CALLED_BLOCK) {
            return 1;
        }
        if (reply.get_type() == ipc_tools::RETURN_COMPLETED_BATCH) {
            const auto* batch = reply.get_message_data()->content_as_ReadBatchData();
            return batch == nullptr || batch->blocks() == nullptr ? 0 : batch->blocks()->size();
        }
    } catch (const std::exception&) {
        // Unreadable: its decoding reports it.
    }
    return 0;
}

bool ReadProcessingProtocol::can_defer(const Message& reply) {
    try {
        if (reply.get_type() == ipc_tools::RETURN_FIRST_CALLED_BLOCK) {
            const auto* block = reply.get_message_data()->content_as_ReadBlockData();
            return block != nullptr && block->num_blocks() <= 1;
        }
        if (reply.get_type() == ipc_tools::RETURN_COMPLETED_BATCH) {
            const auto* batch = reply.get_message_data()->content_as_ReadBatchData();
            if (batch == nullptr || batch->blocks() == nullptr) {
                return false;
            }
            return std::all_of(batch->blocks()->begin(), batch->blocks()->end(),
                               [](const skiff_ipc::ReadBlockData* block) { return block->num_blocks() <= 1; });
        }
    } catch (const std::exception&) {
        // Unreadable: decoded at once, which reports it.
    }
    return false;
}

bool ReadProcessingProtocol::take_deferred_reply(RequestBrokerAdapter* request_broker) {
    if (m_deferred_reply.empty()) {
        return true;
    }
    Message reply = std::move(m_deferred_reply);
    m_deferred_reply = Message();
    try {
        return handle_pull_reply(request_broker, reply) != StepResult::stop;
    } catch (const std::exception& e) {
        set_error(ConnectionError::failed, std::string("Read processing failed: ") + e.what());
        return false;
    }
}

ReadProcessingProtocol::StepResult ReadProcessingProtocol::push_into_server(RequestBrokerAdapter* request_broker) {
    ZEL_CONTRACT(m_read_buffer->num_queued_reads() > 0, "m_read_buffer->num_queued_reads() > 0");
    auto trace = create_hftrace("push_into_server");
    std::vector<Message>& messages = m_read_buffer->next_read_messages_to_send();
    if (messages.empty()) {
        set_error(ConnectionError::failed,
                  "Failed to construct IPC message for read(s), possibly due to insufficient memory.");
        return StepResult::stop;
    }
    if (messages.size() == 1 && messages.front().get_type() == ipc_tools::PASS_READ_BATCH) {
        return push_batch(request_broker, messages.front());
    }
    return push_single_read(request_broker, messages);
}

ReadProcessingProtocol::StepResult ReadProcessingProtocol::push_batch(RequestBrokerAdapter* request_broker,
                                                                      Message& message) {
    const auto first_tag = [&message] {
        const auto* batch = message.get_message_data()->content_as_ReadBatchData();
        return batch != nullptr && batch->blocks() != nullptr && batch->blocks()->size() > 0
                   ? batch->blocks()->Get(0)->read_tag()
                   : 0u;
    };
    write_hftrace("push_into_server", [&] { return "first read_tag for batch: " + std::to_string(first_tag()); });

    // A second handle on the frame, not a copy: the frame stays queued until it is accepted.
    Message request = message.share();
    Message reply;
    if (!push_exchange(request_broker, request, reply)) {
        m_error_state = request_broker->error_state();
        return StepResult::stop;
    }
    switch (reply.get_type()) {
        case ipc_tools::NOT_READY: return m_deferred_failed ? StepResult::stop : StepResult::nothing_done;
        case ipc_tools::BATCH_ACCEPTED:
            m_read_buffer->reads_submitted();
            return m_deferred_failed ? StepResult::stop : StepResult::work_done;
        default:
            set_error(ConnectionError::invalid_response,
                      "Failed to push to server, invalid reply: " + ipc_tools::message_type_as_string(reply.get_type()) +
                          " from basecall server when passing read batch with first read: " +
                          std::to_string(first_tag()));
            return StepResult::stop;
    }
}

ReadProcessingProtocol::StepResult ReadProcessingProtocol::push_single_read(RequestBrokerAdapter* request_broker,
                                                                            std::vector<Message>& messages) {
    const auto cannot_encode = [this] {
        set_error(ConnectionError::failed,
                  "Failed to construct IPC message for read(s), possibly due to insufficient memory.");
        return StepResult::stop;
    };
    // The blocks of a long read are built as they go, each freed once accepted: its samples
    // are held by the read and by at most one block.
    const bool blocks_built_as_sent = messages.size() > 1;
    if (messages.front().empty() && !m_read_buffer->encode_front_block(0)) {
        return cannot_encode();
    }
    std::uint32_t read_tag = 0;
    if (const auto* block = messages.front().get_message_data()->content_as_ReadBlockData()) {
        read_tag = block->read_tag();
    }
    write_hftrace("push_into_server", [&] { return "read_tag: " + std::to_string(read_tag); });

    for (std::size_t index = 0; index < messages.size(); ++index) {
        if (messages[index].empty() && !m_read_buffer->encode_front_block(index)) {
            return cannot_encode();
        }
        Message request = messages[index].share();
        Message reply;
        if (!push_exchange(request_broker, request, reply)) {
            m_error_state = request_broker->error_state();
            return StepResult::stop;
        }
        const ipc_tools::MessageType type = reply.get_type();
        if (type == ipc_tools::RAW_BLOCK_ACCEPTED) {
            if (blocks_built_as_sent) {
                messages[index] = Message();
            }
            continue;
        }
        if (type == ipc_tools::NOT_READY) {
            if (index == 0) {
                return m_deferred_failed ? StepResult::stop : StepResult::nothing_done;
            }
            write_hftrace("push_into_server", [&] { return "Server rejected block: " + std::to_string(index); });
            set_error(ConnectionError::bad_reply,
                      "Server accepted first block of read, but then rejected subsequent block for read: " +
                          std::to_string(read_tag));
            return StepResult::stop;
        }
        set_error(ConnectionError::invalid_response,
                  "Failed to push to server, invalid reply: " + ipc_tools::message_type_as_string(type) +
                      " from basecall server when passing raw read data for read: " + std::to_string(read_tag));
        return StepResult::stop;
    }
    m_read_buffer->reads_submitted();
    return m_deferred_failed ? StepResult::stop : StepResult::work_done;
}

ReadProcessingProtocol::StepResult ReadProcessingProtocol::pull_from_server(RequestBrokerAdapter* request_broker) {
    Message request(ipc_tools::GET_FIRST_CALLED_BLOCK, m_connection_id, m_enable_moves ? 1 : 0, std::string());
    Message reply;
    if (!request_broker->send_request(request, reply)) {
        m_error_state = request_broker->error_state();
        return StepResult::stop;
    }
    m_last_pull_reads = reads_in(reply);
    if (m_read_buffer->num_queued_reads() > 0 && !m_read_buffer->front_state().gathering && can_defer(reply)) {
        // A push follows at once: these reads are decoded while it waits for its answer.
        m_deferred_reply = std::move(reply);
        return StepResult::work_done;
    }
    return handle_pull_reply(request_broker, reply);
}

bool ReadProcessingProtocol::take_pull_reply(ReadBuffer* read_buffer, RequestBrokerAdapter* request_broker,
                                             const Message& reply) {
    m_read_buffer = read_buffer;
    m_error_state = ErrorState{};
    try {
        return handle_pull_reply(request_broker, reply) != StepResult::stop;
    } catch (const std::exception& e) {
        set_error(ConnectionError::failed, std::string("Read processing failed: ") + e.what());
        return false;
    }
}

ReadProcessingProtocol::StepResult ReadProcessingProtocol::handle_pull_reply(RequestBrokerAdapter* request_broker,
                                                                             const Message& reply) {
    if (reply.get_type() == ipc_tools::NONE_PENDING) {
        if (reply.get_number() == 1) {
            ZEL_LOG(warning) << "One or more reads has been lost on the server.";
            m_read_buffer->clear_submitted_reads();
        }
        return StepResult::nothing_done;
    }

    auto trace = create_hftrace("pull_from_server");
    const auto* content = reply.get_message_data();
    m_reply_too_large = false;
    if (reply.get_type() == ipc_tools::RETURN_FIRST_CALLED_BLOCK) {
        ReadHolder* read = process_read_message(request_broker, content->content_as_ReadBlockData(), reply.size());
        if (read == nullptr) {
            return StepResult::stop;
        }
        if (read->sub_tag != 0) {
            m_read_buffer->sub_read_retrieved(read->read_tag, read->sub_tag);
        } else {
            m_read_buffer->read_retrieved(read->read_tag);
        }
        return StepResult::work_done;
    }

    if (reply.get_type() == ipc_tools::RETURN_COMPLETED_BATCH) {
        const auto* batch = content->content_as_ReadBatchData();
        bool well_formed = batch != nullptr && batch->blocks() != nullptr;
        // Every read of the batch is decoded before any is written to, so that a failure
        // leaves them all as they were sent.
        std::vector<DecodedRead> decoded;
        if (well_formed) {
            ReplyBudget budget(reply.size());
            // One block per read piece: a piece named twice would be handed back twice.
            std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
            for (const auto* block : *batch->blocks()) {
                if (!seen.emplace(block->read_tag(), block->sub_tag()).second) {
                    well_formed = false;
                    break;
                }
                if (!decode_called_read(request_broker, block, budget, decoded.emplace_back())) {
                    if (m_error_state.error == ConnectionError::no_error) {
                        return StepResult::stop;  // stopped while fetching further blocks
                    }
                    well_formed = false;
                    break;
                }
            }
        }
        if (!well_formed) {
            if (!m_reply_too_large) {
                set_error(ConnectionError::invalid_response, "Failed to pull from server, incorrectly formed read batch.");
            }
            write_trace("pull_from_server", to_string(m_error_state));
            return StepResult::stop;
        }
        // Pieces first: each starts from its read as it was submitted, before the read takes
        // its own results.
        std::vector<ReadHolder*> reads;
        reads.reserve(decoded.size());
        for (auto& read : decoded) {
            if (read.sub_tag != 0) {
                reads.push_back(commit(read));
            }
        }
        for (auto& read : decoded) {
            if (read.sub_tag == 0) {
                reads.push_back(commit(read));
            }
        }
        m_read_buffer->reads_retrieved(reads);
        return StepResult::work_done;
    }

    set_error(ConnectionError::invalid_response,
              "Failed to pull from server, invalid reply: " + ipc_tools::message_type_as_string(reply.get_type()));
    write_trace("pull_from_server", to_string(m_error_state));
    return StepResult::stop;
}

namespace {

// What the caller gave with a read: its signal and its metadata.
std::uint64_t input_bytes(const ReadHolder& read) {
    const auto raw = read.datasets.find(ReadHolder::dataset::raw_data);
    return ReadBuffer::metadata_bytes(read.metadata) +
           (raw == read.datasets.end() ? 0 : raw->second.count() * raw->second.element_size());
}

}  // namespace

// What decoding a first called block allocates: its texts and vectors, the alignment table
// twice (the table and the copy the per-alignment metadata is read from) with the SAM and BED
// texts, and for a piece the copy of its read's metadata it starts from. FlatBuffers lets
// entries share tables and texts, so this can be far more than the block's share of the frame.
ReadProcessingProtocol::DecodingCost ReadProcessingProtocol::decoding_cost(const skiff_ipc::ReadBlockData& block,
                                                                         const ReadHolder& submitted) {
    const skiff_ipc::CalledBlockData& called = *block.called_data();
    DecodingCost cost;
    cost.bytes = READ_COST + text_size(block.strand_id()) + text_size(block.duplex_strand_1()) +
                 text_size(block.duplex_strand_2()) + text_size(called.basecall_type()) +
                 text_size(called.model_version_id()) + text_size(called.modbase_model_version_id()) +
                 text_size(called.umi_tag_sequence()) + text_size(called.sequence()) + text_size(called.qstring());
    if (called.moves() != nullptr) {
        cost.bytes += called.moves()->size();
    }
    if (const auto* scaling = called.scaling()) {
        cost.bytes += text_size(scaling->scaling_version());
    }
    if (const auto* barcoding = called.barcoding()) {
        cost.bytes += text_size(barcoding->barcode_kit()) + text_size(barcoding->barcode_arrangement()) +
                      text_size(barcoding->barcode_variant());
    }
    if (const auto* mods = called.base_mod_data()) {
        // The probabilities' reservation may reach four times their bytes.
        cost.bytes += 4 * mods->base_mod_probs()->size() + text_size(mods->base_mod_alphabet()) +
                      text_size(mods->base_mod_long_names()) + text_size(mods->base_mod_context());
    }
    if (const auto* alignments = called.alignments(); alignments != nullptr && alignments->size() > 0) {
        for (const auto* alignment : *alignments) {
            cost.sam_bytes += text_size(alignment->sam_record()) + 1;
            cost.bed_bytes += text_size(alignment->bed_line()) + 1;
        }
        static const std::uint64_t row_bytes = interfaces::ReadAlignmentHelper::create_alignment_table(0).row_size();
        cost.bytes += 2 * alignments->size() * row_bytes + cost.sam_bytes + cost.bed_bytes;
    }
    if (block.sub_tag() != 0) {
        // A piece shares its read's signal and holds a copy of its metadata.
        cost.bytes += READ_COST + ReadBuffer::metadata_bytes(submitted.metadata);
    }
    return cost;
}

std::uint64_t ReadProcessingProtocol::parked_allowance(const ReadHolder& read) {
    return SIGNAL_COPIES * input_bytes(read) + PARKED_SLACK;
}

void ReadProcessingProtocol::ReplyBudget::add_read(const ReadHolder& read) {
    if (std::find(m_reads.begin(), m_reads.end(), read.read_tag) != m_reads.end()) {
        return;
    }
    m_reads.push_back(read.read_tag);
    m_allowed += SIGNAL_COPIES * input_bytes(read);
}

std::uint64_t ReadProcessingProtocol::ReplyBudget::pieces(std::uint64_t read_tag) const {
    for (const auto& [tag, bytes] : m_pieces) {
        if (tag == read_tag) {
            return bytes;
        }
    }
    return 0;
}

void ReadProcessingProtocol::ReplyBudget::add_piece(std::uint64_t read_tag, std::uint64_t bytes) {
    for (auto& [tag, taken] : m_pieces) {
        if (tag == read_tag) {
            taken += bytes;
            return;
        }
    }
    m_pieces.emplace_back(read_tag, bytes);
}

bool ReadProcessingProtocol::ReplyBudget::take(std::uint64_t bytes) {
    if (bytes > m_allowed - m_taken) {
        return false;
    }
    m_taken += bytes;
    return true;
}

bool ReadProcessingProtocol::charge(ReplyBudget& budget, std::uint64_t bytes, std::uint64_t read_tag) {
    if (budget.take(bytes)) {
        return true;
    }
    m_reply_too_large = true;
    set_traced_decode_error(ConnectionError::invalid_response,
                            "Reply refused: decoding it would allocate more than the " +
                                std::to_string(budget.allowed()) +
                                " bytes allowed for a reply of its size, at read: " + std::to_string(read_tag));
    return false;
}

ReadHolder* ReadProcessingProtocol::process_read_message(RequestBrokerAdapter* request_broker,
                                                         const skiff_ipc::ReadBlockData* block, std::size_t frame_bytes) {
    ReplyBudget budget(frame_bytes);
    DecodedRead decoded;
    if (!decode_called_read(request_broker, block, budget, decoded)) {
        return nullptr;
    }
    return commit(decoded);
}

ReadHolder* ReadProcessingProtocol::commit(DecodedRead& decoded) {
    ReadHolder* read = decoded.submitted;
    if (decoded.sub_tag != 0) {
        ReadHolder piece;
        // The piece gets the read's input as submitted, never results of the read: those
        // are written only after every piece of its reply has been made. The signal is
        // shared, not copied: however many pieces a server makes of a read, its samples are
        // held once.
        const auto raw = read->datasets.find(ReadHolder::dataset::raw_data);
        if (raw != read->datasets.end()) {
            piece.datasets.emplace(ReadHolder::dataset::raw_data, raw->second.share_elements());
        }
        piece.metadata = read->metadata;
        piece.read_tag = read->read_tag;
        piece.priority = read->priority;
        piece.target_configurations = read->target_configurations;
        piece.sub_tag = decoded.sub_tag;
        read = m_read_buffer->add_temp_sub_read(piece);
    }
    // Entries change hands whole: nothing is copied or allocated again. A dataset the read
    // already has stays, but for the alignments, which are always the latest.
    read->metadata.merge(std::move(decoded.results.metadata));
    auto& results = decoded.results.datasets;
    while (!results.empty()) {
        auto placed = read->datasets.insert(results.extract(results.begin()));
        if (!placed.inserted && placed.position->first == ReadHolder::dataset::align_results) {
            placed.position->second = std::move(placed.node.mapped());
        }
    }
    return read;
}

// Decoding a called read reads top to bottom: check the first block (and charge what it will
// cost), take its metadata and alignments, fetch the further blocks, then store the parts
// every block adds to. Nothing touches the submitted read: the results go to `decoded`.
bool ReadProcessingProtocol::decode_called_read(RequestBrokerAdapter* request_broker,
                                                const skiff_ipc::ReadBlockData* block, ReplyBudget& budget,
                                                DecodedRead& decoded) {
    const FirstBlock first = check_first_block(block, budget);
    if (first.submitted == nullptr) {
        return false;
    }
    decoded.submitted = first.submitted;
    decoded.sub_tag = block->sub_tag();
    decode_read_metadata(*block, decoded.results);
    if (!decode_alignments(*block->called_data(), first.cost, decoded.results)) {
        return false;
    }
    CalledParts parts = first_called_parts(*block, *first.submitted);
    if (!fetch_further_blocks(request_broker, *block, budget, parts)) {
        return false;
    }
    return store_called_parts(std::move(parts), block->read_tag(), decoded.results);
}

ReadProcessingProtocol::FirstBlock ReadProcessingProtocol::check_first_block(const skiff_ipc::ReadBlockData* block,
                                                                             ReplyBudget& budget) {
    if (block == nullptr) {
        set_traced_decode_error(ConnectionError::invalid_response, "Invalid called read from server, no read block");
        return {};
    }
    const std::uint32_t read_tag = block->read_tag();
    ReadHolder* submitted = m_read_buffer->get_submitted_read_holder(read_tag);
    if (submitted == nullptr) {
        set_traced_decode_error(ConnectionError::bad_reply,
                                "Returned read does not belong to this client: " + std::to_string(read_tag));
        return {};
    }
    if (const char* field = missing_required_field(block)) {
        set_traced_decode_error(ConnectionError::invalid_response, std::string("Invalid called read from server, missing ") +
                                                                        field + " for read: " + std::to_string(read_tag));
        return {};
    }
    const skiff_ipc::CalledBlockData& called = *block->called_data();
    if (orientation_text(called.strand_orientation()) == nullptr) {
        set_traced_decode_error(ConnectionError::invalid_response,
                                "Invalid called read from server, strand orientation " +
                                    std::to_string(called.strand_orientation()) + " for read: " + std::to_string(read_tag));
        return {};
    }
    if (block->duration() == 0) {
        set_traced_decode_error(ConnectionError::failed,
                                "Duration metadata missing for submitted read: " + std::to_string(read_tag));
        return {};
    }

    // What this block makes us allocate, taken from the budget before anything is.
    budget.add_read(*submitted);
    const DecodingCost cost = decoding_cost(*block, *submitted);
    if (!charge(budget, cost.bytes, read_tag)) {
        return {};
    }
    if (block->sub_tag() != 0) {
        // Pieces wait for their read, however many replies bring them: what they hold
        // together is bounded by what the caller gave with the read.
        const std::uint64_t allowed = parked_allowance(*submitted);
        const std::uint64_t held =
            m_read_buffer->parked_piece_bytes(submitted->read_tag) + budget.pieces(submitted->read_tag);
        if (held + cost.bytes > allowed) {
            m_reply_too_large = true;
            set_traced_decode_error(ConnectionError::invalid_response,
                                    "Reply refused: the pieces of read " + std::to_string(read_tag) +
                                        " waiting for it to return would hold more than the " +
                                        std::to_string(allowed) + " bytes allowed for them");
            return {};
        }
        budget.add_piece(submitted->read_tag, cost.bytes);
    }
    return {submitted, cost};
}

void ReadProcessingProtocol::decode_read_metadata(const skiff_ipc::ReadBlockData& block, ReadHolder& results) {
    const skiff_ipc::CalledBlockData& called = *block.called_data();
    auto& metadata = results.metadata;
    metadata.insert("strand_id", block.strand_id()->str());
    if (block.duplex_strand_1() != nullptr) {
        metadata.emplace("duplex_strand_1", block.duplex_strand_1()->str());
    }
    if (block.duplex_strand_2() != nullptr) {
        metadata.emplace("duplex_strand_2", block.duplex_strand_2()->str());
    }
    metadata.insert("is_duplex_parent", block.is_duplex_parent());
    const std::uint64_t duration = block.duration();
    metadata.insert("duration", duration);
    metadata.insert("start_time", static_cast<std::uint64_t>(block.start_time()));
    metadata.insert("num_daqhost_events", static_cast<std::uint64_t>(block.num_daqhost_events()));

    metadata.emplace("basecall_type", called.basecall_type()->str());
    metadata.emplace("model_version_id", called.model_version_id()->str());
    metadata.emplace("modbase_model_version_id", called.modbase_model_version_id()->str());
    metadata.insert("mean_qscore", called.mean_qscore());
    metadata.insert("median", called.median());
    metadata.insert("med_abs_dev", called.med_abs_dev());
    const std::uint64_t stride = called.model_stride();
    const std::uint64_t trimmed_samples = called.trimmed_samples();
    metadata.insert("model_stride", stride);
    metadata.insert("trimmed_samples", trimmed_samples);
    if (block.split_point() >= 0) {
        metadata.insert("split_point", block.split_point());
    }
    if (called.poly_tail_length() > -2) {
        metadata.insert("poly_tail_length", called.poly_tail_length());
    }
    metadata.emplace("strand_orientation", std::string(orientation_text(called.strand_orientation())));
    if (called.umi_tag_sequence() != nullptr) {
        metadata.emplace("umi_tag_sequence", called.umi_tag_sequence()->str());
    }
    // More trimmed samples than samples would wrap around to an absurd length.
    const std::uint64_t trimmed_duration = trimmed_samples < duration ? duration - trimmed_samples : 0;
    metadata.insert("trimmed_duration", trimmed_duration);
    metadata.insert("num_events", stride == 0 ? std::uint64_t{0} : duration / stride);
    metadata.insert("trimmed_events", stride == 0 ? std::uint64_t{0} : trimmed_duration / stride);
    metadata.insert("sequence_length", static_cast<std::uint64_t>(called.sequence_length()));

    if (const auto* scaling = called.scaling()) {
        metadata.insert("scaling_median", scaling->scaling_median());
        metadata.insert("scaling_med_abs_dev", scaling->scaling_med_abs_dev());
        if (scaling->scaling_version() != nullptr) {
            metadata.emplace("scaling_version", scaling->scaling_version()->str());
        }
    }
    if (const auto* barcoding = called.barcoding()) {
        write_barcoding(results, *barcoding);
    }
    if (const auto* mods = called.base_mod_data()) {
        metadata.emplace("base_mod_alphabet", mods->base_mod_alphabet()->str());
        metadata.emplace("base_mod_long_names", text_of(mods->base_mod_long_names()));
        metadata.emplace("base_mod_context", text_of(mods->base_mod_context()));
    } else {
        metadata.emplace("base_mod_alphabet", std::string());
        metadata.emplace("base_mod_long_names", std::string());
    }
}

bool ReadProcessingProtocol::decode_alignments(const skiff_ipc::CalledBlockData& called, const DecodingCost& cost,
                                               ReadHolder& results) {
    const auto* alignments = called.alignments();
    const std::uint64_t rows = alignments == nullptr ? 0 : alignments->size();
    if (rows == 0) {
        return true;
    }
    DataTable table = interfaces::ReadAlignmentHelper::create_alignment_table(rows);
    auto direction = table.view_field<std::int8_t>("Direction");
    auto genome_start = table.view_field<std::int32_t>("GenomeStart");
    auto genome_end = table.view_field<std::int32_t>("GenomeEnd");
    auto strand_start = table.view_field<std::int32_t>("StrandStart");
    auto strand_end = table.view_field<std::int32_t>("StrandEnd");
    auto num_events = table.view_field<std::int32_t>("NumEvents");
    auto num_insertions = table.view_field<std::int32_t>("NumInsertions");
    auto num_deletions = table.view_field<std::int32_t>("NumDeletions");
    auto num_aligned = table.view_field<std::int32_t>("NumAligned");
    auto num_correct = table.view_field<std::int32_t>("NumCorrect");
    auto strand_score = table.view_field<std::int32_t>("StrandScore");
    auto mapping_quality = table.view_field<std::int32_t>("MappingQuality");
    auto bed_hits = table.view_field<std::int32_t>("BedHits");
    auto coverage = table.view_field<float>("Coverage");
    auto identity = table.view_field<float>("Identity");
    auto accuracy = table.view_field<float>("Accuracy");
    auto is_secondary = table.view_field<std::uint8_t>("IsSecondary");
    auto is_supplementary = table.view_field<std::uint8_t>("IsSupplementary");

    std::string sam_text;
    std::string bed_text;
    sam_text.reserve(cost.sam_bytes);
    bed_text.reserve(cost.bed_bytes);
    for (std::uint64_t i = 0; i < rows; ++i) {
        const auto* alignment = alignments->Get(static_cast<flatbuffers::uoffset_t>(i));
        const auto* genome = alignment->genome();
        if (text_size(genome) > interfaces::ReadAlignmentHelper::genome_name_size - 1) {
            set_error(ConnectionError::bad_reply,
                      "Alignment genome name " + genome->str() + " exceeds maximum allowed size of " +
                          std::to_string(interfaces::ReadAlignmentHelper::genome_name_size));
            return false;
        }
        table.write_fixed_string("Genome", i, genome == nullptr ? std::string_view() : genome->string_view());
        direction[i] = static_cast<std::int8_t>(alignment->direction());
        genome_start[i] = alignment->genome_start();
        genome_end[i] = alignment->genome_end();
        strand_start[i] = alignment->strand_start();
        strand_end[i] = alignment->strand_end();
        num_events[i] = alignment->num_events();
        num_insertions[i] = alignment->num_insertions();
        num_deletions[i] = alignment->num_deletions();
        num_aligned[i] = alignment->num_aligned();
        num_correct[i] = alignment->num_correct();
        strand_score[i] = alignment->strand_score();
        mapping_quality[i] = alignment->mapping_quality();
        bed_hits[i] = alignment->bed_hits();
        coverage[i] = alignment->coverage();
        identity[i] = alignment->identity();
        accuracy[i] = alignment->accuracy();
        is_secondary[i] = alignment->is_secondary() ? 1 : 0;
        is_supplementary[i] = alignment->is_supplementary() ? 1 : 0;

        if (i > 0) {
            sam_text += '\n';
        }
        if (alignment->sam_record() != nullptr) {
            sam_text += alignment->sam_record()->string_view();
        }
        if (!bed_text.empty() && alignment->bed_hits() != 0) {
            bed_text += '\n';
        }
        if (alignment->bed_line() != nullptr) {
            bed_text += alignment->bed_line()->string_view();
        }
    }
    auto& metadata = results.metadata;
    if (!sam_text.empty()) {
        metadata.insert("alignment_sam_record", std::move(sam_text));
    }
    if (!bed_text.empty()) {
        metadata.insert("alignment_bed_lines", std::move(bed_text));
    }
    results.datasets[ReadHolder::dataset::align_results].own(std::move(table));
    interfaces::ReadAlignmentHelper::copy_alignment_results_to_metadata(results);
    return true;
}

ReadProcessingProtocol::CalledParts ReadProcessingProtocol::first_called_parts(const skiff_ipc::ReadBlockData& block,
                                                                               const ReadHolder& submitted) {
    const skiff_ipc::CalledBlockData& called = *block.called_data();
    CalledParts parts;
    parts.sequence_length = called.sequence_length();
    if (called.moves() != nullptr) {
        // A read has at most one move per sample it was sent with; the stated count is only
        // a hint and must not let a reply make us allocate at will.
        const auto raw = submitted.datasets.find(ReadHolder::dataset::raw_data);
        const std::uint64_t samples = raw == submitted.datasets.end() ? 0 : raw->second.count();
        parts.moves.reserve(std::min<std::uint64_t>(called.num_moves(), samples));
    }
    if (const auto* mods = called.base_mod_data()) {
        parts.channels = count_channels(mods->base_mod_alphabet());
        // The reservation is only a hint; it must not let a reply make us allocate at will.
        parts.probabilities.reserve(
            std::min<std::uint64_t>(parts.channels * parts.sequence_length, mods->base_mod_probs()->size() * 4));
        append_bytes(parts.probabilities, mods->base_mod_probs());
    }
    parts.sequence = called.sequence()->str();
    parts.qstring = called.qstring()->str();
    append_bytes(parts.moves, called.moves());
    return parts;
}

bool ReadProcessingProtocol::fetch_further_blocks(RequestBrokerAdapter* request_broker,
                                                  const skiff_ipc::ReadBlockData& block, ReplyBudget& budget,
                                                  CalledParts& parts) {
    const std::uint32_t read_tag = block.read_tag();
    const std::uint32_t num_blocks = block.num_blocks();
    // Every called block carries at least one base: more blocks than bases is a reply that
    // would keep the worker asking for ever.
    if (num_blocks > std::max<std::uint64_t>(1, parts.sequence_length)) {
        set_traced_decode_error(ConnectionError::invalid_response,
                                "Invalid called read from server, " + std::to_string(num_blocks) +
                                    " blocks for a sequence of " + std::to_string(parts.sequence_length) +
                                    " bases for read: " + std::to_string(read_tag));
        return false;
    }
    const std::string strand_id = block.strand_id()->str();
    for (std::uint32_t index = 1; index < num_blocks; ++index) {
        if (!keep_alive()) {
            // Stopped while fetching: the read stays in flight, as it was sent, and is sent
            // again later.
            return false;
        }
        Message request(ipc_tools::GET_NEXT_CALLED_BLOCK, m_connection_id, read_tag, strand_id);
        Message reply;
        if (!request_broker->send_request(request, reply)) {
            m_error_state = request_broker->error_state();
            return false;
        }
        if (reply.get_type() != ipc_tools::RETURN_NEXT_CALLED_BLOCK) {
            set_traced_decode_error(ConnectionError::invalid_response,
                                    "Failed to get next block from server, invalid reply: " +
                                        ipc_tools::message_type_as_string(reply.get_type()));
            return false;
        }
        const auto* next = reply.get_message_data()->content_as_ReadBlockData();
        const auto* next_called = next == nullptr ? nullptr : next->called_data();
        if (next_called == nullptr) {
            set_traced_decode_error(ConnectionError::invalid_response,
                                    "Invalid called read from server, missing called_data in block " +
                                        std::to_string(index) + " for read: " + std::to_string(read_tag));
            return false;
        }
        budget.add_frame(reply.size());
        const auto* mods = next_called->base_mod_data();
        const std::uint64_t next_probabilities =
            mods != nullptr && mods->base_mod_probs() != nullptr ? mods->base_mod_probs()->size() : 0;
        if (!charge(budget,
                    text_size(next_called->sequence()) + text_size(next_called->qstring()) +
                        (next_called->moves() == nullptr ? 0 : next_called->moves()->size()) + next_probabilities,
                    read_tag)) {
            return false;
        }
        if (next_called->sequence() != nullptr) {
            parts.sequence += next_called->sequence()->string_view();
        }
        if (next_called->qstring() != nullptr) {
            parts.qstring += next_called->qstring()->string_view();
        }
        append_bytes(parts.moves, next_called->moves());
        if (mods != nullptr) {
            append_bytes(parts.probabilities, mods->base_mod_probs());
        }
    }
    return true;
}

bool ReadProcessingProtocol::store_called_parts(CalledParts parts, std::uint32_t read_tag, ReadHolder& results) {
    // The probability matrix is sequence length by channels; bytes that do not fill it
    // exactly would make every later reader step outside them.
    if (parts.channels * parts.sequence_length != parts.probabilities.size()) {
        set_traced_decode_error(ConnectionError::invalid_response,
                                "Invalid called read from server, " + std::to_string(parts.probabilities.size()) +
                                    " modified base probabilities where " +
                                    std::to_string(parts.channels * parts.sequence_length) +
                                    " were expected for read: " + std::to_string(read_tag));
        return false;
    }
    auto& datasets = results.datasets;
    datasets[ReadHolder::dataset::sequence].own(std::move(parts.sequence));
    datasets[ReadHolder::dataset::qstring].own(std::move(parts.qstring));
    if (!parts.moves.empty()) {
        datasets[ReadHolder::dataset::movement].own(std::move(parts.moves), DataSetType::UInt8);
    }
    if (!parts.probabilities.empty()) {
        datasets[ReadHolder::dataset::base_mod_probs].own(std::move(parts.probabilities), DataSetType::UInt8,
                                                          parts.sequence_length, parts.channels);
    }
    return true;
}

}  // namespace readferry
