/*
 * Holds the process's log configuration. LoggerOptionsUtils builds and edits LoggerOptions values,
 * the filter factories turn a sink's severities and channels into filters, and the LoggerGroup
 * singleton owns the four sink slots and the options last applied. SetLoggerOptions rebuilds
 * everything; the Add and Remove methods edit a copy of the stored options and pass it to
 * updateSeverityFilters, which refilters attached sinks in place. A once_flag shared by the
 * presets lets the first of SetDefaultLogOptions or a host preset decide whether the library
 * default is ever applied.
 */
#include "common/logger_utils.h"

#include <boost/core/null_deleter.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <iostream>
#include <mutex>

namespace common::logging {

using attributes::SeverityLevel;

namespace {

// Slot order of the sinks; loops over all sinks, and removals without a list, go through them in
// this order.
constexpr std::array<Loggers, NUM_SINKS> all_sinks{Loggers::file, Loggers::std_err, Loggers::std_out, Loggers::verbose_file};

// Shared by SetDefaultLogOptions and SetDefaultSkiffLogOptions: whichever runs first
// decides, so a host's configuration survives the library's default.
std::once_flag is_initialised_flag;

// Only ever clears the flag; enabling happens in the Add methods. A sink whose two lists both
// empty out is detached, or never created.
void update_enabled(SinkOptions& sink) {
    if (sink.severities.empty() && sink.custom_traces.empty()) {
        sink.enabled = false;
    }
}

// A missing list means all four sinks; an empty list means none.
std::vector<Loggers> sinks_or_all(const std::optional<std::vector<Loggers>>& sinks) {
    return sinks ? *sinks : std::vector<Loggers>(all_sinks.begin(), all_sinks.end());
}

// A record without a severity attribute is rejected.
bool has_severity(const std::vector<SeverityLevel>& severities, boost::log::value_ref<SeverityLevel> level) {
    return level && std::find(severities.begin(), severities.end(), *level) != severities.end();
}

// A record with no channel attribute passes; otherwise its channel must be in the set. So a
// channel-less trace record passes even an empty set.
bool contains(const std::unordered_set<std::string>& channels, const boost::log::attribute_value_set& values) {
    const auto channel = boost::log::extract<std::string>(attributes::names::channel(), values);
    return !channel || channels.count(*channel) != 0;
}

// Without trace channels the plain form is used, and trace records pass only if trace is listed;
// with channels, trace records are judged by channel alone. E.g. severities {info}, channels
// {"custom"}: an info record passes, a trace record on "custom" passes, one on "verbose" does not.
boost::log::filter sink_filter(const SinkOptions& options) {
    auto severities = options.severities;
    if (options.custom_traces.empty()) {
        return DefineSeverityFilter(std::move(severities));
    }
    auto traces = options.custom_traces;
    return DefineSeverityFilter(std::move(severities), std::move(traces));
}

// Runs on every SetLoggerOptions; the core keeps an attribute already registered under a name, so
// repeats add nothing. TimeStamp and ThreadID feed the formatter's time and thread fields.
void register_global_attributes() {
    auto core = boost::log::core::get();
    core->add_global_attribute("LineID", boost::log::attributes::counter<unsigned int>(1));
    core->add_global_attribute("TimeStamp", boost::log::attributes::local_clock());
    core->add_global_attribute("ProcessID", boost::log::attributes::current_process_id());
    core->add_global_attribute("ThreadID", boost::log::attributes::current_thread_id());
}

// E.g. "a%b" becomes "a%%b", which the file backend's pattern turns back into "a%b".
std::string double_percent_signs(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        result += c;
        if (c == '%') {
            result += '%';
        }
    }
    return result;
}

bool is_file_sink(Loggers which) { return which == Loggers::file || which == Loggers::verbose_file; }

bool is_stream_sink(Loggers which) { return which == Loggers::std_err || which == Loggers::std_out; }

std::ostream& stream_of(Loggers which) { return which == Loggers::std_err ? std::cerr : std::cout; }

}  // namespace

// ---- presets and option edits ----

void LoggerOptionsUtils::SetDefaultLogOptions() {
    // Only the two streams get severities here; both files get a layout (time, severity, function)
    // but stay disabled, so no file is created.
    std::call_once(is_initialised_flag, [] {
        LoggerOptions options;
        options[Loggers::file].formatter = {true, false, true, true, false};
        // The fields are, in order, severities, trace channels, layout and enabled. This layout
        // writes channel and function, e.g. "[zel/error] ns::f: text"; standard output below
        // writes the bare message.
        options[Loggers::std_err] = {{SeverityLevel::warning, SeverityLevel::error}, {}, {false, true, false, true, false}, true};
        options[Loggers::std_out] = {{SeverityLevel::message}, {}, {}, true};
        options[Loggers::verbose_file].formatter = {true, false, true, true, false};
        LoggerGroup::instance().SetLoggerOptions(std::move(options));
    });
}

LoggerOptions LoggerOptionsUtils::GetDefaultSkiffLogOptions(bool quiet, bool verbose, const std::string& trace_channels) {
    LoggerOptions options;
    options[Loggers::file] = {{SeverityLevel::message, SeverityLevel::info, SeverityLevel::warning, SeverityLevel::error},
                              {},
                              {true, true, false, false, false},
                              true};
    options[Loggers::std_err] = {{SeverityLevel::warning, SeverityLevel::error}, {}, {false, true, false, true, false}, true};
    // With quiet, standard output keeps default options and so stays disabled and is never
    // created.
    if (!quiet) {
        options[Loggers::std_out] = {{SeverityLevel::message}, {}, {}, true};
    }
    auto& verbose_file = options[Loggers::verbose_file];
    verbose_file.formatter = {true, false, true, true, false};
    // Verbose turns on the verbose file for every level from verbose to error. Trace channels
    // alone turn it on with no severities, so it gets only the trace records of those channels;
    // with neither, it stays disabled.
    if (verbose) {
        verbose_file.formatter.channel = true;
        verbose_file.enabled = true;
        verbose_file.severities = {SeverityLevel::verbose, SeverityLevel::message, SeverityLevel::info, SeverityLevel::warning,
                                   SeverityLevel::error};
    } else if (!trace_channels.empty()) {
        verbose_file.formatter.channel = true;
        verbose_file.enabled = true;
    }
    if (!trace_channels.empty()) {
        // Runs of commas count as one separator.
        verbose_file.custom_traces.clear();
        std::size_t start = 0;
        // The condition start <= size lets the last piece, which has no comma after it, be read
        // once find's npos is clamped to the size. E.g. ",a,,b," gives {"a","b"}: the empty pieces
        // starting at 0, 3 and 6 are skipped because there comma equals start.
        while (start <= trace_channels.size()) {
            const auto comma = std::min(trace_channels.find(',', start), trace_channels.size());
            if (comma > start) {
                verbose_file.custom_traces.insert(trace_channels.substr(start, comma - start));
            }
            start = comma + 1;
        }
    }
    return options;
}

void LoggerOptionsUtils::SetDefaultSkiffLogOptions(const std::string& log_folder, const std::string& file_prefix,
                                                   const std::string& verbose_file_prefix, bool quiet, bool verbose,
                                                   const std::string& trace_channels) {
    auto options = GetDefaultSkiffLogOptions(quiet, verbose, trace_channels);
    options.log_folder = log_folder;
    options.file_prefix = file_prefix;
    options.verbose_file_prefix = verbose_file_prefix;
    ApplyHostLogOptions(std::move(options));
}

void LoggerOptionsUtils::ApplyHostLogOptions(LoggerOptions&& options) {
    // Marks the flag as used, so a later SetDefaultLogOptions does nothing; if the flag was
    // already used this returns at once. Either way the host's options then replace whatever was
    // applied before.
    std::call_once(is_initialised_flag, [] {});
    LoggerGroup::instance().SetLoggerOptions(std::move(options));
}

// Returns options without applying them. Both files get prefixes and a layout (time, channel,
// function, thread) but no severities, so they stay disabled until a severity or trace channel is
// added.
LoggerOptions LoggerOptionsUtils::GetDefaultInitData() {
    LoggerOptions options;
    options.file_prefix = "core";
    options.verbose_file_prefix = "core_verbose";
    options[Loggers::file].formatter = {true, true, false, true, true};
    options[Loggers::verbose_file].formatter = {true, true, false, true, true};
    options[Loggers::std_err] = {{SeverityLevel::error, SeverityLevel::warning}, {}, {false, true, false, true, true}, true};
    options[Loggers::std_out] = {{SeverityLevel::info, SeverityLevel::message}, {}, {false, true, false, true, true}, true};
    return options;
}

void LoggerOptionsUtils::DisableAllLogs() {
    LoggerGroup::instance();
    // Stays off until the next SetLoggerOptions or updateSeverityFilters, whose switch_core turns
    // the core back on if some sink is attached and enabled.
    boost::log::core::get()->set_logging_enabled(false);
}

void LoggerOptionsUtils::AddSeverity(LoggerOptions& options, SeverityLevel level, const std::vector<Loggers>& sinks) {
    for (const auto which : sinks) {
        auto& sink = options[which];
        // A level already listed changes nothing, not even enabled; a new level enables the sink.
        if (std::find(sink.severities.begin(), sink.severities.end(), level) == sink.severities.end()) {
            sink.severities.push_back(level);
            sink.enabled = true;
        }
    }
}

void LoggerOptionsUtils::RemoveSeverity(LoggerOptions& options, SeverityLevel level,
                                        const std::optional<std::vector<Loggers>>& sinks) {
    for (const auto which : sinks_or_all(sinks)) {
        auto& sink = options[which];
        sink.severities.erase(std::remove(sink.severities.begin(), sink.severities.end(), level), sink.severities.end());
        update_enabled(sink);
    }
}

void LoggerOptionsUtils::AddCustomTrace(LoggerOptions& options, const std::string& channel, const std::vector<Loggers>& sinks) {
    for (const auto which : sinks) {
        auto& sink = options[which];
        // Unlike AddSeverity, enables the sink even when the channel was already in the set.
        sink.enabled = true;
        sink.custom_traces.insert(channel);
    }
}

void LoggerOptionsUtils::RemoveCustomTrace(LoggerOptions& options, const std::string& channel,
                                           const std::optional<std::vector<Loggers>>& sinks) {
    for (const auto which : sinks_or_all(sinks)) {
        auto& sink = options[which];
        sink.custom_traces.erase(channel);
        update_enabled(sink);
    }
}

// ---- filters ----

boost::log::filter DefineSeverityFilter(std::vector<SeverityLevel>&& severities) {
    // The filter owns its list, so later edits of the options reach it only when the filters are
    // rebuilt.
    return [severities = std::move(severities)](const boost::log::attribute_value_set& values) {
        return has_severity(severities, boost::log::extract<SeverityLevel>(attributes::names::severity(), values));
    };
}

boost::log::filter DefineSeverityFilter(std::vector<SeverityLevel>&& severities, std::unordered_set<std::string>&& custom_traces) {
    return [severities = std::move(severities), traces = std::move(custom_traces)](const boost::log::attribute_value_set& values) {
        const auto level = boost::log::extract<SeverityLevel>(attributes::names::severity(), values);
        if (!level) {
            return false;
        }
        // Trace-level records are admitted by channel only, every other level by level only.
        if (*level == SeverityLevel::trace) {
            return contains(traces, values);
        }
        return has_severity(severities, level);
    };
}

boost::log::filter DefineGlobalFilter(const LoggerOptions& options) {
    std::vector<SeverityLevel> severities;
    std::unordered_set<std::string> traces;
    // Union of all sinks' lists, enabled or not, with each level listed once.
    for (const auto& sink : options.sinks) {
        for (const auto level : sink.severities) {
            if (std::find(severities.begin(), severities.end(), level) == severities.end()) {
                severities.push_back(level);
            }
        }
        traces.insert(sink.custom_traces.begin(), sink.custom_traces.end());
    }
    return DefineSeverityFilter(std::move(severities), std::move(traces));
}

// Installed by RemoveSinks, so records are dropped while no sink is left.
boost::log::filter DefineRejectFilter() {
    return [](const boost::log::attribute_value_set&) { return false; };
}

// ---- LoggerGroup ----

boost::filesystem::path LoggerGroup::file_name_pattern(const boost::filesystem::path& folder, const std::string& prefix) {
    // Only the file name is a pattern to the logging library: the folder is taken as it is,
    // so "%" is doubled in the prefix alone.
    return folder / (double_percent_signs(prefix) + "_log-%Y-%m-%d_%H-%M-%S.log");
}

void LoggerGroup::SetLoggerOptions(LoggerOptions&& options) {
    for (const auto which : all_sinks) {
        // Old sinks are detached first, so none of them receives records under the new filters.
        detach(which);
    }
    m_options = options;
    register_global_attributes();
    boost::log::core::get()->set_filter(DefineGlobalFilter(m_options));
    // Each create returns null for a disabled sink, and attach then leaves that slot empty.
    attach(Loggers::file, createFileSink(m_options.log_folder, m_options.file_prefix, m_options[Loggers::file]));
    attach(Loggers::std_err, createStreamSink(m_options[Loggers::std_err], std::cerr));
    attach(Loggers::std_out, createStreamSink(m_options[Loggers::std_out], std::cout));
    attach(Loggers::verbose_file,
           createFileSink(m_options.log_folder, m_options.verbose_file_prefix, m_options[Loggers::verbose_file]));
    if (!m_options.log_folder.empty() && !boost::filesystem::exists(m_options.log_folder)) {
        boost::filesystem::create_directories(m_options.log_folder);
    }
    // Last, so the core is enabled only if some sink was actually attached.
    switch_core();
}

void LoggerGroup::AddSeverity(SeverityLevel level, const std::vector<Loggers>& sinks) {
    // Edits a copy; m_options changes only inside updateSeverityFilters, together with the
    // filters.
    auto options = m_options;
    LoggerOptionsUtils::AddSeverity(options, level, sinks);
    updateSeverityFilters(std::move(options));
}

void LoggerGroup::RemoveSeverity(SeverityLevel level, const std::optional<std::vector<Loggers>>& sinks) {
    auto options = m_options;
    LoggerOptionsUtils::RemoveSeverity(options, level, sinks);
    updateSeverityFilters(std::move(options));
}

void LoggerGroup::AddCustomTrace(const std::string& channel, const std::vector<Loggers>& sinks) {
    auto options = m_options;
    LoggerOptionsUtils::AddCustomTrace(options, channel, sinks);
    updateSeverityFilters(std::move(options));
}

void LoggerGroup::RemoveCustomTrace(const std::string& channel, const std::optional<std::vector<Loggers>>& sinks) {
    auto options = m_options;
    LoggerOptionsUtils::RemoveCustomTrace(options, channel, sinks);
    updateSeverityFilters(std::move(options));
}

void LoggerGroup::updateSeverityFilters(LoggerOptions&& options) {
    m_options = std::move(options);
    boost::log::core::get()->set_filter(DefineGlobalFilter(m_options));
    // The options are copied, since the update functions take rvalues and m_options must keep its
    // own.
    updateFileSink(Loggers::file, m_options.log_folder, m_options.file_prefix, SinkOptions(m_options[Loggers::file]));
    updateFileSink(Loggers::verbose_file, m_options.log_folder, m_options.verbose_file_prefix,
                   SinkOptions(m_options[Loggers::verbose_file]));
    updateStreamSink(Loggers::std_err, SinkOptions(m_options[Loggers::std_err]));
    updateStreamSink(Loggers::std_out, SinkOptions(m_options[Loggers::std_out]));
    switch_core();
}

void LoggerGroup::updateFileSink(Loggers which, const boost::filesystem::path& folder, const std::string& prefix,
                                 SinkOptions&& options) {
    if (!is_file_sink(which)) {
        ZEL_LOG(error) << "Failed to update file sink - received wrong logger type";
        return;
    }
    // The lambda captures by reference, which holds because update_sink calls it before returning,
    // while folder, prefix and options still live.
    update_sink(which, options, [&] { return createFileSink(folder, prefix, options); });
}

void LoggerGroup::updateStreamSink(Loggers which, SinkOptions&& options) {
    if (!is_stream_sink(which)) {
        ZEL_LOG(error) << "Failed to update file sink - received wrong logger type";
        return;
    }
    update_sink(which, options, [&] { return createStreamSink(options, stream_of(which)); });
}

void LoggerGroup::update_sink(Loggers which, const SinkOptions& options,
                              const std::function<std::unique_ptr<SinkWrapper>()>& create) {
    auto& handle = m_sinks[static_cast<std::size_t>(which)];
    if (!options.enabled) {
        // A sink that no longer admits anything must stop writing what it admitted before.
        detach(which);
    } else if (handle) {
        // Only the filter changes: an attached sink keeps the layout and file name it was created
        // with.
        handle->sink()->set_filter(sink_filter(options));
    } else {
        attach(which, create());
    }
}

void LoggerGroup::RemoveSinks() {
    for (const auto which : all_sinks) {
        detach(which);
    }
    // m_options is kept and the core stays enabled, but with every slot empty isLoggingActive now
    // reports false.
    boost::log::core::get()->set_filter(DefineRejectFilter());
}

bool LoggerGroup::isLoggingActive() const {
    for (const auto which : all_sinks) {
        if (m_sinks[static_cast<std::size_t>(which)] && m_options[which].enabled) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<SinkWrapper> LoggerGroup::createFileSink(const boost::filesystem::path& folder, const std::string& prefix,
                                                         const SinkOptions& options) {
    // Disabled sinks are not created; attach then just empties the slot.
    if (!options.enabled) {
        return nullptr;
    }
    namespace keywords = boost::log::keywords;
    using backend_type = boost::log::sinks::text_file_backend;
    // Appending: a file reopened within the same second (same name) keeps what it had.
    auto backend = boost::make_shared<backend_type>(
        keywords::file_name = file_name_pattern(folder, prefix).string(), keywords::rotation_size = FILE_ROTATION_SIZE,
        keywords::open_mode = std::ios_base::out | std::ios_base::app, keywords::auto_flush = true);
    // Past FILE_ROTATION_SIZE the backend starts a new file, named from the pattern at that
    // moment. The synchronous frontend locks around each write, so threads may log at once.
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<backend_type>>(backend);
    sink->set_formatter(CreateLogFormatters(options.formatter));
    sink->set_filter(sink_filter(options));
    return std::make_unique<FileSinkWrapper>(sink);
}

std::unique_ptr<SinkWrapper> LoggerGroup::createStreamSink(const SinkOptions& options, std::ostream& stream) {
    if (!options.enabled) {
        return nullptr;
    }
    using backend_type = boost::log::sinks::text_ostream_backend;
    auto backend = boost::make_shared<backend_type>();
    // The process's streams are borrowed, never closed.
    backend->add_stream(boost::shared_ptr<std::ostream>(&stream, boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<backend_type>>(backend);
    sink->set_formatter(CreateLogFormatters(options.formatter));
    sink->set_filter(sink_filter(options));
    return std::make_unique<StreamSinkWrapper>(sink);
}

void LoggerGroup::attach(Loggers which, std::unique_ptr<SinkWrapper> handle) {
    auto& slot = m_sinks[static_cast<std::size_t>(which)];
    // A filled slot is detached first, so the core never keeps a sink that no slot owns.
    if (slot) {
        detach(which);
    }
    if (handle) {
        boost::log::core::get()->add_sink(handle->sink());
    }
    slot = std::move(handle);
}

void LoggerGroup::detach(Loggers which) {
    auto& slot = m_sinks[static_cast<std::size_t>(which)];
    if (slot) {
        // The sink leaves the core first, then the slot releases its wrapper.
        boost::log::core::get()->remove_sink(slot->sink());
        slot.reset();
    }
}

// With no attached, enabled sink the core is switched off, so records are dropped before any
// filter runs.
void LoggerGroup::switch_core() { boost::log::core::get()->set_logging_enabled(isLoggingActive()); }

}  // namespace common::logging
