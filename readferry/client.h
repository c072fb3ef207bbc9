#pragma once
// The engine behind the exported facade: one worker thread that registers on the server,
// keeps the read traffic going while connected, reconnects within a time window when the
// server stops answering, and settles the status when it ends. Caller threads queue reads,
// collect finished reads, read the status, and start or stop the worker.

#include "common/active_object.h"
#include "common/state_context.h"
#include "common/trace.h"
#include "interfaces/read_holder.h"
#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"
#include "readferry/client_connection_state.h"
#include "readferry/connection_protocol.h"
#include "readferry/read_buffer.h"
#include "readferry/read_processing_protocol.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace readferry {

enum class ClientQueueReadsResult : std::int32_t {
    success = 0,
    not_accepting_reads = 1,
    queue_full = 2,
};

// Texts of the result; any other value throws std::runtime_error.
std::string to_string(ClientQueueReadsResult result);
std::ostream& operator<<(std::ostream& os, ClientQueueReadsResult result);

// Now (wall clock) plus the timeout.
std::chrono::system_clock::time_point calculate_reconnect_timeout_time(std::chrono::seconds timeout);

class Client : public common::diagnostics::state::StateProvider,
               private common::diagnostics::tracing::TraceDomain<Client> {
public:
    // `block_size`: samples per wire block and batching threshold (must be positive);
    // `max_input_queue_size`: batches queued before callers wait; `max_read_failures`:
    // reconnections a read may be in flight for; `callback`: called first on the worker
    // thread (may be null).
    Client(unsigned long block_size, unsigned long max_input_queue_size, unsigned long max_read_failures,
           bool enable_moves, void (*callback)());
    // Stops the worker and waits for it.
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the worker and blocks until the first connection is up or the worker has ended;
    // the state machine tells which. `timeout` is the request timeout in milliseconds,
    // `file_load_timeout` in seconds. Until a server answers, attempts end after the
    // connection timeout (`info.timeout_interval`, milliseconds; 0: none) or the reconnect
    // timeout, whichever comes first. Once per client.
    void connect(const std::string& address, unsigned int timeout, unsigned int file_load_timeout,
                 ipc_tools::ConnectionInfo info);
    // Largest reply frame the connection takes, in bytes (0: no limit); before connect().
    void set_max_reply_size(std::uint64_t bytes) { m_max_reply_size = bytes; }
    // How the traffic is paced while reads trickle in (see TrafficPacing); before connect().
    // Only the engine's own read processing protocol is paced.
    void set_traffic_pacing(const TrafficPacing& pacing);
    // How long a lost connection is retried; read when the next deadline is computed.
    void set_reconnect_timeout(std::chrono::seconds timeout);

    // Queue reads, waiting up to `wait_ms` milliseconds while the input queue is full
    // (0: do not wait). On success the reads have been moved out of the arguments.
    ClientQueueReadsResult pass_read(interfaces::ReadHolder& read, unsigned long wait_ms);
    ClientQueueReadsResult pass_reads(std::list<interfaces::ReadHolder>& reads, unsigned long wait_ms);
    // Moves every finished read to the end of `reads`; the priority does not filter.
    void get_completed_reads(std::list<interfaces::ReadHolder>& reads, interfaces::ReadPriority priority);
    std::size_t num_completed_reads() const;
    // Samples in reads not yet sent.
    std::size_t num_buffered_samples() const;
    // Neither disconnected nor in error.
    bool connection_status_is_active() const;

    // No more reads will come: later reads are refused, and the server is told once the
    // queued reads have gone.
    void set_no_more_data();
    // Waits for every read to come back (0: no limit; otherwise about `seconds`), then stops
    // the worker. True when no read is left queued or in flight.
    bool finish_by(unsigned long seconds);
    void join_worker_thread();
    // Stops the worker at once; an error state ends disconnected with the error cleared.
    void disconnect();

    ClientConnectionState& get_connection_state() { return m_client_connection_state; }
    const ClientConnectionState& get_connection_state() const { return m_client_connection_state; }
    std::shared_ptr<ReadBuffer> get_read_buffer() const;
    ConfigDetails get_basecalling_config() const;
    std::string get_alignment_sam_header() const;
    ipc_tools::ConnectedInfo get_connected_info() const;

    // Replace the collaborators; only before connect().
    void set_connection_protocol(std::shared_ptr<AbstractConnectionProtocol> protocol);
    void set_read_processing_protocol(std::shared_ptr<AbstractReadProcessingProtocol> protocol);

    void report_state(common::diagnostics::state::StateLogger& logger) const override;

private:
    void start_worker_thread();
    void worker_loop(std::shared_ptr<ReadBuffer> read_buffer);
    void run_connections(std::shared_ptr<ReadBuffer>& read_buffer);
    std::shared_ptr<ReadBuffer> create_read_buffer();

    ClientConnectionState m_client_connection_state;
    std::shared_ptr<AbstractConnectionProtocol> m_connection_protocol;
    mutable std::mutex m_read_buffer_mutex;
    std::shared_ptr<ReadBuffer> m_read_buffer;
    std::shared_ptr<AbstractReadProcessingProtocol> m_read_processing_protocol;
    void (*m_start_callback)() = nullptr;
    std::thread m_worker;
    std::atomic<bool> m_accept_data{false};
    // Set by join_worker_thread(): the worker makes no further connection attempts.
    std::atomic<bool> m_stop_requested{false};
    lumen::utils::concurrency::Latch m_connect_latch{1};
    ipc_tools::ConnectionInfo m_connection_info;
    std::string m_address;
    std::uint32_t m_file_load_timeout = 0;
    std::atomic<std::int64_t> m_reconnect_timeout{300};
    std::uint64_t m_max_input_queue_size;
    std::uint64_t m_block_size;
    std::uint64_t m_max_read_failures;
    std::uint64_t m_max_reply_size = 0;
    TrafficPacing m_pacing;
    // Written by the worker before it releases connect(); guarded for later reconnections.
    mutable std::mutex m_connected_info_mutex;
    ipc_tools::ConnectedInfo m_connected_info;
};

}  // namespace readferry
