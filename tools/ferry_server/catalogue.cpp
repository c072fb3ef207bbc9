/*
 * Keeps the catalogue of a basecall server: the barcode kits and basecall configurations given at
 * construction, the configs, alignment indices and BED files loaded so far, and settings that
 * shape load replies. load() checks a request, then either answers LOADING for a set number of
 * repeats or records the item and answers SUCCESS. is_*_loaded, indices_reply and configs_reply
 * read that state back. Mutable state is guarded by m_mutex, while the kit and config lists are
 * only read after construction and their lookups take no lock. Reply builders serialize into a
 * FlatBuffers ConfigData and finish through finish_reply.
 */
#include "tools/ferry_server/catalogue.h"

#include "ipc_tools/connection_info.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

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
        // Dropping a trailing carriage return makes CRLF files give the same names and lengths as
        // LF files.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (line.front() == '>') {
            // The name is the first whitespace-separated word after '>', so ">chr1 human" names
            // "chr1". A '>' line with no word makes the whole file unreadable as FASTA.
            std::istringstream words(line.substr(1));
            std::string name;
            words >> name;
            if (name.empty()) {
                return std::nullopt;
            }
            sequences.emplace_back(name, 0);
        } else if (sequences.empty()) {
            return std::nullopt;  // sequence text before the first name: not FASTA
        } else {
            // Every non-whitespace character adds to the current sequence's length. A name with no
            // sequence lines after it keeps length 0.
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
    // Worked example: ">chr1 x", "ACGT", "AC" gives the @HD line plus one tab-separated line "@SQ
    // SN:chr1 LN:6".
    std::string header = "@HD\tVN:1.6\tSO:unknown\n";
    for (const auto& [name, length] : sequences) {
        header += "@SQ\tSN:" + name + "\tLN:" + std::to_string(length) + "\n";
    }
    return header;
}

// BED needs three leading columns per data line: a name and two numbers.
bool is_bed_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        // Blank, '#', track and browser lines are skipped. A file made only of them returns false
        // because any stays false.
        if (line.empty() || line.front() == '#' || line.starts_with("track") || line.starts_with("browser")) {
            continue;
        }
        std::istringstream columns(line);
        std::string chrom, start, end;
        // A single data line with fewer than three columns rejects the whole file.
        if (!(columns >> chrom >> start >> end)) {
            return false;
        }
        const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
        const auto numeric = [&digit](const std::string& text) {
            return !text.empty() && std::all_of(text.begin(), text.end(), digit);
        };
        // Only plain digit strings pass, so "-5", "+5" or "1e3" in either position column reject
        // the file. The name column is not checked.
        if (!numeric(start) || !numeric(end)) {
            return false;
        }
        any = true;
    }
    return any;
}

// Aligner options the reference server understands: "-k N", "-w N", "-m N", "-r N",
// "-N N", "-x PRESET" and the switch "--secondary=yes|no".
std::optional<std::string> check_aligner_options(const std::string& options) {
    std::istringstream words(options);
    std::string word;
    // Words split on whitespace, so an option and its value must be separate words: "-k15" is
    // reported as unknown.
    while (words >> word) {
        if (word == "--secondary=yes" || word == "--secondary=no") {
            continue;
        }
        if (word == "-k" || word == "-w" || word == "-m" || word == "-r" || word == "-N") {
            std::string value;
            // ">>" never yields an empty word, so a missing value fails on extraction instead.
            // Example: "-k 15 -x splice" passes, and "-k abc" returns "option -k needs a number".
            if (!(words >> value) || value.find_first_not_of("0123456789") != std::string::npos) {
                return "option " + word + " needs a number";
            }
            continue;
        }
        if (word == "-x") {
            std::string preset;
            if (!(words >> preset) || (preset != "map-ont" && preset != "splice" && preset != "lr:hq")) {
                return "option -x needs one of map-ont, splice, lr:hq";
            }
            continue;
        }
        // Any other word, including a stray extra value, ends the check with that word in the
        // message.
        return "unknown aligner option '" + word + "'";
    }
    return std::nullopt;
}

}  // namespace

// Stamps the current protocol version and the "0022" file identifier on the finished buffer, so
// all three reply builders below share one framing.
Message finish_reply(flatbuffers::FlatBufferBuilder& builder, skiff_ipc::Content type,
                     flatbuffers::Offset<void> content) {
    const skiff_ipc::ProtocolVersion version(PROTOCOL_VERSION_MAJOR, PROTOCOL_VERSION_MINOR, PROTOCOL_VERSION_PATCH);
    builder.Finish(skiff_ipc::CreateMessageData(builder, &version, 0, type, content), "0022");
    return Message(builder);
}

Catalogue::Catalogue(std::vector<KitEntry> kits, std::vector<ConfigEntry> configs)
    : m_kits(std::move(kits)), m_configs(std::move(configs)) {}

// Order matters: count the request, refuse listed files, answer SUCCESS at once if already loaded,
// check the request's content, then spend the LOADING replies before recording the item.
Message Catalogue::load(MessageType type, const std::string& text) {
    std::lock_guard lock(m_mutex);
    // Counted before any check, so refused, invalid and repeated requests all show up in
    // load_requests.
    ++m_load_requests[text];
    if (std::find(m_refused_files.begin(), m_refused_files.end(), text) != m_refused_files.end()) {
        return Message(REQUEST_FAILED, "", 0, "Refused to load " + text);
    }
    const auto already = [&] {
        switch (type) {
            case LOAD_CONFIG: return m_loaded_configs.count(text) > 0;
            // Indices are keyed by the path before ":>", so the same reference with different
            // aligner options counts as already loaded.
            case LOAD_INDEX: return m_loaded_indices.count(text.substr(0, text.find(":>"))) > 0;
            default: return m_loaded_beds.count(text) > 0;
        }
    }();
    if (already) {
        return Message(SUCCESS, "", 0, "");
    }
    // Validate before pretending to load, so a bad request fails at once.
    std::string index_path;
    std::string header;
    if (type == LOAD_CONFIG) {
        const bool known = std::any_of(m_configs.begin(), m_configs.end(),
                                       [&text](const ConfigEntry& c) { return c.name == text; });
        if (!known) {
            return Message(REQUEST_FAILED, "", 0, "Unknown basecall configuration: " + text);
        }
    } else if (type == LOAD_INDEX) {
        const auto split = text.find(":>");
        index_path = text.substr(0, split);
        if (split != std::string::npos) {
            // The text after the colon is read as key/value pairs. Only minimap_opt_string is
            // checked, and other keys pass untouched.
            const auto options = ipc_tools::connection_string::get_kvps(text.substr(split + 1));
            if (!options) {
                return Message(INVALID_ALIGNER_OPTIONS, "", 0,
                               "Could not read aligner options: " + text.substr(split + 1));
            }
            if (const auto it = options->find("minimap_opt_string"); it != options->end()) {
                if (const auto problem = check_aligner_options(it->second)) {
                    return Message(INVALID_ALIGNER_OPTIONS, "", 0, "Invalid aligner options: " + *problem);
                }
            }
        }
        const auto fasta = sam_header_from_fasta(index_path);
        if (!fasta) {
            return Message(REQUEST_FAILED, "", 0, "Could not read alignment reference: " + index_path);
        }
        header = *fasta;
    } else if (!is_bed_file(text)) {
        return Message(REQUEST_FAILED, "", 0, "Could not read bed file: " + text);
    }
    // The counter is per exact text. With m_loading_replies = 2, the first two valid requests get
    // LOADING and the third records the item and gets SUCCESS. Indices are recorded by path, but
    // counted by full text.
    if (m_loading_seen[text]++ < m_loading_replies) {
        return Message(LOADING, "", 0, "");
    }
    switch (type) {
        case LOAD_CONFIG: m_loaded_configs[text] = true; break;
        // The SAM header built above is kept so indices_reply can return it with the path.
        case LOAD_INDEX: m_loaded_indices[index_path] = header; break;
        default: m_loaded_beds[text] = true; break;
    }
    return Message(SUCCESS, "", 0, "");
}

// Only configs whose name equals name are listed, so an unknown name gives an empty list. With the
// duplicate setting, each match is written twice.
Message Catalogue::configs_reply(const std::string& name) const {
    flatbuffers::FlatBufferBuilder builder(512);
    std::vector<flatbuffers::Offset<skiff_ipc::ConfigEntry>> entries;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& config : m_configs) {
            if (config.name == name) {
                const int copies = m_duplicate_configs ? 2 : 1;
                for (int i = 0; i < copies; ++i) {
                    entries.push_back(skiff_ipc::CreateConfigEntryDirect(builder, config.name.c_str(),
                                                                         config.model_version_id.c_str(),
                                                                         config.duplex));
                }
            }
        }
    }
    // The entries fill ConfigData's first field. indices_reply and kits_reply put their lists in
    // later fields of the same table.
    const auto data = skiff_ipc::CreateConfigData(builder, builder.CreateVector(entries));
    return finish_reply(builder, skiff_ipc::Content::ConfigData, data.Union());
}

Message Catalogue::indices_reply() const {
    flatbuffers::FlatBufferBuilder builder(1024);
    std::vector<flatbuffers::Offset<skiff_ipc::IndexEntry>> entries;
    {
        std::lock_guard lock(m_mutex);
        // Every loaded index is listed with the header built when it was loaded.
        for (const auto& [path, header] : m_loaded_indices) {
            entries.push_back(skiff_ipc::CreateIndexEntryDirect(builder, path.c_str(), header.c_str()));
        }
    }
    const auto data = skiff_ipc::CreateConfigData(builder, 0, builder.CreateVector(entries));
    return finish_reply(builder, skiff_ipc::Content::ConfigData, data.Union());
}

Message Catalogue::kits_reply() const {
    flatbuffers::FlatBufferBuilder builder(1024);
    std::vector<flatbuffers::Offset<skiff_ipc::BarcodeKitDefinition>> kits;
    for (const auto& kit : m_kits) {
        kits.push_back(skiff_ipc::CreateBarcodeKitDefinitionDirect(builder, kit.name.c_str(), kit.is_both_ends,
                                                                  kit.has_barcode_12a, kit.first_index,
                                                                  kit.last_index, kit.name_pattern.c_str()));
    }
    const auto config = skiff_ipc::CreateConfigData(builder, 0, 0, 0, builder.CreateVector(kits));
    return finish_reply(builder, skiff_ipc::Content::ConfigData, config.Union());
}

// Exact, case-sensitive match against the kit names given at construction.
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

// Returns the first config with that name, or an empty string when none has it.
std::string Catalogue::model_version_of(const std::string& config) const {
    for (const auto& entry : m_configs) {
        if (entry.name == config) {
            return entry.model_version_id;
        }
    }
    return "";
}

// Each text's counter in m_loading_seen is kept, so a new count only changes how many of its
// further requests still get LOADING.
void Catalogue::set_loading_replies(unsigned count) {
    std::lock_guard lock(m_mutex);
    m_loading_replies = count;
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
    return it == m_load_requests.end() ? 0 : it->second;
}

// Clears loaded items and loading counters, so LOADING replies start over. Request counts, refused
// files and the duplicate setting are kept.
void Catalogue::forget_loaded() {
    std::lock_guard lock(m_mutex);
    m_loaded_configs.clear();
    m_loaded_indices.clear();
    m_loaded_beds.clear();
    m_loading_seen.clear();
}

}  // namespace ferry_server
