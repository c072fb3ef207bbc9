/*
 * Forwards each broker operation through invoke, which runs it in one try block and turns each
 * caught transport exception into a ConnectionError kind plus the exception's text in
 * m_error_state. A success leaves no_error with an empty message. A failure writes a trace record
 * "invoke" with the state's text form and returns false. Exceptions of types not caught here pass
 * through to the caller.
 */
#include "readferry/request_broker_adapter.h"

#include <sstream>
#include <system_error>

namespace readferry {

// The one place where transport exceptions become engine error states.
bool RequestBrokerAdapter::invoke(const std::function<void()>& call) {
    // Cleared before the call so that a success after an earlier failure reports no_error rather
    // than the old state.
    m_error_state = ErrorState{};
    try {
        call();
        return true;
    } catch (const ipc_tools::BadReply& e) {
        m_error_state = {ConnectionError::bad_reply, e.what()};
    } catch (const ipc_tools::BadRequest& e) {
        m_error_state = {ConnectionError::bad_request, e.what()};
    } catch (const ipc_tools::TimeoutError& e) {
        m_error_state = {ConnectionError::timed_out, e.what()};
    } catch (const ipc_tools::InvalidResponse& e) {
        m_error_state = {ConnectionError::invalid_response, e.what()};
    } catch (const ipc_tools::EndpointError& e) {
        // Already in words, naming the endpoint.
        m_error_state = {ConnectionError::failed, e.what()};
    } catch (const std::system_error& e) {
        // The error code is streamed in front of the text so that its category and value stay in
        // the message, which the what() text alone may not carry.
        std::ostringstream text;
        text << "std::system_error[" << e.code() << "] : " << e.what();
        m_error_state = {ConnectionError::failed, text.str()};
    } catch (const zmq::error_t& e) {
        m_error_state = {ConnectionError::failed, std::string("zmq::error_t : ") + e.what()};
    }
    // Only failures reach this point: every catch falls through to this trace and the false
    // return.
    write_hftrace("invoke", [this] { return to_string(m_error_state); });
    return false;
}

bool RequestBrokerAdapter::send_request(ipc_tools::Message& request, ipc_tools::Message& reply) {
    // Request and reply are passed by reference, so the reply is filled in the caller's own
    // message.
    return invoke([&] { m_broker.send_request(request, reply); });
}

bool RequestBrokerAdapter::send_request(ipc_tools::Message& request, ipc_tools::Message& reply,
                                        const std::function<void()>& while_waiting) {
    return invoke([&] { m_broker.send_request(request, reply, while_waiting); });
}

bool RequestBrokerAdapter::ping_server_if_quiet(const std::string& connection_id) {
    return invoke([&] { m_broker.ping_server_if_quiet(connection_id); });
}

bool RequestBrokerAdapter::prepare_connection(const std::string& address, unsigned int timeout,
                                              unsigned int reach_timeout) {
    return invoke([&] { m_broker.prepare_connection(address, timeout, reach_timeout); });
}

}  // namespace readferry
