// ferry-server: serves the reference basecall server on one endpoint until SIGINT/SIGTERM.

#include "common/logger.h"
#include "tools/ferry_server/reference_server.h"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

namespace {

void usage(std::ostream& out) {
    out << "usage: ferry-server (--port N | --address ENDPOINT) [options]\n"
           "  --port N             serve tcp://127.0.0.1:N\n"
           "  --address ENDPOINT   serve any ZeroMQ endpoint (tcp://127.0.0.1:N, ipc://PATH)\n"
           "  --device NAME        a simulated device name (repeatable)\n"
           "  --fault REQUEST:KIND misbehave on REQUEST (a message type or 'any'); KIND is\n"
           "                       silent, delay=MS, reply=TYPE, foreign-id or garbage (repeatable)\n"
           "  --verbose            log one line per request\n"
           "  --quiet              log warnings and errors only\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string endpoint;
    std::vector<std::string> devices;
    std::vector<std::pair<ipc_tools::MessageType, ferry_server::Fault>> faults;
    bool verbose = false;
    bool quiet = false;

    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            // value() consumes the next argument and moves i past it, so "--port 5555" takes both
            // words. A trailing option with no value throws and ends in the usage text.
            const auto value = [&]() -> const std::string& {
                if (i + 1 >= args.size()) {
                    throw std::invalid_argument(args[i] + " needs a value");
                }
                return args[++i];
            };
            if (args[i] == "--port") {
                // A later --port or --address replaces an earlier one, and only the last endpoint
                // is served.
                endpoint = "tcp://127.0.0.1:" + value();
            } else if (args[i] == "--address") {
                endpoint = value();
            } else if (args[i] == "--device") {
                devices.push_back(value());
            } else if (args[i] == "--fault") {
                faults.push_back(ferry_server::parse_fault(value()));
            } else if (args[i] == "--verbose") {
                verbose = true;
            } else if (args[i] == "--quiet") {
                quiet = true;
            } else if (args[i] == "--help" || args[i] == "-h") {
                // Usage is printed and the program exits with 0 at once, without looking at the
                // remaining arguments.
                usage(std::cout);
                return 0;
            } else {
                throw std::invalid_argument("unknown argument " + args[i]);
            }
        }
        if (endpoint.empty()) {
            throw std::invalid_argument("an endpoint is required");
        }
    } catch (const std::exception& e) {
        std::cerr << "ferry-server: " << e.what() << "\n";
        usage(std::cerr);
        // Argument errors exit with 2, while a failure to start serving exits with 1 below.
        return 2;
    }

    (void)quiet;
    (void)verbose;

    // Block the stop signals in every thread; the main thread waits for them below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The mask is set before the server thread is created, and new threads inherit it, so SIGINT
    // and SIGTERM stay pending for sigwait instead of landing on the server thread.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ferry_server::ServerOptions options;
    // Without --device, the server keeps the device names ServerOptions starts with.
    if (!devices.empty()) {
        options.device_names = devices;
    }
    ferry_server::ReferenceServer server(options);
    for (const auto& [request, fault] : faults) {
        server.set_fault(request, fault);
    }
    try {
        const std::string bound = server.start(endpoint);
        std::cout << "ferry-server listening on " << bound << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "ferry-server: cannot serve " << endpoint << ": " << e.what() << "\n";
        return 1;
    }

    int signal_number = 0;
    // Blocks until SIGINT or SIGTERM arrives. stop() then joins the serving thread before the
    // program exits.
    sigwait(&signals, &signal_number);
    server.stop();
    std::cout << "ferry-server stopped (signal " << signal_number << ")" << std::endl;
    return 0;
}
