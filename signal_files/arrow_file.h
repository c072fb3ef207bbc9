#pragma once
// A reader of Arrow IPC files held in memory, as far as POD5 files use them: a schema of
// columns, dictionary batches and record batches of fixed-width, binary, string, list, struct
// and map columns. Nothing is copied: arrays point into the bytes given, which must outlive
// the file. Every offset and length is checked against the bytes before use, so a damaged
// file gives an error, never a read outside them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferry_files::arrow {

using Bytes = std::span<const std::uint8_t>;

// `size` bytes at `at`, copied into `storage` unless they start on an 8-byte boundary.
const std::uint8_t* aligned(const std::uint8_t* at, std::size_t size, std::vector<std::uint64_t>& storage);

// The kinds of column this reader knows; every other kind is `other` (its column can be
// skipped but not read).
enum class Kind { null, integer, floating, boolean, binary, utf8, large_binary, large_utf8, fixed_binary, list,
                  large_list, structure, map, timestamp, other };

struct Column {
    std::string name;
    Kind kind = Kind::other;
    int bit_width = 0;        // integer and floating (16, 32, 64), fixed_binary (bytes * 8), timestamp 64
    bool is_signed = false;   // integer
    int time_unit = 0;        // timestamp: 0 s, 1 ms, 2 us, 3 ns
    // A dictionary-encoded column: the dictionary's id, and the integer type of the indices
    // that the column holds (its kind is the kind of the dictionary's values).
    std::optional<std::int64_t> dictionary;
    int index_width = 0;
    bool index_signed = false;
    int buffers = 0;          // buffers of the column itself in a batch, children not counted
    std::vector<Column> children;
};

// One column of one batch: its length and buffers, and its children's arrays.
struct Array {
    const Column* column = nullptr;
    std::int64_t length = 0;
    std::int64_t null_count = 0;
    Bytes validity;  // empty when no value is null
    Bytes offsets;   // 32-bit (binary, utf8, list, map) or 64-bit (large_*) offsets; length + 1 of them
    Bytes values;    // fixed-width values, or the bytes of binary and text
    std::vector<Array> children;

    bool is_null(std::int64_t row) const;
    // The value as a signed or unsigned integer of any width (dictionary indices too); nullopt
    // for a null, a row out of range or a column of another kind.
    std::optional<std::int64_t> integer(std::int64_t row) const;
    std::optional<double> floating(std::int64_t row) const;
    // The bytes of a binary, text or fixed-size binary value.
    std::optional<std::string_view> bytes(std::int64_t row) const;
    // The rows [first, last) of children[0] that a list or map value spans, checked against
    // the child's length.
    std::optional<std::pair<std::int64_t, std::int64_t>> range(std::int64_t row) const;
};

class RecordBatch {
public:
    std::int64_t rows() const { return m_rows; }
    // Arrays in schema order.
    const std::vector<Array>& arrays() const { return m_arrays; }
    const Array& array(std::size_t column) const { return m_arrays[column]; }

private:
    friend class File;
    std::int64_t m_rows = 0;
    std::vector<Array> m_arrays;
};

class File {
public:
    File() = default;
    // Arrays point at the columns: a file is not copied.
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&&) = default;
    File& operator=(File&&) = default;

    // Reads the footer and schema of an Arrow IPC file, and its dictionaries.
    bool open(Bytes bytes, std::string& error);

    const std::vector<Column>& columns() const { return m_columns; }
    // The top-level column of that name and kind, or -1.
    int find(std::string_view name, Kind kind) const;

    std::size_t batch_count() const { return m_batches.size(); }
    // The rows of a record batch from its header alone.
    bool batch_rows(std::size_t batch, std::int64_t& rows, std::string& error) const;
    bool read_batch(std::size_t batch, RecordBatch& out, std::string& error) const;

    // The text of entry `index` of a dictionary (text dictionaries; deltas appended in order).
    std::optional<std::string_view> dictionary_text(std::int64_t id, std::int64_t index) const;

private:
    struct Block {
        std::int64_t offset = 0;
        std::int32_t metadata_length = 0;
        std::int64_t body_length = 0;
    };
    // The message of a block, verified, and its body. The message may be copied into
    // `storage` (FlatBuffers are read aligned; a damaged file may place them anywhere).
    // The record batch of one block (an ipc::RecordBatch), its bytes held in `storage` where
    // they had to be aligned; null with the reason in `error`.
    const void* record_batch(std::size_t batch, std::vector<std::uint64_t>& storage, Bytes& body,
                             std::string& error) const;
    bool message(const Block& block, std::vector<std::uint64_t>& storage, const void*& header, Bytes& body,
                 std::string& error) const;
    bool load_arrays(const void* record_batch, Bytes body, const std::vector<Column>& columns, std::int64_t rows,
                     std::vector<Array>& arrays, std::string& error) const;

    Bytes m_bytes;
    std::vector<Column> m_columns;
    std::vector<Block> m_batches;
    std::map<std::int64_t, std::vector<Array>> m_dictionaries;
    std::map<std::int64_t, std::vector<Column>> m_dictionary_columns;
};

}  // namespace ferry_files::arrow
