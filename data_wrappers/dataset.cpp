/*
 * Implements the storage behind datasets: DataTable, a zero-filled byte buffer of fixed-layout
 * records, and DataSetData, a typed view (pointer, element size, count, shape) over memory that a
 * polymorphic owner keeps alive. A table's fields must all be added before resize gives it rows,
 * because add_field refuses a table that has rows and resize replaces the buffer. DataSetData
 * keeps m_data and m_text pointing into its owner's memory, so a copy clones the owner and
 * re-points them. share_elements instead gives a second view of the same memory by turning the
 * owner into a shared keeper. The detail helpers do overflow-checked offset arithmetic for strided
 * matrix views and raise their errors.
 */
#include "data_wrappers/dataset.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <locale>
#include <sstream>

namespace keel::data_wrappers::v2 {

namespace detail {

// Computes row * row_stride + col * col_stride in 64 bits and returns false instead of wrapping
// when any step overflows; offset is only meaningful on true. For example, row 2, col 3 and
// strides (10, 1) give 23.
bool element_offset(std::size_t row, std::size_t col, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                    std::int64_t& offset) {
    std::int64_t row_part = 0;
    std::int64_t col_part = 0;
    return !__builtin_mul_overflow(row, row_stride, &row_part) && !__builtin_mul_overflow(col, col_stride, &col_part) &&
           !__builtin_add_overflow(row_part, col_part, &offset);
}

// With strides of either sign, the smallest and largest offsets of a rows × cols grid lie at its
// corners, so the min and max of four corners bound every element. For example, first 100, 3 rows,
// 4 cols, strides (-10, 1) give corners 100, 103, 80, 83, so low is 80 and high is 103.
bool offset_range(std::int64_t first, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride,
                  std::ptrdiff_t col_stride, std::int64_t& low, std::int64_t& high) {
    // An empty grid has no elements and so no range; low and high are left untouched.
    if (rows == 0 || cols == 0) {
        return false;
    }
    std::int64_t last_row = 0;
    std::int64_t last_col = 0;
    // The last row's start and the last column's offset are found separately, so the sign of each
    // stride decides its own direction.
    if (!element_offset(rows - 1, 0, row_stride, col_stride, last_row) ||
        !element_offset(0, cols - 1, row_stride, col_stride, last_col)) {
        return false;
    }
    // The corners: first element, end of the first row, start of the last row, last element.
    std::int64_t corners[4] = {first, 0, 0, 0};
    if (__builtin_add_overflow(first, last_col, &corners[1]) || __builtin_add_overflow(first, last_row, &corners[2]) ||
        __builtin_add_overflow(corners[2], last_col, &corners[3])) {
        return false;
    }
    low = *std::min_element(std::begin(corners), std::end(corners));
    high = *std::max_element(std::begin(corners), std::end(corners));
    return true;
}

void throw_zero_strides(std::ptrdiff_t row_stride, std::ptrdiff_t col_stride) {
    throw std::runtime_error("Strides (" + std::to_string(row_stride) + "," + std::to_string(col_stride) +
                             ") cannot be zero.");
}

void throw_submatrix_out_of_range(std::uintptr_t full_low, std::uintptr_t full_high, std::uintptr_t sub_low,
                                  std::uintptr_t sub_high) {
    std::ostringstream text;
    // The classic locale keeps the pointer text independent of the process's global locale.
    text.imbue(std::locale::classic());
    auto pointer = [](std::uintptr_t address) { return reinterpret_cast<const void*>(address); };
    text << "MatView submatrix cannot access wider memory than parent matrix: full range is " << pointer(full_low)
         << ".." << pointer(full_high) << ", sub-range is " << pointer(sub_low) << ".." << pointer(sub_high) << ".";
    throw std::out_of_range(text.str());
}

}  // namespace detail

namespace {

constexpr std::uint64_t fixed_string_alignment = 4;
constexpr std::uint64_t row_alignment = 8;

[[noreturn]] void throw_too_large() { throw std::runtime_error("Table size exceeds the addressable range."); }

// Rounds up to a multiple of `alignment`; throws when the result does not fit.
std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
    std::uint64_t rounded = 0;
    if (__builtin_add_overflow(value, alignment - 1, &rounded)) {
        throw_too_large();
    }
    return rounded / alignment * alignment;
}

// Bytes a column takes, after the checks every new column must pass.
std::uint64_t checked_column_size(DataSetType type, std::uint64_t size) {
    // Any enum value above FixedString is rejected, so FixedString has to stay the last valid
    // type.
    if (static_cast<std::uint32_t>(type) > static_cast<std::uint32_t>(DataSetType::FixedString)) {
        throw std::runtime_error("Invalid data type for data table field.");
    }
    if (type == DataSetType::FixedString) {
        if (size == 0) {
            throw std::runtime_error("Must specify a size for string fields.");
        }
        return size;
    }
    // For a non-text type a size of 0 means its natural size, and any other size must equal it
    // exactly. A type whose natural size is 4 accepts 0 or 4 and gives 4, and throws for 8.
    if (size != 0 && size != natural_size(type)) {
        throw std::runtime_error("Specified type size does not match actual type size.");
    }
    return natural_size(type);
}

}  // namespace

DataTable::DataTable(const std::vector<Column>& columns, std::uint64_t num_rows) {
    // Every column is validated before any is added, so a bad type or width anywhere in the list
    // is reported before add_field's layout arithmetic can throw the too-large error.
    for (const Column& column : columns) {
        checked_column_size(column.type, column.size);
    }
    for (const Column& column : columns) {
        add_field(column.name, column.type, column.size);
    }
    resize(num_rows);
}

DataTable::DataTable(const std::vector<Column>& columns, std::uint64_t num_rows, std::span<const unsigned char> rows)
    : DataTable(columns, num_rows) {
    // The span must match the whole buffer, including the padding that resize adds to each row.
    if (rows.size() != m_data.size()) {
        throw std::runtime_error("Row data size does not match the table layout.");
    }
    std::copy(rows.begin(), rows.end(), m_data.begin());
}

DataTable::DataTable(DataTable&& other) noexcept
    : m_data(std::move(other.m_data)),
      m_fields(std::move(other.m_fields)),
      m_field_index(std::move(other.m_field_index)),
      m_row_size(std::exchange(other.m_row_size, 0)),
      m_num_rows(std::exchange(other.m_num_rows, 0)) {
    // The moved-from containers are cleared explicitly, so the source is left as an empty table
    // with no fields and no rows.
    other.m_data.clear();
    other.m_fields.clear();
    other.m_field_index.clear();
}

DataTable& DataTable::operator=(DataTable&& other) noexcept {
    if (this != &other) {
        // The source moves into a temporary that, after the swaps, holds the old contents and
        // frees them when it goes out of scope.
        DataTable taken(std::move(other));
        std::swap(m_data, taken.m_data);
        std::swap(m_fields, taken.m_fields);
        std::swap(m_field_index, taken.m_field_index);
        std::swap(m_row_size, taken.m_row_size);
        std::swap(m_num_rows, taken.m_num_rows);
    }
    return *this;
}

void DataTable::add_field(const std::string& name, DataSetType type, std::uint64_t size) {
    const std::uint64_t column_size = checked_column_size(type, size);
    if (m_num_rows > 0) {
        throw std::runtime_error("Cannot add a field to a table that has rows.");
    }
    const bool is_text = type == DataSetType::FixedString;
    // Text is aligned to 4 bytes and every other type to its own size. Example: an int32 gives
    // offset 0 and a row of 4; a 5-wide string then gets offset 4 and width 6, so the row is 10; a
    // double then goes to offset 16, so the row is 24.
    const std::uint64_t offset = round_up(m_row_size, is_text ? fixed_string_alignment : column_size);
    // A text column also holds its terminating zero byte.
    std::uint64_t width = column_size;
    std::uint64_t row_size = 0;
    if ((is_text && __builtin_add_overflow(width, 1, &width)) || __builtin_add_overflow(offset, width, &row_size)) {
        throw_too_large();
    }
    // The field records the column size without the terminator byte. A duplicate name points the
    // index at the newest field, and the older entry stays in m_fields.
    m_fields.push_back(Field{name, type, column_size, offset});
    m_field_index.insert_or_assign(name, m_fields.size() - 1);
    m_row_size = row_size;
}

void DataTable::resize(std::uint64_t num_rows) {
    // Rows are padded to 8 bytes here, not in add_field; a row of 10 bytes becomes 16, so 3 rows
    // take 48 bytes.
    const std::uint64_t row_size = round_up(m_row_size, row_alignment);
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(row_size, num_rows, &bytes) || bytes > m_data.max_size()) {
        throw_too_large();
    }
    // A new zero-filled buffer replaces the old one, so earlier contents are lost. It is built
    // before any member changes, so a throw leaves the table as it was.
    std::vector<unsigned char> data(bytes, 0);
    m_data.swap(data);
    m_row_size = row_size;
    m_num_rows = num_rows;
}

void DataTable::check_view_fits(const Field& column, std::size_t size, std::size_t alignment) const {
    // Only the width is compared, so a float may view a 32-bit integer column. The offset
    // and row size must still place every element on a boundary of the viewed type.
    if (column.size != size || column.offset % alignment != 0 || (m_num_rows > 0 && m_row_size % size != 0)) {
        throw std::runtime_error("VecView type not compatible with field type.");
    }
}

unsigned char* DataTable::string_cell(const std::string& name, std::uint64_t row, const Field*& column) const {
    // The column out-parameter is set before the checks, so callers use it only after a normal
    // return.
    column = &field(name);
    if (column->type != DataSetType::FixedString) {
        throw std::runtime_error("Field '" + name + "' is not a fixed-width string field.");
    }
    if (row >= m_num_rows) {
        throw std::out_of_range("Row " + std::to_string(row) + " is out of range for a table of " +
                                std::to_string(m_num_rows) + " rows.");
    }
    // Only reached with rows present, so the buffer is not empty.
    return const_cast<unsigned char*>(m_data.data()) + row * m_row_size + column->offset;
}

std::string DataTable::read_fixed_string(const std::string& name, std::uint64_t row) const {
    const Field* column = nullptr;
    const auto* cell = reinterpret_cast<const char*>(string_cell(name, row, column));
    // The search is bounded by the column width; full-width text ends at the terminator byte just
    // past it, so find stops at cell + size.
    return std::string(cell, std::find(cell, cell + column->size, '\0'));
}

void DataTable::write_fixed_string(const std::string& name, std::uint64_t row, std::string_view text) {
    const Field* column = nullptr;
    unsigned char* cell = string_cell(name, row, column);
    if (text.size() > column->size) {
        throw std::runtime_error("Text of " + std::to_string(text.size()) + " characters does not fit in field '" +
                                 name + "' of width " + std::to_string(column->size) + ".");
    }
    if (!text.empty()) {  // an empty view may hold no pointer at all
        std::memcpy(cell, text.data(), text.size());
    }
    // Zeroes from the end of the text through the terminator byte, which also wipes older, longer
    // text. With width 5 and "abc", bytes 3 to 5 are cleared.
    std::memset(cell + text.size(), 0, column->size + 1 - text.size());
}

DataSetData::DataSetData() = default;

// Members are copied first, including the raw pointers. Without an owner, the copy views the same
// external memory.
DataSetData::DataSetData(const DataSetData& other)
    : m_data(other.m_data),
      m_text(other.m_text),
      m_type(other.m_type),
      m_element_size(other.m_element_size),
      m_count(other.m_count),
      m_rows(other.m_rows),
      m_cols(other.m_cols),
      m_fields(other.m_fields),
      m_attributes(other.m_attributes) {
    if (other.m_owner) {
        // An owned buffer is cloned, and m_data and m_text are re-pointed into the clone so the
        // copy does not depend on the original.
        m_owner = other.m_owner->clone();
        m_data = m_owner->data_ptr();
        if (other.m_text != nullptr) {
            // String data must be held by an OwnerType<std::string>, or the reference dynamic_cast
            // throws std::bad_cast.
            m_text = &dynamic_cast<OwnerType<std::string>&>(*m_owner).value();
        }
    }
}

// The new object starts empty and swaps, so the source is left as a default-constructed, empty
// dataset.
DataSetData::DataSetData(DataSetData&& other) noexcept : DataSetData() { swap(other); }

DataSetData& DataSetData::operator=(const DataSetData& other) {
    if (this != &other) {
        // The copy is made before anything changes, so a failing copy leaves this object
        // untouched.
        DataSetData copy(other);
        swap(copy);
    }
    return *this;
}

DataSetData& DataSetData::operator=(DataSetData&& other) noexcept {
    if (this != &other) {
        DataSetData taken(std::move(other));
        swap(taken);
    }
    return *this;
}

DataSetData::~DataSetData() = default;

// Swapping the owner together with the pointers keeps them valid: the memory they point into sits
// behind the owner and does not move.
void DataSetData::swap(DataSetData& other) noexcept {
    std::swap(m_data, other.m_data);
    std::swap(m_text, other.m_text);
    std::swap(m_type, other.m_type);
    std::swap(m_element_size, other.m_element_size);
    std::swap(m_count, other.m_count);
    std::swap(m_rows, other.m_rows);
    std::swap(m_cols, other.m_cols);
    m_fields.swap(other.m_fields);
    m_owner.swap(other.m_owner);
    m_attributes.swap(other.m_attributes);
}

namespace {

// Elements that live in someone else's memory, kept alive by a share of it.
class SharedElements final : public DataSetData::OwnerBase {
public:
    SharedElements(std::shared_ptr<const void> keeper, const void* data, std::size_t bytes)
        : m_keeper(std::move(keeper)), m_data(data), m_bytes(bytes) {}
    // A copy owns its elements: the shared memory is never written through a dataset.
    std::unique_ptr<OwnerBase> clone() const override {
        const auto* first = static_cast<const unsigned char*>(m_data);
        return std::make_unique<DataSetData::OwnerType<std::vector<unsigned char>>>(
            std::vector<unsigned char>(first, first + m_bytes));
    }
    // A view of zero bytes hands out a null pointer rather than the one it was given.
    void* data_ptr() override { return m_bytes == 0 ? nullptr : const_cast<void*>(m_data); }
    const std::shared_ptr<const void>& keeper() const { return m_keeper; }

private:
    std::shared_ptr<const void> m_keeper;
    const void* m_data;
    std::size_t m_bytes;
};

}  // namespace

// Keeps the type, count and shape but views external memory of m_count * m_element_size bytes,
// which the caller must supply. The previous owner is destroyed when it is replaced.
void DataSetData::read_elsewhere(std::shared_ptr<const void> keeper, const void* data) {
    if (natural_size(m_type) == 0) {
        throw std::runtime_error("Only numeric datasets can be read elsewhere.");
    }
    auto owner = std::make_unique<SharedElements>(std::move(keeper), data, m_count * m_element_size);
    m_data = owner->data_ptr();
    m_owner = std::move(owner);
}

DataSetData DataSetData::share_elements() {
    // Text, tables and unowned data fall back to an ordinary copy: unowned data then still views
    // the same memory, and owned data is cloned.
    if (natural_size(m_type) == 0 || !m_owner) {
        return DataSetData(*this);
    }
    const std::size_t bytes = m_count * m_element_size;
    std::shared_ptr<const void> keeper;
    if (const auto* shared = dynamic_cast<const SharedElements*>(m_owner.get())) {
        keeper = shared->keeper();
    } else {
        // The owner itself becomes the shared keeper; its elements do not move.
        keeper = std::shared_ptr<const OwnerBase>(std::move(m_owner));
        m_owner = std::make_unique<SharedElements>(keeper, m_data, bytes);
    }
    DataSetData copy;
    copy.m_type = m_type;
    copy.m_element_size = m_element_size;
    copy.m_count = m_count;
    copy.m_rows = m_rows;
    copy.m_cols = m_cols;
    copy.m_fields = m_fields;
    copy.m_attributes = m_attributes;
    // m_text stays null in the copy, which is only correct because this path handles numeric types
    // only.
    copy.m_owner = std::make_unique<SharedElements>(std::move(keeper), m_data, bytes);
    copy.m_data = copy.m_owner->data_ptr();
    return copy;
}

void DataSetData::own(std::string&& text) {
    auto owner = std::make_unique<OwnerType<std::string>>(std::move(text));
    // The string sits on the heap behind the owner, so its address stays valid after the owner
    // moves. It is stored after adopt because adopt clears m_text.
    std::string* owned = &owner->value();
    // The element size counts the terminating zero byte, so "abc" gives an element size of 4 and a
    // count of 1.
    adopt(std::move(owner), DataSetType::String, owned->size() + 1, 1, 0, 0);
    m_text = owned;
}

void DataSetData::own(DataTable&& table) {
    // The fields are copied before the move, because moving a table clears the source's fields.
    std::vector<Field> fields = table.fields();
    auto owner = std::make_unique<OwnerType<DataTable>>(std::move(table));
    const DataTable& owned = owner->value();
    adopt(std::move(owner), DataSetType::Table, owned.row_size(), owned.num_rows(), 0, 0);
    m_fields = std::move(fields);
}

std::uint64_t DataSetData::element_count(std::uint64_t bytes, bool raw_bytes, DataSetType element_type,
                                         DataSetType type, std::uint64_t rows, std::uint64_t cols) {
    if (natural_size(type) == 0) {
        throw std::runtime_error("Element vectors can only hold numeric dataset types.");
    }
    if (!raw_bytes && element_type != type) {
        throw std::runtime_error("Element vector type does not match the dataset type.");
    }
    if (bytes % natural_size(type) != 0) {
        throw std::runtime_error("Byte count is not a multiple of the element size.");
    }
    const std::uint64_t count = bytes / natural_size(type);
    std::uint64_t cells = 0;
    // Zero rows and zero cols mean no shape is given. Otherwise rows × cols must equal the count:
    // 24 bytes of an 8-byte type give 3, which passes with 1 × 3 and fails with 2 × 2 or 0 × 5.
    if ((rows != 0 || cols != 0) && (__builtin_mul_overflow(rows, cols, &cells) || cells != count)) {
        throw std::runtime_error("Matrix shape does not match the element count.");
    }
    return count;
}

void DataSetData::adopt(std::unique_ptr<OwnerBase> owner, DataSetType type, std::uint64_t element_size,
                        std::uint64_t count, std::uint64_t rows, std::uint64_t cols) {
    // Clearing first also drops fields and attributes, so callers set m_text or m_fields only
    // after adopt returns.
    clear();
    m_data = owner->data_ptr();
    m_owner = std::move(owner);
    m_type = type;
    m_element_size = element_size;
    m_count = count;
    m_rows = rows;
    m_cols = cols;
}

void DataSetData::clear() {
    m_data = nullptr;
    m_text = nullptr;
    m_type = DataSetType::None;
    m_element_size = 0;
    m_count = 0;
    m_rows = 0;
    m_cols = 0;
    m_fields.clear();
    m_owner.reset();
    m_attributes.clear();
}

const std::string& DataSetData::get_string() const {
    if (m_type != DataSetType::String) {
        throw std::runtime_error("Data does not view string data.");
    }
    // m_text is set whenever the type is String, by own and, for copies, by the copy constructor.
    return *m_text;
}

const DataTable& DataSetData::get_table() const {
    if (m_type != DataSetType::Table) {
        throw std::runtime_error("Data does not view table data.");
    }
    // The reference dynamic_cast throws std::bad_cast if the owner does not hold a DataTable.
    return dynamic_cast<const OwnerType<DataTable>&>(*m_owner).value();
}

void DataSetData::check_element_type(DataSetType requested) const {
    // Only an exact type match is accepted; no conversion between element types is attempted.
    if (m_type != requested) {
        throw std::runtime_error("Invalid array type requested.");
    }
}

}  // namespace keel::data_wrappers::v2
