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
    std::vector<KitEntry> kits = default_kits();

    static std::vector<KitEntry> default_kits();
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
};

}  // namespace ferry_server
