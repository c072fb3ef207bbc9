#pragma once
// The engine's connection status and last connection error. Only the transitions of a
// fixed table are allowed, and an optional handler hears of every change, in order, on
// a notifier thread of its own.

#include "common/active_object.h"
#include "common/trace.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>

namespace readferry {

enum class ClientStatus : std::int32_t {
    disconnected = 0,
    preparing_connection = 1,
    loading_config = 2,
    loading_alignment_index = 3,
    loading_bed_file = 4,
    connecting = 5,
    connected = 6,
    error = 7,
};

enum class ConnectionError : std::int32_t {
    no_error = 0,
    bad_request = 1,
    bad_reply = 2,
    timed_out = 3,
    invalid_response = 4,
    basecall_config_unavailable = 5,
    barcode_kit_unavailable = 6,
    align_index_unavailable = 7,
    bed_file_unavailable = 8,
    invalid_aligner_options = 9,
    file_load_timeout = 10,
    failed = 11,
};

struct ErrorState {
    ConnectionError error = ConnectionError::no_error;
    std::string message;

    bool operator==(const ErrorState&) const = default;
};

// Texts of the enumerations; out-of-range values throw std::runtime_error.
std::string to_string(ClientStatus status);
std::string to_string(ConnectionError error);
// "[" + error text + "] " + message
std::string to_string(const ErrorState& state);
std::ostream& operator<<(std::ostream& os, ClientStatus status);
std::ostream& operator<<(std::ostream& os, ConnectionError error);
std::ostream& operator<<(std::ostream& os, const ErrorState& state);

// "State transition 'FROM' to 'TO'"
std::string transition_description(ClientStatus from, ClientStatus to);

// Every status and the statuses that may follow it.
extern const std::map<ClientStatus, std::set<ClientStatus>> state_machine;

// An immutable copy of the status and error state at one moment.
class ClientConnectionStateSnapshot {
public:
    virtual const ClientStatus& get_status() const = 0;
    virtual const ErrorState& get_error_state() const = 0;
    virtual ~ClientConnectionStateSnapshot() = default;
};

class ClientConnectionStateSnapshotImpl : public ClientConnectionStateSnapshot {
public:
    ClientConnectionStateSnapshotImpl(ClientStatus status, ErrorState error_state)
        : m_status(status), m_error_state(std::move(error_state)) {}
    const ClientStatus& get_status() const override { return m_status; }
    const ErrorState& get_error_state() const override { return m_error_state; }

private:
    const ClientStatus m_status;
    const ErrorState m_error_state;
};

class ClientConnectionState : private common::diagnostics::tracing::TraceDomain<ClientConnectionState> {
public:
    using ChangeHandler = std::function<void(ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>)>;

    ClientConnectionState();
    // Delivers the notifications already queued, then stops the notifier.
    ~ClientConnectionState();
    ClientConnectionState(const ClientConnectionState&) = delete;
    ClientConnectionState& operator=(const ClientConnectionState&) = delete;

    // At most once (contract). The handler gets the status that was left and a snapshot
    // of the new status and error state; transitions made earlier are not replayed.
    void register_change_handler(ChangeHandler handler);

    ClientStatus get_status() const;
    ErrorState get_error_state() const;
    std::shared_ptr<ClientConnectionStateSnapshot> create_snapshot() const;

    // Moves to `next_status` (never error) and clears the error state.
    void set_status(ClientStatus next_status);
    // As set_status, but only while the status is `expected`; false when it was not.
    bool set_status_if(ClientStatus expected, ClientStatus next_status);
    // Stores the error state and moves to error.
    void set_error(const ErrorState& error_state);

    // Waits until every notification queued so far has been delivered.
    void flush_notifications();

private:
    void update_status(ClientStatus next_status);

    mutable std::mutex m_mutex;
    ClientStatus m_status = ClientStatus::disconnected;
    ErrorState m_error_state;
    ChangeHandler m_change_handler;
    common::ActiveObject m_notifier;
};

}  // namespace readferry
