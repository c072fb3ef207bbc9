#pragma once
// A reference basecall server: a real ZeroMQ peer that speaks the wire protocol, so the
// client can be built and tested end to end without the real server. Tests drive it
// in-process; the ferry-server program serves it from the command line.

#include "ipc_tools/ipc_tools.h"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ferry_server {

// How the server misbehaves when answering one kind of request (or every request).
struct Fault {
    bool silent = false;                       // never reply
    std::chrono::milliseconds delay{0};        // reply this much later
    std::optional<ipc_tools::MessageType> reply_type;  // reply with this (simple) type instead
    bool foreign_identifier = false;           // reply with file identifier "0021"
    bool garbage = false;                      // reply with bytes that are not a message
};

// Parses "REQUEST:KIND[=ARG]" as given on the command line, for example
// "GET_STATISTICS:silent", "any:delay=200", "HEARTBEAT_PING:foreign-id",
// "GET_STATISTICS:reply=NOT_READY", "QUERY:garbage". Returns the request type (UNSET for
// "any") and the fault; throws std::invalid_argument with a readable text otherwise.
std::pair<ipc_tools::MessageType, Fault> parse_fault(const std::string& spec);

struct KitEntry {
    std::string name;
    std::int32_t first_index;
    std::int32_t last_index;
    bool is_both_ends;
    bool has_barcode_12a;
    std::string name_pattern;
};

struct ConfigEntry {
    std::string name;
    std::string model_version_id;
    bool duplex;
};

// One client registered with CONNECT.
struct Registration {
    std::string client_uid;
    std::string client_name;
    std::string config_name;
    std::string connection_string;
    std::uint32_t priority;
    std::uint32_t timeout_interval;
};

struct Statistics {
    std::uint64_t lifetime_reads_in = 0;
    std::uint64_t lifetime_reads_out = 0;
    std::uint64_t period_reads_in = 0;
    std::uint64_t period_reads_out = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> clients;  // (reads in, reads out)
};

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
    explicit ReferenceServer(ServerOptions options = {});
    ~ReferenceServer();
    ReferenceServer(const ReferenceServer&) = delete;
    ReferenceServer& operator=(const ReferenceServer&) = delete;

    // Binds the endpoint ("tcp://127.0.0.1:0" picks a free port) and starts serving on a
    // thread of its own. Returns the endpoint actually bound. Throws zmq::error_t when the
    // endpoint cannot be bound.
    std::string start(const std::string& endpoint);
    // Stops serving and closes the socket; safe to call twice.
    void stop();
    const std::string& endpoint() const { return m_endpoint; }

    // Fault knobs; UNSET as the request type means every request.
    void set_fault(ipc_tools::MessageType request, const Fault& fault);
    void clear_faults();
    void set_device_names(std::vector<std::string> names);
    void set_statistics(const Statistics& statistics);
    // Answers QUERY with this text instead of the real internal state (nullopt: real state).
    void set_internal_state_override(std::optional<std::string> text);

    // LOAD_CONFIG/LOAD_INDEX/LOAD_BED of a file not loaded yet are answered LOADING this
    // many times before the load completes (default 0).
    void set_loading_replies(unsigned count);
    // Load requests for this exact text are refused with REQUEST_FAILED.
    void refuse_file(const std::string& file);
    // GET_CONFIGS answers with the entry twice.
    void set_duplicate_config_entries(bool duplicate);
    // CONNECTED carries a text that is not a key=value list.
    void set_unparsable_connected_text(bool unparsable);
    // After answering CONNECT, the server answers nothing at all.
    void set_silent_after_connect(bool silent);
    // Forgets every registration and every loaded file, as a restarted server would.
    void restart();

    std::vector<Registration> registrations() const;
    // Load requests received per request text (LOAD_CONFIG, LOAD_INDEX and LOAD_BED).
    unsigned load_requests(const std::string& text) const;
    // The text of the last CONNECT request and its number field.
    std::pair<std::string, std::uint32_t> last_connect() const;

    // Requests received so far (answered or not).
    std::uint64_t requests_received() const { return m_requests_received.load(); }

    // The reply the server gives to one request frame, before any fault is applied.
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
    void answer(std::string identity, ipc_tools::MessageType request_type, ipc_tools::Message reply);
    void send_reply(const std::string& identity, zmq::message_t& body);
    std::optional<Fault> fault_for(ipc_tools::MessageType request) const;

    ipc_tools::Message handle_request(const ipc_tools::Message& request);
    ipc_tools::Message statistics_reply() const;
    ipc_tools::Message kits_reply() const;
    ipc_tools::Message configs_reply(const std::string& name) const;
    ipc_tools::Message indices_reply() const;
    ipc_tools::Message load(ipc_tools::MessageType type, const std::string& text);
    ipc_tools::Message connect(const ipc_tools::Message& request);
    std::optional<ipc_tools::Message> check_registered(const ipc_tools::Message& request) const;

    ServerOptions m_options;
    zmq::context_t m_context;
    std::optional<zmq::socket_t> m_socket;
    std::string m_endpoint;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_requests_received{0};
    std::vector<PendingReply> m_pending;

    mutable std::mutex m_mutex;  // guards the knobs and state below
    std::map<ipc_tools::MessageType, Fault> m_faults;
    Statistics m_statistics;
    std::optional<std::string> m_state_override;
    unsigned m_loading_replies = 0;
    std::map<std::string, unsigned> m_loading_seen;
    std::map<std::string, unsigned> m_load_requests;
    std::vector<std::string> m_refused_files;
    bool m_duplicate_configs = false;
    bool m_unparsable_connected = false;
    bool m_silent_after_connect = false;
    bool m_silenced = false;
    std::map<std::string, bool> m_loaded_configs;
    std::map<std::string, std::string> m_loaded_indices;  // path as sent -> SAM header
    std::map<std::string, bool> m_loaded_beds;
    std::vector<Registration> m_registrations;
    std::uint64_t m_next_client = 1;
    std::pair<std::string, std::uint32_t> m_last_connect;
};

}  // namespace ferry_server
