/*
 * Builds and parses the client's connection string, "config:" followed by ">key=value" items, and
 * registers the client options it may carry together with their types. build_connection_string
 * writes the timeout, the client name and each registered option present in parameters, in
 * registration order. parse reverses this, converting each registered option by its type and
 * copying four string options into their own fields. get_kvps does the splitting for both this and
 * ConnectedInfo.
 */
#include "ipc_tools/connection_info.h"

#include "common/io_utils.h"

#include <charconv>
#include <stdexcept>

namespace client_options {

// m_names keeps registration order, which fixes the order of options in a built string; m_types is
// looked up by name when parsing.
RegisteredClientOptions::RegisteredClientOptions() {
    const auto add = [this](const char* name, std::type_index type) {
        m_types.emplace(name, type);
        m_names.emplace_back(name);
    };
    const std::type_index text = typeid(std::string);
    const std::type_index flag = typeid(bool);
    add("barcode_kits", text);
    add("require_barcodes_both_ends", flag);
    add("enable_trim_barcodes", flag);
    add("trim_adapters", flag);
    add("trim_primers", flag);
    add("align_ref", text);
    add("bed_file", text);
    add("minimap_opt_string", text);
    add("move_enabled", flag);
    add("barcode_list", text);
    add("pair_by_channel", flag);
    add("chunk_size", typeid(unsigned long));
    add("estimate_poly_a", flag);
    add("poly_a_config", text);
}

}  // namespace client_options

namespace ipc_tools {

namespace connection_string {

boost::optional<std::map<std::string, std::string>> get_kvps(const std::string& text) {
    std::map<std::string, std::string> result;
    // Empty text counts as a valid, empty list.
    if (text.empty()) {
        return result;
    }
    if (text.front() != '>' || text.find('=') == std::string::npos) {
        return boost::none;
    }
    std::size_t start = 1;
    // Each item runs to the next '>' or the end of the text and is split at its first '=':
    // ">a=1>b=x=y" gives a="1" and b="x=y". A trailing '>' is accepted, but an empty item, as in
    // ">a=1>>b=2", or an empty key gives no value.
    while (start < text.size()) {
        const auto end = std::min(text.find('>', start), text.size());
        const std::string item = text.substr(start, end - start);
        const auto equals = item.find('=');
        if (equals == std::string::npos || equals == 0) {
            return boost::none;
        }
        // A repeated key keeps its last value.
        result[item.substr(0, equals)] = item.substr(equals + 1);
        start = end + 1;
    }
    return result;
}

}  // namespace connection_string

namespace {

// The from_chars result is ignored: leading digits are read and the rest is dropped, so "12x"
// gives 12, and text that does not start with a number leaves 0.
template <typename T>
T read_number(const std::string& text) {
    T value{};
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

void append_item(std::string& out, const std::string& key, const std::string& value) {
    out.append(">").append(key).append("=").append(value);
}

}  // namespace

std::string ConnectionInfo::build_connection_string() {
    // The paths are made canonical in the object itself, which is why this method is not const.
    alignment_reference = common::make_canonical_path(alignment_reference);
    bed_file = common::make_canonical_path(bed_file);

    // The text is the config name, then ':', then the items, so the options part always starts
    // with '>', as parse expects.
    std::string text = config_name;
    text += ":";
    append_item(text, connection_string::KEY_CONNECTION_CLIENT_TIMEOUT, std::to_string(timeout_interval));
    append_item(text, connection_string::KEY_CLIENT_NAME, client_name);
    const client_options::RegisteredClientOptions registered;
    for (const auto& name : registered.names()) {
        if (parameters.exists(name)) {
            append_item(text, name, parameters.get_as_string(name));
        }
    }
    return text;
}

std::optional<ConnectionInfo> ConnectionInfo::parse(const std::string& text, std::string& error) {
    write_trace("parse", text);
    ConnectionInfo info;
    std::string options;
    // The first ":>" separates the config name, and the options keep their leading '>'. Without
    // that marker, the whole text is the config name and is also tried as options.
    if (const auto split = text.find(":>"); split != std::string::npos) {
        info.config_name = text.substr(0, split);
        options = text.substr(split + 1);
    } else {
        info.config_name = text;
        options = text;
    }
    // Text without options, such as "cfg", is a success with only the config name set.
    if (options.empty() || options.front() != '>') {
        error.clear();
        return info;
    }

    // Set before parsing so that every failure below returns with this message; it is cleared on
    // success.
    error = "Failed to parse barcoding options in connection string: " + options;
    const auto kvps = connection_string::get_kvps(options);
    if (!kvps) {
        return std::nullopt;
    }
    if (const auto it = kvps->find(connection_string::KEY_CLIENT_NAME); it != kvps->end()) {
        info.client_name = it->second;
    }
    if (const auto it = kvps->find(connection_string::KEY_CONNECTION_CLIENT_TIMEOUT); it != kvps->end()) {
        const auto& value = it->second;
        // The timeout must consist entirely of digits, unlike the option numbers read by
        // read_number.
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), info.timeout_interval);
        if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
            return std::nullopt;
        }
    }
    const client_options::RegisteredClientOptions registered;
    for (const auto& name : registered.names()) {
        const auto it = kvps->find(name);
        if (it == kvps->end()) {
            continue;
        }
        // at cannot throw here, because names and types are filled from the same registrations.
        const auto type = registered.types().at(name);
        if (type == typeid(std::string)) {
            info.parameters.insert(name, it->second);
        } else if (type == typeid(bool)) {
            // A boolean is true for any nonzero leading number such as "1"; "true" reads as 0 and
            // so gives false.
            info.parameters.insert(name, read_number<long>(it->second) != 0);
        } else if (type == typeid(unsigned long)) {
            info.parameters.insert(name, read_number<unsigned long>(it->second));
        } else {
            throw std::runtime_error("Unexpected key in connection string.");
        }
    }
    // An absent key gives an empty string.
    const auto string_parameter = [&info](const char* key) {
        const std::string* value = nullptr;
        return info.parameters.extract(key, value) && value != nullptr ? *value : std::string();
    };
    info.barcode_kits = string_parameter("barcode_kits");
    info.alignment_reference = string_parameter("align_ref");
    info.bed_file = string_parameter("bed_file");
    info.aligner_options = string_parameter("minimap_opt_string");
    error.clear();
    return info;
}

}  // namespace ipc_tools
