/*
 * Runs one worker thread that connects to a server, streams queued reads through a read-processing
 * protocol and collects the completed reads, while callers queue reads with pass_read/pass_reads
 * and take results with get_completed_reads. connect() starts the worker and blocks on a latch
 * until the first connection is up or the worker gives up. The worker retries timed-out
 * connections within a reconnect window that restarts after each processing session. Threads share
 * the read buffer pointer and the connected info, each under its own mutex, the load()-read flags
 * m_accept_data and m_stop_requested, and m_client_connection_state. Shutdown goes through
 * set_no_more_data, finish_by or disconnect, and each path ends by joining the worker.
 */
#include "readferry/client.h"

#include "common/logger.h"

#include <gsl/gsl>

#include <stdexcept>
#include <utility>

namespace readferry {

namespace {

// finish_by counts polls at ten per second, which matches this 100 ms sleep.
constexpr auto FINISH_POLL_INTERVAL = std::chrono::milliseconds(100);

// Maps the buffer's result onto the public enum; a value outside the three listed cases throws
// instead of returning.
ClientQueueReadsResult to_client_result(BufferQueueReadsResult result) {
    switch (result) {
        case BufferQueueReadsResult::success: return ClientQueueReadsResult::success;
        case BufferQueueReadsResult::queue_full: return ClientQueueReadsResult::queue_full;
        case BufferQueueReadsResult::not_accepting_reads: return ClientQueueReadsResult::not_accepting_reads;
    }
    throw std::runtime_error("Unrecognised BufferQueueReadsResult value");
}

}  // namespace

// An unknown enum value throws, so operator<< and the log lines never print an empty string.
std::string to_string(ClientQueueReadsResult result) {
    switch (result) {
        case ClientQueueReadsResult::success: return "success";
        case ClientQueueReadsResult::not_accepting_reads: return "not_accepting_reads";
        case ClientQueueReadsResult::queue_full: return "queue_full";
    }
    throw std::runtime_error("unrecognised PassReadResult");
}

std::ostream& operator<<(std::ostream& os, ClientQueueReadsResult result) { return os << to_string(result); }

// Wall-clock deadline: a 30 s timeout gives now + 30 s. The trace prints it as milliseconds since
// the epoch so retry logs can be compared with it.
std::chrono::system_clock::time_point calculate_reconnect_timeout_time(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::system_clock::now() + timeout;
    common::diagnostics::tracing::TraceDomainHelper<Client>::write_trace(
        "calculate_reconnect_timeout_time",
        "retry until (ms): " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count()));
    return deadline;
}

// The connection protocol is given m_client_connection_state, so status and errors it records are
// the ones read here. The default buffer gets the same limits as later buffers, so counters and
// pass_read work before connect().
Client::Client(unsigned long block_size, unsigned long max_input_queue_size, unsigned long max_read_failures,
               bool enable_moves, void (*callback)())
    : m_connection_protocol(std::make_shared<ConnectionProtocol>(m_client_connection_state)),
      m_read_buffer(std::make_shared<ReadBuffer>()),
      m_read_processing_protocol(std::make_shared<ReadProcessingProtocol>()),
      m_start_callback(callback),
      m_max_input_queue_size(max_input_queue_size),
      m_block_size(block_size),
      m_max_read_failures(max_read_failures) {
    auto trace = create_trace("Client");
    m_read_buffer->set_block_size(m_block_size);
    m_read_buffer->set_max_input_queue_size(m_max_input_queue_size);
    m_read_buffer->set_max_read_failures(m_max_read_failures);
    m_read_processing_protocol->set_enable_moves(enable_moves);
}

// Joining here keeps the worker, which captures this, from outliving the object.
Client::~Client() {
    auto trace = create_trace("~Client");
    join_worker_thread();
}

// Stores every value the worker reads before starting it, then blocks until the latch is released
// by a first successful connection or by the worker leaving.
void Client::connect(const std::string& address, unsigned int timeout, unsigned int file_load_timeout,
                     ipc_tools::ConnectionInfo info) {
    auto trace = create_trace("connect");
    m_connection_info = std::move(info);
    m_address = address;
    m_file_load_timeout = file_load_timeout;
    m_connection_protocol->set_connection_params(address, timeout);
    m_connection_protocol->set_max_reply_size(m_max_reply_size);
    start_worker_thread();
    m_connect_latch.wait();
}

// Only the seconds are kept. run_connections reads them at start and after each session, so a
// change applies from the next deadline it computes.
void Client::set_reconnect_timeout(std::chrono::seconds timeout) {
    write_trace("set_reconnect_timeout", std::to_string(timeout.count()));
    m_reconnect_timeout = timeout.count();
}

void Client::start_worker_thread() {
    auto trace = create_trace("start_worker_thread");
    // The buffer that will carry the reads exists before the first read is taken: a read
    // passed while the start callback runs waits in it for the connection.
    std::shared_ptr<ReadBuffer> read_buffer = create_read_buffer();
    // Set before the thread starts, so pass_read calls made from the start callback are accepted.
    m_accept_data = true;
    m_worker = std::thread([this, read_buffer]() mutable { worker_loop(std::move(read_buffer)); });
}

// Swaps the shared buffer under its mutex. Holders of the previous pointer keep that buffer alive
// through their shared_ptr copy.
std::shared_ptr<ReadBuffer> Client::create_read_buffer() {
    auto buffer = std::make_shared<ReadBuffer>();
    buffer->set_block_size(m_block_size);
    buffer->set_max_input_queue_size(m_max_input_queue_size);
    buffer->set_max_read_failures(m_max_read_failures);
    std::lock_guard lock(m_read_buffer_mutex);
    m_read_buffer = buffer;
    return buffer;
}

void Client::worker_loop(std::shared_ptr<ReadBuffer> read_buffer) {
    keel::util::set_thread_name("client_worker");
    auto trace = create_trace("worker_loop");
    // Whatever happens below, connect() returns and the buffer stops taking reads.
    auto on_leaving = gsl::finally([this] {
        m_connect_latch.count_down();
        get_read_buffer()->set_no_more_data();
    });
    try {
        if (m_start_callback != nullptr) {
            m_start_callback();
        }
        // Closes the buffer this run uses even when run_connections throws. on_leaving closes
        // whichever buffer is current at exit.
        auto buffer_guard = gsl::finally([&read_buffer] { read_buffer->set_no_more_data(); });
        run_connections(read_buffer);
    } catch (const std::exception& e) {
        // A failure here must not end the process through the thread; it ends the client.
        m_accept_data = false;
        const ErrorState failure{ConnectionError::failed, std::string("Client worker failed: ") + e.what()};
        // Keeps an error already recorded by run_connections or the protocol rather than replacing
        // it with this generic one.
        if (m_client_connection_state.get_status() != ClientStatus::error) {
            m_client_connection_state.set_error(failure);
        }
        ZEL_LOG(error) << "Connection error. " << to_string(failure);
    }
    trace.message(to_string(m_client_connection_state.get_error_state()));
}

// Each failed attempt ends in the loop condition, because continue in a do-while jumps there. Only
// timed_out errors repeat, only while the reconnect deadline is ahead and no stop was requested.
void Client::run_connections(std::shared_ptr<ReadBuffer>& read_buffer) {
    ErrorState local_error;
    bool had_adapter = false;
    auto deadline = calculate_reconnect_timeout_time(std::chrono::seconds(m_reconnect_timeout.load()));
    // Until a server has answered once, the connection timeout ("time to establish a
    // connection"; 0: none of its own) bounds the attempts instead of the reconnect window:
    // nobody answering at the start is a wrong address or a server not running, not a server lost.
    const std::uint32_t connection_timeout_ms = m_connection_info.timeout_interval;
    // Fixed once, at the start of the run; it is not moved by later attempts.
    const auto reach_deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(connection_timeout_ms);
    bool answered = false;
    bool unanswered_at_start = false;
    bool connected_once = false;
    do {
        RequestBrokerAdapter* adapter =
            m_connection_protocol->establish_server_connection(m_connection_info, m_file_load_timeout);
        had_adapter = adapter != nullptr;
        if (adapter == nullptr) {
            local_error = m_connection_protocol->error_state();
            // Sticky: once the status has left preparing_connection, a server has replied, and
            // later timeouts count as a lost server.
            answered = answered || m_client_connection_state.get_status() != ClientStatus::preparing_connection;
            unanswered_at_start = !answered && local_error.error == ConnectionError::timed_out;
            // Example: timeout_interval 5000 with every attempt timing out before any reply stops
            // after about 5 s. With 0, only the reconnect window or a stop request ends the
            // retries.
            if (unanswered_at_start && connection_timeout_ms > 0 && std::chrono::system_clock::now() >= reach_deadline) {
                break;
            }
            continue;
        }
        answered = true;
        unanswered_at_start = false;
        connected_once = true;
        ipc_tools::ConnectedInfo connected = m_connection_protocol->get_connected_info();
        {
            std::lock_guard lock(m_connected_info_mutex);
            m_connected_info = connected;
        }
        // Requeuing rebuilds messages; the buffer pointer is not held while it does.
        get_read_buffer()->set_connection_id(connected.connection_id);
        m_read_processing_protocol->set_connection_id(connected.connection_id);
        write_trace("worker_loop", "connected");
        write_trace("worker_loop", "server version: " + connected.server_version);
        write_trace("worker_loop", "server minimap version: " + connected.server_minimap_version);
        // Releases connect() once the first connection is up; later reconnects leave it alone.
        m_connect_latch.count_down();

        // Blocks for the whole session; a timed_out result here is what leads to a reconnect
        // attempt.
        local_error = m_read_processing_protocol->process_reads(read_buffer.get(), adapter);
        write_trace("worker_loop", to_string(local_error));
        // The window restarts at the end of each session. With a 30 s reconnect timeout and a drop
        // at time T, attempts continue until T + 30 s. Failed attempts do not move it.
        deadline = calculate_reconnect_timeout_time(std::chrono::seconds(m_reconnect_timeout.load()));
        // A stop request also ends the retries: disconnect() must not wait out the window.
    } while (local_error.error == ConnectionError::timed_out && std::chrono::system_clock::now() < deadline &&
             !m_stop_requested.load());

    // Names the limit that applied. With 5000 ms and 30 s, 5000 / 1000 = 5 ≤ 30 picks the
    // connection timeout. A timeout of 0, or one longer than the window, reports the reconnect
    // timeout. The division is integral, so 1500 ms compares as 1 s.
    if (unanswered_at_start) {
        local_error.message = "No server answered at " + m_address + " within " +
                              (connection_timeout_ms > 0 && connection_timeout_ms / 1000 <= m_reconnect_timeout.load()
                                   ? std::to_string(connection_timeout_ms) + " ms (the connection timeout)"
                                   : std::to_string(m_reconnect_timeout.load()) + " s (the reconnect timeout)") +
                              ". " + local_error.message;
    }
    // Refuse new reads before closing the buffer, so pass_read returns not_accepting_reads instead
    // of queueing into a finished buffer.
    m_accept_data = false;
    read_buffer->set_no_more_data();
    if (local_error.error != ConnectionError::no_error) {
        m_client_connection_state.set_error(local_error);
        // A first connection that never came up is connect()'s result: the caller reports it.
        if (connected_once) {
            ZEL_LOG(error) << "Connection error. " << to_string(local_error);
        } else {
            ZEL_LOG(info) << "Connection failed. " << to_string(local_error);
        }
    }
    // had_adapter reflects only the last attempt. No disconnect is sent after a failed last
    // attempt or when the recorded error is timed_out.
    if (had_adapter && m_client_connection_state.get_error_state().error != ConnectionError::timed_out) {
        m_connection_protocol->disconnect_from_server();
    }
    // An error or disconnected status stays as recorded; any other status becomes disconnected.
    const ClientStatus status = m_client_connection_state.get_status();
    if (status != ClientStatus::error && status != ClientStatus::disconnected) {
        m_client_connection_state.set_status(ClientStatus::disconnected);
    }
    write_trace("worker_loop", to_string(m_client_connection_state.get_error_state()));
}

// Queues into the buffer current at the time of the call; wait_ms is passed on to queue_read
// unchanged.
ClientQueueReadsResult Client::pass_read(interfaces::ReadHolder& read, unsigned long wait_ms) {
    write_hftrace("pass_read", [] { return std::string("pass_read"); });
    if (!m_accept_data.load() || m_client_connection_state.get_status() == ClientStatus::error) {
        return ClientQueueReadsResult::not_accepting_reads;
    }
    return to_client_result(get_read_buffer()->queue_read(read, wait_ms));
}

ClientQueueReadsResult Client::pass_reads(std::list<interfaces::ReadHolder>& reads, unsigned long wait_ms) {
    write_hftrace("pass_reads", [] { return std::string("pass_reads"); });
    if (!m_accept_data.load() || m_client_connection_state.get_status() == ClientStatus::error) {
        return ClientQueueReadsResult::not_accepting_reads;
    }
    return to_client_result(get_read_buffer()->queue_reads(reads, wait_ms));
}

// The priority argument is ignored; every completed read is moved out regardless of priority.
void Client::get_completed_reads(std::list<interfaces::ReadHolder>& reads, interfaces::ReadPriority) {
    get_read_buffer()->get_reads_out(reads);
}

std::size_t Client::num_completed_reads() const { return get_read_buffer()->num_reads_out(); }

std::size_t Client::num_buffered_samples() const { return get_read_buffer()->num_samples_in_queued_reads(); }

bool Client::connection_status_is_active() const {
    const ClientStatus status = m_client_connection_state.get_status();
    return status != ClientStatus::disconnected && status != ClientStatus::error;
}

void Client::set_no_more_data() {
    auto trace = create_trace("set_no_more_data");
    // Refuse further reads before the protocol may announce the end: a read that slipped in
    // after NO_MORE_DATA went out would break the protocol's promise to the server.
    m_accept_data = false;
    get_read_buffer()->set_no_more_data();
    m_read_processing_protocol->set_no_more_data();
}

// Example: seconds = 2 gives max_polls 20, and the loop stops once polls exceeds 20, about 2.1 s.
// With seconds = 0 it waits until every read is processed or the client is disconnected or in
// error.
bool Client::finish_by(unsigned long seconds) {
    auto trace = create_trace("finish_by");
    set_no_more_data();  // also stops accepting reads
    // Holds this buffer so the returned answer concerns the same buffer the loop watched, even if
    // another replaces it.
    std::shared_ptr<ReadBuffer> buffer = get_read_buffer();
    const float max_polls = static_cast<float>(seconds) * 10.0f;
    unsigned long polls = 0;
    while (!buffer->all_reads_processed()) {
        const ClientStatus status = m_client_connection_state.get_status();
        if (status == ClientStatus::disconnected || status == ClientStatus::error) {
            break;
        }
        if (seconds != 0 && static_cast<float>(polls) > max_polls) {
            break;
        }
        std::this_thread::sleep_for(FINISH_POLL_INTERVAL);
        ++polls;
    }
    // The result is read after the join, so it reflects everything the worker finished before
    // exiting.
    join_worker_thread();
    return buffer->all_reads_processed();
}

// The stop flags and closed buffer come before the join so that the retry loop and processing can
// end. The joinable check allows repeated calls from finish_by, disconnect and the destructor.
void Client::join_worker_thread() {
    auto trace = create_trace("join_worker_thread");
    m_accept_data = false;
    m_stop_requested = true;
    get_read_buffer()->set_no_more_data();
    m_read_processing_protocol->stop();
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

void Client::disconnect() {
    join_worker_thread();
    m_client_connection_state.set_status_if(ClientStatus::error, ClientStatus::disconnected);
}

// Returns a copy taken under the lock, so a caller keeps a usable buffer even if
// create_read_buffer swaps it.
std::shared_ptr<ReadBuffer> Client::get_read_buffer() const {
    std::lock_guard lock(m_read_buffer_mutex);
    return m_read_buffer;
}

ConfigDetails Client::get_basecalling_config() const { return m_connection_protocol->get_config_details(); }

std::string Client::get_alignment_sam_header() const { return m_connection_protocol->get_alignment_file_header(); }

ipc_tools::ConnectedInfo Client::get_connected_info() const {
    std::lock_guard lock(m_connected_info_mutex);
    return m_connected_info;
}

// The worker uses this pointer without a lock, so it applies to the worker only when set before
// connect() starts it.
void Client::set_connection_protocol(std::shared_ptr<AbstractConnectionProtocol> protocol) {
    m_connection_protocol = std::move(protocol);
}

void Client::set_traffic_pacing(const TrafficPacing& pacing) {
    m_pacing = pacing;
    // Pacing reaches the protocol only when it is the concrete ReadProcessingProtocol. For any
    // other type it is only kept for report_state, and a protocol set later does not receive it.
    if (auto* protocol = dynamic_cast<ReadProcessingProtocol*>(m_read_processing_protocol.get())) {
        protocol->set_pacing(pacing);
    }
}

void Client::set_read_processing_protocol(std::shared_ptr<AbstractReadProcessingProtocol> protocol) {
    m_read_processing_protocol = std::move(protocol);
}

void Client::report_state(common::diagnostics::state::StateLogger& logger) const {
    logger.log("m_client_connection_state", to_string(m_client_connection_state.get_status()));
    logger.log("m_accept_data", m_accept_data.load());
    logger.log("m_max_read_failures", m_max_read_failures);
    logger.log("m_max_reply_size", m_max_reply_size);
    // Logged as gather_wait/pull_interval/longest_pull_interval, in that order.
    logger.log("m_traffic_pacing_us", std::to_string(m_pacing.gather_wait.count()) + "/" +
                                          std::to_string(m_pacing.pull_interval.count()) + "/" +
                                          std::to_string(m_pacing.longest_pull_interval.count()));
    // The section object stays alive while the buffer writes its state, so those entries are
    // grouped under ReadBuffer.
    auto section = logger.create_child_section("ReadBuffer");
    get_read_buffer()->report_state(logger);
}

}  // namespace readferry
