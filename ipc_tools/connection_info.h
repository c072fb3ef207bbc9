#pragma once
// The connection settings a client sends with CONNECT, their text form, and the small
// ">key=value" grammar shared with the CONNECTED answer.

#include "common/trace.h"
#include "data_wrappers/metadata.h"

#include <boost/optional.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

namespace client_options {

// The options forwarded to the server, with the value type each must have.
class RegisteredClientOptions {
public:
    RegisteredClientOptions();

    // Option names in registration order.
    const std::vector<std::string>& names() const { return m_names; }
    const std::map<std::string, std::type_index>& types() const { return m_types; }

private:
    std::map<std::string, std::type_index> m_types;
    std::vector<std::string> m_names;
};

}  // namespace client_options

namespace ipc_tools {

namespace connection_string {

inline constexpr const char* KEY_CONNECTION_CLIENT_TIMEOUT = "timeout_interval";
inline constexpr const char* KEY_CLIENT_NAME = "client_name";
inline constexpr const char* KEY_CONNECTED_CLIENT_UID = "client_uid";
inline constexpr const char* KEY_CONNECTED_SERVER_VERSION = "server_version";
inline constexpr const char* KEY_CONNECTED_SERVER_MINIMAP_VERSION = "minimap_version";
inline constexpr const char* VALUE_TRUE = "true";
inline constexpr const char* VALUE_FALSE = "false";

// Parses ">key=value>key=value..." (the empty text is an empty list). No value for a text
// that is not such a list. A later key replaces an earlier one; nothing is escaped.
boost::optional<std::map<std::string, std::string>> get_kvps(const std::string& text);

}  // namespace connection_string

class ConnectionInfo : private common::diagnostics::tracing::TraceDomain<ConnectionInfo> {
public:
    std::string config_name;
    std::string client_name;
    std::string barcode_kits;
    std::string alignment_reference;  // "align_ref"
    std::string aligner_options;      // "minimap_opt_string"
    std::string bed_file;
    std::int32_t priority = 2;        // travels in the CONNECT request's number field
    keel::data_wrappers::v2::Metadata parameters;  // the registered options that were set
    std::uint32_t timeout_interval = 0;            // milliseconds

    // Makes the alignment reference and bed file canonical (in place), then returns
    // "CONFIG:>timeout_interval=N>client_name=NAME" followed by every registered option
    // present in the parameters. Throws std::runtime_error when a relative path cannot be
    // resolved.
    std::string build_connection_string();

    // The inverse, as the server reads it. On failure: no value, and `error` says why.
    static std::optional<ConnectionInfo> parse(const std::string& text, std::string& error);
};

}  // namespace ipc_tools
