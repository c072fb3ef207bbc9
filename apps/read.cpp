/*
 * Implements Read as a move-only handle around a heap-allocated ReadHolder, plus priority names
 * and the modified-base threshold conversion. Every accessor goes through get_readholder. Its
 * const form shows a shared static empty holder when the pointer is null after a move, while its
 * non-const form allocates a fresh holder so that writes still work. Dataset getters look up the
 * key and check the stored type, returning empty results on any mismatch. set_dataset builds the
 * new dataset aside before replacing anything. extract_sam_and_bed_lines converts the percent
 * threshold to a byte and hands the holder to ReadAlignmentHelper.
 */
#include "apps/read.h"

#include "data_wrappers/dataset.h"
#include "interfaces/read_alignment.h"
#include "interfaces/read_holder.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace apps {

namespace {

using interfaces::ReadHolder;
using keel::data_wrappers::v2::DataSetData;
using keel::data_wrappers::v2::DataSetType;

// What a moved-from Read shows to readers: an empty read.
const ReadHolder& empty_holder() {
    // Built once on first use and shared by every moved-from Read; const, so nothing writes to it.
    static const ReadHolder empty;
    return empty;
}

// Returns null both when the key is absent and when it is stored with another type, so callers
// never reinterpret bytes of the wrong type.
const DataSetData* find_dataset(const ReadHolder& holder, ReadHolder::dataset key, DataSetType type) {
    const auto it = holder.datasets.find(key);
    if (it == holder.datasets.end() || it->second.type() != type) {
        return nullptr;
    }
    return &it->second;
}

// Empty for an absent key, a non-String dataset or a null text pointer.
std::string text_of(const ReadHolder& holder, ReadHolder::dataset key) {
    const DataSetData* data = find_dataset(holder, key, DataSetType::String);
    return data != nullptr && data->text() != nullptr ? *data->text() : std::string();
}

}  // namespace

// Allocating here means a fresh Read never needs the empty-holder fallback.
Read::Read() : m_holder(std::make_unique<ReadHolder>()) {}
Read::Read(Read&& other) noexcept = default;
Read& Read::operator=(Read&& other) noexcept = default;
Read::~Read() = default;

// Reallocates lazily after a move, so a write to a moved-from Read starts from an empty holder
// instead of dereferencing null.
ReadHolder& Read::get_readholder() {
    if (!m_holder) {
        m_holder = std::make_unique<ReadHolder>();
    }
    return *m_holder;
}

// The const path never allocates; a moved-from Read reads through the shared empty holder.
const ReadHolder& Read::get_readholder() const { return m_holder ? *m_holder : empty_holder(); }

void Read::set_readholder(ReadHolder holder) { m_holder = std::make_unique<ReadHolder>(std::move(holder)); }

unsigned long Read::get_read_tag() const { return get_readholder().read_tag; }

void Read::set_read_tag(unsigned long tag) { get_readholder().read_tag = tag; }

unsigned long Read::get_sub_tag() const { return get_readholder().sub_tag; }

// The holder stores an unsigned value. Anything above LOW_PRIORITY is reported as -1: a stored 7
// gives -1, while a stored 1 gives MEDIUM_PRIORITY.
Read::Priority Read::get_priority() const {
    const std::uint32_t stored = get_readholder().priority;
    return stored <= LOW_PRIORITY ? static_cast<Priority>(stored) : static_cast<Priority>(-1);
}

// A value outside -1 and 0..2, e.g. 5, falls through both branches and changes nothing.
void Read::set_priority(Priority priority) {
    if (priority == static_cast<Priority>(-1)) {
        get_readholder().priority = MEDIUM_PRIORITY;
    } else if (priority >= HIGH_PRIORITY && priority <= LOW_PRIORITY) {
        get_readholder().priority = static_cast<std::uint32_t>(priority);
    }
}

keel::data_wrappers::v2::Metadata& Read::get_metadata() { return get_readholder().metadata; }

const keel::data_wrappers::v2::Metadata& Read::get_metadata() const { return get_readholder().metadata; }

std::string Read::get_by_name(const std::string& key) const { return get_readholder().get_by_name(key); }

void Read::set_raw_data(std::vector<std::int16_t> samples) {
    // operator[] creates the entry when absent, and own takes the moved vector tagged as Int16,
    // replacing any earlier raw data.
    get_readholder().datasets[ReadHolder::dataset::raw_data].own(std::move(samples), DataSetType::Int16);
}

// The span points into the holder's storage. An empty dataset returns a default span, so no
// pointer is taken from empty storage.
std::span<const std::int16_t> Read::get_raw_data() const {
    const DataSetData* data = find_dataset(get_readholder(), ReadHolder::dataset::raw_data, DataSetType::Int16);
    if (data == nullptr || data->count() == 0) {
        return {};
    }
    return {static_cast<const std::int16_t*>(data->data()), data->count()};
}

std::string Read::get_sequence() const { return text_of(get_readholder(), ReadHolder::dataset::sequence); }

std::string Read::get_qstring() const { return text_of(get_readholder(), ReadHolder::dataset::qstring); }

// Same lookup as get_raw_data, but for the UInt8 movement dataset.
std::span<const std::uint8_t> Read::get_movement() const {
    const DataSetData* data = find_dataset(get_readholder(), ReadHolder::dataset::movement, DataSetType::UInt8);
    if (data == nullptr || data->count() == 0) {
        return {};
    }
    return {static_cast<const std::uint8_t*>(data->data()), data->count()};
}

// Each view borrows from the holder: data points at its storage and text is a string_view into its
// string. They stay usable only while the read is unchanged.
std::vector<Read::DatasetView> Read::get_dataset_views() const {
    std::vector<DatasetView> views;
    for (const auto& [key, data] : get_readholder().datasets) {
        DatasetView view;
        view.key = static_cast<std::uint32_t>(key);
        view.type = static_cast<std::uint32_t>(data.type());
        view.element_size = data.element_size();
        view.count = data.count();
        view.rows = data.rows();
        view.cols = data.cols();
        view.data = data.data();
        if (data.text() != nullptr) {
            view.text = *data.text();
        }
        // first_column is filled only for a Table that has at least one field.
        if (data.type() == DataSetType::Table && !data.fields().empty()) {
            view.first_column = data.fields().front().name;
        }
        views.push_back(std::move(view));
    }
    return views;
}

void Read::set_dataset(std::uint32_t key, std::uint32_t type, std::span<const unsigned char> bytes, std::uint64_t rows,
                       std::uint64_t cols) {
    // Both numbers are cast to the enums without a range check; the branches below decide what is
    // accepted.
    const auto dataset_key = static_cast<ReadHolder::dataset>(key);
    const auto dataset_type = static_cast<DataSetType>(type);
    // Built aside first, so that a refused call leaves the read as it was.
    DataSetData data;
    if (dataset_type == DataSetType::String) {
        data.own(std::string(bytes.begin(), bytes.end()));
    } else if (dataset_type == DataSetType::Table && dataset_key == ReadHolder::dataset::align_results) {
        // A zero-row alignment table is built only to learn the row size and column layout that
        // the bytes must follow.
        auto table = interfaces::ReadAlignmentHelper::create_alignment_table(0);
        const std::uint64_t row_size = table.row_size();
        // With the header's 320-byte row, 640 bytes give 2 rows and 700 bytes throw.
        if (bytes.size() % row_size != 0) {
            throw std::runtime_error("alignment rows must be " + std::to_string(row_size) + " bytes each, got " +
                                     std::to_string(bytes.size()) + " bytes");
        }
        std::vector<keel::data_wrappers::v2::DataTable::Column> columns;
        for (const auto& field : table.fields()) {
            columns.push_back({field.name, field.type, field.size});
        }
        data.own(keel::data_wrappers::v2::DataTable(columns, bytes.size() / row_size, bytes));
    } else if (type <= static_cast<std::uint32_t>(DataSetType::Double)) {
        data.own(std::vector<unsigned char>(bytes.begin(), bytes.end()), dataset_type, rows, cols);
    } else {
        throw std::runtime_error("cannot set a dataset of type " + std::to_string(type) + " from bytes");
    }
    // Reached only when construction succeeded; it replaces whatever dataset the key held.
    get_readholder().datasets[dataset_key] = std::move(data);
}

void Read::clear() { get_readholder().clear(); }

bool Read::has_alignment_data() const {
    return interfaces::ReadAlignmentHelper::read_holder_contains_alignment_data(get_readholder());
}

std::vector<Read::AlignmentSamLine> Read::extract_sam_and_bed_lines(float threshold_percent) const {
    const ReadHolder& holder = get_readholder();
    // The move-table tag is requested only when a movement dataset exists, whatever its type.
    const bool add_moves = holder.datasets.count(ReadHolder::dataset::movement) != 0;
    auto lines = interfaces::ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(
        holder, modbase_threshold_to_byte(threshold_percent), add_moves);
    std::vector<AlignmentSamLine> result;
    result.reserve(lines.size());
    for (auto& line : lines) {
        result.push_back({std::move(line.sam_line), std::move(line.bed_lines)});
    }
    return result;
}

std::string to_string(Read::Priority priority) {
    // The switch has no default, so any other value falls out to the fallback name below.
    switch (priority) {
        case Read::HIGH_PRIORITY: return "HIGH_PRIORITY";
        case Read::MEDIUM_PRIORITY: return "MEDIUM_PRIORITY";
        case Read::LOW_PRIORITY: return "LOW_PRIORITY";
    }
    return "invalid_priority_value";
}

std::uint8_t modbase_threshold_to_byte(float threshold_percent) {
    // Computed in double so that thresholds such as 50 land exactly on 128.
    const double scaled = std::trunc(static_cast<double>(threshold_percent) / 100.0 * 256.0);
    // Written as a negated comparison so that NaN, which compares false, returns 0 along with zero
    // and negative thresholds.
    if (!(scaled > 0.0)) {
        return 0;
    }
    return scaled >= 255.0 ? 255 : static_cast<std::uint8_t>(scaled);
}

}  // namespace apps
