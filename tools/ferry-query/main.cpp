// ferry-query: runs the one-shot server queries against an address and prints the results.

#include "apps/readferry.h"
#include "tools/command_line.h"
#include "tools/server_configs.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace {

void usage(std::ostream& out) {
    out << "usage: ferry-query ADDRESS [TIMEOUT_MS]\n"
           "       ferry-query ADDRESS --configs [TIMEOUT_MS]\n"
           "Asks the server at ADDRESS for its information, statistics, barcode kits and internal\n"
           "state, waiting TIMEOUT_MS (default 2000) for each reply.\n"
           "  ADDRESS is a port, host:port, tcp://HOST:PORT (as ferry-server prints it), ipc://PATH\n"
           "  or inproc://NAME\n"
           "  --configs   only the basecalling configurations the server offers, one a line:\n"
           "              name, model, modified bases (with their model) or -, duplex or not\n"
           "  --version   the versions of this program and of the library\n"
           "  --help      this text\n";
}

}  // namespace

// Exit codes are 0 when the ping and every query succeed, 1 when the server cannot be reached, its
// configurations cannot be listed or any query fails, and 2 for a wrong command line. --help and
// --version count only as the sole argument.
int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--help") {
        usage(std::cout);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << ferry_tools::version_text("ferry-query");
        return 0;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    // --configs may stand anywhere and is removed before the arguments are counted. So "ADDRESS
    // --configs 500" and "--configs ADDRESS 500" both leave ADDRESS first and TIMEOUT_MS second.
    const auto configs_flag = std::find(args.begin(), args.end(), "--configs");
    const bool list_configs = configs_flag != args.end();
    if (list_configs) {
        args.erase(configs_flag);
    }
    // No arguments left, or more than two (a second address, say), is a usage error with exit 2.
    if (args.empty() || args.size() > 2) {
        usage(std::cerr);
        return 2;
    }
    const std::string address = args[0];
    unsigned timeout = 2000;
    if (args.size() > 1) {
        try {
            // whole_number is given 3600000 (one hour in ms) as its bound. Text it cannot take
            // throws, and that is reported here with the usage text and exit 2.
            timeout = static_cast<unsigned>(ferry_tools::whole_number(args[1], "TIMEOUT_MS", 3600000));
        } catch (const std::exception& e) {
            std::cerr << "ferry-query: " << e.what() << '\n';
            usage(std::cerr);
            return 2;
        }
    }
    if (list_configs) {
        std::vector<ferry_tools::ServerConfig> configs;
        std::string error;
        // On failure the reason is left in error, and nothing is printed to stdout.
        if (!ferry_tools::server_configs(address, timeout, configs, error)) {
            std::cerr << "ferry-query: " << error << '\n';
            return 1;
        }
        for (const auto& config : configs) {
            // Prints one tab-separated line per configuration. Modified bases show as "-" when
            // there are none, otherwise as "BASES (MODEL)".
            std::cout << config.name << '\t' << config.model_version_id << '\t'
                      << (config.modified_bases().empty()
                              ? std::string("-")
                              : config.modified_bases() + " (" + config.modbase_model_version_id + ")")
                      << '\t' << (config.duplex ? "duplex" : "simplex") << '\n';
        }
        return 0;
    }
    using namespace apps::server_query;
    // A server that cannot be reached is said once, with the reason, not as four failures.
    std::string unreachable;
    // A single ping runs before the four queries. An unreachable server therefore gives one
    // message and exit 1, rather than four failures that each wait up to timeout ms.
    if (const auto result = ping_server(address, timeout, unreachable); result != apps::Result::success) {
        std::cerr << "ferry-query: " << result << ": " << unreachable << '\n';
        return 1;
    }
    // These are the versions of the library this program links, not versions reported by the
    // server.
    std::cout << "readferry " << apps::Readferry::get_software_version().display << ", protocol "
              << apps::Readferry::get_protocol_version().display << "\n";

    int failures = 0;
    // Prints each query's result and counts the failures for the exit code. It returns whether the
    // details under it should be printed. Later queries still run after one fails.
    const auto report = [&](const char* what, apps::Result result) {
        std::cout << what << ": " << result << "\n";
        if (result != apps::Result::success) {
            ++failures;
        }
        return result == apps::Result::success;
    };

    std::string info;
    if (report("server information", get_server_information(info, address, timeout))) {
        std::cout << "  " << info << "\n";
    }

    ServerStatistics stats;
    if (report("server statistics", get_server_statistics(stats, address, timeout))) {
        std::cout << "  lifetime reads in/out " << stats.lifetime_reads_in << "/" << stats.lifetime_reads_out
                  << ", period reads in/out " << stats.period_reads_in << "/" << stats.period_reads_out << ", "
                  << stats.client_statistics.size() << " clients\n";
    }

    std::vector<BarcodeKitDefinition> kits;
    if (report("barcode kits", get_barcode_kits(kits, address, timeout))) {
        for (const auto& kit : kits) {
            // For each kit, prints its index range, whether it is marked both ends, and the name
            // generate_barcode_name gives its first index.
            std::cout << "  " << kit.kit_name() << " [" << kit.first_index() << " .. " << kit.last_index() << "]"
                      << (kit.is_both_ends() ? " both ends" : "") << ", first barcode "
                      << kit.generate_barcode_name(kit.first_index(), 0) << "\n";
        }
    }

    std::string state;
    if (report("server internal state", get_server_internal_state(state, address, timeout))) {
        std::cout << "  " << state << "\n";
    }
    // Exits 1 if any query failed, even though the successful ones were printed.
    return failures == 0 ? 0 : 1;
}
