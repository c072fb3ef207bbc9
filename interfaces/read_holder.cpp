/*
 * Holds one read's metadata and datasets and implements moving, clearing, formatting, input
 * checks, mean-quality recomputation, cloning and cutting a read in two. Copies and pieces get
 * strand ids derived from the original id as name-based SHA-1 UUIDs, through one of two static
 * generators built on first use. clone and split_at also share one ReadCoordinator with the
 * original, creating it on first need and taking a sub tag from it only after every step that can
 * throw. split_at builds all pieces in local objects and swaps them into this read at the end.
 */
#include "interfaces/read_holder.h"

#include "common/value_formatter.h"
#include "data_wrappers/metadata_keys.h"
#include "interfaces/read_coordinator.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cmath>
#include <mutex>
#include <optional>
#include <vector>
#include <stdexcept>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

namespace interfaces {

using keel::data_wrappers::v2::DataSetData;
using keel::data_wrappers::v2::Metadata;

namespace {

// One generator per namespace, each behind its own lock, made on first use.
class StrandIdGenerator {
public:
    // Parses the namespace text once; the SHA-1 generator then hashes every name within that
    // namespace.
    explicit StrandIdGenerator(const char* namespace_uuid)
        : m_generator(boost::uuids::string_generator()(namespace_uuid)) {}

    std::string derive(const std::string& name) {
        // Both generators are shared statics, so calls from different threads are serialised here.
        std::lock_guard lock(m_mutex);
        return boost::uuids::to_string(m_generator(name));
    }

private:
    std::mutex m_mutex;
    boost::uuids::name_generator_sha1 m_generator;
};

// Any value other than kept selects the split_off generator. Each static is built by the first
// call that needs it, and the language makes that initialisation thread-safe.
StrandIdGenerator& generator_for(StrandIdNamespace id_namespace) {
    if (id_namespace == StrandIdNamespace::kept) {
        static StrandIdGenerator kept("b78fc4a1-ab84-4819-b68d-4665952cb457");
        return kept;
    }
    static StrandIdGenerator split_off("488ca08b-5a28-4018-9cb6-3bac4a0132d9");
    return split_off;
}

// Formats the value stored under `key` if it has type T; false when it has another type.
template <typename T>
bool format_as(const Metadata& metadata, const std::string& key, const common::ValueFormatter& formatter,
               std::string& text) {
    // The stored type must match T exactly, so a value stored as int is formatted only by the int
    // instantiation, not by the long one.
    if (metadata.check_type(key) != std::type_index(typeid(T))) {
        return false;
    }
    const T* value = nullptr;
    // A matching type with no extractable value is reported as a missing key.
    if (!metadata.extract(key, value)) {
        throw std::out_of_range(std::string("Could not find key '").append(key).append("' in map."));
    }
    // Integers are widened to 64 bits and keep their signedness, so unsigned char 200 reaches the
    // formatter as uint64 200 and short -5 as int64 -5; float is widened to double.
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
        text = formatter.format(*value);
    } else if constexpr (std::is_floating_point_v<T>) {
        text = formatter.format(static_cast<double>(*value));
    } else if constexpr (std::is_signed_v<T>) {
        text = formatter.format(static_cast<std::int64_t>(*value));
    } else {
        text = formatter.format(static_cast<std::uint64_t>(*value));
    }
    return true;
}

template <typename... Ts>
std::string format_value(const Metadata& metadata, const std::string& key) {
    const common::ValueFormatter formatter;
    std::string text;
    // The fold stops at the first T that matches. The types are distinct, so at most one can match
    // and their order does not change the result.
    if ((format_as<Ts>(metadata, key, formatter, text) || ...)) {
        return text;
    }
    return formatter.unsupported();
}

// The float stored under `key`, or `fallback` when it is absent or of another type.
float float_or(const Metadata& metadata, const std::string& key, float fallback) {
    const float* value = nullptr;
    return metadata.extract(key, value) ? *value : fallback;
}

// The mean quality of a quality string: the mean error probability turned back into a
// Phred score, with the read's shift and scale when they are stored as floats, clamped to
// 1..90.
float mean_qscore_of(const std::string& qualities, const Metadata& metadata) {
    const float shift = float_or(metadata, "qscore_shift", 0.0f);
    const float scale = float_or(metadata, "qscore_scale", 1.0f);
    float q = 1.0f;
    // An empty string has no mean; it ends at the lower bound, as a NaN mean would.
    if (!qualities.empty()) {
        float sum = 0.0f;
        for (const char c : qualities) {
            // Going through unsigned char keeps bytes above 127 positive; for example, 'I' (73)
            // gives Phred 40.
            const float phred = static_cast<float>(static_cast<unsigned char>(c)) - 33.0f;
            // Each score becomes an error probability: with shift 0 and scale 1, Phred 40 gives
            // 10^-4 and Phred 10 gives 0.1.
            sum += std::pow(10.0f, -(phred - shift) / scale / 10.0f);
        }
        const float mean_error = sum / static_cast<float>(qualities.size());
        // Averaging probabilities rather than scores lets poor bases dominate: for "+5" (Phred 10
        // and 20) the mean error is 0.055 and q is about 12.6, not 15.
        q = static_cast<float>(-10.0 * std::log10(static_cast<double>(mean_error))) * scale + shift;
    }
    if (q > 90.0f) {
        q = 90.0f;
    } else if (!(q > 1.0f)) {
        q = 1.0f;
    }
    return q;
}

// Metadata keys read by split_at that have no descriptor of their own.
struct StartTimeKey {
    using value_type = std::uint64_t;
    // Gives Metadata::get the same name and value_type shape that the typed key descriptors used
    // below provide.
    static constexpr const char* name = "start_time";
};

// The value under K's key, 0 when the key is absent; a value of another type throws as
// Metadata::get does.
template <typename K>
std::uint64_t get_or_zero(const Metadata& metadata) {
    // Checking exists first keeps an absent key from throwing.
    return metadata.exists(K::name) ? metadata.get<K>() : 0;
}

// Counts maximal runs of characters other than the six ASCII whitespace characters: "a b" gives 2,
// "  x  " gives 1 and an empty string gives 0. split_at uses this count as the number of
// modification channels.
std::size_t count_words(const std::string& text) {
    std::size_t count = 0;
    bool in_word = false;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        // A word is counted at its first character, that is, when the previous character was
        // whitespace or there was none.
        count += !space && !in_word ? 1 : 0;
        in_word = !space;
    }
    return count;
}

DataSetData owned_text(std::string text) {
    DataSetData data;
    data.own(std::move(text));
    return data;
}

// Move tables are passed with rows and cols left at 0, while base_mod_probs pieces pass their row
// and channel counts.
DataSetData owned_bytes(std::vector<std::uint8_t> bytes, std::uint64_t rows = 0, std::uint64_t cols = 0) {
    DataSetData data;
    data.own(std::move(bytes), keel::data_wrappers::v2::DataSetType::UInt8, rows, cols);
    return data;
}

// A dataset cut in two: what the read keeps and what the new piece gets.
struct DataSetParts {
    DataSetData kept;
    DataSetData split_off;
};

// A function-local static, so get_timestamps can return a reference that stays valid when a read
// has no recorder.
const common::diagnostics::timings::TimeStamps& no_timestamps() {
    static const common::diagnostics::timings::TimeStamps empty;
    return empty;
}

}  // namespace

// The same name and namespace give the same id on every call, so clone and the kept piece of
// split_at derive the same id from one strand id.
std::string make_derived_strand_id(const std::string& name, StrandIdNamespace id_namespace) {
    return generator_for(id_namespace).derive(name);
}

ReadHolder::ReadHolder() = default;
ReadHolder::~ReadHolder() = default;

// Members start at their defaults and are then filled from other.
ReadHolder::ReadHolder(ReadHolder&& other) { take_from(other); }

ReadHolder& ReadHolder::operator=(ReadHolder&& other) {
    // Without this check, take_from would move the metadata and datasets into themselves and then
    // clear them, emptying the read.
    if (this != &other) {
        take_from(other);
    }
    return *this;
}

void ReadHolder::take_from(ReadHolder& other) {
    // Tags and priority are copied, so the source keeps them.
    read_tag = other.read_tag;
    priority = other.priority;
    metadata = std::move(other.metadata);
    // A moved-from container is only guaranteed to be valid, not empty; clearing it gives the
    // source the empty state documented for moves.
    other.metadata.clear();
    datasets = std::move(other.datasets);
    other.datasets.clear();
    // Moving the shared_ptr leaves the source without a coordinator and releases this read's
    // previous one, if it had one.
    coordinator = std::move(other.coordinator);
    sub_tag = other.sub_tag;
    target_configurations = std::move(other.target_configurations);
    event_recorder = std::move(other.event_recorder);
}

void ReadHolder::clear() {
    read_tag = 0;
    // 1 is ReadPriority::medium, the member's default.
    priority = 1;
    sub_tag = 0;
    metadata.clear();
    datasets.clear();
    // With the shared coordinator dropped, a later clone or split_at makes a new one for this
    // read.
    coordinator.reset();
}

std::string ReadHolder::get_by_name(const std::string& key) const {
    // Checked here so that an absent key gives empty text rather than formatter.unsupported().
    if (!metadata.exists(key)) {
        return {};
    }
    // Types outside this list, such as long long or plain char, fall through to
    // formatter.unsupported().
    return format_value<std::string, bool, signed char, unsigned char, short, unsigned short, int, unsigned int, long,
                        unsigned long, float, double>(metadata, key);
}

bool ReadHolder::check_input_complete(bool duplex_configuration, std::string& message) const {
    std::string missing;
    // Every check runs even after a failure, so the message lists all missing items; a duplex read
    // lacking both raw_data and mux gets "Missing data in ReadHolder object: raw_data dataset not
    // found. mux metadata field not found."
    if (datasets.count(dataset::raw_data) == 0) {
        missing += " raw_data dataset not found.";
    }
    // Each note begins with a space so the notes can be appended one after another.
    const std::pair<const char*, const char*> required[] = {
        {"read_id", " read_id metadata field not found."},
        {"daq_offset", " daq_offset field not found."},
        {"daq_scaling", " daq_scaling metadata field not found."},
        {"sampling_rate", " sampling_rate metadata field not found."},
        {"start_time", " start_time metadata field not found."},
    };
    for (const auto& [key, note] : required) {
        if (!metadata.exists(key)) {
            missing += note;
        }
    }
    if (duplex_configuration) {
        const std::pair<const char*, const char*> duplex_required[] = {
            {"channel", " channel metadata field not found."},
            {"mux", " mux metadata field not found."},
            {"run_id", " run_id metadata field not found."},
        };
        for (const auto& [key, note] : duplex_required) {
            if (!metadata.exists(key)) {
                missing += note;
            }
        }
    }
    if (missing.empty()) {
        return true;
    }
    message = "Missing data in ReadHolder object:";
    message += missing;
    return false;
}

void ReadHolder::recalculate_mean_qscore() {
    // Without a qstring dataset, the stored mean_qscore stays as it was, if there is one.
    const auto found = datasets.find(dataset::qstring);
    if (found == datasets.end()) {
        return;
    }
    // Shift and scale are read from this same metadata, so they must be stored before
    // recalculating.
    metadata.insert("mean_qscore", mean_qscore_of(found->second.get_string(), metadata));
}

ReadHolder ReadHolder::clone() {
    // Everything that can fail comes before this read gets a coordinator.
    const std::string& strand_id = metadata.get<read_data::strand_id>();
    ReadHolder copy;
    copy.datasets = datasets;
    copy.metadata = metadata;
    // The copy's strand id replaces the copied one, so the copy and the original carry different
    // ids; the original keeps its own.
    copy.metadata.insert(read_data::strand_id::name, make_derived_strand_id(strand_id, StrandIdNamespace::kept));
    if (event_recorder) {
        // The copy gets its own recorder cloned from this one, because a unique_ptr cannot be
        // shared.
        copy.event_recorder = event_recorder->clone();
    }
    copy.read_tag = read_tag;
    copy.priority = priority;
    if (!coordinator) {
        // Created with this read's tag; this read and every copy or piece made from it then share
        // it.
        coordinator = std::make_shared<ReadCoordinator>(read_tag);
    }
    copy.coordinator = coordinator;
    // The original keeps its sub_tag; only the copy gets a new one.
    copy.sub_tag = coordinator->add_sub_tag();
    copy.target_configurations = target_configurations;
    return copy;
}

ReadHolder ReadHolder::split_at(std::uint64_t position) {
    using keel::data_wrappers::v2::MatView;
    using keel::data_wrappers::v2::VecView;
    // Everything is worked out into local objects first and swapped in at the end, so that
    // a refusal or an error leaves this read as it was.
    const std::string display_tag = get_display_tag({read_tag, sub_tag});
    const std::string at_base = display_tag + " at base " + std::to_string(position);
    // Returns a pointer into the map, or null for a dataset this read lacks.
    auto find = [this](dataset key) -> const DataSetData* {
        const auto found = datasets.find(key);
        return found == datasets.end() ? nullptr : &found->second;
    };

    // The cut falls at the move-table step that emits base `position`; without one there is
    // nowhere to cut the moves and the counters.
    const DataSetData* movement_data = find(dataset::movement);
    if (movement_data == nullptr) {
        throw std::runtime_error("Cannot split " + display_tag + ": it has no move table.");
    }
    const VecView<const std::uint8_t> moves = movement_data->get_vec<std::uint8_t>();
    if (moves.empty()) {
        throw std::runtime_error("Cannot split " + display_tag + ": its move table is empty.");
    }
    // Finds the first step at which the running count of emitted bases exceeds position, which is
    // the step that emits 0-based base position. With moves 1 0 1 1 0 1 and position 2, the count
    // reaches 3 at step 3, so the kept piece holds steps 0..2 (2 bases) and the split piece holds
    // steps 3..5.
    std::uint64_t emitted = 0;
    std::size_t split_step = moves.size();
    for (std::size_t i = 0; i < moves.size(); ++i) {
        emitted += moves[i];
        if (emitted > position) {
            split_step = i;
            break;
        }
    }
    // No step passed position, as with position 4 in a table emitting 4 bases; emitted then holds
    // the total for the message.
    if (split_step == moves.size()) {
        throw std::out_of_range("Cannot split " + at_base + ": its move table emits " + std::to_string(emitted) +
                                " bases.");
    }

    std::optional<DataSetParts> sequence_parts;
    std::optional<DataSetParts> quality_parts;
    // Cuts the text at position. substr throws std::out_of_range when position exceeds the text
    // length, and this still happens before anything changes.
    auto split_text = [position](const DataSetData& data) {
        const std::string& text = data.get_string();
        DataSetParts parts{owned_text(text.substr(0, position)), owned_text(text.substr(position))};
        // Only the kept half takes the original's attributes; the split half keeps those of a
        // default dataset.
        parts.kept.attributes() = data.attributes();
        return parts;
    };
    if (const DataSetData* data = find(dataset::sequence)) {
        sequence_parts = split_text(*data);
    }
    if (const DataSetData* data = find(dataset::qstring)) {
        quality_parts = split_text(*data);
    }

    // Read even when there are no probabilities, because counters_fit needs it; a missing key
    // throws here, before any change.
    const std::uint64_t length = metadata.get<basecall_data::sequence_length>();
    std::optional<DataSetParts> probability_parts;
    if (const DataSetData* data = find(dataset::base_mod_probs)) {
        const VecView<const std::uint8_t> probabilities = data->get_vec<std::uint8_t>();
        // One channel for each whitespace-separated word of the alphabet.
        const std::uint64_t channels = count_words(metadata.get<basecall_data::base_mod_alphabet>());
        std::uint64_t cells = 0;
        // The matrix must hold exactly length x channels bytes, so 100 bases and 2 channels need
        // 200. An overflowing product is refused in the same way as a wrong size.
        if (__builtin_mul_overflow(length, channels, &cells) || cells != probabilities.size()) {
            throw std::runtime_error("Cannot split " + display_tag + ": base_mod_probs holds " +
                                     std::to_string(probabilities.size()) + " values, not " + std::to_string(length) +
                                     " bases times " + std::to_string(channels) + " channels.");
        }
        if (position > length) {
            throw std::out_of_range("Cannot split " + at_base + ": base_mod_probs has " + std::to_string(length) +
                                    " rows.");
        }
        // A stride of at least 1 is used even with 0 channels, where the size check has already
        // forced an empty buffer.
        const std::ptrdiff_t row_stride = channels <= 1 ? 1 : static_cast<std::ptrdiff_t>(channels);
        const MatView<const std::uint8_t> all(probabilities.data(), length, channels, row_stride, 1);
        auto copy_rows = [&](std::uint64_t first, std::uint64_t rows) {
            // rows x channels cannot overflow, because rows <= length and length x channels was
            // checked above.
            std::vector<std::uint8_t> bytes(rows * channels);
            const MatView<std::uint8_t> target(bytes.data(), rows, channels, row_stride, 1);
            // Copies rows first..first+rows-1 of every channel into the new contiguous buffer.
            target.copy_from(all.submatrix(first, 0, rows, channels, 1, 1));
            return owned_bytes(std::move(bytes), rows, channels);
        };
        // Length 100 and position 30 give pieces of 30 and 70 rows.
        probability_parts = DataSetParts{copy_rows(0, position), copy_rows(position, length - position)};
    }

    // Steps before split_step go to the kept piece and the rest go to the split piece; neither
    // move table takes the original's attributes.
    DataSetParts move_parts{owned_bytes(std::vector<std::uint8_t>(moves.data(), moves.data() + split_step)),
                            owned_bytes(std::vector<std::uint8_t>(moves.data() + split_step, moves.data() + moves.size()))};

    // Each typed get throws when its key is missing, still before any change; duration and
    // start_time may be absent and then count as 0.
    const std::string& strand_id = metadata.get<read_data::strand_id>();
    const std::uint64_t stride = metadata.get<basecall_data::model_stride>();
    const std::uint64_t trimmed_events = metadata.get<basecall_data::trimmed_events>();
    const std::uint64_t num_events = metadata.get<basecall_data::num_events>();
    const std::uint64_t duration = get_or_zero<read_data::duration>(metadata);
    const std::uint64_t start_time = get_or_zero<StartTimeKey>(metadata);

    // Counters that do not fit the move table would wrap around below.
    const std::uint64_t m = split_step;
    std::uint64_t kept_num_events = 0;
    std::uint64_t kept_duration = 0;
    std::uint64_t kept_trimmed_duration = 0;
    std::uint64_t split_start_time = 0;
    // kept_num_events is (num_events - trimmed_events) + m, so the events outside the move table
    // stay with the kept piece. With num_events 1000, trimmed_events 900, m 300 and stride 5, the
    // split piece gets 600 events and the kept piece 400, with kept_duration 2000 and
    // kept_trimmed_duration 1500; a start_time of 10000 gives the split piece 12000.
    auto counters_fit = [&] {
        // Also refuses a position beyond sequence_length when there are no probabilities to check
        // it against.
        if (position > length || m > trimmed_events || trimmed_events - m > num_events) {
            return false;
        }
        kept_num_events = num_events - (trimmed_events - m);
        return !__builtin_mul_overflow(stride, kept_num_events, &kept_duration) && kept_duration <= duration &&
               !__builtin_mul_overflow(m, stride, &kept_trimmed_duration) &&
               !__builtin_add_overflow(start_time, kept_duration, &split_start_time);
    };
    if (!counters_fit()) {
        throw std::runtime_error("Cannot split " + at_base + ": its counters do not fit its move table (sequence_length " +
                                 std::to_string(length) + ", trimmed_events " + std::to_string(trimmed_events) +
                                 ", num_events " + std::to_string(num_events) + ", duration " +
                                 std::to_string(duration) + ", model_stride " + std::to_string(stride) +
                                 ", split step " + std::to_string(m) + ").");
    }
    // Cannot wrap, because counters_fit required kept_duration <= duration.
    const std::uint64_t split_duration = duration - kept_duration;

    // Both metadata sets start as copies, so keys not overwritten below carry over to both pieces
    // unchanged, such as mean_qscore when there is no quality string.
    Metadata kept_metadata = metadata;
    ReadHolder split;
    split.metadata = metadata;
    kept_metadata.insert(read_data::strand_id::name, make_derived_strand_id(strand_id, StrandIdNamespace::kept));
    split.metadata.insert(read_data::strand_id::name, make_derived_strand_id(strand_id, StrandIdNamespace::split_off));
    // Nothing is trimmed ahead of the split piece's move table, so its num_events equals its
    // trimmed_events and its trimmed_duration equals its duration; num_daqhost_events is set to 0
    // in both pieces.
    const std::pair<const char*, std::pair<std::uint64_t, std::uint64_t>> counters[] = {
        {"sequence_length", {position, length - position}},
        {"trimmed_events", {m, trimmed_events - m}},
        {"num_events", {kept_num_events, trimmed_events - m}},
        {"duration", {kept_duration, split_duration}},
        {"trimmed_duration", {kept_trimmed_duration, split_duration}},
        {"num_daqhost_events", {0, 0}},
    };
    for (const auto& [key, values] : counters) {
        kept_metadata.insert(key, values.first);
        split.metadata.insert(key, values.second);
    }
    // Only the split piece shifts its start_time, by the kept duration; the kept piece keeps its
    // start_time and trimmed_samples.
    split.metadata.insert(StartTimeKey::name, split_start_time);
    split.metadata.insert("trimmed_samples", std::uint64_t{0});
    if (quality_parts) {
        // Each mean is taken over the piece's own qualities, using the shift and scale that both
        // pieces copied from this read.
        kept_metadata.insert("mean_qscore", mean_qscore_of(quality_parts->kept.get_string(), kept_metadata));
        split.metadata.insert("mean_qscore", mean_qscore_of(quality_parts->split_off.get_string(), split.metadata));
    }

    // Both pieces keep the read tag and share the target configurations object.
    split.read_tag = read_tag;
    split.priority = priority;
    split.target_configurations = target_configurations;
    if (event_recorder) {
        split.event_recorder = event_recorder->clone();
    }
    // Pairs each optional dataset with its parts. The table is used twice: to hand out the split
    // halves now and to swap in the kept halves at the end.
    const std::pair<dataset, std::optional<DataSetParts>*> replaced[] = {
        {dataset::sequence, &sequence_parts},
        {dataset::qstring, &quality_parts},
        {dataset::base_mod_probs, &probability_parts},
    };
    for (const auto& [key, parts] : replaced) {
        if (*parts) {
            // The split read gets only the datasets cut here plus the move table; raw_data and
            // align_results are not copied to it.
            split.datasets.emplace(key, std::move((*parts)->split_off));
        }
    }
    split.datasets.emplace(dataset::movement, std::move(move_parts.split_off));

    // The sub tag is taken last: a split that failed must not leave the coordinator
    // waiting for a piece that will never come.
    if (!coordinator) {
        coordinator = std::make_shared<ReadCoordinator>(read_tag);
    }
    split.coordinator = coordinator;
    split.sub_tag = coordinator->add_sub_tag();

    // Nothing below can fail.
    metadata.swap(kept_metadata);
    for (const auto& [key, parts] : replaced) {
        if (*parts) {
            // find cannot miss here, because parts exist only for datasets found above.
            datasets.find(key)->second.swap((*parts)->kept);
        }
    }
    // The move table was checked to exist at the start.
    datasets.find(dataset::movement)->second.swap(move_parts.kept);
    return split;
}

// For example, {7, 2} gives "read 7 : 2".
std::string ReadHolder::get_display_tag(const std::pair<std::uint64_t, std::uint64_t>& tags) {
    std::string text = "read ";
    text += std::to_string(tags.first);
    text += " : ";
    text += std::to_string(tags.second);
    return text;
}

void ReadHolder::set_event_recorder(std::unique_ptr<common::diagnostics::timings::ReadEventRecorder> recorder) {
    event_recorder = std::move(recorder);
}

void ReadHolder::create_read_event(common::diagnostics::timings::ReadEventId event,
                                   common::diagnostics::timings::EventMode mode) {
    if (event_recorder) {
        event_recorder->create_read_event(event, mode);
    }
}

const common::diagnostics::timings::TimeStamps& ReadHolder::get_timestamps() const {
    return event_recorder ? event_recorder->get_timestamps() : no_timestamps();
}

}  // namespace interfaces
