#pragma once
// One nanopore read as it travels through the client: its identity (read tag and sub tag),
// priority, scalar metadata and bulk datasets, plus the bookkeeping shared with copies of it.
//
// A read belongs to one thread at a time and is moved, never copied, between threads; it has
// no lock of its own. clone() makes an independent read with a derived strand id.

#include "common/configuration/target_configurations.h"
#include "common/read_event_recorder.h"
#include "data_wrappers/dataset.h"
#include "data_wrappers/metadata.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace interfaces {

class ReadCoordinator;

// How urgently a read is wanted back; the values are those of ReadHolder::priority.
enum class ReadPriority : std::uint32_t {
    high = 0,
    medium = 1,
    low = 2,
};

// The two fixed namespaces of derived strand ids. A copy of a read, and the piece of a split
// read that keeps the read's place, use the first; the piece split off uses the second.
enum class StrandIdNamespace : std::uint8_t {
    kept = 0,
    split_off = 1,
};

// The name-based (version 5, SHA-1) UUID of `name` in the given namespace, as 36 lower-case
// characters in the 8-4-4-4-12 form. The same name always gives the same id.
std::string make_derived_strand_id(const std::string& name, StrandIdNamespace id_namespace);

class ReadHolder {
public:
    // Keys of the bulk datasets; the names are also the keys of the Python read dicts.
    enum class dataset : std::uint32_t {
        raw_data = 0,        // Int16 vector: raw signal, one value per sample
        sequence = 1,        // String: called bases
        qstring = 2,         // String: one quality character (Phred + 33) per base
        movement = 3,        // UInt8 vector: one byte per model-stride step
        base_mod_probs = 4,  // UInt8 matrix: sequence length x modification channels
        align_results = 5,   // Table: one row per alignment
    };
    using DataSets = std::map<dataset, keel::data_wrappers::v2::DataSetData>;

    std::uint64_t read_tag = 0;
    // 0 high, 1 medium, 2 low.
    std::uint32_t priority = 1;
    keel::data_wrappers::v2::Metadata metadata;
    DataSets datasets;
    // Hands out the sub tags of copies and pieces of this read; made on first need.
    std::shared_ptr<ReadCoordinator> coordinator;
    // 0 for a read as passed in; the number of a copy or piece otherwise.
    std::uint64_t sub_tag = 0;
    std::shared_ptr<const common::configuration::TargetConfigurations> target_configurations;
    std::unique_ptr<common::diagnostics::timings::ReadEventRecorder> event_recorder;

    ReadHolder();
    // Moving leaves the source with empty metadata and datasets, no coordinator, no target
    // configurations and no recorder; its tags and priority keep their values.
    ReadHolder(ReadHolder&& other);
    ReadHolder& operator=(ReadHolder&& other);
    ReadHolder(const ReadHolder&) = delete;
    ReadHolder& operator=(const ReadHolder&) = delete;
    ~ReadHolder();

    // Back to the defaults, except that the target configurations and the recorder stay.
    void clear();

    // The metadata value as display text: empty for an absent key, booleans as TRUE or
    // FALSE, integers in decimal, floats with six decimals ("0" for NaN and infinities).
    std::string get_by_name(const std::string& key) const;

    // Whether the read carries what the server needs: the raw signal and the acquisition
    // metadata, plus channel, mux and run id for a duplex configuration. When something is
    // missing returns false and sets `message` to "Missing data in ReadHolder object:" and
    // one note per missing item; otherwise leaves `message` alone. Only presence counts.
    bool check_input_complete(bool duplex_configuration, std::string& message) const;

    // Recomputes "mean_qscore" from the quality string as the mean error probability turned
    // back into a Phred score, clamped to 1..90; honours "qscore_shift" and "qscore_scale"
    // when stored as floats. Does nothing without a quality string; throws
    // std::runtime_error when the quality dataset is not text.
    void recalculate_mean_qscore();

    // A deep copy with the next sub tag of this read's coordinator (created here on first
    // use) and a strand id derived from this read's. Throws std::out_of_range when this read
    // has no "strand_id"; this read is then unchanged.
    ReadHolder clone();

    // Cuts this called read before base `position`: this read keeps the bases before it and
    // the returned read, the next sub tag of the shared coordinator, gets the rest, each
    // with its part of the qualities, modified-base probabilities and move table, its own
    // derived strand id, counters, durations and mean quality. The raw signal and the
    // alignments stay here. The cut falls at the move-table step that emits base
    // `position`, so the second piece starts where the first one's samples end.
    //
    // Everything is checked before anything changes: on any exception this read is left
    // as it was and no sub tag is taken. Refused (besides the errors of the typed keys and
    // datasets): a read without a move table or with an empty one (std::runtime_error), a
    // position at or after the last base the move table emits (std::out_of_range), and
    // probabilities or counters that do not fit the read (std::runtime_error).
    ReadHolder split_at(std::uint64_t position);

    // "read " + read tag + " : " + sub tag.
    static std::string get_display_tag(const std::pair<std::uint64_t, std::uint64_t>& tags);

    // Replaces the recorder; the old one is destroyed.
    void set_event_recorder(std::unique_ptr<common::diagnostics::timings::ReadEventRecorder> recorder);
    // Forwards to the recorder; does nothing without one.
    void create_read_event(common::diagnostics::timings::ReadEventId event,
                           common::diagnostics::timings::EventMode mode);
    // The recorder's time points, or an empty list without a recorder.
    const common::diagnostics::timings::TimeStamps& get_timestamps() const;

private:
    void take_from(ReadHolder& other);
};

using ReadList = std::list<ReadHolder>;

}  // namespace interfaces
