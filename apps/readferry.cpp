/*
 * Exported front end of the client. It turns result enums into names and maps exceptions from
 * server calls to Result codes. It forwards each Readferry method to the ReadferryImpl it owns,
 * reports version tags, and offers one-shot server queries. The constructor sets logging defaults
 * and an optional trace folder before it creates the impl. Each server_query function opens a
 * trace that records the address and timeout, then runs its body through get_result. Any standard
 * exception there becomes a Result code and a trace message, and outputs are written through
 * reference parameters.
 */
#include "apps/readferry.h"

#include "apps/readferry_impl.h"
#include "bam/barcode_naming.h"
#include "common/logger_utils.h"
#include "common/trace.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/request_broker.h"
#include "readferry/client_connection_state.h"
#include "readferry/connection_protocol.h"
#include "readferry/server_proxy.h"

#include <array>
#include <stdexcept>

namespace apps {

namespace {

// name_of indexes this array by the numeric value of a Result, so each name's position must match
// its enum value.
constexpr std::array<const char*, 15> result_names{
    "success",        "no_connection",        "already_connected",          "not_ready",
    "timed_out",      "invalid_response",     "basecall_config_unavailable", "barcode_kit_unavailable",
    "align_index_unavailable", "bed_file_unavailable", "file_load_timeout", "failed",
    "bad_request",    "bad_reply",            "invalid_aligner_options"};

// Indexed by PassReadResult value in the same way.
constexpr std::array<const char*, 4> pass_read_names{"success", "not_accepting_reads", "queue_full", "bad_read"};

// The cast to a signed 64-bit index lets negative values fail the range test too; out-of-range
// values throw with the given text.
template <std::size_t N, typename E>
const char* name_of(const std::array<const char*, N>& names, E value, const char* error) {
    const auto index = static_cast<std::int64_t>(value);
    if (index < 0 || index >= static_cast<std::int64_t>(N)) {
        throw std::runtime_error(error);
    }
    return names[static_cast<std::size_t>(index)];
}

constexpr const char* SOFTWARE_VERSION = "7.9.8+dcae65e9f";

}  // namespace

std::string to_string(Result result) { return name_of(result_names, result, "unrecognised Result value"); }

// The exported statuses are the engine's, value for value and name for name.
std::string to_string(ConnectionStatus status) {
    // Accepts 0 through the value of ConnectionStatus::error and relies on the two enums sharing
    // their numbering, as the comment above says.
    const auto value = static_cast<std::int32_t>(status);
    if (value < 0 || value > static_cast<std::int32_t>(ConnectionStatus::error)) {
        throw std::runtime_error("unrecognised connection status");
    }
    return readferry::to_string(static_cast<readferry::ClientStatus>(value));
}

std::string to_string(PassReadResult result) {
    return name_of(pass_read_names, result, "unrecognised PassReadResult");
}

std::ostream& operator<<(std::ostream& os, Result result) { return os << to_string(result); }
std::ostream& operator<<(std::ostream& os, ConnectionStatus status) { return os << to_string(status); }
std::ostream& operator<<(std::ostream& os, PassReadResult result) { return os << to_string(result); }

// The same range test in the other direction; an engine status numbered beyond
// ConnectionStatus::error throws instead of being cast.
ConnectionStatus to_connection_status(readferry::ClientStatus status) {
    const auto value = static_cast<std::int32_t>(status);
    if (value < 0 || value > static_cast<std::int32_t>(ConnectionStatus::error)) {
        throw std::runtime_error("unrecognised readferry::ClientStatus value");
    }
    return static_cast<ConnectionStatus>(value);
}

// The ipc_tools handlers come before std::exception, because a std::exception handler placed
// earlier would take any of them that derive from it. Each handler passes the error text to
// on_error before returning its code. Exceptions not derived from std::exception are not caught
// here.
Result get_result(const std::function<Result()>& action, const std::function<void(std::string)>& on_error) {
    try {
        return action();
    } catch (const ipc_tools::TimeoutError& e) {
        on_error(e.what());
        return Result::timed_out;
    } catch (const ipc_tools::BadRequest& e) {
        on_error(e.what());
        return Result::bad_request;
    } catch (const ipc_tools::BadReply& e) {
        on_error(e.what());
        return Result::bad_reply;
    } catch (const ipc_tools::InvalidResponse& e) {
        on_error(e.what());
        return Result::invalid_response;
    } catch (const std::exception& e) {
        on_error(e.what());
        return Result::failed;
    }
}

// Delegates with a display text of "major.minor.patch"; for example (9, 1, 0) gives "9.1.0".
VersionTag::VersionTag(int major_, int minor_, int patch_)
    : VersionTag(major_, minor_, patch_,
                 std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_)) {}

VersionTag::VersionTag(int major_, int minor_, int patch_, std::string display_)
    : major(major_), minor(minor_), patch(patch_), display(std::move(display_)) {}

std::string application_version_string() { return SOFTWARE_VERSION; }

// Logging defaults are set before the impl is built, and the trace folder is changed only for a
// non-empty path.
Readferry::Readferry(std::string address, std::string config, std::string trace_folder, bool log_rejected_reads) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    if (!trace_folder.empty()) {
        common::diagnostics::tracing::context().using_trace_output_folder(trace_folder);
    }
    m_impl = std::make_unique<ReadferryImpl>(std::move(address), std::move(config), log_rejected_reads);
}

Readferry::~Readferry() = default;

// Each method below forwards to the impl unchanged, with no checks of its own.
Result Readferry::set_params(const keel::data_wrappers::v2::Metadata& params) { return m_impl->set_params(params); }
Result Readferry::set_priority(Read::Priority priority) { return m_impl->set_priority(priority); }
Result Readferry::set_callback_function(void (*callback)()) { return m_impl->set_callback_function(callback); }
Result Readferry::set_state_change_handler(StateChangeHandler handler) {
    return m_impl->set_state_change_handler(std::move(handler));
}
Result Readferry::connect() { return m_impl->connect(); }
ConnectionStatus Readferry::get_status() const { return m_impl->get_status(); }
std::string Readferry::get_error_message() const { return m_impl->get_error_message(); }
PassReadResult Readferry::pass_read(Read& read, unsigned int wait_ms) { return m_impl->pass_read(read, wait_ms); }
PassReadResult Readferry::pass_reads(std::vector<Read>& reads, unsigned int wait_ms) {
    return m_impl->pass_reads(reads, wait_ms);
}
void Readferry::get_completed_reads(std::vector<std::vector<Read>>& out) { m_impl->get_completed_reads(out); }
void Readferry::no_more_data() { m_impl->no_more_data(); }
Result Readferry::finish(unsigned long timeout_s) { return m_impl->finish(timeout_s); }
Result Readferry::disconnect() { return m_impl->disconnect(); }
Result Readferry::take_unfinished_reads(std::vector<Read>& out) { return m_impl->take_unfinished_reads(out); }
std::size_t Readferry::num_completed_reads() const { return m_impl->num_completed_reads(); }
std::size_t Readferry::num_buffered_samples() const { return m_impl->num_buffered_samples(); }
Result Readferry::get_basecalling_config(keel::data_wrappers::v2::Metadata& config) const {
    return m_impl->get_basecalling_config(config);
}
Result Readferry::get_alignment_sam_header(std::string& header) const { return m_impl->get_alignment_sam_header(header); }
Result Readferry::get_connected_server_info(ConnectedServerInfo& info) const {
    return m_impl->get_connected_server_info(info);
}
std::string Readferry::get_internal_state() const { return m_impl->get_internal_state(); }
bool Readferry::validate_read(const Read& read, std::string& message) const {
    return m_impl->validate_read(read, message);
}

// The API and data-wrapper versions are fixed numbers. The protocol version comes from the
// ipc_tools constants.
VersionTag Readferry::get_api_version() { return VersionTag(9, 1, 0); }

VersionTag Readferry::get_protocol_version() {
    return VersionTag(static_cast<int>(ipc_tools::PROTOCOL_VERSION_MAJOR), static_cast<int>(ipc_tools::PROTOCOL_VERSION_MINOR),
                      static_cast<int>(ipc_tools::PROTOCOL_VERSION_PATCH));
}

// The numbers are fixed, while the display text is taken from application_version_string instead
// of being formatted from them.
VersionTag Readferry::get_software_version() { return VersionTag(7, 9, 8, application_version_string()); }

VersionTag Readferry::get_data_wrappers_version() { return VersionTag(2, 0, 0); }

namespace server_query {

// Trace domain of the one-shot queries.
struct Trace {};

namespace {

using TraceHelper = common::diagnostics::tracing::TraceDomainHelper<Trace>;

// Creates a trace in the server_query domain, records the query's address and timeout, and returns
// it by value for the caller to hold.
common::diagnostics::tracing::Trace open_trace(const char* name, const std::string& address, unsigned timeout) {
    auto trace = TraceHelper::create_trace(name);
    trace.message("address: " + address);
    trace.message("timeout: " + std::to_string(timeout));
    return trace;
}

// Adapts get_result so that error text goes to the query's trace rather than back to the caller.
Result run_query(const common::diagnostics::tracing::Trace& trace, const std::function<Result()>& body) {
    return get_result(body, [&trace](const std::string& text) { trace.message(text); });
}

}  // namespace

KitDefinitionImpl::KitDefinitionImpl(std::string kit_name_, int first_index_, int last_index_, bool is_both_ends_,
                                     bool has_barcode_12a_, std::string name_pattern_)
    : kit_name(std::move(kit_name_)),
      first_index(first_index_),
      last_index(last_index_),
      is_both_ends(is_both_ends_),
      has_barcode_12a(has_barcode_12a_),
      name_pattern(std::move(name_pattern_)) {}

// Both bounds are inclusive: with 1 to 12, index 0 and index 13 throw std::out_of_range.
std::string KitDefinitionImpl::get_outer_barcode(int index) const {
    if (index < first_index || index > last_index) {
        throw std::out_of_range("get_outer_barcode index " + std::to_string(index) + " out of range [" +
                                std::to_string(first_index) + " .. " + std::to_string(last_index) + "]");
    }
    return keel::util::barcode_naming::generate_normalised_id(name_pattern, index, has_barcode_12a);
}

BarcodeKitDefinition::BarcodeKitDefinition(std::string kit_name, int first_index, int last_index, bool is_both_ends,
                                           bool has_barcode_12a, std::string name_pattern)
    : m_impl(std::make_shared<const KitDefinitionImpl>(std::move(kit_name), first_index, last_index, is_both_ends,
                                                       has_barcode_12a, std::move(name_pattern))) {}

const std::string& BarcodeKitDefinition::kit_name() const { return m_impl->kit_name; }
int BarcodeKitDefinition::first_index() const { return m_impl->first_index; }
int BarcodeKitDefinition::last_index() const { return m_impl->last_index; }
bool BarcodeKitDefinition::is_both_ends() const { return m_impl->is_both_ends; }
bool BarcodeKitDefinition::has_barcode_12a() const { return m_impl->has_barcode_12a; }
const std::string& BarcodeKitDefinition::name_pattern() const { return m_impl->name_pattern; }

// A kit with a negative first index or with last below first returns the pattern unchanged,
// without calling get_outer_barcode. The second index is not used.
std::string BarcodeKitDefinition::generate_barcode_name(int index, int /*second_index*/) const {
    if (m_impl->first_index < 0 || m_impl->last_index < m_impl->first_index) {
        return m_impl->name_pattern;
    }
    return m_impl->get_outer_barcode(index);
}

BarcodeKitDefinition create_barcode_kit_definition(const readferry::server_proxy::BarcodeKit& kit) {
    return BarcodeKitDefinition(kit.kit_name, kit.first_index, kit.last_index, kit.is_both_ends, kit.has_barcode_12a,
                                kit.name_pattern);
}

Result get_server_information(std::string& info, std::string address, unsigned timeout) {
    const auto trace = open_trace("get_server_information", address, timeout);
    // The whole internal state is fetched first, and the ServerInformation member is then
    // extracted from it.
    return run_query(trace, [&] {
        const std::string state = readferry::server_proxy::get_server_internal_state(address, timeout);
        // The engine's parser: iterative and depth-limited, so no server text can exhaust the stack.
        std::string member;
        if (!readferry::parse_info_from_full_server_state(state, member)) {
            throw std::runtime_error("ServerInformation field not found in internal state json.");
        }
        // info is assigned only after a successful parse, so on any failure the caller's string
        // keeps its previous content.
        info = std::move(member);
        return Result::success;
    });
}

Result get_server_statistics(ServerStatistics& stats, std::string address, unsigned timeout) {
    const auto trace = open_trace("get_server_statistics", address, timeout);
    return run_query(trace, [&] {
        const auto received = readferry::server_proxy::get_server_statistics(address, timeout);
        stats.lifetime_reads_in = received.lifetime_reads_in;
        stats.lifetime_reads_out = received.lifetime_reads_out;
        stats.period_reads_in = received.period_reads_in;
        stats.period_reads_out = received.period_reads_out;
        // Client entries are appended, not replaced, so repeated calls on the same object
        // accumulate entries.
        for (const auto& client : received.client_statistics) {
            stats.client_statistics.push_back({client.input_read_count, client.output_read_count});
        }
        return Result::success;
    });
}

Result get_barcode_kits(std::vector<BarcodeKitDefinition>& kits, std::string address, unsigned timeout) {
    const auto trace = open_trace("get_barcode_kits", address, timeout);
    return run_query(trace, [&] {
        const auto received = readferry::server_proxy::get_barcode_kits(address, timeout);
        // Kits are appended to whatever the vector already holds, with a single reservation for
        // the new total.
        kits.reserve(kits.size() + received.size());
        for (const auto& kit : received) {
            kits.push_back(create_barcode_kit_definition(kit));
        }
        return Result::success;
    });
}

Result get_server_internal_state(std::string& state, std::string address, unsigned timeout) {
    const auto trace = open_trace("get_server_internal_state", address, timeout);
    return run_query(trace, [&] {
        // The state text is assigned only when the fetch returns without throwing.
        state = readferry::server_proxy::get_server_internal_state(address, timeout);
        return Result::success;
    });
}

Result ping_server(std::string address, unsigned timeout, std::string& error) {
    const auto trace = open_trace("ping_server", address, timeout);
    // Cleared first, so an empty error after the call goes with success.
    error.clear();
    return get_result(
        [&] {
            // Preparing a connection is the whole test. The broker is destroyed when the lambda
            // returns, and any failure text is both traced and stored in error.
            ipc_tools::RequestBroker broker;
            broker.prepare_connection(address, timeout);
            return Result::success;
        },
        [&](const std::string& text) {
            trace.message(text);
            error = text;
        });
}

}  // namespace server_query

}  // namespace apps
