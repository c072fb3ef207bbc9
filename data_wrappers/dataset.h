#pragma once
// Bulk data of a read: datasets that own their elements, row-major tables of typed columns,
// and strided views that read and write elements in place without copying.
//
// Nothing here is locked; a dataset belongs to one thread at a time. A view must not outlive
// what it points into, and is invalidated when a dataset is re-owned, cleared or assigned,
// or a table is resized.

#include "data_wrappers/metadata.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace keel::data_wrappers::v2 {

// Element type of a dataset or table column. Int8 to FixedString may be table columns;
// String, Table and None only describe whole datasets.
enum class DataSetType : std::uint32_t {
    Int8 = 0,
    Int16 = 1,
    Int32 = 2,
    Int64 = 3,
    UInt8 = 4,
    UInt16 = 5,
    UInt32 = 6,
    UInt64 = 7,
    Float = 8,
    Double = 9,
    FixedString = 10,  // fixed-width text slot of a table column
    String = 11,       // one text owned by a dataset
    Table = 12,        // a DataTable owned by a dataset
    None = 13,         // empty dataset
};

// Bytes of one element of a numeric type (Int8 to Double); 0 for the others, which have no
// natural size.
constexpr std::uint64_t natural_size(DataSetType type) {
    switch (type) {
    case DataSetType::Int8:
    case DataSetType::UInt8:
        return 1;
    case DataSetType::Int16:
    case DataSetType::UInt16:
        return 2;
    case DataSetType::Int32:
    case DataSetType::UInt32:
    case DataSetType::Float:
        return 4;
    case DataSetType::Int64:
    case DataSetType::UInt64:
    case DataSetType::Double:
        return 8;
    default:
        return 0;
    }
}

namespace detail {
template <typename T>
struct TypeCode {};
template <> struct TypeCode<signed char> { static constexpr DataSetType value = DataSetType::Int8; };
template <> struct TypeCode<short> { static constexpr DataSetType value = DataSetType::Int16; };
template <> struct TypeCode<int> { static constexpr DataSetType value = DataSetType::Int32; };
template <> struct TypeCode<long> { static constexpr DataSetType value = DataSetType::Int64; };
template <> struct TypeCode<unsigned char> { static constexpr DataSetType value = DataSetType::UInt8; };
template <> struct TypeCode<unsigned short> { static constexpr DataSetType value = DataSetType::UInt16; };
template <> struct TypeCode<unsigned int> { static constexpr DataSetType value = DataSetType::UInt32; };
template <> struct TypeCode<unsigned long> { static constexpr DataSetType value = DataSetType::UInt64; };
template <> struct TypeCode<float> { static constexpr DataSetType value = DataSetType::Float; };
template <> struct TypeCode<double> { static constexpr DataSetType value = DataSetType::Double; };
}  // namespace detail

// A C++ type that is the element of one numeric DataSetType (const or not).
template <typename T>
concept Element = requires { detail::TypeCode<std::remove_const_t<T>>::value; };

// The DataSetType whose elements are T.
template <Element T>
inline constexpr DataSetType type_code_of = detail::TypeCode<std::remove_const_t<T>>::value;

// Non-owning view of `size` elements, each `stride` elements after the previous one.
template <typename T>
class VecView {
public:
    // An empty view.
    VecView() = default;
    // Throws std::runtime_error for a zero stride, or a null pointer with elements.
    VecView(T* data, std::size_t size, std::size_t stride) : m_data(data), m_size(size), m_stride(stride) {
        if (stride == 0) {
            throw std::runtime_error("Stride cannot be zero.");
        }
        if (data == nullptr && size > 0) {
            throw std::runtime_error("Cannot view nullptr with size > 0");
        }
    }
    // A read-only view of a writable one.
    template <typename U>
        requires std::is_same_v<const U, T> && (!std::is_same_v<U, T>)
    VecView(const VecView<U>& other) : m_data(other.data()), m_size(other.size()), m_stride(other.stride()) {}

    // Element i; not checked against size().
    T& operator[](std::size_t i) const { return m_data[i * m_stride]; }

    // First element (null for an empty view over nothing).
    T* data() const { return m_data; }
    // Number of elements.
    std::size_t size() const { return m_size; }
    // Distance between consecutive elements, in elements.
    std::size_t stride() const { return m_stride; }
    // Whether there are no elements.
    bool empty() const { return m_size == 0; }

private:
    T* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_stride = 1;
};

namespace detail {
// Lowest and highest element offsets (in elements, relative to a base pointer) of a strided
// matrix; false when they do not fit in 64 bits.
bool offset_range(std::int64_t first, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride,
                  std::ptrdiff_t col_stride, std::int64_t& low, std::int64_t& high);
// Offset of element (row, col); false when it does not fit in 64 bits.
bool element_offset(std::size_t row, std::size_t col, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                    std::int64_t& offset);
[[noreturn]] void throw_zero_strides(std::ptrdiff_t row_stride, std::ptrdiff_t col_stride);
[[noreturn]] void throw_submatrix_out_of_range(std::uintptr_t full_low, std::uintptr_t full_high,
                                               std::uintptr_t sub_low, std::uintptr_t sub_high);
// Whether the byte ranges [a_low, a_high) and [b_low, b_high) share a byte.
constexpr bool overlaps(std::uintptr_t a_low, std::uintptr_t a_high, std::uintptr_t b_low, std::uintptr_t b_high) {
    return a_low < b_high && b_low < a_high;
}
}  // namespace detail

// Non-owning view of a rows x cols matrix; element (r, c) lies at
// data + r * row_stride + c * col_stride. Strides are in elements and may be negative.
template <typename T>
class MatView {
public:
    // An empty 0 x 0 view.
    MatView() = default;
    // Same as view().
    MatView(T* data, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride) {
        view(data, rows, cols, row_stride, col_stride);
    }
    // A read-only view of a writable one.
    template <typename U>
        requires std::is_same_v<const U, T> && (!std::is_same_v<U, T>)
    MatView(const MatView<U>& other)
        : m_data(other.data()),
          m_rows(other.rows()),
          m_cols(other.cols()),
          m_row_stride(other.row_stride()),
          m_col_stride(other.col_stride()) {}

    // Points the view at new elements. Throws std::runtime_error for a zero stride or a null
    // pointer with elements; the view is unchanged then.
    void view(T* data, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride) {
        if (row_stride == 0 || col_stride == 0) {
            detail::throw_zero_strides(row_stride, col_stride);
        }
        if (data == nullptr && rows > 0 && cols > 0) {
            throw std::runtime_error("Cannot view nullptr with size > 0");
        }
        m_data = data;
        m_rows = rows;
        m_cols = cols;
        m_row_stride = row_stride;
        m_col_stride = col_stride;
    }

    // The rows x cols view whose first element is this view's (first_row, first_col) and that
    // steps row_step rows and col_step columns of this view at a time. Throws
    // std::runtime_error for a zero step and std::out_of_range when the new view would reach
    // memory outside this one's range. An empty result never fails the range check.
    MatView submatrix(std::size_t first_row, std::size_t first_col, std::size_t rows, std::size_t cols,
                      std::ptrdiff_t row_step, std::ptrdiff_t col_step) const {
        std::ptrdiff_t row_stride = 0;
        std::ptrdiff_t col_stride = 0;
        const bool row_overflow = __builtin_mul_overflow(m_row_stride, row_step, &row_stride);
        const bool col_overflow = __builtin_mul_overflow(m_col_stride, col_step, &col_stride);
        if (row_stride == 0 || col_stride == 0) {
            detail::throw_zero_strides(row_stride, col_stride);
        }
        const auto base = reinterpret_cast<std::uintptr_t>(m_data);
        auto address = [base](std::int64_t offset) {
            return base + static_cast<std::uintptr_t>(offset) * sizeof(T);
        };
        std::int64_t first = 0;
        const bool first_fits = detail::element_offset(first_row, first_col, m_row_stride, m_col_stride, first);
        MatView sub;
        sub.m_rows = rows;
        sub.m_cols = cols;
        sub.m_row_stride = row_stride;
        sub.m_col_stride = col_stride;
        if (rows == 0 || cols == 0) {
            sub.m_data = first_fits ? reinterpret_cast<T*>(address(first)) : m_data;
            return sub;
        }
        std::int64_t full_low = 0;
        std::int64_t full_high = 0;
        const bool full_known = !empty() && detail::offset_range(0, m_rows, m_cols, m_row_stride, m_col_stride,
                                                                 full_low, full_high);
        std::int64_t sub_low = 0;
        std::int64_t sub_high = 0;
        // A stride that overflows reaches beyond any parent, so its range counts as unknown.
        const bool sub_known = first_fits && !row_overflow && !col_overflow &&
                               detail::offset_range(first, rows, cols, row_stride, col_stride, sub_low, sub_high);
        if (!sub_known) {
            throw std::out_of_range(
                "MatView submatrix cannot access wider memory than parent matrix: sub-range exceeds the address "
                "space.");
        }
        if (!full_known || sub_low < full_low || sub_high > full_high) {
            detail::throw_submatrix_out_of_range(address(full_low), address(full_high), address(sub_low),
                                                  address(sub_high));
        }
        sub.m_data = m_data + first;
        return sub;
    }

    // Copies every element of `source` into this view. Throws std::runtime_error unless both
    // have the same shape. Overlapping views are copied as if through a temporary.
    void copy_from(const MatView<const std::remove_const_t<T>>& source) const
        requires(!std::is_const_v<T>)
    {
        if (source.rows() != m_rows || source.cols() != m_cols) {
            throw std::runtime_error("MatView sizes don't match.");
        }
        if (empty()) {
            return;
        }
        if (detail::overlaps(source.low_address(), source.high_address(), low_address(), high_address())) {
            std::vector<std::remove_const_t<T>> buffer;
            buffer.reserve(m_rows * m_cols);
            for (std::size_t r = 0; r < m_rows; ++r) {
                for (std::size_t c = 0; c < m_cols; ++c) {
                    buffer.push_back(source(r, c));
                }
            }
            auto next = buffer.cbegin();
            for (std::size_t r = 0; r < m_rows; ++r) {
                for (std::size_t c = 0; c < m_cols; ++c) {
                    (*this)(r, c) = *next++;
                }
            }
            return;
        }
        for (std::size_t r = 0; r < m_rows; ++r) {
            for (std::size_t c = 0; c < m_cols; ++c) {
                (*this)(r, c) = source(r, c);
            }
        }
    }

    // Element (row, col); not checked against the shape.
    T& operator()(std::size_t row, std::size_t col) const {
        return m_data[static_cast<std::ptrdiff_t>(row) * m_row_stride + static_cast<std::ptrdiff_t>(col) * m_col_stride];
    }

    // Element (0, 0).
    T* data() const { return m_data; }
    // Number of rows.
    std::size_t rows() const { return m_rows; }
    // Number of columns.
    std::size_t cols() const { return m_cols; }
    // Distance between rows, in elements.
    std::ptrdiff_t row_stride() const { return m_row_stride; }
    // Distance between columns, in elements.
    std::ptrdiff_t col_stride() const { return m_col_stride; }
    // Whether the view has no elements.
    bool empty() const { return m_rows == 0 || m_cols == 0; }

private:
    template <typename>
    friend class MatView;

    // First byte of the lowest element of a non-empty view.
    std::uintptr_t low_address() const { return byte_range().first; }
    // One past the last byte of the highest element of a non-empty view.
    std::uintptr_t high_address() const { return byte_range().second; }
    std::pair<std::uintptr_t, std::uintptr_t> byte_range() const {
        std::int64_t low = 0;
        std::int64_t high = 0;
        detail::offset_range(0, m_rows, m_cols, m_row_stride, m_col_stride, low, high);
        const auto base = reinterpret_cast<std::uintptr_t>(m_data);
        return {base + static_cast<std::uintptr_t>(low) * sizeof(T),
                base + static_cast<std::uintptr_t>(high) * sizeof(T) + sizeof(T)};
    }

    T* m_data = nullptr;
    std::size_t m_rows = 0;
    std::size_t m_cols = 0;
    std::ptrdiff_t m_row_stride = 1;
    std::ptrdiff_t m_col_stride = 1;
};

// One column of a DataTable.
struct Field {
    std::string name;
    DataSetType type = DataSetType::None;
    std::uint64_t size = 0;    // bytes of one value; for FixedString the declared width
    std::uint64_t offset = 0;  // byte offset of the column inside a row

    bool operator==(const Field&) const = default;
};

// A row-major table of named, typed columns in one byte buffer. A column starts at the row
// size so far rounded up to its alignment (4 for FixedString, its size otherwise); a
// FixedString column takes its width plus a terminating zero byte.
class DataTable {
public:
    // One column for the constructor; size 0 asks for the natural size of a numeric type.
    struct Column {
        std::string name;
        DataSetType type = DataSetType::None;
        std::uint64_t size = 0;
    };

    // No columns, no rows.
    DataTable() = default;
    // Lays out the columns in order and makes num_rows zeroed rows. Throws
    // std::runtime_error for a non-column type, a size other than the type's natural size,
    // or a FixedString without width.
    DataTable(const std::vector<Column>& columns, std::uint64_t num_rows);
    // As above, then copies the rows from `rows`, which must hold exactly
    // row_size() * num_rows bytes.
    DataTable(const std::vector<Column>& columns, std::uint64_t num_rows, std::span<const unsigned char> rows);
    DataTable(const DataTable&) = default;
    DataTable& operator=(const DataTable&) = default;
    // The source is left an empty table.
    DataTable(DataTable&& other) noexcept;
    DataTable& operator=(DataTable&& other) noexcept;
    ~DataTable() = default;

    // Appends a column laid out by the rule above; a repeated name then refers to the new
    // column. Same checks as the constructor. Refused once the table has rows, since the
    // rows would no longer match the layout.
    void add_field(const std::string& name, DataSetType type, std::uint64_t size);
    // Rounds the row size up to a multiple of 8 and replaces the buffer by num_rows zeroed rows.
    void resize(std::uint64_t num_rows);

    // The column's values, in place. Throws std::out_of_range "map::at" for an unknown name
    // and std::runtime_error when the column's width (or alignment) does not fit T.
    template <typename T>
    VecView<T> view_field(const std::string& name) {
        return make_view<T>(name, data());
    }
    // Read-only form of view_field().
    template <typename T>
    VecView<const T> view_field(const std::string& name) const {
        return make_view<const T>(name, data());
    }

    // Text in a FixedString cell, up to its first zero byte and at most the column width.
    std::string read_fixed_string(const std::string& name, std::uint64_t row) const;
    // Stores text in a FixedString cell and zero-fills the rest of the slot. Throws
    // std::runtime_error when the text is longer than the column width.
    void write_fixed_string(const std::string& name, std::uint64_t row, std::string_view text);

    // Columns in the order they were added.
    const std::vector<Field>& fields() const { return m_fields; }
    // The column of that name; throws std::out_of_range "map::at" for an unknown name.
    const Field& field(const std::string& name) const { return m_fields[m_field_index.at(name)]; }
    // Bytes per row (the row stride).
    std::uint64_t row_size() const { return m_row_size; }
    // Number of rows.
    std::uint64_t num_rows() const { return m_num_rows; }
    // First byte of the first row; null while there are no bytes.
    unsigned char* data() { return m_data.empty() ? nullptr : m_data.data(); }
    const unsigned char* data() const { return m_data.empty() ? nullptr : m_data.data(); }
    // All rows as bytes.
    std::span<const unsigned char> bytes() const { return m_data; }

private:
    template <typename T, typename Byte>
    VecView<T> make_view(const std::string& name, Byte* first_row) const {
        const Field& column = field(name);
        check_view_fits(column, sizeof(T), alignof(T));
        T* first = first_row == nullptr ? nullptr : reinterpret_cast<T*>(first_row + column.offset);
        return VecView<T>(first, m_num_rows, m_row_size / sizeof(T));
    }
    void check_view_fits(const Field& column, std::size_t size, std::size_t alignment) const;
    unsigned char* string_cell(const std::string& name, std::uint64_t row, const Field*& column) const;

    std::vector<unsigned char> m_data;
    std::vector<Field> m_fields;
    std::map<std::string, std::size_t> m_field_index;
    std::uint64_t m_row_size = 0;
    std::uint64_t m_num_rows = 0;
};

// One dataset: a typed block of elements (numbers, a matrix of numbers, a text or a table)
// whose memory belongs to an owner object. Copies are deep; a moved-from dataset is empty.
class DataSetData {
public:
    // Polymorphic owner of a dataset's memory.
    class OwnerBase {
    public:
        virtual ~OwnerBase() = default;
        // A deep copy.
        virtual std::unique_ptr<OwnerBase> clone() const = 0;
        // Address of the owned elements.
        virtual void* data_ptr() = 0;

    protected:
        OwnerBase() = default;
        OwnerBase(const OwnerBase&) = default;
        OwnerBase& operator=(const OwnerBase&) = default;
    };

    // Owner of one value of T: an element vector, a text or a table.
    template <typename T>
    class OwnerType final : public OwnerBase {
    public:
        explicit OwnerType(T&& value) : m_value(std::move(value)) {}
        std::unique_ptr<OwnerBase> clone() const override { return std::make_unique<OwnerType>(*this); }
        void* data_ptr() override {
            if constexpr (std::is_same_v<T, std::string>) {
                return m_value.data();
            } else if constexpr (std::is_same_v<T, DataTable>) {
                return m_value.data();
            } else {
                return m_value.empty() ? nullptr : static_cast<void*>(m_value.data());
            }
        }
        // The owned value.
        T& value() { return m_value; }
        const T& value() const { return m_value; }

    private:
        T m_value;
    };

    // An empty dataset of type None.
    DataSetData();
    // Deep copy through the owner's clone(); without an owner the copy shares the source's memory.
    DataSetData(const DataSetData& other);
    // The source is left empty.
    DataSetData(DataSetData&& other) noexcept;
    DataSetData& operator=(const DataSetData& other);
    DataSetData& operator=(DataSetData&& other) noexcept;
    ~DataSetData();

    // Exchanges the contents of two datasets.
    void swap(DataSetData& other) noexcept;

    // Becomes a String dataset owning the text: element size is its length plus one, count 1.
    void own(std::string&& text);
    // Becomes a Table dataset owning the table (left empty): element size is the row size,
    // count the row count.
    void own(DataTable&& table);
    // Becomes a numeric dataset owning the elements, a vector when rows and cols are both 0
    // and a rows x cols matrix otherwise. The elements must be of `type`, or bytes that hold
    // whole elements of it; a matrix shape must match the element count. Throws
    // std::runtime_error otherwise, leaving the dataset and the vector untouched.
    template <Element T>
    void own(std::vector<T>&& elements, DataSetType type, std::uint64_t rows = 0, std::uint64_t cols = 0) {
        const std::uint64_t count = element_count(elements.size() * sizeof(T), std::is_same_v<T, unsigned char>,
                                                  type_code_of<T>, type, rows, cols);
        adopt(std::make_unique<OwnerType<std::vector<T>>>(std::move(elements)), type, natural_size(type), count, rows,
              cols);
    }
    // Back to the empty None dataset: the owner is released, attributes and fields emptied.
    void clear();
    // The same elements, now read at `data`, which must hold an identical copy of them and
    // stay unchanged for as long as `keeper` is held. The dataset shares `keeper` and lets go
    // of its own memory; a copy of the dataset is still deep (it owns its elements). Only for
    // numeric datasets (std::runtime_error otherwise; nothing changes then).
    void read_elsewhere(std::shared_ptr<const void> keeper, const void* data);
    // A dataset that reads this one's elements where they are, without copying them: from
    // then on both hold the memory together, and it lives as long as either does. Numeric
    // datasets with an owner only; any other dataset gives an ordinary (deep) copy.
    DataSetData share_elements();

    // The elements as a vector of count() values. Throws std::runtime_error unless the
    // dataset's type is T's.
    template <Element T>
    VecView<T> get_vec() {
        check_element_type(type_code_of<T>);
        return VecView<T>(static_cast<T*>(m_data), m_count, 1);
    }
    template <Element T>
    VecView<const T> get_vec() const {
        check_element_type(type_code_of<T>);
        return VecView<const T>(static_cast<const T*>(m_data), m_count, 1);
    }
    // The elements as a rows() x cols() matrix. Throws std::runtime_error unless the
    // dataset's type is T's.
    template <Element T>
    MatView<T> get_mat() {
        check_element_type(type_code_of<T>);
        return MatView<T>(static_cast<T*>(m_data), m_rows, m_cols, matrix_row_stride(), 1);
    }
    template <Element T>
    MatView<const T> get_mat() const {
        check_element_type(type_code_of<T>);
        return MatView<const T>(static_cast<const T*>(m_data), m_rows, m_cols, matrix_row_stride(), 1);
    }
    // The owned text. Throws std::runtime_error unless this is a String dataset.
    const std::string& get_string() const;
    // The owned table. Throws std::runtime_error unless this is a Table dataset.
    const DataTable& get_table() const;

    // First element (first character, first row byte); null when empty.
    void* data() { return m_data; }
    const void* data() const { return m_data; }
    // The owned text of a String dataset; null otherwise.
    const std::string* text() const { return m_text; }
    // Element type.
    DataSetType type() const { return m_type; }
    // Bytes per element (text length plus one for String, row size for Table).
    std::uint64_t element_size() const { return m_element_size; }
    // Number of elements (1 for String, rows for Table, rows times cols for a matrix).
    std::uint64_t count() const { return m_count; }
    // Matrix rows; 0 unless the dataset is a matrix.
    std::uint64_t rows() const { return m_rows; }
    // Matrix columns; 0 unless the dataset is a matrix.
    std::uint64_t cols() const { return m_cols; }
    // The table's columns for a Table dataset; empty otherwise.
    const std::vector<Field>& fields() const { return m_fields; }
    // Whether an owner holds the dataset's memory.
    bool has_owner() const { return m_owner != nullptr; }
    // Free-form attributes.
    Metadata& attributes() { return m_attributes; }
    const Metadata& attributes() const { return m_attributes; }

private:
    static std::uint64_t element_count(std::uint64_t bytes, bool raw_bytes, DataSetType element_type,
                                       DataSetType type, std::uint64_t rows, std::uint64_t cols);
    void adopt(std::unique_ptr<OwnerBase> owner, DataSetType type, std::uint64_t element_size, std::uint64_t count,
               std::uint64_t rows, std::uint64_t cols);
    void check_element_type(DataSetType requested) const;
    // A row stride of 0 is not allowed, so a matrix with no columns steps by 1.
    std::ptrdiff_t matrix_row_stride() const { return m_cols == 0 ? 1 : static_cast<std::ptrdiff_t>(m_cols); }

    void* m_data = nullptr;
    std::string* m_text = nullptr;
    DataSetType m_type = DataSetType::None;
    std::uint64_t m_element_size = 0;
    std::uint64_t m_count = 0;
    std::uint64_t m_rows = 0;
    std::uint64_t m_cols = 0;
    std::vector<Field> m_fields;
    std::unique_ptr<OwnerBase> m_owner;
    Metadata m_attributes;
};

}  // namespace keel::data_wrappers::v2
