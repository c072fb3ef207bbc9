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
    explicit StrandIdGenerator(const char* namespace_uuid)
        : m_generator(boost::uuids::string_generator()(namespace_uuid)) {}

    std::string derive(const std::string& name) {
        std::lock_guard lock(m_mutex);
        return boost::uuids::to_string(m_generator(name));
    }

private:
    std::mutex m_mutex;
    boost::uuids::name_generator_sha1 m_generator;
};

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
    if (metadata.check_type(key) != std::type_index(typeid(T))) {
        return false;
    }
    const T* value = nullptr;
    if (!metadata.extract(key, value)) {
        throw std::out_of_range(std::string("Could not find key '").append(key).append("' in map."));
    }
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

const common::diagnostics::timings::TimeStamps& no_timestamps() {
    static const common::diagnostics::timings::TimeStamps empty;
    return empty;
}

}  // namespace

std::string make_derived_strand_id(const std::string& name, StrandIdNamespace id_namespace) {
    return generator_for(id_namespace).derive(name);
}

ReadHolder::ReadHolder() = default;
ReadHolder::~ReadHolder() = default;

ReadHolder::ReadHolder(ReadHolder&& other) { take_from(other); }

ReadHolder& ReadHolder::operator=(ReadHolder&& other) {
    if (this != &other) {
        take_from(other);
    }
    return *this;
}

void ReadHolder::take_from(ReadHolder& other) {
    read_tag = other.read_tag;
    priority = other.priority;
    metadata = std::move(other.metadata);
    other.metadata.clear();
    datasets = std::move(other.datasets);
    other.datasets.clear();
    coordinator = std::move(other.coordinator);
    sub_tag = other.sub_tag;
    target_configurations = std::move(other.target_configurations);
    event_recorder = std::move(other.event_recorder);
}

void ReadHolder::clear() {
    read_tag = 0;
    priority = 1;
    sub_tag = 0;
    metadata.clear();
    datasets.clear();
    coordinator.reset();
}

std::string ReadHolder::get_by_name(const std::string& key) const {
    if (!metadata.exists(key)) {
        return {};
    }
    return format_value<std::string, bool, signed char, unsigned char, short, unsigned short, int, unsigned int, long,
                        unsigned long, float, double>(metadata, key);
}

bool ReadHolder::check_input_complete(bool duplex_configuration, std::string& message) const {
    std::string missing;
    if (datasets.count(dataset::raw_data) == 0) {
        missing += " raw_data dataset not found.";
    }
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
    const auto found = datasets.find(dataset::qstring);
    if (found == datasets.end()) {
        return;
    }
    const float shift = float_or(metadata, "qscore_shift", 0.0f);
    const float scale = float_or(metadata, "qscore_scale", 1.0f);
    const std::string& qualities = found->second.get_string();

    float q = 1.0f;
    // An empty string has no mean; it ends at the lower bound, as a NaN mean would.
    if (!qualities.empty()) {
        float sum = 0.0f;
        for (const char c : qualities) {
            const float phred = static_cast<float>(static_cast<unsigned char>(c)) - 33.0f;
            sum += std::pow(10.0f, -(phred - shift) / scale / 10.0f);
        }
        const float mean_error = sum / static_cast<float>(qualities.size());
        q = static_cast<float>(-10.0 * std::log10(static_cast<double>(mean_error))) * scale + shift;
    }
    if (q > 90.0f) {
        q = 90.0f;
    } else if (!(q > 1.0f)) {
        q = 1.0f;
    }
    metadata.insert("mean_qscore", q);
}

ReadHolder ReadHolder::clone() {
    // Everything that can fail comes before this read gets a coordinator.
    const std::string& strand_id = metadata.get<read_data::strand_id>();
    ReadHolder copy;
    copy.datasets = datasets;
    copy.metadata = metadata;
    copy.metadata.insert(read_data::strand_id::name, make_derived_strand_id(strand_id, StrandIdNamespace::kept));
    if (event_recorder) {
        copy.event_recorder = event_recorder->clone();
    }
    copy.read_tag = read_tag;
    copy.priority = priority;
    if (!coordinator) {
        coordinator = std::make_shared<ReadCoordinator>(read_tag);
    }
    copy.coordinator = coordinator;
    copy.sub_tag = coordinator->add_sub_tag();
    copy.target_configurations = target_configurations;
    return copy;
}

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
