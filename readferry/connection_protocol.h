#pragma once
// Registers the client on a server: reachability, loading the configuration, alignment
// index and bed file, configuration details, the index's SAM header, CONNECT, the
// server's devices; and DISCONNECT.

#include "common/trace.h"
#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"
#include "readferry/client_connection_state.h"
#include "readferry/request_broker_adapter.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace readferry {

struct ConfigDetails {
    std::string config_name;
    std::string model_version_id;
    bool duplex = false;
};

class AbstractConnectionProtocol {
public:
    virtual ~AbstractConnectionProtocol() = default;
    // Server address (any form the broker accepts) and request timeout in milliseconds.
    virtual void set_connection_params(const std::string& address, unsigned int timeout) = 0;
    // Largest reply frame the connection takes, in bytes (0: no limit); before
    // establish_server_connection.
    virtual void set_max_reply_size(std::uint64_t bytes) = 0;
    // The whole registration; the adapter ready for read traffic, or null (see error_state()).
    // `file_load_timeout` is in seconds.
    virtual RequestBrokerAdapter* establish_server_connection(const ipc_tools::ConnectionInfo& info,
                                                              std::uint32_t file_load_timeout) = 0;
    // Copies: a reconnection on the worker thread replaces the values at any time.
    virtual ConfigDetails get_config_details() const = 0;
    virtual ipc_tools::ConnectedInfo get_connected_info() const = 0;
    virtual std::string get_alignment_file_header() const = 0;
    virtual const ErrorState& error_state() const = 0;
    // Sends DISCONNECT; never changes the state machine or the error state.
    virtual void disconnect_from_server() const = 0;
};

class ConnectionProtocol : public AbstractConnectionProtocol,
                           private common::diagnostics::tracing::TraceDomain<ConnectionProtocol> {
public:
    explicit ConnectionProtocol(ClientConnectionState& state);

    void set_connection_params(const std::string& address, unsigned int timeout) override;
    void set_max_reply_size(std::uint64_t bytes) override;
    RequestBrokerAdapter* establish_server_connection(const ipc_tools::ConnectionInfo& info,
                                                      std::uint32_t file_load_timeout) override;
    ConfigDetails get_config_details() const override;
    ipc_tools::ConnectedInfo get_connected_info() const override;
    std::string get_alignment_file_header() const override;
    const ErrorState& error_state() const override { return m_error_state; }
    void disconnect_from_server() const override;

    // Sends through the adapter; on failure takes over the adapter's error state.
    bool send_request(ipc_tools::Message& request, ipc_tools::Message& reply);

private:
    bool prepare_connection();
    bool load_config();
    bool load_alignment_index();
    bool load_bed_file();
    bool load_file_on_server(ipc_tools::MessageType type, const std::string& file);
    bool try_load_on_server(ipc_tools::MessageType type, const std::string& file);
    bool retrieve_config_details(const std::string& name);
    bool retrieve_alignment_file_header(const std::string& alignment_reference);
    bool try_get_server_internal_state(std::string& state);
    bool connect();
    void fail(ConnectionError error, std::string message);

    ClientConnectionState& m_state;
    ErrorState m_error_state;
    // Sending needs a mutable adapter even from disconnect_from_server() const.
    mutable RequestBrokerAdapter m_adapter;
    std::string m_address;
    std::uint32_t m_timeout = 0;
    // Guards the three results below: the worker rewrites them on every registration while
    // other threads copy them out.
    mutable std::mutex m_results_mutex;
    ConfigDetails m_config_details;
    ipc_tools::ConnectedInfo m_connected_info;
    std::string m_alignment_file_header;
    ipc_tools::ConnectionInfo m_connection_info;
    std::uint32_t m_file_load_timeout = 0;
};

// The wire priority of a client priority: 0 (high) -> 2, 1 -> 1, 2 (low) -> 0; negative
// values count as below 3; 3 and above are sent unchanged.
std::uint32_t wire_priority(std::int32_t priority);

ErrorState create_connect_error_state(ipc_tools::MessageType reply_type, ipc_tools::ConnectionInfo& info);
ErrorState create_load_request_error_state(ipc_tools::MessageType request_type, ipc_tools::MessageType reply_type,
                                           const std::string& text);
// Server state texts nesting arrays and objects deeper than this are refused unparsed.
constexpr std::size_t MAX_SERVER_STATE_DEPTH = 512;

// Fills the device names ("A|B", sorted, duplicates collapsed) from the server's state.
// False only for a state nested deeper than MAX_SERVER_STATE_DEPTH; anything else missing or
// malformed leaves the names empty.
bool add_server_state_data(ipc_tools::ConnectedInfo& info, const std::string& state);
// Writes the "ServerInformation" member of the state as JSON text; false when absent, when the
// state is not a JSON object or when it nests deeper than MAX_SERVER_STATE_DEPTH.
bool parse_info_from_full_server_state(const std::string& state, std::string& info);

}  // namespace readferry
