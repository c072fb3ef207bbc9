#pragma once
// One read as the exported interface hands it around: the caller fills it (tag, metadata,
// raw signal) and passes it to a client; finished reads come back as Read objects with the
// called sequence, qualities and the rest, and render their own SAM records and BED lines.
//
// A Read owns the library's read model object on the heap, so that the layout of that
// object is not part of the interface. Host programs use the accessors below; the read
// model itself (get_readholder, get_datasets) is for code built inside the library's tree.

#include "common/export.h"
#include "data_wrappers/metadata.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace interfaces {
class ReadHolder;
}

namespace apps {

class READFERRY_API Read {
public:
    // How urgently the read is wanted back. get_priority() reports a stored value outside
    // these three as -1.
    enum Priority : std::int32_t {
        HIGH_PRIORITY = 0,
        MEDIUM_PRIORITY = 1,
        LOW_PRIORITY = 2,
    };

    // One SAM record (no line terminator) and the BED lines of that alignment.
    struct AlignmentSamLine {
        std::string sam_line;
        std::vector<std::string> bed_lines;
    };

    // An empty read: tag 0, sub tag 0, MEDIUM_PRIORITY, no metadata, no data.
    Read();
    // Moving leaves the source without a read model object. A moved-from Read reads as an
    // empty one and gets a fresh object when it is next changed.
    Read(Read&& other) noexcept;
    Read& operator=(Read&& other) noexcept;
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    ~Read();

    // The caller's identifier of the read, unique per client; the low 32 bits reach the server.
    unsigned long get_read_tag() const;
    void set_read_tag(unsigned long tag);
    // 0 for a read as passed in; the piece number of a read that the server split.
    unsigned long get_sub_tag() const;
    Priority get_priority() const;
    // 0, 1 or 2 is stored; -1 stores MEDIUM_PRIORITY; any other value changes nothing. A
    // client overwrites it with its own priority when the read is passed.
    void set_priority(Priority priority);

    // Scalar facts of the read: "read_id" (text), "daq_offset", "daq_scaling", "sampling_rate"
    // (float), "start_time" (unsigned 64-bit) going in; the called results coming out.
    keel::data_wrappers::v2::Metadata& get_metadata();
    const keel::data_wrappers::v2::Metadata& get_metadata() const;
    // A metadata value as display text; empty when absent.
    std::string get_by_name(const std::string& key) const;

    // The raw signal, one signed 16-bit value per sample in acquisition units.
    void set_raw_data(std::vector<std::int16_t> samples);
    // Empty when the read has no raw signal. Valid until the read is changed or passed.
    std::span<const std::int16_t> get_raw_data() const;
    // The called bases and their quality characters (Phred + 33); empty before calling.
    std::string get_sequence() const;
    std::string get_qstring() const;
    // The move table, one byte per model-stride step; empty unless moves were asked for.
    std::span<const std::uint8_t> get_movement() const;

    // Back to an empty read.
    void clear();

    // Whether the read carries alignment results.
    bool has_alignment_data() const;
    // The read's SAM records with their BED lines: one per alignment, or one unmapped
    // record (SEQ and QUAL "*" for a read returned too short to call). `threshold_percent` is the modified-base call threshold in percent; values
    // outside 0..<100 are clamped to the ends of the 8-bit scale. The move-table tag is
    // added when the read has a move table.
    std::vector<AlignmentSamLine> extract_sam_and_bed_lines(float threshold_percent) const;

    // A read-only look at one dataset of the read, for bindings that copy datasets into
    // containers of their own (the Python module). Numbers are those of the read model:
    // `key` 0 raw_data, 1 sequence, 2 qstring, 3 movement, 4 base_mod_probs,
    // 5 align_results; `type` 0 Int8, 1 Int16, 2 Int32, 3 Int64, 4 UInt8, 5 UInt16,
    // 6 UInt32, 7 UInt64, 8 Float, 9 Double, 10 FixedString, 11 String, 12 Table, 13 None.
    struct DatasetView {
        std::uint32_t key = 0;
        std::uint32_t type = 13;
        std::uint64_t element_size = 0;  // bytes per element; per row for a table
        std::uint64_t count = 0;         // elements; rows for a table
        std::uint64_t rows = 0;          // matrix shape; both 0 unless the dataset is a matrix
        std::uint64_t cols = 0;
        const void* data = nullptr;      // first element (first row of a table); may be null when empty
        std::string_view text;           // the text of a String dataset
        std::string first_column;        // the name of a table's first column; empty otherwise
    };
    // Every dataset of the read in key order. Valid until the read is changed or passed.
    std::vector<DatasetView> get_dataset_views() const;
    // Replaces dataset `key` by a copy of `bytes`: as text for String (11); as whole
    // elements of a numeric `type` (0-9), a rows x cols matrix when those are not 0; as the
    // rows of an alignment table for Table (12) with key 5 (320 bytes a row, the layout of
    // the read model's alignment table). Throws std::runtime_error for anything else, for
    // bytes that are not whole elements or rows, or a shape that does not match.
    void set_dataset(std::uint32_t key, std::uint32_t type, std::span<const unsigned char> bytes,
                     std::uint64_t rows = 0, std::uint64_t cols = 0);

    // The read model object. Needs the library's internal headers to be of use.
    interfaces::ReadHolder& get_readholder();
    const interfaces::ReadHolder& get_readholder() const;
    // Replaces the read model object by one moved from the argument.
    void set_readholder(interfaces::ReadHolder holder);
    // The read model's datasets (a template only so that this header need not define the
    // read model; it works where "interfaces/read_holder.h" is included).
    template <typename Holder = interfaces::ReadHolder>
    auto& get_datasets() {
        return static_cast<Holder&>(get_readholder()).datasets;
    }
    template <typename Holder = interfaces::ReadHolder>
    const auto& get_datasets() const {
        return static_cast<const Holder&>(get_readholder()).datasets;
    }

private:
    std::unique_ptr<interfaces::ReadHolder> m_holder;
};

// "HIGH_PRIORITY", "MEDIUM_PRIORITY", "LOW_PRIORITY"; "invalid_priority_value" otherwise.
READFERRY_API std::string to_string(Read::Priority priority);

// The modified-base threshold in percent on the 8-bit scale of the SAM writer: the
// truncation of threshold / 100 * 256, clamped to 0..255 (NaN gives 0).
READFERRY_API std::uint8_t modbase_threshold_to_byte(float threshold_percent);

}  // namespace apps
