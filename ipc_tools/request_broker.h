#pragma once
// The client's path to the server: one REQ socket, strict request/reply exchanges with
// bounded waits, and a keep-alive ping for quiet lines.

#include "common/trace.h"
#include "ipc_tools/ipc_tools.h"

#include <zmq.h>
#include <zmq.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace ipc_tools {

// No usable reply in time, or the server could not be reached.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server answered BAD_REQUEST.
class BadRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reply could not be parsed or carried no valid type.
class BadReply : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A well-formed reply of the wrong type.
class InvalidResponse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An endpoint that can never be connected to: malformed, of a transport ZeroMQ does not
// offer, or naming a host that does not exist. The text names the endpoint and the reason.
class EndpointError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why `endpoint` (as generate_server_address gives it) cannot be connected to, as the text
// "cannot connect to ENDPOINT: REASON"; empty when ZeroMQ may try it. A tcp:// host name is
// looked up; `transient` is set when the lookup failed for now only (no answer from the
// resolver), which is worth trying again.
std::string endpoint_problem(const std::string& endpoint, bool& transient);

// Whether the endpoint names an IPv6 address in brackets (tcp://[::1]:5555): ZeroMQ takes
// one only on a socket with IPv6 enabled, which host names must not get (a name with both
// kinds of address would then be tried on its IPv6 one alone).
bool is_ipv6_endpoint(const std::string& endpoint);

// A new ZeroMQ context with one I/O thread and at most 1023 sockets.
std::shared_ptr<zmq::context_t> get_process_zmq_context();

// "num events: N. zmq::pollitem_t: socket[..], fd[..], events[..], revents[..]"
std::string poll_result_as_string(int num_events, zmq_pollitem_t item);

class RequestBroker : public common::diagnostics::tracing::TraceDomain<RequestBroker> {
public:
    // Uses a context of its own.
    RequestBroker();
    explicit RequestBroker(std::shared_ptr<zmq::context_t> context);
    virtual ~RequestBroker();

    RequestBroker(const RequestBroker&) = delete;
    RequestBroker& operator=(const RequestBroker&) = delete;

    // A port alone means a local server ("tcp://localhost:PORT"); "host:port" gets "tcp://";
    // "tcp://", "ipc://" and "inproc://" endpoints are kept as they are (a server prints its
    // tcp:// endpoint, and that is what users pass on).
    static std::string generate_server_address(std::string address);

    // Stores the endpoint and the reply timeout (milliseconds per poll, 4 polls at most;
    // 0 means every poll returns at once), opens the socket and proves the server answers.
    // That first ping waits at most about `reach_timeout_ms` in all when it is not 0 (the
    // time a connection may take to be established), never longer than any request. Throws
    // EndpointError when the endpoint cannot be connected to at all, TimeoutError when no
    // answer came (or a host name could not be looked up for now).
    void prepare_connection(const std::string& address, unsigned timeout_ms, unsigned reach_timeout_ms = 0);
    // Largest reply frame the socket takes, in bytes (0: no limit, the default); a larger one
    // is dropped by ZeroMQ and the request times out. Applies from the next socket on.
    void set_max_reply_size(std::uint64_t bytes) { m_max_reply_size = bytes; }
    // Replaces the socket by a freshly connected one; EndpointError when ZeroMQ refuses the
    // endpoint.
    void reset();
    // One exchange. The request is consumed; the reply is overwritten. `while_waiting`, when
    // given, runs once the request has gone and before the reply is awaited (work that
    // would otherwise wait for the exchange); it must not use this broker.
    void send_request(Message& request, Message& reply, const std::function<void()>& while_waiting = {});
    // Pings only when no request was sent for a second or more.
    void ping_server_if_quiet(const std::string& connection_id);
    // One HEARTBEAT_PING / HEARTBEAT_ECHO exchange; InvalidResponse on any other reply.
    void do_ping_server(const std::string& connection_id);
    // The receiving half of send_request.
    void fetch_and_validate_reply(const std::string& request_name, Message& reply);

    const std::string& server_address() const { return m_server_address; }
    unsigned timeout_ms() const { return m_timeout_ms; }

private:
    std::shared_ptr<zmq::context_t> m_context;
    std::unique_ptr<zmq::socket_t> m_socket;
    std::string m_server_address;
    std::uint32_t m_timeout_ms = 0;
    std::uint64_t m_max_reply_size = 0;
    std::chrono::steady_clock::time_point m_last_request_time{};
};

}  // namespace ipc_tools
