#pragma once
// A reference basecall server: a real ZeroMQ peer that speaks the wire protocol, so the
// client can be built and tested end to end without the real server. Tests drive it
// in-process; the ferry-server program serves it from the command line.
//
// This class is the façade: it owns the socket and the serving thread and hands each request
// to the part that deals with it: the catalogue (configurations, kits, loaded files), the
// registry (CONNECT, DISCONNECT), the read pipeline (reads in, called reads out, with the
// analyses each client asked for) and the fault table (deliberate misbehaviour).

#include "ipc_tools/ipc_tools.h"
#include "reference_server/catalogue.h"
#include "reference_server/faults.h"
#include "reference_server/read_pipeline.h"
#include "reference_server/registration.h"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ferry_server {

struct ServerOptions {
    std::string server_version = "7.9.8";
    std::vector<std::string> device_names{"Ferry Simulated Device"};
    std::string aligner_version = "ferry-aligner 1.0";
    std::vector<KitEntry> kits = default_kits();
    std::vector<ConfigEntry> configs = default_configs();

    static std::vector<KitEntry> default_kits();
    static std::vector<ConfigEntry> default_configs();
};

class ReferenceServer {
public:
    // Called with every request before it is handled; a returned message is the reply and
    // the request is not handled. Runs on the serving thread.
    using ReplyOverride = std::function<std::optional<ipc_tools::Message>(const ipc_tools::Message& request)>;

    explicit ReferenceServer(ServerOptions options = {});
    ~ReferenceServer();
    ReferenceServer(const ReferenceServer&) = delete;
    ReferenceServer& operator=(const ReferenceServer&) = delete;

    // Binds the endpoint ("tcp://127.0.0.1:0" picks a free port) and starts serving on a
    // thread of its own, with the read workers. Returns the endpoint actually bound. Throws
    // zmq::error_t when the endpoint cannot be bound.
    std::string start(const std::string& endpoint);
    // Stops serving, joins the workers (reads in progress are abandoned) and closes the
    // socket; safe to call twice.
    void stop();
    const std::string& endpoint() const { return m_endpoint; }

    // Fault knobs; UNSET as the request type means every request.
    void set_fault(ipc_tools::MessageType request, const Fault& fault);
    void clear_faults();
    void set_reply_override(ReplyOverride reply_override);
    void set_device_names(std::vector<std::string> names);
    // Added to the live counts in every RETURN_STATISTICS; its clients come before the
    // registered ones.
    void set_statistics(const Statistics& statistics);
    // Answers QUERY with this text instead of the real internal state (nullopt: real state).
    void set_internal_state_override(std::optional<std::string> text);

    // LOAD_CONFIG/LOAD_INDEX/LOAD_BED of a file not loaded yet are answered LOADING this
    // many times before the load completes (default 0).
    void set_loading_replies(unsigned count);
    // Each alignment index build waits this long first, as a large reference would take;
    // LOAD_INDEX answers LOADING meanwhile (default 0).
    void set_index_load_delay(std::chrono::milliseconds delay);
    // Load requests for this exact text are refused with REQUEST_FAILED.
    void refuse_file(const std::string& file);
    // GET_CONFIGS answers with the entry twice.
    void set_duplicate_config_entries(bool duplicate);
    // CONNECTED carries a text that is not a key=value list.
    void set_unparsable_connected_text(bool unparsable);
    // After answering CONNECT, the server answers nothing at all.
    void set_silent_after_connect(bool silent);
    // Forgets every registration, every loaded file and every read in the pipeline, and the
    // read statistics, as a restarted server would.
    void restart();

    // Read pipeline knobs (see read_pipeline.h); each applies at once.
    // Time each read is held by its worker before it is called (default 0).
    void set_processing_delay(std::chrono::milliseconds delay);
    // Reads of one priority waiting to be called before reads of that priority are answered
    // NOT_READY (default 200).
    void set_input_queue_size(std::size_t reads);
    // Worker threads calling reads (default 2; 0 leaves reads queued).
    void set_worker_count(unsigned count);
    // Bases per called block (default 50000).
    void set_called_block_bases(std::size_t bases);
    // Drops a client's reads at its next pull (NONE_PENDING with number 1).
    void set_lose_reads(LoseReads mode);
    // Answers reads at once with a fixed tiny result (for transport benchmarks).
    void set_null_caller(bool enabled);
    // Reads of a duplex client wait this long at most for their partner (default 10 s).
    void set_duplex_wait(std::chrono::milliseconds wait);

    std::vector<Registration> registrations() const;
    // Load requests received per request text (LOAD_CONFIG, LOAD_INDEX and LOAD_BED).
    unsigned load_requests(const std::string& text) const;
    // The text of the last CONNECT request and its number field.
    std::pair<std::string, std::uint32_t> last_connect() const;

    // Requests received so far (answered or not).
    std::uint64_t requests_received() const { return m_requests_received.load(); }
    // Read traffic so far, across restarts.
    ReadCounters read_counters() const;
    std::uint64_t reads_received() const { return read_counters().reads_received; }
    std::uint64_t reads_returned() const { return read_counters().reads_returned; }
    std::uint64_t not_ready_answers() const { return read_counters().not_ready; }
    // The most recent reads workers took up, in order (see read_pipeline.h).
    std::vector<CallRecord> call_log() const;

    // The reply the server gives to one request frame, before any fault or override.
    ipc_tools::Message handle(zmq::message_t& frame);
    std::string internal_state_json() const;

private:
    struct PendingReply {
        std::chrono::steady_clock::time_point due;
        std::string identity;
        zmq::message_t body;
    };

    void serve();
    void serve_once();
    ipc_tools::Message reply_to(const ipc_tools::Message& request);
    void answer(std::string identity, ipc_tools::MessageType request_type, ipc_tools::Message reply);
    void send_reply(const std::string& identity, zmq::message_t& body);

    ipc_tools::Message handle_request(const ipc_tools::Message& request);
    ipc_tools::Message read_request(const ipc_tools::Message& request);
    ipc_tools::Message connect(const ipc_tools::Message& request);
    ipc_tools::Message statistics_reply();

    const ServerOptions m_options;
    Catalogue m_catalogue;
    Registry m_registry;
    FaultTable m_faults;
    ReadPipeline m_pipeline;

    zmq::context_t m_context;
    std::optional<zmq::socket_t> m_socket;
    std::string m_endpoint;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_requests_received{0};
    std::vector<PendingReply> m_pending;  // serving thread only

    mutable std::mutex m_mutex;  // guards the knobs below
    std::vector<std::string> m_device_names;
    Statistics m_statistics;
    std::optional<std::string> m_state_override;
    ReplyOverride m_reply_override;
};

}  // namespace ferry_server
