// ferry-server: serves the reference basecall server on one endpoint until SIGINT/SIGTERM.

#include "common/diagnostics.h"
#include "tools/command_line.h"
#include "reference_server/reference_server.h"

#include <csignal>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

void usage(std::ostream& out) {
    out << "usage: ferry-server (--port N | --address ENDPOINT) [options]\n"
           "  --port N             serve tcp://127.0.0.1:N (N from 1 to 65535)\n"
           "  --address ENDPOINT   serve any ZeroMQ endpoint (tcp://127.0.0.1:N, ipc://PATH).\n"
           "                       An ipc:// socket file that another server answers on is\n"
           "                       refused, and so is a path that is not a socket; a socket\n"
           "                       file left by a server that is gone is replaced.\n"
           "  --device NAME        a simulated device name (repeatable)\n"
           "  --fault REQUEST:KIND misbehave on REQUEST (a message type or 'any'); KIND is\n"
           "                       silent, delay=MS, reply=TYPE, foreign-id or garbage (repeatable)\n"
           "  --loading N          answer loads of a new file LOADING N times first\n"
           "  --refuse FILE        refuse to load FILE (repeatable)\n"
           "  --duplicate-configs  answer GET_CONFIGS with the entry twice\n"
           "  --bad-connected      answer CONNECT with a text that does not parse\n"
           "  --silent-after-connect  answer nothing once a client has connected\n"
           "  --delay-ms N         hold each read N ms before calling it (default 0)\n"
           "  --queue-size N       reads of one client priority waiting to be called before\n"
           "                       NOT_READY (default 200); high priority is called first\n"
           "  --workers N          worker threads calling reads (default 2); one more calls\n"
           "                       high-priority reads while all are busy with lower ones\n"
           "  --called-block-bases N  bases per called block; longer reads come back in\n"
           "                       several blocks (default 50000)\n"
           "  --lose-reads MODE    once: the next pull with reads pending drops them (NONE_PENDING\n"
           "                       with number 1); sticky: every such pull does\n"
           "  --null-caller        answer every read with a fixed tiny result: at once, or\n"
           "                       after --delay-ms on one of the --workers\n"
           "  --index-load-delay-ms N  wait N ms before building each alignment index, as a\n"
           "                       large reference would take (LOAD_INDEX answers LOADING meanwhile)\n"
           "  --duplex-wait-ms N   a read of a duplex client waits at most N ms for its partner\n"
           "                       (default 10000)\n"
           "  --verbose            log one line per request\n"
           "  --quiet              log warnings and errors only\n"
           "  --version            the versions of this program and of the library\n"
           "  --help               this text\n";
}

// A TCP port from 1 to 65535; ZeroMQ alone would serve --port 99999 on another port.
std::string port(const std::string& text, const std::string& option) {
    const auto value = ferry_tools::whole_number(text, option, 65535);
    if (value == 0) {
        throw std::invalid_argument(option + ": the port must be from 1 to 65535");
    }
    return text;
}

// The port of a tcp:// endpoint checked as --port is; other endpoints as they are.
std::string checked_endpoint(const std::string& endpoint) {
    const auto colon = endpoint.rfind(':');
    if (endpoint.starts_with("tcp://") && colon != std::string::npos && colon > 5 && endpoint.substr(colon + 1) != "*") {
        port(endpoint.substr(colon + 1), "--address " + endpoint);
    }
    return endpoint;
}

// A whole decimal number; std::stoul alone would take "12abc" and "-1".
unsigned number(const std::string& text) {
    // At most nine digits keeps the value below 10^9, which fits in unsigned. Empty text, a sign,
    // a space or any other character is refused.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument("'" + text + "' is not a number");
    }
    return static_cast<unsigned>(std::stoul(text));
}

}  // namespace

// Exits 0 after a stop signal or for --help and --version, 2 for a wrong command line, and 1 when
// the endpoint cannot be served.
int main(int argc, char** argv) {
    std::string endpoint;
    std::vector<std::string> devices;
    std::vector<std::pair<ipc_tools::MessageType, ferry_server::Fault>> faults;
    bool verbose = false;
    bool quiet = false;
    unsigned loading = 0;
    std::vector<std::string> refused;
    bool duplicate_configs = false;
    bool bad_connected = false;
    bool silent_after_connect = false;
    // An optional left empty is never passed to the server, so the server's own default applies.
    std::optional<unsigned> delay_ms;
    std::optional<unsigned> queue_size;
    std::optional<unsigned> workers;
    std::optional<unsigned> called_block_bases;
    ferry_server::LoseReads lose_reads = ferry_server::LoseReads::off;
    bool null_caller = false;
    std::optional<unsigned> index_load_delay_ms;
    std::optional<unsigned> duplex_wait_ms;

    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            // Takes the next argument by advancing i, so the loop never treats a value as an
            // option. An option that needs a value but comes last throws.
            const auto value = [&]() -> const std::string& {
                if (i + 1 >= args.size()) {
                    throw std::invalid_argument(args[i] + " needs a value");
                }
                return args[++i];
            };
            // When --port or --address is given more than once, the last one wins.
            if (args[i] == "--port") {
                endpoint = "tcp://127.0.0.1:" + port(value(), "--port");
            } else if (args[i] == "--address") {
                endpoint = checked_endpoint(value());
            } else if (args[i] == "--device") {
                devices.push_back(value());
            } else if (args[i] == "--fault") {
                // parse_fault turns REQUEST:KIND into a message type and a fault. Text it cannot
                // read throws into the catch below.
                faults.push_back(ferry_server::parse_fault(value()));
            } else if (args[i] == "--loading") {
                loading = number(value());
            } else if (args[i] == "--refuse") {
                refused.push_back(value());
            } else if (args[i] == "--duplicate-configs") {
                duplicate_configs = true;
            } else if (args[i] == "--bad-connected") {
                bad_connected = true;
            } else if (args[i] == "--silent-after-connect") {
                silent_after_connect = true;
            } else if (args[i] == "--delay-ms") {
                delay_ms = number(value());
            } else if (args[i] == "--queue-size") {
                queue_size = number(value());
            } else if (args[i] == "--workers") {
                workers = number(value());
            } else if (args[i] == "--called-block-bases") {
                called_block_bases = number(value());
            } else if (args[i] == "--lose-reads") {
                const std::string mode = value();
                if (mode != "once" && mode != "sticky") {
                    throw std::invalid_argument("--lose-reads needs once or sticky, not '" + mode + "'");
                }
                lose_reads = mode == "once" ? ferry_server::LoseReads::once : ferry_server::LoseReads::sticky;
            } else if (args[i] == "--null-caller") {
                null_caller = true;
            } else if (args[i] == "--index-load-delay-ms") {
                index_load_delay_ms = number(value());
            } else if (args[i] == "--duplex-wait-ms") {
                duplex_wait_ms = number(value());
            } else if (args[i] == "--verbose") {
                verbose = true;
            } else if (args[i] == "--quiet") {
                quiet = true;
            } else if (args[i] == "--help" || args[i] == "-h") {
                usage(std::cout);
                return 0;
            } else if (args[i] == "--version") {
                std::cout << ferry_tools::version_text("ferry-server");
                return 0;
            } else {
                throw std::invalid_argument("unknown argument " + args[i]);
            }
        }
        // This check runs after the loop, so "--help" alone needs no endpoint.
        if (endpoint.empty()) {
            throw std::invalid_argument("an endpoint is required");
        }
    } catch (const std::exception& e) {
        // Every parse failure ends here with the usage text and exit 2, including those thrown by
        // port, checked_endpoint, number and parse_fault.
        std::cerr << "ferry-server: " << e.what() << "\n";
        usage(std::cerr);
        return 2;
    }

    common::diagnostics::DiagnosticFlags flags;
    flags.quiet = quiet;
    flags.verbose = verbose;
    common::diagnostics::configure_from_flags(flags);

    // Block the stop signals in every thread; the main thread waits for them below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The mask is set before the server is built and started, so threads it creates inherit it.
    // SIGINT and SIGTERM then stay pending for sigwait below, instead of ending the process or
    // being taken by another thread.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ferry_server::ServerOptions options;
    // The given devices replace the default list only when at least one --device was passed.
    if (!devices.empty()) {
        options.device_names = devices;
    }
    ferry_server::ReferenceServer server(options);
    // All settings are applied between construction and start.
    for (const auto& [request, fault] : faults) {
        server.set_fault(request, fault);
    }
    server.set_loading_replies(loading);
    for (const auto& file : refused) {
        server.refuse_file(file);
    }
    server.set_duplicate_config_entries(duplicate_configs);
    server.set_unparsable_connected_text(bad_connected);
    server.set_silent_after_connect(silent_after_connect);
    if (delay_ms) {
        server.set_processing_delay(std::chrono::milliseconds(*delay_ms));
    }
    if (queue_size) {
        server.set_input_queue_size(*queue_size);
    }
    if (workers) {
        server.set_worker_count(*workers);
    }
    if (called_block_bases) {
        server.set_called_block_bases(*called_block_bases);
    }
    server.set_lose_reads(lose_reads);
    server.set_null_caller(null_caller);
    if (index_load_delay_ms) {
        server.set_index_load_delay(std::chrono::milliseconds(*index_load_delay_ms));
    }
    if (duplex_wait_ms) {
        server.set_duplex_wait(std::chrono::milliseconds(*duplex_wait_ms));
    }
    try {
        // Prints what start returns rather than the endpoint that was asked for, in the form
        // ferry-query accepts as ADDRESS. A failure to bind is reported with exit 1.
        const std::string bound = server.start(endpoint);
        std::cout << "ferry-server listening on " << bound << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "ferry-server: cannot serve " << endpoint << ": " << e.what() << "\n";
        return 1;
    }

    int signal_number = 0;
    // Blocks until SIGINT or SIGTERM; signal_number records which one arrived, for the stop line.
    sigwait(&signals, &signal_number);
    server.stop();
    // The counters are read once stop has returned.
    const ferry_server::ReadCounters counters = server.read_counters();
    std::cout << "ferry-server stopped (signal " << signal_number << "): reads received " << counters.reads_received
              << ", returned " << counters.reads_returned << ", lost " << counters.reads_lost << ", NOT_READY answers "
              << counters.not_ready << std::endl;
    return 0;
}
