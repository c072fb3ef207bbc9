// ferry-register: registers a client on a server (loading its configuration, and optionally
// an alignment reference and a bed file), prints what the server told, and disconnects.

#include "common/diagnostics.h"
#include "readferry/client_connection_state.h"
#include "readferry/connection_protocol.h"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3 || std::string(argv[1]) == "--help") {
        std::cerr << "usage: ferry-register ADDRESS CONFIG [ALIGN_REF [BED_FILE]]\n";
        // Too few arguments is a usage error (2). An explicit --help with enough arguments exits
        // with 0.
        return argc < 3 ? 2 : 0;
    }
    common::diagnostics::DiagnosticFlags flags;
    flags.quiet = true;
    common::diagnostics::configure_from_flags(flags);

    readferry::ClientConnectionState state;
    state.register_change_handler([](readferry::ClientStatus old_status,
                                     std::shared_ptr<readferry::ClientConnectionStateSnapshot> snapshot) {
        std::cout << "  status " << old_status << " -> " << snapshot->get_status() << "\n";
    });
    readferry::ConnectionProtocol protocol(state);
    protocol.set_connection_params(argv[1], 2000);

    ipc_tools::ConnectionInfo info;
    info.config_name = argv[2];
    info.client_name = "ferry-register";
    info.timeout_interval = 15000;
    if (argc > 3) {
        info.alignment_reference = argv[3];
    }
    if (argc > 4) {
        info.bed_file = argv[4];
    }

    const bool connected = protocol.establish_server_connection(info, 30) != nullptr;
    // Delivers the queued status changes so they print before the outcome.
    state.flush_notifications();
    if (!connected) {
        std::cout << "registration failed: " << protocol.error_state() << "\n";
        return 1;
    }
    const auto& server = protocol.get_connected_info();
    const auto& config = protocol.get_config_details();
    std::cout << "connection id:   " << server.connection_id << "\n"
              << "server version:  " << server.server_version << " (aligner " << server.server_minimap_version << ")\n"
              << "configuration:   " << config.config_name << ", model " << config.model_version_id
              << (config.duplex ? ", duplex" : "") << "\n"
              << "devices:         " << server.device_names << "\n";
    if (!protocol.get_alignment_file_header().empty()) {
        std::cout << "alignment header:\n" << protocol.get_alignment_file_header();
    }
    protocol.disconnect_from_server();
    // Setting the status and flushing prints the final change to disconnected before the closing
    // line.
    state.set_status(readferry::ClientStatus::disconnected);
    state.flush_notifications();
    std::cout << "disconnected\n";
    return 0;
}
