/*
 * Catalogue keeps what the server offers and has loaded, and answers load requests and queries
 * under one mutex. load counts each request and checks refusals, then passes LOAD_INDEX to
 * load_index. Configurations and bed files are validated, answered LOADING a set number of times
 * per text, and then recorded as loaded. An index load reads the FASTA into a SAM header and
 * starts an asynchronous AlignerIndex build kept in m_index_builds; it waits briefly with the lock
 * released, so a later request for the same path finds the build and sees it either ready or still
 * LOADING. The reply builders put entries into a ConfigData table through finish_reply, and
 * forget_loaded clears loaded state and pending builds but keeps request counts, refusals and
 * knobs.
 */
#include "reference_server/catalogue.h"

#include "ipc_tools/connection_info.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

namespace ferry_server {

using namespace ipc_tools;

namespace {

// A SAM header for a FASTA file: @HD and one @SQ line per sequence; no value when the file
// cannot be read or holds no sequence.
std::optional<std::string> sam_header_from_fasta(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::uint64_t>> sequences;
    std::string line;
    while (std::getline(in, line)) {
        // The CR is stripped so a file with CRLF endings gives the same names and lengths as one
        // with LF endings.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (line.front() == '>') {
            // The name is the first whitespace-separated word after '>', so a description is
            // dropped: ">chr1 human" gives SN:chr1.
            std::istringstream words(line.substr(1));
            std::string name;
            words >> name;
            // A '>' with no name rejects the whole file, not just that record.
            if (name.empty()) {
                return std::nullopt;
            }
            sequences.emplace_back(name, 0);
        } else if (sequences.empty()) {
            return std::nullopt;  // sequence text before the first name: not FASTA
        } else {
            // The length counts every non-whitespace character on every line up to the next '>':
            // lines "ACGT" and "AC" give LN:6.
            for (const char c : line) {
                if (!std::isspace(static_cast<unsigned char>(c))) {
                    ++sequences.back().second;
                }
            }
        }
    }
    if (sequences.empty()) {
        return std::nullopt;
    }
    std::string header = "@HD\tVN:1.6\tSO:unknown\n";
    for (const auto& [name, length] : sequences) {
        header += "@SQ\tSN:" + name + "\tLN:" + std::to_string(length) + "\n";
    }
    return header;
}

// How long LOAD_INDEX waits for a build before it answers LOADING.
constexpr auto INDEX_GRACE = std::chrono::milliseconds(200);

}  // namespace

// Commas and spaces both separate items, and runs of separators make no empty items: "a, b,,c"
// gives a, b and c.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    for (const char c : text) {
        if (c == ',' || c == ' ') {
            if (!item.empty()) {
                items.push_back(item);
            }
            item.clear();
        } else {
            item += c;
        }
    }
    if (!item.empty()) {
        items.push_back(item);
    }
    return items;
}

Message finish_reply(flatbuffers::FlatBufferBuilder& builder, skiff_ipc::Content type,
                     flatbuffers::Offset<void> content) {
    const skiff_ipc::ProtocolVersion version(PROTOCOL_VERSION_MAJOR, PROTOCOL_VERSION_MINOR, PROTOCOL_VERSION_PATCH);
    // The reply carries this server's protocol version and wraps the content table in MessageData.
    builder.Finish(skiff_ipc::CreateMessageData(builder, &version, 0, type, content), "0022");
    return Message(builder);
}

Catalogue::Catalogue(std::vector<KitEntry> kits, std::vector<ConfigEntry> configs)
    : m_kits(std::move(kits)), m_configs(std::move(configs)) {}

Message Catalogue::load(MessageType type, const std::string& text) {
    std::unique_lock lock(m_mutex);
    // Every request is counted by its exact text, including refused and failing ones, so an index
    // path with options counts under a different key than the bare path.
    ++m_load_requests[text];
    // Refusal is checked before anything else, so a refused text fails even when it is already
    // loaded.
    if (std::find(m_refused_files.begin(), m_refused_files.end(), text) != m_refused_files.end()) {
        return Message(REQUEST_FAILED, "", 0, "Refused to load " + text);
    }
    if (type == LOAD_INDEX) {
        return load_index(lock, text);
    }
    // The already-loaded check comes before validation and the LOADING replies, so a repeat
    // request gets SUCCESS at once.
    const bool already = type == LOAD_CONFIG ? m_loaded_configs.count(text) > 0 : m_loaded_beds.count(text) > 0;
    if (already) {
        return Message(SUCCESS, "", 0, "");
    }
    // Validate before pretending to load, so a bad request fails at once.
    std::shared_ptr<const BedRegions> bed;
    if (type == LOAD_CONFIG) {
        const bool known = std::any_of(m_configs.begin(), m_configs.end(),
                                       [&text](const ConfigEntry& c) { return c.name == text; });
        if (!known) {
            return Message(REQUEST_FAILED, "", 0, "Unknown basecall configuration: " + text);
        }
    } else {
        // The bed file is parsed again on each request that gets LOADING, and only the parse from
        // the request that succeeds is kept.
        auto regions = BedRegions::load(text);
        if (!regions) {
            return Message(REQUEST_FAILED, "", 0, "Could not read bed file: " + text);
        }
        bed = std::make_shared<const BedRegions>(std::move(*regions));
    }
    // m_loading_seen counts per text: with m_loading_replies at 2, the counts 0 and 1 give LOADING
    // and the third request (count 2) goes on to SUCCESS.
    if (m_loading_seen[text]++ < m_loading_replies) {
        return Message(LOADING, "", 0, "");
    }
    if (type == LOAD_CONFIG) {
        m_loaded_configs[text] = true;
    } else {
        m_loaded_beds[text] = std::move(bed);
    }
    return Message(SUCCESS, "", 0, "");
}

Message Catalogue::load_index(std::unique_lock<std::mutex>& lock, const std::string& text) {
    // With no ":>", find gives npos, and substr then takes the whole text as the path.
    const auto split = text.find(":>");
    const std::string path = text.substr(0, split);
    // Loaded indices are keyed by path alone, so a request with other options for a loaded path
    // succeeds without rebuilding.
    if (m_loaded_indices.count(path) > 0) {
        return Message(SUCCESS, "", 0, "");
    }
    AlignerOptions options;
    if (split != std::string::npos) {
        // The text from the '>' onward is read as key-value pairs.
        const auto settings = ipc_tools::connection_string::get_kvps(text.substr(split + 1));
        if (!settings) {
            return Message(INVALID_ALIGNER_OPTIONS, "", 0, "Could not read aligner options: " + text.substr(split + 1));
        }
        // Only minimap_opt_string is used; without it the default AlignerOptions stay.
        if (const auto it = settings->find("minimap_opt_string"); it != settings->end()) {
            std::string problem;
            const auto parsed = AlignerOptions::parse(it->second, problem);
            if (!parsed) {
                return Message(INVALID_ALIGNER_OPTIONS, "", 0, "Invalid aligner options: " + problem);
            }
            options = *parsed;
        }
    }
    // A build in progress for the path is reused, so it keeps the options of the request that
    // started it.
    auto build = m_index_builds.find(path);
    if (build == m_index_builds.end()) {
        // The FASTA is read here, on the requesting thread, so an unreadable or empty reference
        // fails at once rather than inside the build.
        const auto header = sam_header_from_fasta(path);
        if (!header) {
            return Message(REQUEST_FAILED, "", 0, "Could not read alignment reference: " + path);
        }
        // The delay is copied while the lock is held, so the build thread reads no member.
        const auto delay = m_index_load_delay;
        auto future = std::async(std::launch::async, [path, options, delay] {
            std::this_thread::sleep_for(delay);
            // An exception from the AlignerIndex constructor is stored in the future and rethrown
            // by get below.
            return std::shared_ptr<const AlignerIndex>(std::make_shared<AlignerIndex>(path, options));
        });
        build = m_index_builds.emplace(path, IndexBuild{*header, future.share()}).first;
    }
    // A copy of the shared future is taken before unlocking, so it stays valid if the map entry is
    // erased meanwhile.
    const auto index = build->second.index;
    // Unlocking lets other requests and queries run during the wait of up to INDEX_GRACE.
    lock.unlock();
    const bool ready = index.wait_for(INDEX_GRACE) == std::future_status::ready;
    lock.lock();
    if (!ready) {
        return Message(LOADING, "", 0, "");
    }
    // The lookup is repeated because the iterator may be stale once the lock was released, after
    // forget_loaded or another request erased the entry.
    build = m_index_builds.find(path);
    if (build == m_index_builds.end()) {
        return Message(LOADING, "", 0, "");  // forgotten meanwhile (a restart): the next request starts again
    }
    try {
        index.get();
    } catch (const std::exception& e) {
        // Erasing the failed build makes the next request read the FASTA and build again.
        m_index_builds.erase(build);
        return Message(REQUEST_FAILED, "", 0, "Could not load alignment index " + path + ": " + e.what());
    }
    // The LOADING replies start counting only once the build is ready, and they are keyed by the
    // full text, options included, while the build stays in the map.
    if (m_loading_seen[text]++ < m_loading_replies) {
        return Message(LOADING, "", 0, "");
    }
    // The header moves from the build record to the loaded entry, and the build record is dropped.
    m_loaded_indices[path] = LoadedIndex{build->second.header, index.get()};
    m_index_builds.erase(build);
    return Message(SUCCESS, "", 0, "");
}

Message Catalogue::configs_reply(const std::string& name) const {
    flatbuffers::FlatBufferBuilder builder(512);
    std::vector<flatbuffers::Offset<skiff_ipc::ConfigEntry>> entries;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& config : m_configs) {
            if (config.name == name) {
                // With the duplicate knob set, each matching configuration is listed twice; an
                // unknown name gives an empty list.
                const int copies = m_duplicate_configs ? 2 : 1;
                for (int i = 0; i < copies; ++i) {
                    entries.push_back(skiff_ipc::CreateConfigEntryDirect(builder, config.name.c_str(),
                                                                         config.model_version_id.c_str(),
                                                                         config.duplex));
                }
            }
        }
    }
    const auto data = skiff_ipc::CreateConfigData(builder, builder.CreateVector(entries));
    return finish_reply(builder, skiff_ipc::Content::ConfigData, data.Union());
}

Message Catalogue::indices_reply() const {
    flatbuffers::FlatBufferBuilder builder(1024);
    std::vector<flatbuffers::Offset<skiff_ipc::IndexEntry>> entries;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [path, loaded] : m_loaded_indices) {
            entries.push_back(skiff_ipc::CreateIndexEntryDirect(builder, path.c_str(), loaded.header.c_str()));
        }
    }
    // The entries fill the second field of ConfigData, and the first is left empty.
    const auto data = skiff_ipc::CreateConfigData(builder, 0, builder.CreateVector(entries));
    return finish_reply(builder, skiff_ipc::Content::ConfigData, data.Union());
}

Message Catalogue::kits_reply() const {
    flatbuffers::FlatBufferBuilder builder(1024);
    std::vector<flatbuffers::Offset<skiff_ipc::BarcodeKitDefinition>> kits;
    // There is no lock here because m_kits is const after construction; the same holds for
    // is_known_kit, kit and config.
    for (const auto& kit : m_kits) {
        kits.push_back(skiff_ipc::CreateBarcodeKitDefinitionDirect(builder, kit.name.c_str(), kit.is_both_ends,
                                                                  kit.has_barcode_12a, kit.first_index,
                                                                  kit.last_index, kit.name_pattern.c_str()));
    }
    const auto config = skiff_ipc::CreateConfigData(builder, 0, 0, 0, builder.CreateVector(kits));
    return finish_reply(builder, skiff_ipc::Content::ConfigData, config.Union());
}

bool Catalogue::is_known_kit(const std::string& kit) const {
    return std::any_of(m_kits.begin(), m_kits.end(), [&kit](const KitEntry& k) { return k.name == kit; });
}

bool Catalogue::is_config_loaded(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    return m_loaded_configs.count(name) > 0;
}

bool Catalogue::is_index_loaded(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    return m_loaded_indices.count(path) > 0;
}

bool Catalogue::is_bed_loaded(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    return m_loaded_beds.count(path) > 0;
}

std::optional<KitEntry> Catalogue::kit(const std::string& name) const {
    const auto it = std::find_if(m_kits.begin(), m_kits.end(), [&name](const KitEntry& k) { return k.name == name; });
    return it == m_kits.end() ? std::nullopt : std::optional<KitEntry>(*it);
}

std::optional<ConfigEntry> Catalogue::config(const std::string& name) const {
    const auto it =
        std::find_if(m_configs.begin(), m_configs.end(), [&name](const ConfigEntry& c) { return c.name == name; });
    return it == m_configs.end() ? std::nullopt : std::optional<ConfigEntry>(*it);
}

std::shared_ptr<const AlignerIndex> Catalogue::index(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_loaded_indices.find(path);
    // This is null while a build is still pending, because only finished builds are in
    // m_loaded_indices.
    return it == m_loaded_indices.end() ? nullptr : it->second.index;
}

std::shared_ptr<const BedRegions> Catalogue::bed(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_loaded_beds.find(path);
    return it == m_loaded_beds.end() ? nullptr : it->second;
}

void Catalogue::set_loading_replies(unsigned count) {
    std::lock_guard lock(m_mutex);
    m_loading_replies = count;
}

void Catalogue::set_index_load_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_mutex);
    m_index_load_delay = delay;
}

void Catalogue::refuse_file(const std::string& file) {
    std::lock_guard lock(m_mutex);
    m_refused_files.push_back(file);
}

void Catalogue::set_duplicate_config_entries(bool duplicate) {
    std::lock_guard lock(m_mutex);
    m_duplicate_configs = duplicate;
}

unsigned Catalogue::load_requests(const std::string& text) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_load_requests.find(text);
    // A text never requested gives 0.
    return it == m_load_requests.end() ? 0 : it->second;
}

void Catalogue::forget_loaded() {
    std::lock_guard lock(m_mutex);
    m_loaded_configs.clear();
    m_loaded_indices.clear();
    m_index_builds.clear();
    m_loaded_beds.clear();
    // After m_loading_seen is cleared, later loads get the configured LOADING replies again.
    m_loading_seen.clear();
}

}  // namespace ferry_server
