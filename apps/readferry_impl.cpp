/*
 * Wraps one readferry::Client engine per connection and turns its states, errors and queue results
 * into the exported Result, ConnectionStatus and PassReadResult codes. Setters change the stored
 * settings under m_engine_mutex only while settings_locked() is false. connect builds a fresh
 * engine from those settings, raises m_connect_in_progress and then connects it with the mutex
 * released. The pass operations check and stamp each read with prepare_read before its ReadHolder
 * goes to the engine, and completed reads come back grouped by read tag. Once the engine is
 * disconnected or in error, take_unfinished_reads recovers what it still buffers.
 */
#include "apps/readferry_impl.h"

#include "common/io_utils.h"
#include "common/logger.h"
#include "common/state_formatter.h"
#include "interfaces/read_holder.h"
#include "ipc_tools/connection_info.h"

#include <gsl/gsl>

#include <chrono>
#include <list>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace apps {

namespace {

using interfaces::ReadHolder;
using readferry::ClientStatus;
using readferry::ConnectionError;

// Maps each engine connection error onto the exported code of the same name. A value outside the
// listed enumerators falls out of the switch and becomes failed.
Result to_result(ConnectionError error) {
    switch (error) {
        case ConnectionError::no_error: return Result::success;
        case ConnectionError::bad_request: return Result::bad_request;
        case ConnectionError::bad_reply: return Result::bad_reply;
        case ConnectionError::timed_out: return Result::timed_out;
        case ConnectionError::invalid_response: return Result::invalid_response;
        case ConnectionError::basecall_config_unavailable: return Result::basecall_config_unavailable;
        case ConnectionError::barcode_kit_unavailable: return Result::barcode_kit_unavailable;
        case ConnectionError::align_index_unavailable: return Result::align_index_unavailable;
        case ConnectionError::bed_file_unavailable: return Result::bed_file_unavailable;
        case ConnectionError::invalid_aligner_options: return Result::invalid_aligner_options;
        case ConnectionError::file_load_timeout: return Result::file_load_timeout;
        case ConnectionError::failed: return Result::failed;
    }
    return Result::failed;
}

// Unlike to_result, an unlisted queue result throws. In pass_reads that throw happens inside the
// try block, so the caller's reads are restored before it propagates.
PassReadResult to_pass_read_result(readferry::ClientQueueReadsResult result) {
    switch (result) {
        case readferry::ClientQueueReadsResult::success: return PassReadResult::success;
        case readferry::ClientQueueReadsResult::not_accepting_reads: return PassReadResult::not_accepting_reads;
        case readferry::ClientQueueReadsResult::queue_full: return PassReadResult::queue_full;
    }
    throw std::runtime_error("Unrecognised ClientQueueReadsResult value");
}

}  // namespace

// config_name is kept as m_model_set and is sent as the connection's config_name at every connect.
// Registering as a state provider is what lets get_internal_state include this object's
// report_state.
ReadferryImpl::ReadferryImpl(std::string address, std::string config_name, bool log_rejected_reads)
    : m_address(std::move(address)), m_model_set(std::move(config_name)), m_log_rejected_reads(log_rejected_reads) {
    write_trace("ReadferryImpl", "address: " + m_address);
    m_state_token = common::diagnostics::state::context::register_provider(this, "Readferry");
}

ReadferryImpl::~ReadferryImpl() {
    // A report must not reach members that are being destroyed.
    m_state_token = {};
    // The engine is moved out under the lock so that its release can happen with m_engine_mutex
    // free.
    std::shared_ptr<readferry::Client> engine;
    {
        std::lock_guard lock(m_engine_mutex);
        engine = std::move(m_engine);
    }
    // Released outside the mutex: the engine's last notifications may call back into us.
    engine.reset();
}

// Returns a copy of the shared pointer taken under the mutex. Callers then work on that copy with
// the mutex released, so a connect that replaces m_engine cannot destroy the engine they are
// using.
std::shared_ptr<readferry::Client> ReadferryImpl::engine() const {
    std::lock_guard lock(m_engine_mutex);
    return m_engine;
}

// Callers must hold m_engine_mutex. An engine in error also locks the settings, since only a
// disconnected status unlocks them.
bool ReadferryImpl::settings_locked() const {
    return m_connect_in_progress || status_of(m_engine) != ConnectionStatus::disconnected;
}

ConnectionStatus ReadferryImpl::status_of(const std::shared_ptr<readferry::Client>& engine) {
    return engine ? to_connection_status(engine->get_connection_state().get_status()) : ConnectionStatus::disconnected;
}

// Every key is traced first. The new values are applied to a copy of m_parameters and checked, and
// the copy replaces m_parameters only when the check returns no refusal. A refused call therefore
// changes nothing except m_failure_message.
Result ReadferryImpl::set_params(const keel::data_wrappers::v2::Metadata& params) {
    auto trace = create_trace("set_params");
    for (const auto& key : params.get_keys()) {
        trace.message([&] { return key.name + ": " + params.get_as_string(key.name); });
    }
    std::string client_name;
    {
        std::lock_guard lock(m_engine_mutex);
        if (settings_locked()) {
            return Result::already_connected;
        }
        ClientParameters candidate = m_parameters;
        apply_parameters(params, candidate);
        if (std::string refusal = check_parameters(candidate); !refusal.empty()) {
            // Refused here rather than by the engine at connect, which could only throw.
            m_failure_message = readferry::to_string(readferry::ErrorState{readferry::ConnectionError::failed, refusal});
            trace.message(m_failure_message);
            return Result::failed;
        }
        m_failure_message.clear();
        m_parameters = std::move(candidate);
        m_extra_params.merge(params);
        client_name = m_parameters.client_name;
    }
    // Uses the client name copied under the lock, so m_parameters is not read after the mutex is
    // released.
    common::diagnostics::tracing::context().with_trace_file_unique_id(client_name).initialise();
    return Result::success;
}

Result ReadferryImpl::set_priority(Read::Priority priority) {
    auto trace = create_trace("set_priority");
    trace.message(std::to_string(static_cast<std::int32_t>(priority)));
    std::lock_guard lock(m_engine_mutex);
    if (settings_locked()) {
        return Result::already_connected;
    }
    m_priority = priority;
    return Result::success;
}

// The callback reaches an engine only when connect_engine constructs one, so a change applies from
// the next connect.
Result ReadferryImpl::set_callback_function(void (*callback)()) {
    auto trace = create_trace("set_callback_function");
    std::lock_guard lock(m_engine_mutex);
    if (settings_locked()) {
        return Result::already_connected;
    }
    m_start_callback = callback;
    return Result::success;
}

// The handler is copied into a lambda registered on each new engine. That lambda converts both
// statuses and formats the snapshot's error state, so a later call affects only the next engine.
Result ReadferryImpl::set_state_change_handler(StateChangeHandler handler) {
    auto trace = create_trace("set_state_change_handler");
    trace.message("state change handler registered");
    std::lock_guard lock(m_engine_mutex);
    if (settings_locked()) {
        return Result::already_connected;
    }
    m_state_change_handler = std::move(handler);
    return Result::success;
}

Result ReadferryImpl::connect() {
    auto trace = create_trace("connect");
    {
        std::lock_guard lock(m_engine_mutex);
        // The message is cleared only when no connect is under way, so a second call that
        // connect_engine turns away does not erase the outcome of the connect in progress.
        if (!m_connect_in_progress) {
            m_failure_message.clear();
        }
    }
    std::string failure;
    try {
        return connect_engine();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // The exported interface answers with result codes only.
    std::lock_guard lock(m_engine_mutex);
    // The exception text becomes the stored "[failed] ..." message, which get_error_message
    // returns while the engine is not in error.
    m_failure_message = readferry::to_string(readferry::ErrorState{readferry::ConnectionError::failed, failure});
    trace.message(m_failure_message);
    return Result::failed;
}

// Builds the engine under the mutex, then connects it without the mutex; m_connect_in_progress
// covers the gap.
Result ReadferryImpl::connect_engine() {
    auto trace = create_trace("connect_engine");
    std::shared_ptr<readferry::Client> engine;
    std::shared_ptr<readferry::Client> previous;
    ipc_tools::ConnectionInfo info;
    ClientParameters parameters;
    {
        // Held from the status check to the new engine, so that two connects cannot both
        // pass the check, and settings cannot change under the engine being configured.
        std::lock_guard lock(m_engine_mutex);
        if (m_connect_in_progress) {
            return Result::already_connected;
        }
        const ConnectionStatus status = status_of(m_engine);
        if (status != ConnectionStatus::disconnected) {
            // For example, an engine in error gives failed, while one that is connecting or
            // connected gives already_connected.
            return status == ConnectionStatus::error ? Result::failed : Result::already_connected;
        }
        parameters = m_parameters;
        // Both paths first, so that a failure leaves the extra parameters as they were.
        const std::string align_ref = common::make_canonical_path(parameters.align_ref);
        const std::string bed_file = common::make_canonical_path(parameters.bed_file);
        // An empty canonical path is not inserted. barcode_kits is written even when empty.
        if (!align_ref.empty()) {
            m_extra_params.insert("align_ref", align_ref);
        }
        if (!bed_file.empty()) {
            m_extra_params.insert("bed_file", bed_file);
        }
        m_extra_params.insert("barcode_kits", parameters.barcode_kits);

        info.config_name = m_model_set;
        info.client_name = parameters.client_name;
        info.barcode_kits = parameters.barcode_kits;
        info.alignment_reference = align_ref;
        info.aligner_options = parameters.minimap_opt_string;
        info.bed_file = bed_file;
        info.priority = static_cast<std::int32_t>(m_priority);
        info.timeout_interval = parameters.connection_timeout_ms;
        info.parameters = m_extra_params;

        trace.message("connecting");
        // The old engine is taken out here but released only after the lock is dropped.
        previous = std::move(m_engine);
        m_engine = std::make_shared<readferry::Client>(parameters.max_message_size, parameters.max_reads_queued,
                                                       parameters.max_server_read_failures, parameters.move_enabled,
                                                       m_start_callback);
        m_engine->set_reconnect_timeout(std::chrono::seconds(parameters.reconnect_timeout_s));
        m_engine->set_max_reply_size(parameters.max_reply_size);
        m_engine->set_traffic_pacing({std::chrono::microseconds(parameters.gather_wait_us),
                                      std::chrono::microseconds(parameters.pull_interval_us),
                                      std::chrono::microseconds(parameters.longest_pull_interval_us)});
        if (m_state_change_handler) {
            // The handler is captured by value, so this engine keeps the one set before connect.
            m_engine->get_connection_state().register_change_handler(
                [handler = m_state_change_handler](ClientStatus previous_status,
                                                   std::shared_ptr<readferry::ClientConnectionStateSnapshot> snapshot) {
                    handler(to_connection_status(previous_status), to_connection_status(snapshot->get_status()),
                            readferry::to_string(snapshot->get_error_state()));
                });
        }
        engine = m_engine;
        // Reset so that reads passed before this connect completes are checked as simplex; it is
        // set from the server's configuration only on success.
        m_duplex = false;
        m_connect_in_progress = true;
    }
    // Clears the flag on every return and every exception from here on, including a throw from
    // engine->connect.
    const auto connect_done = gsl::finally([this] {
        std::lock_guard lock(m_engine_mutex);
        m_connect_in_progress = false;
    });
    // The old engine has ended (its status was disconnected); its last notifications may
    // call back into this object, so it goes outside the mutex.
    previous.reset();

    // Runs without the mutex. Setters and a second connect meanwhile see m_connect_in_progress and
    // get already_connected.
    engine->connect(m_address, parameters.query_timeout_ms, parameters.server_file_load_timeout_s, std::move(info));

    // The outcome comes from a snapshot of the engine's state: disconnected gives failed, and an
    // error gives the code mapped from its error state.
    const auto snapshot = engine->get_connection_state().create_snapshot();
    if (snapshot->get_status() == ClientStatus::disconnected) {
        return Result::failed;
    }
    if (snapshot->get_status() == ClientStatus::error) {
        const Result result = to_result(snapshot->get_error_state().error);
        if (result != Result::success) {
            return result;
        }
    }
    // From here on, the server's duplex setting decides how prepare_read and validate_read check
    // reads.
    m_duplex = engine->get_basecalling_config().duplex;
    return Result::success;
}

ConnectionStatus ReadferryImpl::get_status() const {
    auto trace = create_trace("get_status");
    return status_of(engine());
}

// An engine in error reports its own error state, which takes precedence over m_failure_message.
// Otherwise the stored failure is returned, which is empty after a set_params that succeeds or
// after the start of a connect.
std::string ReadferryImpl::get_error_message() const {
    auto trace = create_trace("get_error_message");
    std::shared_ptr<readferry::Client> current;
    std::string failure;
    {
        std::lock_guard lock(m_engine_mutex);
        current = m_engine;
        failure = m_failure_message;
    }
    if (current) {
        const auto snapshot = current->get_connection_state().create_snapshot();
        if (snapshot->get_status() == ClientStatus::error) {
            return readferry::to_string(snapshot->get_error_state());
        }
    }
    return failure;
}

// Stamps "strand_id" as a copy of the read id and "duration" as the raw data's sample count; for
// example, 4000 raw samples give a duration of 4000. The priority is the client's current setting,
// not the read's own.
bool ReadferryImpl::prepare_read(ReadHolder& holder, std::string& message) const {
    if (!holder.check_input_complete(m_duplex.load(), message)) {
        if (m_log_rejected_reads) {
            ZEL_LOG(warning) << message;
        }
        return false;
    }
    holder.metadata.insert("strand_id", holder.metadata.get<read_data::read_id>());
    holder.metadata.insert("duration", std::uint64_t{holder.datasets.at(ReadHolder::dataset::raw_data).count()});
    holder.priority = static_cast<std::uint32_t>(m_priority);
    return true;
}

// Zero means the configured pass_read_timeout_ms. For example, wait_ms 0 with a setting of 500
// waits 500 ms, while wait_ms 20 waits 20 ms.
unsigned long ReadferryImpl::wait_time(unsigned int wait_ms) const {
    if (wait_ms != 0) {
        return wait_ms;
    }
    std::lock_guard lock(m_engine_mutex);
    return m_parameters.pass_read_timeout_ms;
}

// Without an engine the result is not_accepting_reads, and a read that fails the check returns
// bad_read without reaching the engine. The holder is passed by reference, so the read's contents
// go to the engine.
PassReadResult ReadferryImpl::pass_read(Read& read, unsigned int wait_ms) {
    write_hftrace("pass_read", [&] { return "read tag " + std::to_string(read.get_read_tag()); });
    const auto current = engine();
    if (!current) {
        return PassReadResult::not_accepting_reads;
    }
    ReadHolder& holder = read.get_readholder();
    std::string message;
    if (!prepare_read(holder, message)) {
        return PassReadResult::bad_read;
    }
    return to_pass_read_result(current->pass_read(holder, wait_time(wait_ms)));
}

PassReadResult ReadferryImpl::pass_reads(std::vector<Read>& reads, unsigned int wait_ms) {
    write_hftrace("pass_reads", [&] { return std::to_string(reads.size()) + " reads"; });
    const auto current = engine();
    if (!current) {
        return PassReadResult::not_accepting_reads;
    }
    // Every read is checked and stamped while it is still in the caller's vector: a bad read
    // (or a read id that is not text, which throws) leaves all of them with the caller.
    for (auto& read : reads) {
        std::string message;
        if (!prepare_read(read.get_readholder(), message)) {
            return PassReadResult::bad_read;
        }
    }
    // The holders are moved into a list for the engine, and the vector is cleared. Afterwards the
    // vector holds only the reads returned below: for example, if the engine takes 6 of 10 reads,
    // the caller gets the other 4 back along with the engine's result.
    std::list<ReadHolder> holders;
    for (auto& read : reads) {
        holders.push_back(std::move(read.get_readholder()));
    }
    reads.clear();
    PassReadResult result = PassReadResult::not_accepting_reads;
    try {
        result = to_pass_read_result(current->pass_reads(holders, wait_time(wait_ms)));
    } catch (...) {
        // The holders are put back before rethrowing, so an exception does not lose the caller's
        // reads.
        for (auto& holder : holders) {
            reads.emplace_back().set_readholder(std::move(holder));
        }
        throw;
    }
    // What the engine did not take goes back to the caller.
    for (auto& holder : holders) {
        reads.emplace_back().set_readholder(std::move(holder));
    }
    return result;
}

// Appends to out without clearing it and asks the engine for medium-priority reads.
void ReadferryImpl::get_completed_reads(std::vector<std::vector<Read>>& out) {
    auto trace = create_trace("get_completed_reads");
    const auto current = engine();
    if (!current) {
        return;
    }
    std::list<ReadHolder> finished;
    current->get_completed_reads(finished, interfaces::ReadPriority::medium);
    // Groups in the order their first read came back; pieces keep their order.
    std::unordered_map<std::uint64_t, std::size_t> group_of;
    const std::size_t first_new = out.size();
    for (auto& holder : finished) {
        const auto [it, added] = group_of.try_emplace(holder.read_tag, out.size());
        if (added) {
            out.emplace_back();
        }
        out[it->second].emplace_back().set_readholder(std::move(holder));
    }
    trace.message([&] { return std::to_string(finished.size()) + " reads in " + std::to_string(out.size() - first_new) + " groups"; });
}

void ReadferryImpl::no_more_data() {
    auto trace = create_trace("no_more_data");
    // Without an engine this does nothing.
    if (const auto current = engine()) {
        current->set_no_more_data();
    }
}

// No engine or a disconnected one gives no_connection, and an engine already in error gives
// failed. Otherwise finish_by decides: it gives success, or failed if the engine is in error
// afterwards, else not_ready when the time ran out.
Result ReadferryImpl::finish(unsigned long timeout_s) {
    auto trace = create_trace("finish");
    const auto current = engine();
    const ConnectionStatus status = status_of(current);
    if (status == ConnectionStatus::disconnected) {
        return Result::no_connection;
    }
    if (status == ConnectionStatus::error) {
        return Result::failed;
    }
    if (current->finish_by(timeout_s)) {
        return Result::success;
    }
    return status_of(current) == ConnectionStatus::error ? Result::failed : Result::not_ready;
}

// An engine in error is not disconnected, so it is still told to disconnect and the result is
// success.
Result ReadferryImpl::disconnect() {
    auto trace = create_trace("disconnect");
    const auto current = engine();
    if (status_of(current) == ConnectionStatus::disconnected) {
        return Result::no_connection;
    }
    current->disconnect();
    return Result::success;
}

// Reads are taken only from an engine that is disconnected or in error. They are appended to out,
// so anything already in out is kept.
Result ReadferryImpl::take_unfinished_reads(std::vector<Read>& out) {
    auto trace = create_trace("take_unfinished_reads");
    std::shared_ptr<readferry::Client> current;
    {
        // A connect under way has an engine that reads disconnected until its worker starts
        // connecting: its reads are on their way to the server, not left behind, and the
        // connect's success stands.
        std::lock_guard lock(m_engine_mutex);
        if (m_connect_in_progress) {
            return Result::already_connected;
        }
        current = m_engine;
    }
    if (!current) {
        return Result::no_connection;
    }
    const ConnectionStatus status = status_of(current);
    if (status != ConnectionStatus::disconnected && status != ConnectionStatus::error) {
        return Result::already_connected;
    }
    // The worker may still be on its way out after an error; it must not touch the buffer.
    current->join_worker_thread();
    std::list<ReadHolder> unfinished;
    current->get_read_buffer()->take_unfinished_reads(unfinished);
    for (auto& holder : unfinished) {
        out.emplace_back().set_readholder(std::move(holder));
    }
    trace.message([&] { return std::to_string(unfinished.size()) + " reads"; });
    return Result::success;
}

// Without an engine the count is 0.
std::size_t ReadferryImpl::num_completed_reads() const {
    auto trace = create_trace("num_completed_reads");
    const auto current = engine();
    return current ? current->num_completed_reads() : 0;
}

// Without an engine the count is 0.
std::size_t ReadferryImpl::num_buffered_samples() const {
    auto trace = create_trace("num_buffered_samples");
    const auto current = engine();
    return current ? current->num_buffered_samples() : 0;
}

// Inserts three keys from the engine's configuration into the caller's metadata.
Result ReadferryImpl::get_basecalling_config(keel::data_wrappers::v2::Metadata& config) const {
    auto trace = create_trace("get_basecalling_config");
    const auto current = engine();
    if (!current) {
        return Result::no_connection;
    }
    const readferry::ConfigDetails details = current->get_basecalling_config();
    config.insert("config_name", details.config_name);
    config.insert("model_version_id", details.model_version_id);
    config.insert("duplex", details.duplex);
    return Result::success;
}

Result ReadferryImpl::get_alignment_sam_header(std::string& header) const {
    auto trace = create_trace("get_alignment_sam_header");
    const auto current = engine();
    if (!current) {
        return Result::no_connection;
    }
    header = current->get_alignment_sam_header();
    return Result::success;
}

// Copies the connection id, server and minimap versions, and device names from the engine's
// connected information.
Result ReadferryImpl::get_connected_server_info(ConnectedServerInfo& info) const {
    auto trace = create_trace("get_connected_server_info");
    const auto current = engine();
    if (!current) {
        return Result::no_connection;
    }
    const ipc_tools::ConnectedInfo connected = current->get_connected_info();
    info.connection_id = connected.connection_id;
    info.server_version = connected.server_version;
    info.minimap_version = connected.server_minimap_version;
    info.devices = connected.device_names;
    return Result::success;
}

// Asks the whole diagnostics context for its state as JSON; this object contributes through
// report_state as one registered provider.
std::string ReadferryImpl::get_internal_state() const {
    auto trace = create_trace("get_internal_state");
    return common::diagnostics::state::context::request_state(common::diagnostics::state::JsonFormatter{});
}

// Runs the same check as prepare_read, without stamping or logging. It depends on m_duplex, so the
// same read can pass before connect and fail after a duplex server connects.
bool ReadferryImpl::validate_read(const Read& read, std::string& message) const {
    auto trace = create_trace("validate_read");
    return read.get_readholder().check_input_complete(m_duplex.load(), message);
}

// Holds the mutex for the whole report, including the engine's own report, which is nested in a
// "Client" section.
void ReadferryImpl::report_state(common::diagnostics::state::StateLogger& logger) const {
    std::lock_guard lock(m_engine_mutex);
    logger.log("priority", static_cast<std::int64_t>(m_priority));
    logger.log("m_connection_timeout_ms", m_parameters.connection_timeout_ms);
    logger.log("m_address", m_address);
    logger.log("m_model_set", m_model_set);
    logger.log("m_barcode_kits", m_parameters.barcode_kits);
    logger.log("m_align_index_file", m_parameters.align_ref);
    logger.log("m_bed_file", m_parameters.bed_file);
    logger.log("m_minimap2_opt_string", m_parameters.minimap_opt_string);
    logger.log("m_timeout", m_parameters.query_timeout_ms);
    logger.log("m_server_file_load_timeout", m_parameters.server_file_load_timeout_s);
    logger.log("m_block_size", m_parameters.max_message_size);
    logger.log("m_max_reads_queued", m_parameters.max_reads_queued);
    logger.log("m_enable_moves", m_parameters.move_enabled);
    logger.log("m_pair_by_channel", m_parameters.pair_by_channel);
    logger.log("status", to_string(status_of(m_engine)));
    if (m_engine) {
        auto section = logger.create_child_section("Client");
        m_engine->report_state(logger);
    }
}

}  // namespace apps
