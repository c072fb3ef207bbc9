#pragma once
// What the reference server offers and has loaded: basecall configurations, barcode kits,
// alignment indices and bed files, with the load requests and query replies about them.
//
// An alignment index is built by minimap2 on a thread of its own; LOAD_INDEX waits a moment
// for it (a small reference is ready at once) and otherwise answers LOADING until it is.

#include "ipc_tools/ipc_tools.h"
#include "reference_server/aligner.h"
#include "reference_server/bed_regions.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ferry_server {

struct KitEntry {
    std::string name;
    std::int32_t first_index;
    std::int32_t last_index;
    bool is_both_ends;
    bool has_barcode_12a;
    std::string name_pattern;
};

struct ConfigEntry {
    std::string name;
    std::string model_version_id;
    bool duplex;
    std::string modbase_model_version_id = {};  // empty: the configuration calls no modified bases
};

// The items of a list given as one text, separated by spaces or commas.
std::vector<std::string> split_list(const std::string& text);

// Locked: load requests come from the serving thread, knobs and queries from test threads.
class Catalogue {
public:
    Catalogue(std::vector<KitEntry> kits, std::vector<ConfigEntry> configs);

    // LOAD_CONFIG, LOAD_INDEX or LOAD_BED of `text`: LOADING, SUCCESS, REQUEST_FAILED or
    // INVALID_ALIGNER_OPTIONS. An index text may carry aligner options after ":>".
    ipc_tools::Message load(ipc_tools::MessageType type, const std::string& text);
    // RETURN_CONFIGS with the entry of the named configuration (none when unknown).
    ipc_tools::Message configs_reply(const std::string& name) const;
    // RETURN_CONFIGS with one entry per loaded index and its SAM header.
    ipc_tools::Message indices_reply() const;
    // RETURN_CONFIGS with every barcode kit.
    ipc_tools::Message kits_reply() const;

    bool is_known_kit(const std::string& kit) const;
    std::optional<KitEntry> kit(const std::string& name) const;
    std::optional<ConfigEntry> config(const std::string& name) const;
    // What a load made; null when it is not loaded.
    std::shared_ptr<const AlignerIndex> index(const std::string& path) const;
    std::shared_ptr<const BedRegions> bed(const std::string& path) const;
    bool is_config_loaded(const std::string& name) const;
    bool is_index_loaded(const std::string& path) const;
    bool is_bed_loaded(const std::string& path) const;

    // Loads of a file not loaded yet are answered LOADING this many times first.
    void set_loading_replies(unsigned count);
    // An index build waits this long before it starts, as a large reference would take.
    void set_index_load_delay(std::chrono::milliseconds delay);
    // Load requests for this exact text are refused with REQUEST_FAILED.
    void refuse_file(const std::string& file);
    // GET_CONFIGS answers with the entry twice.
    void set_duplicate_config_entries(bool duplicate);
    // Load requests received per request text.
    unsigned load_requests(const std::string& text) const;
    // Forgets every loaded file (a restarted server).
    void forget_loaded();

private:
    const std::vector<KitEntry> m_kits;
    const std::vector<ConfigEntry> m_configs;

    mutable std::mutex m_mutex;
    unsigned m_loading_replies = 0;
    std::map<std::string, unsigned> m_loading_seen;
    std::map<std::string, unsigned> m_load_requests;
    std::vector<std::string> m_refused_files;
    bool m_duplicate_configs = false;
    std::chrono::milliseconds m_index_load_delay{0};
    std::map<std::string, bool> m_loaded_configs;
    struct LoadedIndex {
        std::string header;  // SAM header
        std::shared_ptr<const AlignerIndex> index;
    };
    struct IndexBuild {
        std::string header;
        std::shared_future<std::shared_ptr<const AlignerIndex>> index;
    };
    std::map<std::string, LoadedIndex> m_loaded_indices;  // path as sent
    std::map<std::string, IndexBuild> m_index_builds;     // path as sent
    std::map<std::string, std::shared_ptr<const BedRegions>> m_loaded_beds;

    ipc_tools::Message load_index(std::unique_lock<std::mutex>& lock, const std::string& text);
};

// Finishes a reply whose content is a table of the schema (no connection id).
ipc_tools::Message finish_reply(flatbuffers::FlatBufferBuilder& builder, skiff_ipc::Content type,
                                flatbuffers::Offset<void> content);

}  // namespace ferry_server
