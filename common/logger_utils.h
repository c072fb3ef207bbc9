#pragma once
// Configuration of the log: four sinks (main log file, standard error, standard output,
// verbose log file), each with the severities and trace channels it admits and its line
// layout, plus the presets that set them up.
//
//   LoggerOptionsUtils::SetDefaultLogOptions();   // the library's default, once per process
//   LoggerOptionsUtils::SetDefaultSkiffLogOptions(folder, "run", "run_verbose", quiet, verbose, "custom");

#include "common/format_options.h"
#include "common/logger.h"
#include "common/singleton.h"

#include <boost/filesystem/path.hpp>
#include <boost/log/expressions/filter.hpp>
#include <boost/log/sinks/basic_sink_frontend.hpp>
#include <boost/shared_ptr.hpp>

#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace common::logging {

// Index of a sink.
enum class Loggers : std::uint8_t {
    file = 0,          // main log file
    std_err = 1,       // standard error
    std_out = 2,       // standard output
    verbose_file = 3,  // verbose log file
};

inline constexpr std::size_t NUM_SINKS = 4;

struct SinkOptions {
    // Levels admitted by level (trace-level records never are when custom_traces is not empty).
    std::vector<attributes::SeverityLevel> severities;
    // Channels whose trace-level records are admitted.
    std::unordered_set<std::string> custom_traces;
    FormatterSettings formatter;
    // Set when a severity or trace channel is added, cleared when both lists become empty.
    bool enabled = false;
};

struct LoggerOptions {
    std::array<SinkOptions, NUM_SINKS> sinks;
    std::string log_folder;           // folder of both log files; empty: the working directory
    std::string file_prefix;          // file-name prefix of the main log file
    std::string verbose_file_prefix;  // file-name prefix of the verbose log file

    SinkOptions& operator[](Loggers which) { return sinks[static_cast<std::size_t>(which)]; }
    const SinkOptions& operator[](Loggers which) const { return sinks[static_cast<std::size_t>(which)]; }
};

class LoggerOptionsUtils {
public:
    // Applies the library's defaults (warnings and errors to standard error, message records
    // to standard output, no files), unless this or SetDefaultSkiffLogOptions ran before.
    static void SetDefaultLogOptions();
    // The host-program preset: main file (message..error), standard error (warning, error),
    // standard output (message, unless quiet), verbose file (with verbose, or trace channels).
    static LoggerOptions GetDefaultSkiffLogOptions(bool quiet, bool verbose, const std::string& trace_channels);
    // Applies the host-program preset with these folder and prefixes; always applies, and
    // stops a later SetDefaultLogOptions from replacing it.
    static void SetDefaultSkiffLogOptions(const std::string& log_folder, const std::string& file_prefix,
                                          const std::string& verbose_file_prefix, bool quiet, bool verbose,
                                          const std::string& trace_channels);
    // Applies a host program's own options; like SetDefaultSkiffLogOptions, it keeps a later
    // SetDefaultLogOptions from replacing them.
    static void ApplyHostLogOptions(LoggerOptions&& options);
    static LoggerOptions GetDefaultInitData();
    // Switches the logging core off; sinks and options stay until options are applied again.
    static void DisableAllLogs();

    static void AddSeverity(LoggerOptions& options, attributes::SeverityLevel level, const std::vector<Loggers>& sinks);
    // Without a list, from all four sinks.
    static void RemoveSeverity(LoggerOptions& options, attributes::SeverityLevel level,
                               const std::optional<std::vector<Loggers>>& sinks);
    static void AddCustomTrace(LoggerOptions& options, const std::string& channel, const std::vector<Loggers>& sinks);
    // Without a list, from all four sinks.
    static void RemoveCustomTrace(LoggerOptions& options, const std::string& channel,
                                  const std::optional<std::vector<Loggers>>& sinks);
};

// Admits records whose severity is listed.
boost::log::filter DefineSeverityFilter(std::vector<attributes::SeverityLevel>&& severities);
// Admits records of a listed severity other than trace, and trace-level records whose channel
// is in the set (or that have no channel).
boost::log::filter DefineSeverityFilter(std::vector<attributes::SeverityLevel>&& severities,
                                        std::unordered_set<std::string>&& custom_traces);
// The core's filter: the second form over the union of all sinks' lists and sets.
boost::log::filter DefineGlobalFilter(const LoggerOptions& options);
// Rejects every record.
boost::log::filter DefineRejectFilter();

using SinkFrontend = boost::log::sinks::basic_formatting_sink_frontend<char>;

// A sink attached to the logging core.
class SinkWrapper {
public:
    explicit SinkWrapper(boost::shared_ptr<SinkFrontend> sink) : m_sink(std::move(sink)) {}
    virtual ~SinkWrapper() = default;
    const boost::shared_ptr<SinkFrontend>& sink() const { return m_sink; }

private:
    boost::shared_ptr<SinkFrontend> m_sink;
};

// A rotating log file, flushed after every record.
class FileSinkWrapper : public SinkWrapper {
public:
    using SinkWrapper::SinkWrapper;
};

// Standard error or standard output, flushed after every record.
class StreamSinkWrapper : public SinkWrapper {
public:
    using SinkWrapper::SinkWrapper;
};

// The process's sinks and the options last applied. Configure it from one thread.
class LoggerGroup {
public:
    static constexpr std::uintmax_t FILE_ROTATION_SIZE = 5'242'880;  // bytes (5 MiB)

    static LoggerGroup& instance() { return Singleton<LoggerGroup>::instance(); }

    // Replaces the whole configuration: sinks are made afresh.
    void SetLoggerOptions(LoggerOptions&& options);
    LoggerOptions GetLoggerOptions() const { return m_options; }

    // Change the stored options and update the filters (see updateSeverityFilters).
    void AddSeverity(attributes::SeverityLevel level, const std::vector<Loggers>& sinks);
    void RemoveSeverity(attributes::SeverityLevel level, const std::optional<std::vector<Loggers>>& sinks);
    void AddCustomTrace(const std::string& channel, const std::vector<Loggers>& sinks);
    void RemoveCustomTrace(const std::string& channel, const std::optional<std::vector<Loggers>>& sinks);

    // Stores the options and brings the sinks in line: attached sinks get new filters (their
    // files stay open), newly enabled sinks are made, sinks no longer enabled are detached.
    void updateSeverityFilters(LoggerOptions&& options);
    // For `file` and `verbose_file` only; any other value is logged as an error and ignored.
    void updateFileSink(Loggers which, const boost::filesystem::path& folder, const std::string& prefix, SinkOptions&& options);
    // For `std_err` and `std_out` only; any other value is logged as an error and ignored.
    void updateStreamSink(Loggers which, SinkOptions&& options);

    // Detaches every sink and makes the core reject all records until options are applied.
    void RemoveSinks();
    // True when some attached sink is enabled.
    bool isLoggingActive() const;

    // The name of the file a sink with this folder and prefix opens, as a pattern for the
    // logging library: "%" in the prefix doubled, date and time fields to fill in.
    static boost::filesystem::path file_name_pattern(const boost::filesystem::path& folder, const std::string& prefix);

private:
    friend class Singleton<LoggerGroup>;
    LoggerGroup() = default;

    std::unique_ptr<SinkWrapper> createFileSink(const boost::filesystem::path& folder, const std::string& prefix,
                                                const SinkOptions& options);
    std::unique_ptr<SinkWrapper> createStreamSink(const SinkOptions& options, std::ostream& stream);
    void attach(Loggers which, std::unique_ptr<SinkWrapper> handle);
    void detach(Loggers which);
    // Detaches a sink that admits nothing, refilters an attached one, or creates it.
    void update_sink(Loggers which, const SinkOptions& options,
                     const std::function<std::unique_ptr<SinkWrapper>()>& create);
    void switch_core();

    std::array<std::unique_ptr<SinkWrapper>, NUM_SINKS> m_sinks;
    LoggerOptions m_options;
};

}  // namespace common::logging
