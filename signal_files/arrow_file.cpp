/*
 * Reads an Arrow IPC file held in memory, copying none of its data. `open` checks the ARROW1 marks
 * at both ends and verifies the FlatBuffers footer. It then turns the schema's fields into a tree
 * of `Column` descriptions through `read_column`, keeps the record-batch and dictionary blocks,
 * and loads every dictionary batch at once. Record batches are read on request: `message` locates
 * and verifies a block's metadata, `record_batch` takes its RecordBatch header, and `load_arrays`
 * lets a `BatchWalk` consume field nodes and buffers depth first in schema order. The resulting
 * `Array` spans point into the file's bytes, and their column pointers point into `m_columns` or
 * `m_dictionary_columns`.
 */
#include "signal_files/arrow_file.h"

#include "signal_files/arrow_ipc_generated.h"

#include <flatbuffers/flatbuffers.h>

#include <cstring>

namespace ferry_files::arrow {
namespace ipc = ferry_files::arrow_ipc;

namespace {

// The mark the file must begin and end with. `magic_size` leaves out the literal's terminating
// null, so only the six letters are compared.
constexpr char magic[] = "ARROW1";
constexpr std::size_t magic_size = 6;
// Nesting deeper than this is no POD5 table; it bounds the recursion on a hostile schema.
constexpr int max_depth = 16;

// Reads a T from any address by copying it, so a value at an odd offset in the file is read
// without an aligned access.
template <typename T>
T load(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Element `index` of a vector of structs, copied: a damaged file may misalign them.
template <typename T>
T struct_at(const flatbuffers::Vector<const T*>* vector, flatbuffers::uoffset_t index) {
    T value;
    std::memcpy(static_cast<void*>(&value), vector->Data() + static_cast<std::size_t>(index) * sizeof(T), sizeof(T));
    return value;
}

// Falls back to the numeric value when the generated name table gives no name, or an empty one,
// for the type, so an unknown type still gets a readable message.
std::string type_name(ipc::Type type) {
    const char* name = ipc::EnumNameType(type);
    return name != nullptr && *name != '\0' ? name : "type " + std::to_string(static_cast<int>(type));
}

// Fills `column` from one schema field and then, recursively, its children; `depth` is 0 for
// top-level fields. `buffers` is the count that `BatchWalk` consumes for each node, so a wrong
// count here would shift every later column of a batch. On failure it returns false with the
// reason in `error`, and `column` may be left partly filled.
bool read_column(const ipc::Field* field, int depth, Column& column, std::string& error) {
    if (field == nullptr || depth > max_depth) {
        error = "the schema nests too deeply or lacks a field";
        return false;
    }
    // A field without a name gets an empty name rather than an error.
    column.name = field->name() != nullptr ? field->name()->str() : std::string();
    if (field->type() == nullptr) {
        error = "column " + column.name + " has no type";
        return false;
    }
    switch (field->type_type()) {
    case ipc::Type::Null: column.kind = Kind::null; column.buffers = 0; break;
    case ipc::Type::Int: {
        const auto* type = field->type_as_Int();
        column.kind = Kind::integer;
        column.bit_width = type->bit_width();
        column.is_signed = type->is_signed();
        column.buffers = 2;
        break;
    }
    case ipc::Type::FloatingPoint: {
        const auto precision = field->type_as_FloatingPoint()->precision();
        column.kind = Kind::floating;
        // Double gives 64 bits and Single gives 32; any other precision gives 16, which
        // `Array::floating` then declines to read.
        column.bit_width = precision == ipc::Precision::Double ? 64 : precision == ipc::Precision::Single ? 32 : 16;
        column.buffers = 2;
        break;
    }
    case ipc::Type::Bool: column.kind = Kind::boolean; column.buffers = 2; break;
    case ipc::Type::Binary: column.kind = Kind::binary; column.buffers = 3; break;
    case ipc::Type::Utf8: column.kind = Kind::utf8; column.buffers = 3; break;
    case ipc::Type::LargeBinary: column.kind = Kind::large_binary; column.buffers = 3; break;
    case ipc::Type::LargeUtf8: column.kind = Kind::large_utf8; column.buffers = 3; break;
    case ipc::Type::FixedSizeBinary: {
        const int bytes = field->type_as_FixedSizeBinary()->byte_width();
        // With the 1 MiB bound, `bytes * 8` stays at most 2^23, so `bit_width` fits in an int. For
        // example, a 16-byte width is stored as `bit_width` 128.
        if (bytes <= 0 || bytes > (1 << 20)) {
            error = "column " + column.name + ": fixed-size binary of " + std::to_string(bytes) + " bytes";
            return false;
        }
        column.kind = Kind::fixed_binary;
        column.bit_width = bytes * 8;
        column.buffers = 2;
        break;
    }
    case ipc::Type::List: column.kind = Kind::list; column.buffers = 2; break;
    case ipc::Type::LargeList: column.kind = Kind::large_list; column.buffers = 2; break;
    case ipc::Type::Struct_: column.kind = Kind::structure; column.buffers = 1; break;
    case ipc::Type::Map: column.kind = Kind::map; column.buffers = 2; break;
    case ipc::Type::Timestamp:
        column.kind = Kind::timestamp;
        column.bit_width = 64;
        column.time_unit = static_cast<int>(field->type_as_Timestamp()->unit());
        column.buffers = 2;
        break;
    // Kinds this reader skips but must know the buffers of.
    case ipc::Type::Decimal:
    case ipc::Type::Date:
    case ipc::Type::Time:
    case ipc::Type::Interval:
    case ipc::Type::Duration: column.buffers = 2; break;
    case ipc::Type::FixedSizeList: column.buffers = 1; break;
    // A dense union is given two buffers and a sparse union one.
    case ipc::Type::Union:
        column.buffers = field->type_as_Union()->mode() == ipc::UnionMode::Dense ? 2 : 1;
        break;
    default: error = "column " + column.name + " has an unknown type (" + type_name(field->type_type()) + ")"; return false;
    }
    // Dictionary encoding sets `buffers` to 2 (validity and indices) whatever the value type,
    // because the batch holds only indices. The kind stays the value type, which `open` uses to
    // build the dictionary's own column. A missing index type counts as signed 32-bit.
    if (const auto* dictionary = field->dictionary()) {
        const auto* index = dictionary->index_type();
        column.dictionary = dictionary->id();
        column.index_width = index != nullptr ? index->bit_width() : 32;
        column.index_signed = index == nullptr || index->is_signed();
        column.buffers = 2;
        if (column.index_width != 8 && column.index_width != 16 && column.index_width != 32 && column.index_width != 64) {
            error = "column " + column.name + ": dictionary indices of " + std::to_string(column.index_width) + " bits";
            return false;
        }
    }
    // Children are read for every kind. The first failure anywhere in the subtree ends the whole
    // read with its message.
    if (const auto* children = field->children()) {
        for (const auto* child : *children) {
            column.children.emplace_back();
            if (!read_column(child, depth + 1, column.children.back(), error)) {
                return false;
            }
        }
    }
    // Lists and maps need exactly one child, because `Array::range` reads offsets against
    // `children[0]`.
    const bool one_child = column.kind == Kind::list || column.kind == Kind::large_list || column.kind == Kind::map;
    if (one_child && column.children.size() != 1) {
        error = "column " + column.name + " is a list without one child column";
        return false;
    }
    // This limits integer and timestamp widths to 8, 16, 32 or 64 bits, the only widths that
    // `Array::integer` decodes and that `holds` divides by. A 12-bit width, for instance, would
    // give a stride of 1 byte.
    if ((column.kind == Kind::integer || column.kind == Kind::timestamp) &&
        (column.bit_width != 8 && column.bit_width != 16 && column.bit_width != 32 && column.bit_width != 64)) {
        error = "column " + column.name + ": integers of " + std::to_string(column.bit_width) + " bits";
        return false;
    }
    return true;
}

// Whether `values` holds `length` fixed-width values of the column (compared by division, so
// that no product overflows).
bool holds(const Column& column, std::int64_t length, Bytes values) {
    // Examples: an int32 column of 10 rows needs 40 bytes, and 10 <= 40 / 4 holds while 10 <= 39 /
    // 4 = 9 fails. A boolean column of 10 rows needs (10 + 7) / 8 = 2 bytes. Kinds not listed pass
    // here; their buffers are checked in `place` or per row.
    const auto size = static_cast<std::int64_t>(values.size());
    if (column.dictionary) {
        return length <= size / (column.index_width / 8);
    }
    switch (column.kind) {
    case Kind::integer:
    case Kind::floating:
    case Kind::timestamp:
    case Kind::fixed_binary: return length <= size / (column.bit_width / 8);
    case Kind::boolean: return (length + 7) / 8 <= size;
    default: return true;
    }
}

// Walks the nodes and buffers of a batch in the order the columns are given.
class BatchWalk {
public:
    // `m_node` and `m_buffer` are cursors shared by all calls on one walk. Columns must therefore
    // be visited in schema order, each column's own buffers before its children's, and a walk
    // serves one batch only.
    BatchWalk(const ipc::RecordBatch* batch, Bytes body) : m_batch(batch), m_body(body) {}

    // Takes the next field node for `column`, then `column.buffers` buffer descriptors,
    // bounds-checks each against the body, and hands them to `place` before recursing into the
    // children. `depth` bounds this recursion as well as the schema's.
    bool array(const Column& column, int depth, Array& out, std::string& error) {
        const auto* nodes = m_batch->nodes();
        const auto* buffers = m_batch->buffers();
        if (nodes == nullptr || m_node >= nodes->size()) {
            error = "column " + column.name + ": the batch has too few field nodes";
            return false;
        }
        // The cursor advances before the checks below; after any failure the walk is abandoned,
        // not resumed.
        const auto node = struct_at(nodes, m_node++);
        out.column = &column;
        out.length = node.length();
        out.null_count = node.null_count();
        // No column is longer than 2^48 rows; the bound keeps the size arithmetic below from
        // overflowing.
        if (out.length < 0 || out.length > (std::int64_t{1} << 48) || out.null_count < 0 ||
            out.null_count > out.length) {
            error = "column " + column.name + ": bad length or null count";
            return false;
        }
        std::vector<Bytes> own;
        for (int i = 0; i < column.buffers; ++i) {
            if (buffers == nullptr || m_buffer >= buffers->size()) {
                error = "column " + column.name + ": the batch has too few buffers";
                return false;
            }
            const auto buffer = struct_at(buffers, m_buffer++);
            // The offset is checked first, so that `m_body.size() - offset` cannot wrap. For
            // example, with a 100-byte body, offset 90 and length 20, the check 20 > 10 rejects
            // the buffer.
            if (buffer.offset() < 0 || buffer.length() < 0 ||
                static_cast<std::uint64_t>(buffer.offset()) > m_body.size() ||
                static_cast<std::uint64_t>(buffer.length()) > m_body.size() - static_cast<std::uint64_t>(buffer.offset())) {
                error = "column " + column.name + ": a buffer lies outside the batch";
                return false;
            }
            own.push_back(m_body.subspan(static_cast<std::size_t>(buffer.offset()), static_cast<std::size_t>(buffer.length())));
        }
        if (!place(column, own, out, error)) {
            return false;
        }
        if (column.dictionary) {
            return true;  // the children are the dictionary's, if any
        }
        if (depth > max_depth) {
            error = "the batch nests too deeply";
            return false;
        }
        for (const auto& child : column.children) {
            out.children.emplace_back();
            if (!array(child, depth + 1, out.children.back(), error)) {
                return false;
            }
        }
        // Each field of a struct must have at least the struct's rows, so a row that is valid for
        // the struct is valid for every field.
        if (column.kind == Kind::structure) {
            for (const auto& child : out.children) {
                if (child.length < out.length) {
                    error = "column " + column.name + ": a field is shorter than its struct";
                    return false;
                }
            }
        }
        return true;
    }

private:
    // Assigns validity, offsets and values from `own`, which holds exactly `column.buffers` spans,
    // and checks their sizes against `out.length`. The indices used (`own[1]` for two buffers,
    // `own[2]` for three) follow the counts that `read_column` set.
    static bool place(const Column& column, const std::vector<Bytes>& own, Array& out, std::string& error) {
        const auto bad = [&](const char* what) {
            error = "column " + column.name + ": " + what;
            return false;
        };
        if (column.buffers == 0) {
            return true;
        }
        // The first buffer of every kind read here is the validity bitmap; empty when nothing is null.
        out.validity = own[0];
        // A bitmap that is present needs one bit per row: 10 rows need (10 + 7) / 8 = 2 bytes.
        if (!out.validity.empty() && static_cast<std::int64_t>(out.validity.size()) < (out.length + 7) / 8) {
            return bad("the validity bitmap is too short");
        }
        if (out.validity.empty() && out.null_count > 0) {
            return bad("nulls without a validity bitmap");
        }
        // Only the indices are checked for an encoded column; the kind switch below would treat
        // its buffers as the value type's.
        if (column.dictionary) {
            out.values = own[1];
            return holds(column, out.length, out.values) || bad("the dictionary indices are too short");
        }
        switch (column.kind) {
        case Kind::integer:
        case Kind::floating:
        case Kind::boolean:
        case Kind::timestamp:
        case Kind::fixed_binary:
            out.values = own[1];
            return holds(column, out.length, out.values) || bad("the values are too short");
        case Kind::binary:
        case Kind::utf8:
        case Kind::large_binary:
        case Kind::large_utf8:
            // Binary and text keep their bytes in the third buffer and then share the offsets
            // check with lists. The byte buffer's size is checked per row in `offsets_range`.
            out.values = own[2];
            [[fallthrough]];
        case Kind::list:
        case Kind::large_list:
        case Kind::map: {
            out.offsets = own[1];
            // Large kinds use 8-byte offsets and the others 4 (maps included). For example, 3 utf8
            // rows need (3 + 1) * 4 = 16 bytes of offsets.
            const bool large = column.kind == Kind::large_binary || column.kind == Kind::large_utf8 ||
                               column.kind == Kind::large_list;
            const std::int64_t width = large ? 8 : 4;
            // An empty array may leave its offsets out.
            if (out.length > 0 && static_cast<std::int64_t>(out.offsets.size()) < (out.length + 1) * width) {
                return bad("the offsets are too short");
            }
            return true;
        }
        default: return true;
        }
    }

    const ipc::RecordBatch* m_batch;
    Bytes m_body;
    flatbuffers::uoffset_t m_node = 0;
    flatbuffers::uoffset_t m_buffer = 0;
};

// Reads offset `index` without a bound. Callers keep `index` at or below `length`, and `place`
// made sure the offsets buffer covers that many whenever `length > 0`.
std::int64_t offset_at(const Array& array, std::int64_t index) {
    const bool large = array.column->kind == Kind::large_binary || array.column->kind == Kind::large_utf8 ||
                       array.column->kind == Kind::large_list;
    return large ? load<std::int64_t>(array.offsets.data() + index * 8)
                 : load<std::int32_t>(array.offsets.data() + index * 4);
}

// The range [first, last) that offsets `row` and `row + 1` give, within `limit`.
std::optional<std::pair<std::int64_t, std::int64_t>> offsets_range(const Array& array, std::int64_t row,
                                                                   std::int64_t limit) {
    // `row < length` also implies `length > 0`, so the offsets were size-checked in `place`.
    if (row < 0 || row >= array.length || array.is_null(row)) {
        return std::nullopt;
    }
    const std::int64_t first = offset_at(array, row);
    const std::int64_t last = offset_at(array, row + 1);
    // For example, offsets 0 and 5 against a 3-byte limit give `last > limit`, so the row yields
    // nothing rather than a read past the bytes.
    if (first < 0 || last < first || last > limit) {
        return std::nullopt;
    }
    return std::make_pair(first, last);
}

}  // namespace

// FlatBuffers metadata is verified and read at the same pointer, so it is first moved to an 8-byte
// boundary if needed. `storage` is rounded up to whole words (13 bytes take 2 words), and the
// returned pointer lasts only until `storage` is reassigned.
const std::uint8_t* aligned(const std::uint8_t* at, std::size_t size, std::vector<std::uint64_t>& storage) {
    if (reinterpret_cast<std::uintptr_t>(at) % 8 == 0) {
        return at;
    }
    storage.assign((size + 7) / 8, 0);
    std::memcpy(storage.data(), at, size);
    return reinterpret_cast<const std::uint8_t*>(storage.data());
}

// A null-kind column is null in every row, and with no bitmap no row is null. Otherwise bit `row %
// 8` of byte `row / 8` is read, least significant bit first, so row 10 is bit 2 of byte 1. The row
// is not range-checked here.
bool Array::is_null(std::int64_t row) const {
    if (column != nullptr && column->kind == Kind::null) {
        return true;
    }
    if (validity.empty()) {
        return false;
    }
    return (validity[static_cast<std::size_t>(row / 8)] & (1u << (row % 8))) == 0;
}

// An encoded column yields its dictionary index (the value `dictionary_text` takes), decoded with
// the index width and sign. Values are `width / 8` bytes apart, so row 3 of an int16 column starts
// at byte 6.
std::optional<std::int64_t> Array::integer(std::int64_t row) const {
    if (column == nullptr || row < 0 || row >= length || is_null(row)) {
        return std::nullopt;
    }
    int width = column->bit_width;
    bool is_signed = column->is_signed;
    if (column->dictionary) {
        width = column->index_width;
        is_signed = column->index_signed;
    } else if (column->kind != Kind::integer && column->kind != Kind::timestamp) {
        return std::nullopt;
    }
    const std::uint8_t* at = values.data() + row * (width / 8);
    switch (width) {
    case 8: return is_signed ? std::int64_t{load<std::int8_t>(at)} : std::int64_t{load<std::uint8_t>(at)};
    case 16: return is_signed ? std::int64_t{load<std::int16_t>(at)} : std::int64_t{load<std::uint16_t>(at)};
    case 32: return is_signed ? std::int64_t{load<std::int32_t>(at)} : std::int64_t{load<std::uint32_t>(at)};
    default: return load<std::int64_t>(at);  // unsigned 64-bit values past 2^63 come back negative
    }
}

std::optional<double> Array::floating(std::int64_t row) const {
    // Dictionary-encoded floating columns are refused, because `values` then holds indices rather
    // than floats.
    if (column == nullptr || column->kind != Kind::floating || column->dictionary || row < 0 || row >= length ||
        is_null(row)) {
        return std::nullopt;
    }
    switch (column->bit_width) {
    case 32: return load<float>(values.data() + row * 4);
    case 64: return load<double>(values.data() + row * 8);
    default: return std::nullopt;  // half precision: no POD5 column has it
    }
}

// A fixed-size value is a slice of `values` at row times the width: with 16-byte values, row 2
// spans bytes 32 to 48. Variable-width values come from `offsets_range` against the size of
// `values`.
std::optional<std::string_view> Array::bytes(std::int64_t row) const {
    if (column == nullptr || column->dictionary || row < 0 || row >= length || is_null(row)) {
        return std::nullopt;
    }
    if (column->kind == Kind::fixed_binary) {
        const std::size_t width = static_cast<std::size_t>(column->bit_width / 8);
        return std::string_view(reinterpret_cast<const char*>(values.data()) + static_cast<std::size_t>(row) * width, width);
    }
    if (column->kind != Kind::binary && column->kind != Kind::utf8 && column->kind != Kind::large_binary &&
        column->kind != Kind::large_utf8) {
        return std::nullopt;
    }
    const auto span = offsets_range(*this, row, static_cast<std::int64_t>(values.size()));
    if (!span) {
        return std::nullopt;
    }
    return std::string_view(reinterpret_cast<const char*>(values.data()) + span->first,
                            static_cast<std::size_t>(span->second - span->first));
}

// The limit is the child's length, so the rows returned can index `children[0]` directly.
std::optional<std::pair<std::int64_t, std::int64_t>> Array::range(std::int64_t row) const {
    if (column == nullptr ||
        (column->kind != Kind::list && column->kind != Kind::large_list && column->kind != Kind::map) ||
        children.size() != 1) {
        return std::nullopt;
    }
    return offsets_range(*this, row, children[0].length);
}

// `m_bytes` is set first because `message` reads from it. The steps run in order: marks, footer,
// schema, columns, blocks, dictionaries. A failed open returns with whatever state was already
// built.
bool File::open(Bytes bytes, std::string& error) {
    m_bytes = bytes;
    const std::size_t size = bytes.size();
    // Inputs under 18 bytes are rejected before anything else is read from them.
    if (size < 8 + 10 || std::memcmp(bytes.data(), magic, magic_size) != 0 ||
        std::memcmp(bytes.data() + size - magic_size, magic, magic_size) != 0) {
        error = "not an Arrow file (no ARROW1 marks)";
        return false;
    }
    // The footer's length is the int32 just before the trailing mark, and the footer lies directly
    // before that length.
    const std::int32_t footer_length = load<std::int32_t>(bytes.data() + size - magic_size - 4);
    // Keeping the length at most `size - 18` places the footer's start, at `size - 10 -
    // footer_length`, at or after byte 8.
    if (footer_length <= 0 || static_cast<std::size_t>(footer_length) > size - 8 - 10) {
        error = "the Arrow footer's length is out of bounds";
        return false;
    }
    std::vector<std::uint64_t> footer_storage;
    const std::uint8_t* footer_bytes = aligned(bytes.data() + size - magic_size - 4 - footer_length,
                                               static_cast<std::size_t>(footer_length), footer_storage);
    // Verification comes before `GetRoot`, so the accessors used afterwards stay within the
    // footer's bytes.
    flatbuffers::Verifier verifier(footer_bytes, static_cast<std::size_t>(footer_length));
    if (!verifier.VerifyBuffer<ipc::Footer>(nullptr)) {
        error = "the Arrow footer is damaged";
        return false;
    }
    const auto* footer = flatbuffers::GetRoot<ipc::Footer>(footer_bytes);
    const auto* schema = footer->schema();
    if (schema == nullptr || schema->fields() == nullptr) {
        error = "the Arrow file has no schema";
        return false;
    }
    // `load` copies values in host byte order, so only files marked little-endian are accepted.
    if (schema->endianness() != ipc::Endianness::Little) {
        error = "the Arrow file is big-endian";
        return false;
    }
    m_columns.clear();
    m_columns.reserve(schema->fields()->size());
    for (const auto* field : *schema->fields()) {
        m_columns.emplace_back();
        if (!read_column(field, 0, m_columns.back(), error)) {
            return false;
        }
    }
    // Each `Block` is copied out of the footer, because `footer_storage` may hold the footer and
    // is gone once `open` returns.
    const auto blocks = [](const flatbuffers::Vector<const ipc::Block*>* from) {
        std::vector<Block> out;
        if (from != nullptr) {
            for (flatbuffers::uoffset_t i = 0; i < from->size(); ++i) {
                const auto block = struct_at(from, i);
                out.push_back({block.offset(), block.metadata_length(), block.body_length()});
            }
        }
        return out;
    };
    m_batches = blocks(footer->record_batches());

    // The dictionaries' values: a column's type without its dictionary encoding.
    m_dictionaries.clear();
    m_dictionary_columns.clear();
    std::vector<const Column*> encoded;
    for (const auto& column : m_columns) {
        if (column.dictionary) {
            encoded.push_back(&column);
        }
    }
    // A dictionary's values column is the encoded column without its encoding, with `buffers`
    // recomputed for its kind: 3 for binary and text, 2 otherwise. The first column with a given
    // id sets it. Map nodes do not move, so `Array::column` pointers into these vectors stay
    // valid.
    for (const auto* column : encoded) {
        Column values = *column;
        values.dictionary.reset();
        values.buffers = values.kind == Kind::utf8 || values.kind == Kind::binary || values.kind == Kind::large_utf8 ||
                                 values.kind == Kind::large_binary
                             ? 3
                             : 2;
        auto& columns = m_dictionary_columns[*column->dictionary];
        if (columns.empty()) {
            columns.push_back(std::move(values));
        }
    }
    std::vector<std::uint64_t> storage;
    // Each dictionary block must hold a DictionaryBatch whose data is a one-column record batch.
    // It is loaded against the one-element column list, so `arrays[0]` holds its values. `storage`
    // is reused from one block to the next.
    for (const auto& block : blocks(footer->dictionaries())) {
        const void* header = nullptr;
        Bytes body;
        if (!message(block, storage, header, body, error)) {
            return false;
        }
        const auto* message_table = static_cast<const ipc::Message*>(header);
        const auto* batch = message_table->header_as_DictionaryBatch();
        if (batch == nullptr || batch->data() == nullptr) {
            error = "a dictionary block holds no dictionary batch";
            return false;
        }
        const auto columns = m_dictionary_columns.find(batch->id());
        if (columns == m_dictionary_columns.end()) {
            continue;  // a dictionary no column uses
        }
        std::vector<Array> arrays;
        if (!load_arrays(batch->data(), body, columns->second, batch->data()->length(), arrays, error)) {
            error = "dictionary " + std::to_string(batch->id()) + ": " + error;
            return false;
        }
        auto& parts = m_dictionaries[batch->id()];
        // A batch that is not a delta replaces the earlier parts for its id, and a delta appends
        // one; `dictionary_text` walks the parts in order.
        if (!batch->is_delta()) {
            parts.clear();
        }
        parts.push_back(std::move(arrays[0]));
    }
    return true;
}

// Only top-level columns are searched, and the first match in schema order wins.
int File::find(std::string_view name, Kind kind) const {
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        if (m_columns[i].name == name && m_columns[i].kind == kind) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool File::message(const Block& block, std::vector<std::uint64_t>& storage, const void*& header, Bytes& body,
                   std::string& error) const {
    const std::size_t size = m_bytes.size();
    // Each bound subtracts only what has already been shown to fit, so no unsigned difference can
    // wrap. Requiring at least 8 bytes of metadata lets the prefix below be read.
    if (block.offset < 0 || block.metadata_length < 8 || block.body_length < 0 ||
        static_cast<std::uint64_t>(block.offset) > size ||
        static_cast<std::uint64_t>(block.metadata_length) > size - static_cast<std::uint64_t>(block.offset) ||
        static_cast<std::uint64_t>(block.body_length) >
            size - static_cast<std::uint64_t>(block.offset) - static_cast<std::uint64_t>(block.metadata_length)) {
        error = "a message block lies outside the Arrow file";
        return false;
    }
    const std::uint8_t* at = m_bytes.data() + block.offset;
    std::size_t prefix = 4;
    // A first word of 0xFFFFFFFF is followed by the length. Otherwise the first four bytes are the
    // length itself.
    if (load<std::uint32_t>(at) == 0xFFFFFFFFu) {
        prefix = 8;  // the continuation mark, then the length
    }
    const std::int32_t length = load<std::int32_t>(at + prefix - 4);
    // The length must fit in the metadata after the prefix; 8 bytes of metadata with an 8-byte
    // prefix leave none, and the block is rejected.
    if (length <= 0 || static_cast<std::size_t>(length) > static_cast<std::size_t>(block.metadata_length) - prefix) {
        error = "a message's length is out of bounds";
        return false;
    }
    const std::uint8_t* metadata = aligned(at + prefix, static_cast<std::size_t>(length), storage);
    flatbuffers::Verifier verifier(metadata, static_cast<std::size_t>(length));
    if (!verifier.VerifyBuffer<ipc::Message>(nullptr)) {
        error = "a message is damaged";
        return false;
    }
    header = flatbuffers::GetRoot<ipc::Message>(metadata);
    // The body follows the metadata directly and was bounds-checked above.
    body = m_bytes.subspan(static_cast<std::size_t>(block.offset + block.metadata_length),
                           static_cast<std::size_t>(block.body_length));
    return true;
}

bool File::load_arrays(const void* record_batch, Bytes body, const std::vector<Column>& columns, std::int64_t rows,
                       std::vector<Array>& arrays, std::string& error) const {
    const auto* batch = static_cast<const ipc::RecordBatch*>(record_batch);
    // Body buffers are used exactly as stored, so compressed batches cannot be read.
    if (batch->compression() != nullptr) {
        error = "compressed record batches are not read";
        return false;
    }
    BatchWalk walk(batch, body);
    arrays.clear();
    arrays.resize(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (!walk.array(columns[i], 0, arrays[i], error)) {
            return false;
        }
        // Every column must have at least the batch's rows, so any row below `rows` is in range
        // for each array.
        if (arrays[i].length < rows) {
            error = "column " + columns[i].name + " is shorter than its batch";
            return false;
        }
    }
    return true;
}

// The pointer returned may point into `storage` and is valid only while the caller keeps `storage`
// unchanged.
const void* File::record_batch(std::size_t batch, std::vector<std::uint64_t>& storage, Bytes& body,
                               std::string& error) const {
    const void* header = nullptr;
    if (batch >= m_batches.size() || !message(m_batches[batch], storage, header, body, error)) {
        return nullptr;
    }
    const auto* found = static_cast<const ipc::Message*>(header)->header_as_RecordBatch();
    if (found == nullptr || found->length() < 0) {
        error = "a record block holds no record batch";
        return nullptr;
    }
    return found;
}

// Reads only the batch's header, so no buffer is located or checked.
bool File::batch_rows(std::size_t batch, std::int64_t& rows, std::string& error) const {
    std::vector<std::uint64_t> storage;
    Bytes body;
    const auto* found = static_cast<const ipc::RecordBatch*>(record_batch(batch, storage, body, error));
    if (found == nullptr) {
        return false;
    }
    rows = found->length();
    return true;
}

// `found` is used only while `storage` lives. The arrays point at `m_columns` and `m_bytes`, which
// the file keeps.
bool File::read_batch(std::size_t batch, RecordBatch& out, std::string& error) const {
    std::vector<std::uint64_t> storage;
    Bytes body;
    const auto* found = static_cast<const ipc::RecordBatch*>(record_batch(batch, storage, body, error));
    if (found == nullptr) {
        return false;
    }
    out.m_rows = found->length();
    return load_arrays(found, body, m_columns, out.m_rows, out.m_arrays, error);
}

// `index` counts across the parts in order: with parts of 3 and 4 entries, index 5 becomes row 2
// of the second part. A null entry, or a part that is not binary or text, gives nullopt through
// `bytes`.
std::optional<std::string_view> File::dictionary_text(std::int64_t id, std::int64_t index) const {
    const auto found = m_dictionaries.find(id);
    if (found == m_dictionaries.end() || index < 0) {
        return std::nullopt;
    }
    for (const auto& part : found->second) {
        if (index < part.length) {
            return part.bytes(index);
        }
        index -= part.length;
    }
    return std::nullopt;
}

}  // namespace ferry_files::arrow
