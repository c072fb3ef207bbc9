/*
 * Turns the status and error enumerations into text and implements ClientConnectionState, which
 * keeps the status and the last error under one mutex, checks every change against the transition
 * table, and hands each accepted change to a notifier thread. Every setter funnels into
 * update_status, which refuses a transition missing from the table and otherwise, if a handler is
 * registered, queues a snapshot of the new status and error for the handler. Transitions made
 * before register_change_handler are never delivered, so the handler should be registered before
 * the worker starts moving the status.
 */
#include "readferry/client_connection_state.h"

#include "common/contract.h"
#include "common/logger.h"

#include <array>
#include <stdexcept>

namespace readferry {

namespace {

// Indexed by the enumeration's integer value, so the order must match ClientStatus: for example
// connected is 6, and status_names[6] is "connected".
constexpr std::array<const char*, 8> status_names{"disconnected",     "preparing_connection", "loading_config",
                                                  "loading_alignment_index", "loading_bed_file", "connecting",
                                                  "connected",        "error"};

// Indexed the same way by ConnectionError; for example file_load_timeout is 10, giving
// "file_load_timeout".
constexpr std::array<const char*, 12> error_names{"no_error",
                                                  "bad_request",
                                                  "bad_reply",
                                                  "timed_out",
                                                  "invalid_response",
                                                  "basecall_config_unavailable",
                                                  "barcode_kit_unavailable",
                                                  "align_index_unavailable",
                                                  "bed_file_unavailable",
                                                  "invalid_aligner_options",
                                                  "file_load_timeout",
                                                  "failed"};

using S = ClientStatus;

}  // namespace

// disconnected leads only to preparing_connection, and error leads only back to disconnected. The
// loading steps must run in order (config, alignment index, bed file, connecting, connected).
// Every status from preparing_connection to connected may restart at preparing_connection, drop to
// disconnected or fail to error.
const std::map<ClientStatus, std::set<ClientStatus>> state_machine{
    {S::disconnected, {S::preparing_connection}},
    {S::preparing_connection, {S::disconnected, S::preparing_connection, S::loading_config, S::error}},
    {S::loading_config, {S::disconnected, S::preparing_connection, S::loading_alignment_index, S::error}},
    {S::loading_alignment_index, {S::disconnected, S::preparing_connection, S::loading_bed_file, S::error}},
    {S::loading_bed_file, {S::disconnected, S::preparing_connection, S::connecting, S::error}},
    {S::connecting, {S::disconnected, S::preparing_connection, S::connected, S::error}},
    {S::connected, {S::disconnected, S::preparing_connection, S::error}},
    {S::error, {S::disconnected}},
};

std::string to_string(ClientStatus status) {
    // Widening to int64 lets one comparison catch both negative and too-large values; a value of 8
    // fails because 8 >= 8.
    const auto index = static_cast<std::int64_t>(status);
    if (index < 0 || index >= static_cast<std::int64_t>(status_names.size())) {
        throw std::runtime_error("unrecognised ClientStatus value");
    }
    return status_names[static_cast<std::size_t>(index)];
}

std::string to_string(ConnectionError error) {
    const auto index = static_cast<std::int64_t>(error);
    if (index < 0 || index >= static_cast<std::int64_t>(error_names.size())) {
        throw std::runtime_error("unrecognised ConnectionError value");
    }
    return error_names[static_cast<std::size_t>(index)];
}

// For example {timed_out, "no reply"} gives "[timed_out] no reply".
std::string to_string(const ErrorState& state) {
    std::string text = "[";
    text += to_string(state.error);
    text += "] ";
    text += state.message;
    return text;
}

std::ostream& operator<<(std::ostream& os, ClientStatus status) { return os << to_string(status); }
std::ostream& operator<<(std::ostream& os, ConnectionError error) { return os << to_string(error); }
std::ostream& operator<<(std::ostream& os, const ErrorState& state) { return os << to_string(state); }

std::string transition_description(ClientStatus from, ClientStatus to) {
    std::string text = "State transition '";
    text += to_string(from);
    text += "' to '";
    text += to_string(to);
    text += "'";
    return text;
}

namespace {
// A status absent from the table allows no transition at all.
bool transition_allowed(ClientStatus from, ClientStatus to) {
    const auto allowed = state_machine.find(from);
    return allowed != state_machine.end() && allowed->second.count(to) > 0;
}
}  // namespace

ClientConnectionState::ClientConnectionState()
    : m_notifier("conn_state_ntfy", [](const std::exception& e) {
          // A failing handler is the caller's fault: report it and keep delivering later
          // notifications.
          TraceDomainHelper<ClientConnectionState>::write_trace("operator()_exception_handler", e.what());
          ZEL_LOG(error) << "Exception thrown in external client state change handler: " << e.what();
      }) {
    write_trace("ClientConnectionState", to_string(m_status));
}

ClientConnectionState::~ClientConnectionState() {
    // Joining first lets queued notifications still reach the handler; only after the notifier
    // thread has stopped is it safe to drop the handler.
    m_notifier.join();
    std::lock_guard lock(m_mutex);
    m_change_handler = nullptr;
}

void ClientConnectionState::register_change_handler(ChangeHandler handler) {
    auto trace = create_trace("register_change_handler");
    std::lock_guard lock(m_mutex);
    // A second registration is a contract violation.
    if (m_change_handler) {
        common::contract::detail::contract_failed("!m_change_handler",
                                                  "A connection state change handler may only be registered once.",
                                                  __FILE__, __LINE__);
        // Only reached when the policy lets the violation pass: the notifier thread may be
        // calling the first handler right now, so it stays.
        return;
    }
    m_change_handler = std::move(handler);
}

ClientStatus ClientConnectionState::get_status() const {
    std::lock_guard lock(m_mutex);
    return m_status;
}

ErrorState ClientConnectionState::get_error_state() const {
    std::lock_guard lock(m_mutex);
    return m_error_state;
}

std::shared_ptr<ClientConnectionStateSnapshot> ClientConnectionState::create_snapshot() const {
    std::lock_guard lock(m_mutex);
    return std::make_shared<ClientConnectionStateSnapshotImpl>(m_status, m_error_state);
}

void ClientConnectionState::set_status(ClientStatus next_status) {
    ZEL_CONTRACT(next_status != ClientStatus::error, "set_status cannot be used to set an error state");
    std::lock_guard lock(m_mutex);
    if (!transition_allowed(m_status, next_status)) {
        update_status(next_status);  // reports the violation; changes nothing
        return;
    }
    // The error is cleared before update_status so the queued snapshot already shows no_error; for
    // example error to disconnected notifies with an empty error state.
    m_error_state = ErrorState{};
    update_status(next_status);
}

bool ClientConnectionState::set_status_if(ClientStatus expected, ClientStatus next_status) {
    ZEL_CONTRACT(next_status != ClientStatus::error, "set_status_if cannot be used to set an error state");
    std::lock_guard lock(m_mutex);
    // The comparison and the transition happen under the same lock, so no other setter can change
    // the status in between.
    if (m_status != expected) {
        return false;
    }
    if (!transition_allowed(m_status, next_status)) {
        update_status(next_status);  // reports the violation; changes nothing
        return false;
    }
    m_error_state = ErrorState{};
    update_status(next_status);
    return true;
}

void ClientConnectionState::set_error(const ErrorState& error_state) {
    write_trace("set_error", to_string(error_state));
    std::lock_guard lock(m_mutex);
    if (!transition_allowed(m_status, ClientStatus::error)) {
        update_status(ClientStatus::error);  // reports the violation; changes nothing
        return;
    }
    // Stored before update_status so the snapshot sent to the handler carries this error.
    m_error_state = error_state;
    update_status(ClientStatus::error);
}

// Blocks the caller until the notifier has worked through everything queued before this call.
void ClientConnectionState::flush_notifications() { m_notifier.flush(); }

// Every caller already holds m_mutex, so the check, the status change and the queueing of the
// notification happen together, and notifications are queued in the order the transitions happen.
void ClientConnectionState::update_status(ClientStatus next_status) {
    if (!transition_allowed(m_status, next_status)) {
        common::contract::detail::contract_failed("state_machine[m_status].count(next_status) > 0",
                                                  transition_description(m_status, next_status), __FILE__, __LINE__);
        // Only reached when the policy lets the violation pass: refuse the transition.
        return;
    }
    write_trace("update_status", to_string(next_status));
    const ClientStatus old_status = m_status;
    m_status = next_status;
    if (m_change_handler) {
        // Taken while the lock is still held, so the handler sees exactly this transition's status
        // and error even if the status has changed again by the time the notifier runs.
        auto snapshot = std::make_shared<ClientConnectionStateSnapshotImpl>(m_status, m_error_state);
        // Capturing this is sound only because the destructor joins the notifier before the
        // members it uses go away.
        m_notifier.send([this, old_status, snapshot = std::move(snapshot)] {
            write_trace("state_change_notifier", to_string(old_status) + " to " + to_string(snapshot->get_status()));
            // The handler is written only under the mutex before any notification that
            // uses it is queued, so reading it here without the lock is safe.
            m_change_handler(old_status, snapshot);
        });
    }
}

}  // namespace readferry
