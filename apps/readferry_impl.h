#pragma once
// What stands behind the exported client: the settings of the next connection and the
// engine of the current one. Every connect makes a fresh engine; settings change only while
// disconnected. Engine states and errors become the exported codes here.

#include "apps/client_parameters.h"
#include "apps/read.h"
#include "apps/readferry.h"
#include "common/state_context.h"
#include "common/trace.h"
#include "data_wrappers/metadata.h"
#include "readferry/client.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace apps {

class ReadferryImpl : public common::diagnostics::tracing::TraceDomainHelper<ReadferryImpl>,
                      public common::diagnostics::state::StateProvider {
public:
    using StateChangeHandler = std::function<void(ConnectionStatus, ConnectionStatus, std::string)>;

    ReadferryImpl(std::string address, std::string config_name, bool log_rejected_reads);
    // Stops reporting first, then releases the engine (which stops its worker).
    ~ReadferryImpl() override;
    ReadferryImpl(const ReadferryImpl&) = delete;
    ReadferryImpl& operator=(const ReadferryImpl&) = delete;

    Result set_params(const keel::data_wrappers::v2::Metadata& params);
    Result set_priority(Read::Priority priority);
    Result set_callback_function(void (*callback)());
    Result set_state_change_handler(StateChangeHandler handler);

    Result connect();
    ConnectionStatus get_status() const;
    std::string get_error_message() const;

    PassReadResult pass_read(Read& read, unsigned int wait_ms);
    PassReadResult pass_reads(std::vector<Read>& reads, unsigned int wait_ms);
    void get_completed_reads(std::vector<std::vector<Read>>& out);
    void no_more_data();
    Result finish(unsigned long timeout_s);
    Result disconnect();
    Result take_unfinished_reads(std::vector<Read>& out);
    std::size_t num_completed_reads() const;
    std::size_t num_buffered_samples() const;

    Result get_basecalling_config(keel::data_wrappers::v2::Metadata& config) const;
    Result get_alignment_sam_header(std::string& header) const;
    Result get_connected_server_info(ConnectedServerInfo& info) const;
    std::string get_internal_state() const;
    bool validate_read(const Read& read, std::string& message) const;

    void report_state(common::diagnostics::state::StateLogger& logger) const override;

private:
    std::shared_ptr<readferry::Client> engine() const;
    // connect() without its guard: may throw.
    Result connect_engine();
    // Whether settings are fixed: a connect is under way or the engine is not disconnected.
    // Needs the engine mutex. A new engine reads disconnected until its worker starts, which
    // alone would let a second connect or a setter in.
    bool settings_locked() const;
    // The status of an engine (disconnected for none).
    static ConnectionStatus status_of(const std::shared_ptr<readferry::Client>& engine);
    // Checks a read and stamps what the engine needs on it: "strand_id", "duration" and the
    // client's priority. False (with the message logged if asked) when something is missing.
    bool prepare_read(interfaces::ReadHolder& holder, std::string& message) const;
    unsigned long wait_time(unsigned int wait_ms) const;

    common::diagnostics::state::context::RegisteredProviderToken m_state_token;
    // Guards the engine pointer and the settings below; never held while an engine works.
    mutable std::mutex m_engine_mutex;
    Read::Priority m_priority = Read::MEDIUM_PRIORITY;
    const std::string m_address;
    const std::string m_model_set;
    ClientParameters m_parameters;
    // Learned at connect; read by the pass operations on any thread.
    std::atomic<bool> m_duplex{false};
    const bool m_log_rejected_reads;
    void (*m_start_callback)() = nullptr;
    StateChangeHandler m_state_change_handler;
    std::shared_ptr<readferry::Client> m_engine;
    // From the creation of an engine until its connect has returned.
    bool m_connect_in_progress = false;
    // "[failed] why" of the last set_params refused or connect that threw; cleared by the
    // next set_params that succeeds or connect.
    std::string m_failure_message;
    // Every parameter given to set_params; the connection's options are taken from here.
    keel::data_wrappers::v2::Metadata m_extra_params;
};

}  // namespace apps
