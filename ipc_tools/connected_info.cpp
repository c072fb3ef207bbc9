/*
 * Converts a ConnectedInfo to and from the ">key=value" text of the connection protocol and traces
 * both directions; device_names is never written or read.
 */
#include "ipc_tools/connected_info.h"

#include "ipc_tools/connection_info.h"

namespace ipc_tools {

std::string ConnectedInfo::create_message_string() const {
    using namespace connection_string;
    std::string text;
    // The order of the three items is fixed here, but parse looks keys up in a map, so it accepts
    // them in any order.
    text.append(">").append(KEY_CONNECTED_CLIENT_UID).append("=").append(connection_id);
    text.append(">").append(KEY_CONNECTED_SERVER_VERSION).append("=").append(server_version);
    text.append(">").append(KEY_CONNECTED_SERVER_MINIMAP_VERSION).append("=").append(server_minimap_version);
    write_trace("create_message_string", text);
    return text;
}

boost::optional<ConnectedInfo> ConnectedInfo::parse(const std::string& text) {
    using namespace connection_string;
    write_trace("parse", text);
    const auto kvps = get_kvps(text);
    // Empty text yields an empty map rather than no value, and then fails the key check below.
    if (!kvps) {
        return boost::none;
    }
    const auto uid = kvps->find(KEY_CONNECTED_CLIENT_UID);
    const auto version = kvps->find(KEY_CONNECTED_SERVER_VERSION);
    const auto minimap = kvps->find(KEY_CONNECTED_SERVER_MINIMAP_VERSION);
    if (uid == kvps->end() || version == kvps->end() || minimap == kvps->end()) {
        return boost::none;
    }
    ConnectedInfo info;
    info.connection_id = uid->second;
    info.server_version = version->second;
    info.server_minimap_version = minimap->second;
    return info;
}

}  // namespace ipc_tools
