#pragma once
// Wraps the request broker so the engine never sees its exceptions: each operation returns
// true or false and leaves an ErrorState behind.

#include "common/trace.h"
#include "ipc_tools/request_broker.h"
#include "readferry/client_connection_state.h"

#include <functional>
#include <string>

namespace readferry {

class RequestBrokerAdapter : private common::diagnostics::tracing::TraceDomain<RequestBrokerAdapter> {
public:
    RequestBrokerAdapter() = default;

    bool send_request(ipc_tools::Message& request, ipc_tools::Message& reply);
    // As send_request; `while_waiting` runs between sending and awaiting the reply (see
    // ipc_tools::RequestBroker::send_request), only when the request went out.
    bool send_request(ipc_tools::Message& request, ipc_tools::Message& reply, const std::function<void()>& while_waiting);
    bool ping_server_if_quiet(const std::string& connection_id);
    // `reach_timeout`: see ipc_tools::RequestBroker::prepare_connection.
    bool prepare_connection(const std::string& address, unsigned int timeout, unsigned int reach_timeout = 0);
    // Largest reply frame in bytes (0: no limit); from the next prepare_connection on.
    void set_max_reply_size(std::uint64_t bytes) { m_broker.set_max_reply_size(bytes); }
    // no_error with an empty message after every successful operation.
    const ErrorState& error_state() const { return m_error_state; }

private:
    bool invoke(const std::function<void()>& call);

    ipc_tools::RequestBroker m_broker;
    ErrorState m_error_state;
};

}  // namespace readferry
