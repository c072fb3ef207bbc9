#pragma once
// The basecalling configurations a server offers, as the reference server lists them in its
// internal state ("Configurations"): shared by ferry-query --configs and ferry-basecall
// --modified-bases. Header-only, so that each tool links only what it already links.

#include "apps/readferry.h"

#include <rapidjson/document.h>

#include <string>
#include <vector>

namespace ferry_tools {

struct ServerConfig {
    std::string name;
    std::string model_version_id;
    std::string modbase_model_version_id;  // empty: no modified bases
    bool duplex = false;

    // The modified bases it calls ("5mCG" of "..._5mCG@v1"), empty for none.
    std::string modified_bases() const {
        const auto& id = modbase_model_version_id;
        if (id.empty()) {
            return {};
        }
        const auto end = id.rfind('@');
        const auto body = id.substr(0, end == std::string::npos || end == 0 ? id.size() : end);
        const auto start = body.rfind('_');
        return start == std::string::npos ? body : body.substr(start + 1);
    }
};

// The configurations of the server at `address`. False with the reason when it cannot be
// asked or does not list them.
inline bool server_configs(const std::string& address, unsigned timeout_ms, std::vector<ServerConfig>& configs,
                           std::string& error) {
    std::string state;
    std::string reason;
    auto result = apps::server_query::ping_server(address, timeout_ms, reason);
    if (result == apps::Result::success) {
        result = apps::server_query::get_server_internal_state(state, address, timeout_ms);
    }
    if (result != apps::Result::success) {
        error = "cannot ask the server at " + address + " for its configurations: " + apps::to_string(result) +
                (reason.empty() ? std::string() : ": " + reason);
        return false;
    }
    rapidjson::Document document;
    document.Parse(state.c_str(), state.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("Configurations") ||
        !document["Configurations"].IsArray()) {
        error = "the server at " + address + " does not list its configurations";
        return false;
    }
    configs.clear();
    for (const auto& entry : document["Configurations"].GetArray()) {
        if (!entry.IsObject()) {
            continue;
        }
        ServerConfig config;
        const auto text = [&entry](const char* key) {
            return entry.HasMember(key) && entry[key].IsString() ? std::string(entry[key].GetString()) : std::string();
        };
        config.name = text("name");
        config.model_version_id = text("model_version_id");
        config.modbase_model_version_id = text("modbase_model_version_id");
        config.duplex = entry.HasMember("duplex") && entry["duplex"].IsBool() && entry["duplex"].GetBool();
        if (!config.name.empty()) {
            configs.push_back(config);
        }
    }
    return true;
}

}  // namespace ferry_tools
