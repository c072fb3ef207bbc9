#pragma once
// The server's answer to CONNECT: connection id and versions, plus the device names the
// client reads from the server's state.

#include "common/trace.h"

#include <boost/optional.hpp>

#include <string>

namespace ipc_tools {

class ConnectedInfo : private common::diagnostics::tracing::TraceDomain<ConnectedInfo> {
public:
    std::string server_version;
    std::string server_minimap_version;
    std::string device_names;  // not part of the text; filled from the server's state
    std::string connection_id;

    // ">client_uid=ID>server_version=V>minimap_version=M"
    std::string create_message_string() const;
    // No value when the text is not a key=value list or lacks one of the three keys.
    static boost::optional<ConnectedInfo> parse(const std::string& text);
};

}  // namespace ipc_tools
