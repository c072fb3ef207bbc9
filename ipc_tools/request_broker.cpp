#include "ipc_tools/request_broker.h"

#include "common/contract.h"
#include "common/logger.h"

#include <gsl/gsl>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string_view>
#include <system_error>

namespace ipc_tools {

namespace {

// Polls per reply before send_request decides, so a reply may take up to MAX_POLLS times
// m_timeout_ms: with a 500 ms timeout, 4 polls give about 2 s.
constexpr int MAX_POLLS = 4;
// Just under a second, so with the strict comparison in ping_server_if_quiet a gap of one whole
// second already counts as quiet.
constexpr auto QUIET_PERIOD = std::chrono::nanoseconds(999'999'999);

std::string to_string_zmq_error(int errnum) {
    return "errno[" + std::to_string(errnum) + "] : " + zmq_strerror(errnum);
}

// Input with an error flag beside it does not count, so send_request's early polls keep waiting
// rather than reading.
bool has_input(const zmq_pollitem_t& item) {
    return (item.revents & ZMQ_POLLIN) != 0 && (item.revents & ZMQ_POLLERR) == 0;
}

constexpr std::string_view TCP = "tcp://";
constexpr std::string_view IPC = "ipc://";
constexpr std::string_view INPROC = "inproc://";

std::string cannot_connect(const std::string& endpoint, const std::string& reason) {
    return "cannot connect to " + endpoint + ": " + reason;
}

std::string invalid_endpoint(const std::string& endpoint, const std::string& why) {
    return cannot_connect(endpoint, "invalid endpoint (" + why + ")");
}

// Host and port of a tcp:// endpoint; the reason it has none, or empty. A source address
// ("tcp://SOURCE;HOST:PORT") is ZeroMQ's to check.
struct TcpParts {
    std::string host;
    std::string port;
    bool bracketed = false;
};

std::string split_tcp(const std::string& endpoint, TcpParts& parts) {
    std::string rest = endpoint.substr(TCP.size());
    if (const auto source = rest.rfind(';'); source != std::string::npos) {
        rest = rest.substr(source + 1);
    }
    if (rest.empty()) {
        return "no host and port";
    }
    if (rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            return "'[' without ']'";
        }
        parts.host = rest.substr(1, close - 1);
        parts.bracketed = true;
        // Nothing after ']', or something other than ':', means there is no port.
        if (close + 1 >= rest.size() || rest[close + 1] != ':') {
            return "no port after the address in brackets";
        }
        parts.port = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos) {
            return "no port";
        }
        parts.host = rest.substr(0, colon);
        parts.port = rest.substr(colon + 1);
    }
    if (parts.host.empty()) {
        return "no host";
    }
    if (const auto scheme = parts.host.find("://"); scheme != std::string::npos) {
        return "unknown transport " + parts.host.substr(0, scheme + 3) +
               "; an address is a port, host:port, tcp://HOST:PORT, ipc://PATH or inproc://NAME";
    }
    if (!parts.bracketed && parts.host.find(':') != std::string::npos) {
        return "an IPv6 address goes in brackets, as in tcp://[::1]:5555";
    }
    // At most five digits keeps std::stoul from overflowing before the range check; "0", "70000"
    // and a wildcard "*" are all refused.
    const bool digits = !parts.port.empty() && parts.port.size() <= 5 &&
                        parts.port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(parts.port) == 0 || std::stoul(parts.port) > 65535) {
        return "port '" + parts.port + "' is not a number from 1 to 65535";
    }
    return {};
}

// ZeroMQ's refusal in words.
std::string refusal(int errnum) {
    // Maps the errno of a refused connect to a short reason; anything else falls back to ZeroMQ's
    // own text.
    switch (errnum) {
        case EINVAL: return "invalid endpoint";
        case EPROTONOSUPPORT: return "transport not supported";
        case ENOCOMPATPROTO: return "transport not usable for requests";
        case ENAMETOOLONG: return "socket path too long";
        default: return zmq_strerror(errnum);
    }
}

}  // namespace

std::string endpoint_problem(const std::string& endpoint, bool& transient) {
    // Cleared first, so a caller sees true only for a resolver that did not answer.
    transient = false;
    if (endpoint.starts_with(IPC)) {
        const std::size_t path = endpoint.size() - IPC.size();
        if (path == 0) {
            return invalid_endpoint(endpoint, "no path");
        }
        // sun_path needs a terminating NUL, so the path must be at least one byte shorter than the
        // array.
        if (path >= sizeof(sockaddr_un::sun_path)) {
            return invalid_endpoint(endpoint, "socket path longer than " +
                                                  std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
        }
        return {};
    }
    if (endpoint.starts_with(INPROC)) {
        return endpoint.size() == INPROC.size() ? invalid_endpoint(endpoint, "no name") : std::string();
    }
    // Other schemes pass; ZeroMQ's connect in reset refuses them and refusal words the errno.
    if (!endpoint.starts_with(TCP)) {
        return {};  // ZeroMQ names what it does not offer
    }
    TcpParts parts;
    if (const auto why = split_tcp(endpoint, parts); !why.empty()) {
        return invalid_endpoint(endpoint, why);
    }
    // Bracketed hosts must be numeric IPv6 literals and are never looked up.
    if (parts.bracketed) {
        in6_addr address{};
        return ::inet_pton(AF_INET6, parts.host.c_str(), &address) == 1
                   ? std::string()
                   : invalid_endpoint(endpoint, "'" + parts.host + "' in brackets is not an IPv6 address");
    }
    in_addr address{};
    // A numeric IPv4 address needs no lookup.
    if (::inet_pton(AF_INET, parts.host.c_str(), &address) == 1) {
        return {};
    }
    // ZeroMQ looks the name up in its own thread and tries for ever; a name that does not
    // exist is better said at once. IPv4 only, as ZeroMQ resolves it on this socket.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Only the result code is used; the list is freed whenever one came back.
    const int looked_up = ::getaddrinfo(parts.host.c_str(), nullptr, &hints, &found);
    if (found != nullptr) {
        ::freeaddrinfo(found);
    }
    if (looked_up == 0) {
        return {};
    }
    // EAI_AGAIN is the resolver's temporary failure, which prepare_connection throws as
    // TimeoutError instead of EndpointError.
    transient = looked_up == EAI_AGAIN;
    return cannot_connect(endpoint, "host name '" + parts.host + "' cannot be resolved (" +
                                        ::gai_strerror(looked_up) + ")");
}

bool is_ipv6_endpoint(const std::string& endpoint) {
    if (!endpoint.starts_with(TCP)) {
        return false;
    }
    // The port may be a server's wildcard ("tcp://[::1]:*").
    const auto source = endpoint.rfind(';');
    const auto host = source == std::string::npos ? TCP.size() : source + 1;
    return endpoint.size() > host && endpoint[host] == '[';
}

// Each call makes a new context, with one I/O thread and at most 1023 sockets; nothing is shared
// between calls.
std::shared_ptr<zmq::context_t> get_process_zmq_context() {
    auto context = std::make_shared<zmq::context_t>(1, 1023);
    return context;
}

std::string poll_result_as_string(int num_events, zmq_pollitem_t item) {
    std::ostringstream out;
    out << "num events: " << num_events << ". "
        << "zmq::pollitem_t: socket[" << item.socket << "], "
        << "fd[" << item.fd << "], "
        << "events[" << item.events << "], "
        << "revents[" << item.revents << "]";
    return out.str();
}

RequestBroker::RequestBroker() : RequestBroker(get_process_zmq_context()) {}

RequestBroker::RequestBroker(std::shared_ptr<zmq::context_t> context) : m_context(std::move(context)) {}

// The socket must close before the context share is released (linger 0: nothing waits).
RequestBroker::~RequestBroker() { m_socket.reset(); }

std::string RequestBroker::generate_server_address(std::string address) {
    if (address.starts_with(TCP) || address.starts_with(IPC) || address.starts_with(INPROC)) {
        return address;
    }
    if (address.find(':') == std::string::npos) {
        return "tcp://localhost:" + address;
    }
    return "tcp://" + address;
}

void RequestBroker::prepare_connection(const std::string& address, unsigned timeout_ms, unsigned reach_timeout_ms) {
    auto trace = create_trace("prepare_connection");
    m_server_address = generate_server_address(address);
    // The ping's polls share the reach timeout, each no longer than a request's.
    constexpr auto polls = static_cast<unsigned>(MAX_POLLS);
    // Ceiling division: a 1000 ms reach timeout gives 250 ms per poll, 1 ms gives 1 ms. The
    // max(1u, ...) keeps the poll from being 0, which would return at once; the min keeps it no
    // longer than a request's.
    const unsigned reach_poll_ms = (reach_timeout_ms + polls - 1) / polls;
    m_timeout_ms = reach_timeout_ms == 0 ? timeout_ms : std::min(timeout_ms, std::max(1u, reach_poll_ms));
    // Runs on every exit, throws included, so requests after the ping wait the full timeout_ms.
    const auto restore = gsl::finally([this, timeout_ms] { m_timeout_ms = timeout_ms; });
    bool transient = false;
    if (const std::string problem = endpoint_problem(m_server_address, transient); !problem.empty()) {
        trace.message(problem);
        // A resolver that did not answer may answer the next attempt; a wrong address never will.
        if (transient) {
            throw TimeoutError(problem);
        }
        throw EndpointError(problem);
    }
    // Outside the try, so an EndpointError from connect passes through unchanged instead of
    // becoming TimeoutError.
    reset();
    try {
        // Any failure of the ping, InvalidResponse and BadReply included, is reported as a
        // TimeoutError.
        do_ping_server("0");
    } catch (...) {
        const std::string text = "Failed to establish connection with address: " + m_server_address;
        trace.message(text);
        throw TimeoutError(text);
    }
}

void RequestBroker::reset() {
    // Assigning the new socket destroys the previous one; linger 0 keeps that close from waiting
    // on unsent frames.
    auto socket = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::req);
    m_socket = std::move(socket);
    m_socket->set(zmq::sockopt::linger, 0);
    // The size limit is set only when one was given, so the default leaves ZeroMQ's unlimited
    // setting.
    if (m_max_reply_size != 0) {
        m_socket->set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(m_max_reply_size));
    }
    if (is_ipv6_endpoint(m_server_address)) {
        m_socket->set(zmq::sockopt::ipv6, 1);
    }
    write_trace("reset", "connecting with string: " + m_server_address);
    try {
        m_socket->connect(m_server_address);
    } catch (const zmq::error_t& e) {
        const std::string text = cannot_connect(m_server_address, refusal(e.num()));
        write_trace("reset", text);
        throw EndpointError(text);
    }
}

void RequestBroker::send_request(Message& request, Message& reply, const std::function<void()>& while_waiting) {
    ZEL_CONTRACT(m_socket.get() != nullptr, "null socket");
    ZEL_CONTRACT(!request.empty() && request.get_type() != UNSET, "invalid request");

    auto trace = create_hftrace("send_request");
    const std::string request_name = message_type_as_string(request.get_type());
    trace.message([&] { return "request: " + request_name; });

    zmq::message_t frame;
    // Leaves the request empty; the time is taken before the send so that every attempt counts as
    // traffic for ping_server_if_quiet.
    request.transfer_to_zmq(frame);
    m_last_request_time = std::chrono::steady_clock::now();

    if (!m_socket->send(frame, zmq::send_flags::none)) {
        // errno is saved before the trace call can overwrite it.
        const int err = errno;
        write_trace("send_request", "Client zmq_msg_send failed. " + to_string_zmq_error(err));
        throw std::system_error(err, std::system_category(), "Client zmq_msg_send failed");
    }
    if (while_waiting) {
        // Its time does not count against the polls' timeout; a reply that arrived meanwhile makes
        // the first poll return at once.
        while_waiting();
    }

    zmq_pollitem_t item{static_cast<void*>(*m_socket), 0, ZMQ_POLLIN, 0};
    int polls = 0;
    while (true) {
        item.revents = 0;
        const int num_events = zmq_poll(&item, 1, static_cast<long>(m_timeout_ms));
        if (num_events < 0) {
            const int err = zmq_errno();
            if (err == EINTR) {
                // An interrupted poll is retried without counting as one of the MAX_POLLS.
                continue;
            }
            write_trace("send_request", "zmq::poll exception. " + to_string_zmq_error(err));
            // The saved value: anything on the way here (the trace included) may have changed errno.
            throw zmq::error_t(err);
        }
        ++polls;
        trace.message([&] { return poll_result_as_string(num_events, item); });
        // Before the last poll only clean input ends the wait; a timed-out poll or one with an
        // error flag simply polls again.
        if (polls < MAX_POLLS) {
            if (num_events > 0 && has_input(item)) {
                break;
            }
            continue;
        }
        // On the last poll: no input means the reply never came.
        if ((item.revents & ZMQ_POLLIN) == 0) {
            const std::string text = "Timeout waiting for reply to request: " + request_name;
            write_trace("send_request", text);
            throw TimeoutError(text);
        }
        // Input flagged with zero events is treated as a timeout too.
        if (num_events == 0) {
            write_trace("send_request", poll_result_as_string(0, item) +
                                            " Polling ambiguity waiting for reply to request: " + request_name);
            throw TimeoutError("Timeout waiting for reply to request {zero events}: " + request_name);
        }
        if ((item.revents & ZMQ_POLLERR) != 0) {
            write_trace("send_request", poll_result_as_string(num_events, item) +
                                            " Error on socket waiting for reply to request: " + request_name);
            throw TimeoutError("Timeout waiting for reply to request {error on socket}: " + request_name);
        }
        break;
    }
    // Reached only with input flagged, so the non-blocking receive should find the reply.
    fetch_and_validate_reply(request_name, reply);
}

void RequestBroker::fetch_and_validate_reply(const std::string& request_name, Message& reply) {
    auto trace = create_hftrace("fetch_and_validate_reply");
    trace.message([&] { return "request: " + request_name; });

    zmq::message_t frame;
    // dontwait, because send_request has already seen input; a missing frame fails at once as
    // std::system_error rather than blocking.
    if (!m_socket->recv(frame, zmq::recv_flags::dontwait)) {
        const int err = errno;
        write_trace("fetch_and_validate_reply", "Client zmq_msg_recv failed. " + to_string_zmq_error(err));
        throw std::system_error(err, std::system_category(), "Client zmq_msg_recv failed");
    }

    try {
        // The Message constructor throws only for an unreadable buffer; a too-short frame (UNSET)
        // and a foreign identifier (INVALID_PROTOCOL) come back as types and are handled in the
        // switch below.
        reply = Message(std::move(frame));
    } catch (const std::exception& e) {
        const std::string text = "Error parsing reply from server for request: " + request_name + ". " + e.what();
        write_trace("fetch_and_validate_reply", text);
        throw BadReply(text);
    }
    const std::string reply_name = message_type_as_string(reply.get_type());
    trace.message([&] { return "reply: " + reply_name; });

    switch (reply.get_type()) {
        // Thrown as the same exception as a lost connection, so callers treat a restarted server
        // as an unreachable one.
        case CLIENT_NOT_RECOGNISED: {
            const std::string text = "Received CLIENT_NOT_RECOGNISED from server. Treating as a server restart.";
            ZEL_LOG(info) << text;
            write_trace("fetch_and_validate_reply", text);
            throw TimeoutError(text);
        }
        case UNSET:
        case INVALID_PROTOCOL: {
            const std::string text =
                "Could not interpret message from server for request: " + request_name + ". Reply: " + reply_name;
            write_trace("fetch_and_validate_reply", text);
            throw BadReply(text);
        }
        case BAD_REQUEST: {
            const std::string text = "Bad request message: " + request_name + ". " + reply.get_text();
            write_trace("fetch_and_validate_reply", text);
            throw BadRequest(text);
        }
        // Every other type returns, wrong ones included; checking the expected type is the
        // caller's task, as do_ping_server does.
        default:
            return;
    }
}

void RequestBroker::ping_server_if_quiet(const std::string& connection_id) {
    // The time counts from the last request sent by any caller, pings included.
    if (std::chrono::steady_clock::now() - m_last_request_time > QUIET_PERIOD) {
        do_ping_server(connection_id);
    }
}

void RequestBroker::do_ping_server(const std::string& connection_id) {
    // Goes through send_request, so the ping follows the same poll timeouts and refreshes
    // m_last_request_time.
    Message request(HEARTBEAT_PING, connection_id, 0, "");
    Message reply;
    send_request(request, reply);
    if (reply.get_type() != HEARTBEAT_ECHO) {
        const std::string reply_name = message_type_as_string(reply.get_type());
        write_trace("do_ping_server", "invalid response: " + reply_name);
        throw InvalidResponse("invalid response from server, expected: HEARTBEAT_ECHO, received: " + reply_name);
    }
}

}  // namespace ipc_tools
