/*
 * Turns DiagnosticFlags into logger options and, when asked for, a tracing setup. Without a log
 * folder, each severity and custom trace channel of the verbose file is also routed to standard
 * error, and then both file loggers are cleared. Tracing is set up through the shared context
 * builder, with initialise() last.
 */
#include "common/diagnostics.h"

#include "common/logger_utils.h"
#include "common/trace.h"

namespace common::diagnostics {

void configure_from_flags(const DiagnosticFlags& flags) {
    using logging::Loggers;
    using logging::LoggerOptionsUtils;
    if (!flags.log_folder.empty()) {
        LoggerOptionsUtils::SetDefaultSkiffLogOptions(flags.log_folder, "readferry", "readferry_verbose", flags.quiet,
                                                      flags.verbose, flags.trace_channels);
    } else {
        // Without a folder nothing is written to files: what would have gone to the
        // verbose file goes to standard error instead.
        auto options = LoggerOptionsUtils::GetDefaultSkiffLogOptions(flags.quiet, flags.verbose, flags.trace_channels);
        auto& std_err = options[Loggers::std_err];
        for (const auto level : options[Loggers::verbose_file].severities) {
            LoggerOptionsUtils::AddSeverity(options, level, {Loggers::std_err});
        }
        for (const auto& channel : options[Loggers::verbose_file].custom_traces) {
            LoggerOptionsUtils::AddCustomTrace(options, channel, {Loggers::std_err});
        }
        // With verbose false and no trace channels, standard error shows no severity labels.
        std_err.formatter.severity = flags.verbose || !flags.trace_channels.empty();
        // Cleared only after the loops above have read the verbose file's severities and channels;
        // clearing it first would copy nothing to standard error.
        options[Loggers::file] = {};
        options[Loggers::verbose_file] = {};
        LoggerOptionsUtils::ApplyHostLogOptions(std::move(options));
    }

    // A trace_file_id given alone starts no tracing.
    if (flags.trace_config.empty() && flags.trace_folder.empty()) {
        return;
    }
    auto& builder = tracing::context();
    if (!flags.trace_config.empty()) {
        builder.with_trace_domains_file(flags.trace_config);
    }
    if (!flags.trace_folder.empty()) {
        builder.using_trace_output_folder(flags.trace_folder);
    }
    if (!flags.trace_file_id.empty()) {
        builder.with_trace_file_unique_id(flags.trace_file_id);
    }
    builder.initialise();
}

}  // namespace common::diagnostics
