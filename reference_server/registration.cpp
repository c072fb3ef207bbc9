/*
 * Keeps the clients registered by CONNECT behind one mutex, so the serving thread can change the
 * list while test threads read it. `connect` parses the CONNECT text and checks each resource it
 * names against the catalogue. A refused request gets an error reply and no registration. An
 * accepted one gets a fresh uid and a CONNECTED reply carrying the versions last given to
 * `set_versions`.
 */
#include "reference_server/registration.h"

#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"

#include <algorithm>
#include <random>
#include <sstream>

namespace ferry_server {

using namespace ipc_tools;

void Registry::set_versions(std::string server_version, std::string aligner_version) {
    std::lock_guard lock(m_mutex);
    m_server_version = std::move(server_version);
    m_aligner_version = std::move(aligner_version);
}

std::pair<Message, std::optional<Registration>> Registry::connect(const Message& request,
                                                                  const Catalogue& catalogue) {
    std::string error;
    const std::string text = request.get_text();
    const auto info = ipc_tools::ConnectionInfo::parse(text, error);
    std::lock_guard lock(m_mutex);
    // Recorded before any check, so even a CONNECT answered BAD_REQUEST shows up in
    // `last_connect`.
    m_last_connect = {text, request.get_number()};
    if (!info) {
        return {Message(BAD_REQUEST, "", 0, error), std::nullopt};
    }
    // The checks run in a fixed order and the first failure decides the reply: a config that is
    // not loaded together with an unknown kit gives INVALID_CONFIG.
    if (!catalogue.is_config_loaded(info->config_name)) {
        return {Message(INVALID_CONFIG, "", 0, "Configuration not loaded: " + info->config_name), std::nullopt};
    }
    for (const auto& kit : split_list(info->barcode_kits)) {
        if (!catalogue.is_known_kit(kit)) {
            return {Message(INVALID_BARCODE_KIT, "", 0, "Unknown barcode kit: " + kit), std::nullopt};
        }
    }
    if (!info->alignment_reference.empty() && !catalogue.is_index_loaded(info->alignment_reference)) {
        return {Message(INVALID_INDEX, "", 0, "Alignment index not loaded: " + info->alignment_reference),
                std::nullopt};
    }
    // Bad aligner options are reported with the INVALID_INDEX code, not a code of their own.
    if (std::string problem; !info->aligner_options.empty() && !AlignerOptions::parse(info->aligner_options, problem)) {
        return {Message(INVALID_INDEX, "", 0, "Invalid aligner options: " + problem), std::nullopt};
    }
    if (!info->bed_file.empty() && !catalogue.is_bed_loaded(info->bed_file)) {
        return {Message(INVALID_BED, "", 0, "Bed file not loaded: " + info->bed_file), std::nullopt};
    }
    // Placed after all validation, so refusals keep their real codes; this mode registers nobody
    // and uses up no client number.
    if (m_unparsable_connected) {
        return {Message(CONNECTED, "", 0, "this is not a key=value list"), std::nullopt};
    }
    // Per thread: two servers in one process register clients at the same time.
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::ostringstream uid;
    // The counter makes each uid unique, and the random part differs between servers. For example,
    // counter 3 with low bits 0x1a2b3c gives "client_3_1a2b3c". The mask keeps at most six hex
    // digits.
    uid << "client_" << m_next_client++ << "_" << std::hex << (random() & 0xffffffu);
    Registration registration{uid.str(), info->client_name, info->config_name,
                              text,      request.get_number(), info->timeout_interval};
    m_registrations.push_back(registration);
    ipc_tools::ConnectedInfo connected;
    connected.connection_id = uid.str();
    connected.server_version = m_server_version;
    connected.server_minimap_version = m_aligner_version;
    return {Message(CONNECTED, "", 0, connected.create_message_string()), std::move(registration)};
}

bool Registry::disconnect(const std::string& client_uid) {
    std::lock_guard lock(m_mutex);
    // `erase_if` returns how many entries it removed, so the result is true only when the uid was
    // present.
    return std::erase_if(m_registrations, [&](const Registration& r) { return r.client_uid == client_uid; }) > 0;
}

bool Registry::is_registered(const std::string& client_uid) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_registrations.begin(), m_registrations.end(),
                       [&](const Registration& r) { return r.client_uid == client_uid; });
}

void Registry::clear() {
    std::lock_guard lock(m_mutex);
    // Neither `m_next_client` nor the last CONNECT text is reset here.
    m_registrations.clear();
}

std::vector<Registration> Registry::registrations() const {
    std::lock_guard lock(m_mutex);
    return m_registrations;
}

std::pair<std::string, std::uint32_t> Registry::last_connect() const {
    std::lock_guard lock(m_mutex);
    return m_last_connect;
}

void Registry::set_unparsable_connected_text(bool unparsable) {
    std::lock_guard lock(m_mutex);
    m_unparsable_connected = unparsable;
}

}  // namespace ferry_server
