#pragma once
// One call for a host program or tool to switch the library's diagnostics on, typically
// from its command-line flags:
//
//   common::diagnostics::DiagnosticFlags flags;
//   flags.verbose = args.verbose;                 // --verbose
//   flags.log_folder = args.log_folder;           // --log-folder DIR
//   flags.trace_config = args.trace_config;       // --trace-config FILE
//   common::diagnostics::configure_from_flags(flags);
//
// Call it before making the first client: the client then keeps this configuration.

#include <string>

namespace common::diagnostics {

struct DiagnosticFlags {
    // No `message` records on standard output.
    bool quiet = false;
    // `verbose` records and everything above them go to the verbose log (the verbose log
    // file, or standard error when there is no log folder). Trace domains in the default
    // mode (verbose_log) need this to write anything.
    bool verbose = false;
    // Comma-separated channels whose trace-level records go to the verbose log ("custom").
    std::string trace_channels;
    // Folder of the main and verbose log files ("readferry_log-<time>.log",
    // "readferry_verbose_log-<time>.log"); empty: no log files.
    std::string log_folder;
    // Trace configuration file, read in addition to ZEL_BASECALL_TRACE_CONFIG; empty: none.
    std::string trace_config;
    // Folder of trace files (mode trace_file); ZEL_BASECALL_TRACE_FOLDER takes precedence.
    std::string trace_folder;
    // Part of the trace file names; ignored unless made of letters, digits, ".", "_" and "-".
    std::string trace_file_id;
};

// Applies the host logging preset for these flags (replacing any earlier configuration,
// and keeping later clients from applying the library default) and, when a trace file or
// folder is given, sets up and starts tracing. Tracing can be set up only once per process.
void configure_from_flags(const DiagnosticFlags& flags);

}  // namespace common::diagnostics
