/*
 * Exercises the data wrappers as a maintainer relies on them: DataTable packs named, typed columns
 * into aligned fixed-stride rows; VecView and MatView read and write strided memory in place;
 * DataSetData owns, shares or reads elsewhere a typed buffer. Data moves from tables built here,
 * through column views, into datasets that take them by move. The helpers in the anonymous
 * namespace build the shared inputs and expected values. Failures are checked by exception type
 * and by the exact text passed to EXPECT_THROW_TEXT. Several tests also check that a failed call
 * leaves the object as it was.
 */
#include "data_wrappers/dataset.h"

#include "support/throw_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <locale>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using keel::data_wrappers::v2::DataSetData;
using keel::data_wrappers::v2::DataSetType;
using keel::data_wrappers::v2::DataTable;
using keel::data_wrappers::v2::Field;
using keel::data_wrappers::v2::MatView;
using keel::data_wrappers::v2::VecView;

namespace {

using Column = DataTable::Column;

// The alignment table of a read: 19 columns whose layout other code depends on.
std::vector<Column> alignment_columns() {
    // A fixed-string column takes its width plus one terminator byte, so Genome uses bytes 0..253.
    // Int8 then lands at 254 and the next Int32 aligns to 256.
    std::vector<Column> columns = {{"Genome", DataSetType::FixedString, 253}, {"Direction", DataSetType::Int8, 1}};
    for (const char* name : {"GenomeStart", "GenomeEnd", "StrandStart", "StrandEnd", "NumEvents", "NumInsertions",
                             "NumDeletions", "NumAligned", "NumCorrect"}) {
        // Nine Int32 columns start at 256 and end at 292. The three floats that follow end at 304,
        // which puts StrandScore at 304 and BedHits at 308.
        columns.push_back({name, DataSetType::Int32, 4});
    }
    for (const char* name : {"Coverage", "Identity", "Accuracy"}) {
        columns.push_back({name, DataSetType::Float, 4});
    }
    for (const char* name : {"StrandScore", "BedHits", "MappingQuality"}) {
        columns.push_back({name, DataSetType::Int32, 4});
    }
    // The two one-byte flags sit at 316 and 317, so the unrounded row is 318 bytes.
    columns.push_back({"IsSecondary", DataSetType::UInt8, 1});
    columns.push_back({"IsSupplementary", DataSetType::UInt8, 1});
    return columns;
}

// Address text as the submatrix range error prints it.
std::string address_text(const void* base, std::ptrdiff_t bytes) {
    // The classic locale keeps the pointer text free of locale-dependent grouping, so it compares
    // equal to the text inside the thrown error.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // The offset is added as an integer, not as pointer arithmetic, so addresses outside the array
    // (such as element -1 or 15) can be printed without forming an invalid pointer.
    out << reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(bytes));
    return out.str();
}

// Ranges are given in int elements relative to base and converted to byte offsets. For example,
// element -1 becomes base minus 4 bytes when int is 4 bytes.
std::string range_error(const int* base, std::ptrdiff_t full_low, std::ptrdiff_t full_high, std::ptrdiff_t sub_low,
                        std::ptrdiff_t sub_high) {
    const auto at = [base](std::ptrdiff_t element) {
        return address_text(base, element * static_cast<std::ptrdiff_t>(sizeof(int)));
    };
    return "MatView submatrix cannot access wider memory than parent matrix: full range is " + at(full_low) + ".." +
           at(full_high) + ", sub-range is " + at(sub_low) + ".." + at(sub_high) + ".";
}

// Reads every element through operator()(r, c) in row-major order, so the result shows the logical
// matrix whatever the strides are.
template <typename T>
std::vector<std::vector<T>> elements(const MatView<T>& view) {
    std::vector<std::vector<T>> rows(view.rows());
    for (std::size_t r = 0; r < view.rows(); ++r) {
        for (std::size_t c = 0; c < view.cols(); ++c) {
            rows[r].push_back(view(r, c));
        }
    }
    return rows;
}

// Lists every observable property of a dataset with no data, so cleared, moved-from and default
// datasets can be checked the same way.
void expect_empty(const DataSetData& data) {
    EXPECT_EQ(data.type(), DataSetType::None);
    EXPECT_EQ(data.data(), nullptr);
    EXPECT_EQ(data.text(), nullptr);
    EXPECT_EQ(data.element_size(), 0u);
    EXPECT_EQ(data.count(), 0u);
    EXPECT_EQ(data.rows(), 0u);
    EXPECT_EQ(data.cols(), 0u);
    EXPECT_TRUE(data.fields().empty());
    EXPECT_FALSE(data.has_owner());
    EXPECT_TRUE(data.attributes().empty());
}

}  // namespace

// With 0 as the given size, the type's own size is used. b (5 chars plus terminator) occupies
// 4..9, and c aligns to 8 at 16, giving 16 + 8 = 24.
TEST(DataTableLayout, columns_align_to_their_size_or_four_for_text_and_rows_round_up_to_eight) {
    DataTable table({{"a", DataSetType::Int32, 0}, {"b", DataSetType::FixedString, 5}, {"c", DataSetType::Double, 0}},
                    0);
    const std::vector<Field> expected = {{"a", DataSetType::Int32, 4, 0},
                                         {"b", DataSetType::FixedString, 5, 4},
                                         {"c", DataSetType::Double, 8, 16}};
    EXPECT_EQ(table.fields(), expected);
    // 24 is already a multiple of eight, so this value is the same whether or not rounding
    // happened with zero rows.
    EXPECT_EQ(table.row_size(), 24u);

    struct Case {
        std::vector<Column> columns;
        std::vector<std::uint64_t> offsets;
        std::uint64_t row_size;
    };
    // Each case ends its last column short of a multiple of eight. Int8, UInt16, Int8 ends at 5
    // and rounds to 8. FixedString 3 at 4 uses bytes 4..7 with its terminator and ends exactly at
    // 8.
    const std::vector<Case> cases = {
        {{{"x", DataSetType::Int8}, {"y", DataSetType::Int64}}, {0, 8}, 16},
        {{{"x", DataSetType::UInt8}, {"y", DataSetType::FixedString, 3}}, {0, 4}, 8},
        {{{"x", DataSetType::Int8}, {"y", DataSetType::UInt16}, {"z", DataSetType::Int8}}, {0, 2, 4}, 8},
        {{{"x", DataSetType::FixedString, 1}, {"y", DataSetType::FixedString, 1}}, {0, 4}, 8},
        {{{"x", DataSetType::Float}, {"y", DataSetType::Int8}}, {0, 4}, 8},
    };
    // One row is requested so that the row-size rounding applies to each case.
    for (const Case& c : cases) {
        const DataTable t(c.columns, 1);
        ASSERT_EQ(t.fields().size(), c.offsets.size());
        for (std::size_t i = 0; i < c.offsets.size(); ++i) {
            EXPECT_EQ(t.fields()[i].offset, c.offsets[i]) << c.columns[i].name;
        }
        EXPECT_EQ(t.row_size(), c.row_size);
    }
}

// Columns are added one by one to an empty table, which is allowed only while it has no rows.
TEST(DataTableLayout, alignment_table_has_a_row_stride_of_320) {
    DataTable table;
    for (const Column& column : alignment_columns()) {
        table.add_field(column.name, column.type, column.size);
    }
    // add_field leaves the raw sum of 318. Only resize rounds it up to 320, the next multiple of
    // eight.
    EXPECT_EQ(table.row_size(), 318u);  // rounded only when the rows are set
    table.resize(2);
    EXPECT_EQ(table.row_size(), 320u);
    EXPECT_EQ(table.field("Genome").offset, 0u);
    EXPECT_EQ(table.field("Direction").offset, 254u);
    EXPECT_EQ(table.field("GenomeStart").offset, 256u);
    EXPECT_EQ(table.field("BedHits").offset, 308u);
    EXPECT_EQ(table.field("IsSupplementary").offset, 317u);
    // The buffer is rows times the rounded stride: 2 * 320 = 640.
    EXPECT_EQ(table.bytes().size(), 640u);
}

// The columns are checked in order, and for each column the type is checked before the size. So
// the third case's String column is never reached, because the Int16 with size 4 fails first.
TEST(DataTableConstruction, rejects_bad_column_descriptions_in_order) {
    struct Case {
        std::vector<Column> columns;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{{"s", DataSetType::String}}, "Invalid data type for data table field."},
        {{{"t", DataSetType::Table}}, "Invalid data type for data table field."},
        {{{"n", DataSetType::None}}, "Invalid data type for data table field."},
        {{{"x", static_cast<DataSetType>(99)}}, "Invalid data type for data table field."},
        {{{"i", DataSetType::Int16, 4}}, "Specified type size does not match actual type size."},
        {{{"d", DataSetType::Double, 4}}, "Specified type size does not match actual type size."},
        {{{"f", DataSetType::FixedString, 0}}, "Must specify a size for string fields."},
        // The first bad description decides the failure.
        {{{"ok", DataSetType::Int32}, {"i", DataSetType::Int16, 4}, {"s", DataSetType::String}},
         "Specified type size does not match actual type size."},
    };
    for (const Case& c : cases) {
        EXPECT_THROW_TEXT(DataTable(c.columns, 1), std::runtime_error, c.text);
    }
}

// Int16 at 0 and UInt8 at 2 end at byte 3, so the row rounds to 8 and two rows need exactly 16
// bytes.
TEST(DataTableConstruction, copies_existing_rows_of_exactly_the_table_size) {
    const std::vector<Column> columns = {{"a", DataSetType::Int16}, {"b", DataSetType::UInt8}};  // row size 8
    std::vector<unsigned char> rows(16);
    std::iota(rows.begin(), rows.end(), 1);
    const DataTable table(columns, 2, rows);
    EXPECT_EQ(std::vector<unsigned char>(table.bytes().begin(), table.bytes().end()), rows);
    // Column b of row 1 is byte 8 + 2 = 10, which iota filled with 11.
    EXPECT_EQ(table.view_field<unsigned char>("b")[1], 11);

    const std::vector<unsigned char> short_rows(15);
    // One byte short of rows * row_size is refused. The supplied bytes must match the layout
    // exactly.
    EXPECT_THROW_TEXT(DataTable(columns, 2, short_rows), std::runtime_error,
                      "Row data size does not match the table layout.");
}

// A single Int32 column still gets an 8-byte row because of the rounding.
TEST(DataTableResize, replaces_the_buffer_by_zeroed_rows) {
    DataTable table({{"v", DataSetType::Int32}}, 3);
    EXPECT_EQ(table.row_size(), 8u);
    EXPECT_EQ(table.num_rows(), 3u);
    table.view_field<int>("v")[2] = 7;
    // resize does not keep old rows. The 7 written into row 2 is gone, and all 4 * 8 = 32 bytes
    // read as zero.
    table.resize(4);
    EXPECT_EQ(table.num_rows(), 4u);
    EXPECT_EQ(table.bytes().size(), 32u);
    for (unsigned char byte : table.bytes()) {
        EXPECT_EQ(byte, 0);
    }
    table.resize(0);
    // With no rows there is no buffer, so data() is null rather than a pointer to zero bytes.
    EXPECT_EQ(table.data(), nullptr);
}

// Duplicate names are allowed. fields() keeps both columns, but lookup by name gives the later
// one, a Double aligned to 8 after the 1-byte Int8.
TEST(DataTableFields, repeated_name_refers_to_the_new_column_and_old_column_stays) {
    DataTable table;
    table.add_field("x", DataSetType::Int8, 1);
    table.add_field("x", DataSetType::Double, 0);
    ASSERT_EQ(table.fields().size(), 2u);
    EXPECT_EQ(table.fields()[0], (Field{"x", DataSetType::Int8, 1, 0}));
    EXPECT_EQ(table.field("x"), (Field{"x", DataSetType::Double, 8, 8}));
}

// Adding a column would change the stride of rows that already exist, so it is refused and the
// column list stays at one.
TEST(DataTableFields, adding_a_column_to_a_table_with_rows_is_refused) {
    DataTable table({{"a", DataSetType::Int32}}, 2);
    EXPECT_THROW_TEXT(table.add_field("b", DataSetType::Int32, 0), std::runtime_error,
                      "Cannot add a field to a table that has rows.");
    EXPECT_EQ(table.fields().size(), 1u);
    // The string-size check runs before the has-rows check, since this table has rows yet reports
    // the missing size.
    EXPECT_THROW_TEXT(table.add_field("s", DataSetType::FixedString, 0), std::runtime_error,
                      "Must specify a size for string fields.");
}

// A width of max uint64 cannot take its terminator byte without wrapping, so it is caught before
// any row exists.
TEST(DataTableFields, sizes_beyond_the_address_range_are_refused) {
    DataTable table;
    table.add_field("a", DataSetType::Int8, 0);
    EXPECT_THROW_TEXT(table.add_field("huge", DataSetType::FixedString, std::numeric_limits<std::uint64_t>::max()),
                      std::runtime_error, "Table size exceeds the addressable range.");
    // A 2^40-byte column is accepted while there are no rows. The overflow only shows when 2^30
    // rows would need more than 2^70 bytes.
    table.add_field("wide", DataSetType::FixedString, std::uint64_t{1} << 40);
    EXPECT_THROW_TEXT(table.resize(std::uint64_t{1} << 30), std::runtime_error,
                      "Table size exceeds the addressable range.");
    // The failed resize keeps the previous row count.
    EXPECT_EQ(table.num_rows(), 0u);
}

TEST(DataTableView, column_views_read_and_write_the_rows_in_place) {
    DataTable table({{"a", DataSetType::Int32}, {"b", DataSetType::FixedString, 5}, {"c", DataSetType::Double}}, 3);
    VecView<int> a = table.view_field<int>("a");
    VecView<double> c = table.view_field<double>("c");
    EXPECT_EQ(a.size(), 3u);
    // Strides are counted in elements of the viewed type: the 24-byte row is 6 ints or 3 doubles.
    EXPECT_EQ(a.stride(), 6u);
    EXPECT_EQ(c.stride(), 3u);
    for (int r = 0; r < 3; ++r) {
        a[r] = 100 + r;
        c[r] = 0.5 * r;
    }
    int a_in_row_2 = 0;
    double c_in_row_1 = 0;
    // memcpy reads the raw row bytes at row * 24 + offset, which checks that views write into the
    // table's own buffer and not into a copy.
    std::memcpy(&a_in_row_2, table.data() + 2 * 24 + 0, sizeof(int));
    std::memcpy(&c_in_row_1, table.data() + 1 * 24 + 16, sizeof(double));
    EXPECT_EQ(a_in_row_2, 102);
    EXPECT_EQ(c_in_row_1, 0.5);

    // A const table hands out views of const elements, so reads still work but writes cannot
    // compile.
    const DataTable& read_only = table;
    const VecView<const int> a_again = read_only.view_field<int>("a");
    EXPECT_EQ(a_again[1], 101);
}

// A view type is accepted when its size equals the field's size, regardless of whether the field
// is integer or floating point.
TEST(DataTableView, only_the_width_of_the_column_must_match) {
    DataTable table({{"i", DataSetType::Int32}, {"d", DataSetType::Double}}, 1);
    // Writing the int bit pattern and reading it back as float shows that the view reinterprets
    // the bytes instead of converting the value.
    table.view_field<int>("i")[0] = 0x3f800000;  // bit pattern of 1.0f
    EXPECT_EQ(table.view_field<float>("i")[0], 1.0f);
    EXPECT_EQ(table.view_field<unsigned int>("i")[0], 0x3f800000u);
    EXPECT_THROW_TEXT(table.view_field<float>("d"), std::runtime_error, "VecView type not compatible with field type.");
    EXPECT_THROW_TEXT(table.view_field<short>("i"), std::runtime_error, "VecView type not compatible with field type.");
    // The unknown name surfaces as the std::out_of_range from a map lookup, not as a runtime_error
    // of the table's own.
    EXPECT_THROW_TEXT(table.view_field<int>("missing"), std::out_of_range, "map::at");
}

TEST(DataTableView, misaligned_text_column_of_matching_width_is_refused) {
    // An 8-byte text column starts at offset 4: viewing it as doubles would misalign them.
    DataTable table({{"a", DataSetType::Int32}, {"s", DataSetType::FixedString, 8}}, 1);
    // The Int32 ends at 4, and the fixed string aligns to 4, so it starts at 4 and not at 8.
    ASSERT_EQ(table.field("s").offset, 4u);
    EXPECT_THROW_TEXT(table.view_field<double>("s"), std::runtime_error,
                      "VecView type not compatible with field type.");
    // Aligned, it may be viewed (width is all that is compared).
    DataTable aligned({{"s", DataSetType::FixedString, 8}}, 1);
    // With the column at offset 0, an 8-byte width matches a double and the view has one element.
    EXPECT_EQ(aligned.view_field<double>("s").size(), 1u);
}

// An Int64 column with zero rows still lays out fields, but the buffer stays null.
TEST(DataTableView, table_without_rows_gives_empty_views_over_a_null_buffer) {
    const DataTable table({{"a", DataSetType::Int64}}, 0);
    EXPECT_EQ(table.data(), nullptr);
    // A view over a null buffer is accepted because its size is 0.
    const VecView<const long> view = table.view_field<long>("a");
    EXPECT_EQ(view.size(), 0u);
    EXPECT_EQ(view.data(), nullptr);
}

TEST(DataTableText, fixed_width_cells_hold_zero_terminated_text) {
    // Int8 at 0, and g with 5 chars plus terminator at 4..9, so the row rounds to 16.
    DataTable table({{"n", DataSetType::Int8}, {"g", DataSetType::FixedString, 5}}, 2);
    table.write_fixed_string("g", 0, "chr12");  // exactly the width
    table.write_fixed_string("g", 1, "abc");
    EXPECT_EQ(table.read_fixed_string("g", 0), "chr12");
    EXPECT_EQ(table.read_fixed_string("g", 1), "abc");
    // Row 1's slot is one row stride past the start, plus the column offset.
    const unsigned char* slot = table.data() + table.row_size() + table.field("g").offset;
    // After the text, the terminator and the rest of the slot are zero-filled. All six bytes of
    // the slot are therefore checked.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot), 6), std::string("abc\0\0\0", 6));
    EXPECT_EQ(table.data()[table.field("g").offset + 5], 0);  // terminator of the full-width text

    // Row 0 held "chr12". Reading back "x" shows that no leftover characters follow the new text.
    table.write_fixed_string("g", 0, "x");  // a shorter text clears the rest of the slot
    EXPECT_EQ(table.read_fixed_string("g", 0), "x");
    // A default string_view has a null data pointer. Writing it must still store an empty text.
    table.write_fixed_string("g", 0, std::string_view{});  // no text, not even a pointer to it
    EXPECT_EQ(table.read_fixed_string("g", 0), "");
}

TEST(DataTableText, cells_without_terminator_read_at_most_the_width) {
    // Byte 0 is n, bytes 1..3 are padding, and bytes 4..7 are g with its terminator slot. All of
    // them are 'z', so no terminator exists.
    std::vector<unsigned char> rows(8, 'z');  // one row of "n" (1 byte) and "g" at offset 4
    const DataTable table({{"n", DataSetType::Int8}, {"g", DataSetType::FixedString, 3}}, 1, rows);
    // The read stops at the width of 3 even though the terminator byte is not zero.
    EXPECT_EQ(table.read_fixed_string("g", 0), "zzz");
}

TEST(DataTableText, bad_cell_accesses_throw_and_leave_the_table_unchanged) {
    DataTable table({{"n", DataSetType::Int32}, {"g", DataSetType::FixedString, 3}}, 1);
    // The first write fills the slot to its width so later failures can be seen to leave it
    // intact.
    table.write_fixed_string("g", 0, "abc");
    // Four characters exceed the width of 3 by one. The message includes both numbers and the
    // field name.
    EXPECT_THROW_TEXT(table.write_fixed_string("g", 0, "abcd"), std::runtime_error,
                      "Text of 4 characters does not fit in field 'g' of width 3.");
    EXPECT_THROW_TEXT(table.read_fixed_string("n", 0), std::runtime_error,
                      "Field 'n' is not a fixed-width string field.");
    // Row 1 is past the last row of a one-row table, so the failure is out_of_range and not
    // runtime_error.
    EXPECT_THROW_TEXT(table.write_fixed_string("g", 1, "a"), std::out_of_range,
                      "Row 1 is out of range for a table of 1 rows.");
    EXPECT_THROW_TEXT(table.read_fixed_string("none", 0), std::out_of_range, "map::at");
    EXPECT_EQ(table.read_fixed_string("g", 0), "abc");
}

// Copying duplicates the byte buffer, so writes through the copy's view leave the original's 9 in
// place.
TEST(DataTableLifetime, copies_are_deep_and_moved_from_tables_are_empty) {
    DataTable original({{"a", DataSetType::UInt16}}, 2);
    original.view_field<unsigned short>("a")[1] = 9;
    DataTable copy = original;
    copy.view_field<unsigned short>("a")[1] = 10;
    EXPECT_EQ(original.view_field<unsigned short>("a")[1], 9);

    // Moving transfers the buffer, and the source keeps no fields, stride, rows or data.
    DataTable moved = std::move(copy);
    EXPECT_EQ(moved.view_field<unsigned short>("a")[1], 10);
    // NOLINTBEGIN(bugprone-use-after-move): moved-from tables are defined to be empty
    EXPECT_TRUE(copy.fields().empty());
    EXPECT_EQ(copy.row_size(), 0u);
    EXPECT_EQ(copy.num_rows(), 0u);
    EXPECT_EQ(copy.data(), nullptr);
    // Without fields, the former column name is unknown, and the lookup fails as for any missing
    // name.
    EXPECT_THROW_TEXT(copy.view_field<unsigned short>("a"), std::out_of_range, "map::at");

    // Move assignment replaces the target's own column z completely with the moved table.
    DataTable target({{"z", DataSetType::Int8}}, 1);
    target = std::move(moved);
    EXPECT_EQ(target.view_field<unsigned short>("a")[1], 10);
    EXPECT_TRUE(moved.fields().empty());
    EXPECT_EQ(moved.num_rows(), 0u);
    // NOLINTEND(bugprone-use-after-move)
}

// VecView takes a pointer, an element count and a stride in elements.
TEST(VecView, checks_stride_before_null_data_and_steps_by_the_stride) {
    int values[] = {0, 1, 2, 3, 4, 5, 6};
    EXPECT_THROW_TEXT(VecView<int>(values, 3, 0), std::runtime_error, "Stride cannot be zero.");
    // The zero stride is reported even with a null pointer, which shows that the stride is checked
    // before the pointer.
    EXPECT_THROW_TEXT(VecView<int>(nullptr, 3, 0), std::runtime_error, "Stride cannot be zero.");
    EXPECT_THROW_TEXT(VecView<int>(nullptr, 1, 1), std::runtime_error, "Cannot view nullptr with size > 0");
    // A null pointer is accepted when the view has no elements.
    EXPECT_TRUE(VecView<int>(nullptr, 0, 1).empty());

    // Element i is at values[i * 3], so three elements reach 0, 3 and 6.
    VecView<int> every_third(values, 3, 3);
    EXPECT_EQ(every_third[0], 0);
    EXPECT_EQ(every_third[1], 3);
    EXPECT_EQ(every_third[2], 6);
    every_third[1] = 30;
    EXPECT_EQ(values[3], 30);
    // A view of int converts to a view of const int over the same memory.
    const VecView<const int> read_only = every_third;
    EXPECT_EQ(read_only[1], 30);
}

// MatView takes the pointer, row count, column count, row stride and column stride. Element (r, c)
// is at data[r * row_stride + c * col_stride].
TEST(MatView, elements_follow_signed_strides) {
    int values[12];
    std::iota(std::begin(values), std::end(values), 0);
    const MatView<int> rows(values, 3, 4, 4, 1);
    const MatView<int> transposed(values, 4, 3, 1, 4);
    // Starting at the last element with strides -4 and -1 walks the buffer backwards: (0,0) is 11
    // and (1,0) is 11 - 4 = 7.
    const MatView<int> reversed(values + 11, 3, 4, -4, -1);
    EXPECT_EQ(elements(rows), (std::vector<std::vector<int>>{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}}));
    EXPECT_EQ(elements(transposed),
              (std::vector<std::vector<int>>{{0, 4, 8}, {1, 5, 9}, {2, 6, 10}, {3, 7, 11}}));
    EXPECT_EQ(elements(reversed), (std::vector<std::vector<int>>{{11, 10, 9, 8}, {7, 6, 5, 4}, {3, 2, 1, 0}}));
    // (3,1) of the transposed view is 3 * 1 + 1 * 4 = element 7. A const MatView still gives
    // writable elements.
    transposed(3, 1) = 70;
    EXPECT_EQ(values[7], 70);
}

TEST(MatView, zero_strides_and_null_data_are_refused_and_leave_the_view_unchanged) {
    int values[4] = {1, 2, 3, 4};
    MatView<int> view(values, 2, 2, 2, 1);
    // view() re-points an existing view. The message names both strides, and either one being zero
    // is enough to fail.
    EXPECT_THROW_TEXT(view.view(values, 2, 2, 0, 1), std::runtime_error, "Strides (0,1) cannot be zero.");
    EXPECT_THROW_TEXT(view.view(values, 2, 2, -3, 0), std::runtime_error, "Strides (-3,0) cannot be zero.");
    EXPECT_THROW_TEXT(view.view(nullptr, 2, 2, 2, 1), std::runtime_error, "Cannot view nullptr with size > 0");
    // After the three failed calls the view still points at values, with its old shape and
    // strides.
    EXPECT_EQ(view.data(), values);
    EXPECT_EQ(view.rows(), 2u);
    EXPECT_EQ(view.row_stride(), 2);
    // Five rows of zero columns hold no element, so a null pointer is accepted and the view
    // reports empty.
    view.view(nullptr, 5, 0, 1, 1);  // no elements: nothing to point at
    EXPECT_TRUE(view.empty());
}

// submatrix takes the start row and column, the new row and column counts, and then the row and
// column steps. Each new stride is the parent stride times its step.
TEST(MatViewSubmatrix, multiplies_strides_by_the_steps_and_starts_at_the_given_element) {
    int values[12];
    std::iota(std::begin(values), std::end(values), 0);
    const MatView<int> parent(values, 3, 4, 4, 1);

    // The start is element 1 * 4 + 1 = 5, and the strides stay 4 and 1, giving 5, 6 / 9, 10.
    const MatView<int> middle = parent.submatrix(1, 1, 2, 2, 1, 1);
    EXPECT_EQ(elements(middle), (std::vector<std::vector<int>>{{5, 6}, {9, 10}}));
    // Steps 2 and 3 give strides 8 and 3, so the corners 0, 3, 8 and 11 are picked.
    const MatView<int> corners = parent.submatrix(0, 0, 2, 2, 2, 3);
    EXPECT_EQ(corners.row_stride(), 8);
    EXPECT_EQ(corners.col_stride(), 3);
    EXPECT_EQ(elements(corners), (std::vector<std::vector<int>>{{0, 3}, {8, 11}}));
    // The start is element 2 * 4 + 3 = 11, and strides -4 and -1 reproduce the reversed matrix.
    const MatView<int> backwards = parent.submatrix(2, 3, 3, 4, -1, -1);
    EXPECT_EQ(elements(backwards), (std::vector<std::vector<int>>{{11, 10, 9, 8}, {7, 6, 5, 4}, {3, 2, 1, 0}}));
    // A sub-view of a backwards view runs forwards again.
    EXPECT_EQ(elements(backwards.submatrix(2, 2, 1, 2, 1, -1)), (std::vector<std::vector<int>>{{1, 2}}));
    // With zero rows nothing is read, so even a start far outside the parent is accepted.
    const MatView<int> none = parent.submatrix(7, 9, 0, 4, 1, 1);
    EXPECT_TRUE(none.empty());
}

// The steps are multiplied first, so the message shows the resulting strides: 0 * 4 = 0, and 2 * 4
// = 8 with 0 * 1 = 0.
TEST(MatViewSubmatrix, zero_steps_fail_with_the_resulting_strides) {
    int values[12] = {};
    const MatView<int> parent(values, 3, 4, 4, 1);
    EXPECT_THROW_TEXT(parent.submatrix(0, 0, 1, 1, 0, 1), std::runtime_error, "Strides (0,1) cannot be zero.");
    EXPECT_THROW_TEXT(parent.submatrix(0, 0, 1, 1, 2, 0), std::runtime_error, "Strides (8,0) cannot be zero.");
}

TEST(MatViewSubmatrix, reaching_outside_the_parent_range_fails_with_both_ranges) {
    int values[12] = {};
    // The parent covers elements 0..11.
    const MatView<int> parent(values, 3, 4, 4, 1);
    // One row past the end: elements 4 .. 15 against 0 .. 11.
    EXPECT_THROW_TEXT(parent.submatrix(1, 0, 3, 4, 1, 1), std::out_of_range, range_error(values, 0, 11, 4, 15));
    // Stepping left from the first column reaches one element before the start.
    EXPECT_THROW_TEXT(parent.submatrix(0, 0, 2, 2, 1, -1), std::out_of_range, range_error(values, 0, 11, -1, 4));
    // A backwards parent has the same range as the forwards one.
    const MatView<int> reversed(values + 11, 3, 4, -4, -1);
    // The reversed parent still spans 0..11. Starting at 11 with row stride -4, the fourth row
    // reaches 11 - 12 = -1.
    EXPECT_THROW_TEXT(reversed.submatrix(0, 0, 4, 1, 1, 1), std::out_of_range, range_error(values, 0, 11, -1, 11));
    // An empty parent holds no element at all.
    const MatView<int> empty;
    // A default MatView has a null pointer and no elements. Its range prints as null..null, and
    // any non-empty sub-view fails.
    EXPECT_THROW_TEXT(empty.submatrix(0, 0, 1, 1, 1, 1), std::out_of_range, range_error(nullptr, 0, 0, 0, 0));
}

TEST(MatViewSubmatrix, strides_that_overflow_are_refused) {
    int values[4] = {};
    const MatView<int> parent(values, 2, 2, 2, 1);
    // Used as a step, this maximum overflows as soon as it is multiplied by a stride or a row
    // count.
    const std::ptrdiff_t huge = std::numeric_limits<std::ptrdiff_t>::max();
    const std::string text =
        "MatView submatrix cannot access wider memory than parent matrix: sub-range exceeds the address space.";
    // Row step huge times row stride 2 cannot be represented, so the overflow is reported without
    // any addresses.
    EXPECT_THROW_TEXT(parent.submatrix(0, 0, 2, 1, huge, 1), std::out_of_range, text);
    // A start row of max size_t overflows when it is turned into an element offset.
    EXPECT_THROW_TEXT(parent.submatrix(std::numeric_limits<std::size_t>::max(), 0, 1, 1, 1, 1), std::out_of_range,
                      text);
    // With max size_t columns and stride 2, the span of the last column wraps.
    EXPECT_THROW_TEXT(parent.submatrix(0, 0, 1, std::numeric_limits<std::size_t>::max(), 1, 2), std::out_of_range,
                      text);
}

// copy_from requires the same row and column counts. A 2x3 source and a 3x2 target hold six
// elements each and are still refused.
TEST(MatViewCopy, copies_between_views_of_the_same_shape_only) {
    int source_values[6] = {1, 2, 3, 4, 5, 6};
    int target_values[6] = {};
    const MatView<const int> source(source_values, 2, 3, 3, 1);
    const MatView<int> target_transposed(target_values, 3, 2, 1, 3);
    EXPECT_THROW_TEXT(target_transposed.copy_from(source), std::runtime_error, "MatView sizes don't match.");
    // The refused copy wrote nothing into the target.
    EXPECT_EQ(std::vector<int>(target_values, target_values + 6), std::vector<int>(6, 0));

    // target(r, c) is target_values[r + 2c], so source row 0 (1, 2, 3) goes to 0, 2, 4 and row 1
    // goes to 1, 3, 5.
    const MatView<int> target(target_values, 2, 3, 1, 2);  // column-major layout
    target.copy_from(source);
    EXPECT_EQ(std::vector<int>(target_values, target_values + 6), (std::vector<int>{1, 4, 2, 5, 3, 6}));
}

// The views share memory. Copying element by element in one direction would overwrite sources
// before they are read.
TEST(MatViewCopy, overlapping_views_copy_as_if_through_a_temporary) {
    int values[8];
    std::iota(std::begin(values), std::end(values), 0);
    const MatView<int> front(values, 1, 7, 7, 1);
    const MatView<int> shifted(values + 1, 1, 7, 7, 1);
    // shifted covers elements 1..7 and receives the old 0..6. A plain forward loop would have
    // spread the 0 across every element.
    shifted.copy_from(front);
    EXPECT_EQ(std::vector<int>(values, values + 8), (std::vector<int>{0, 0, 1, 2, 3, 4, 5, 6}));
    // front receives the current elements 1..7, which are 0..6, so the last element keeps its 6.
    front.copy_from(shifted);
    EXPECT_EQ(std::vector<int>(values, values + 8), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 6}));
    const MatView<int> all(values, 2, 4, 4, 1);
    // mirrored starts at element 7 and walks backwards, so copying it into all reverses the buffer
    // in place, where every write hits a source not yet read.
    const MatView<int> mirrored(values + 7, 2, 4, -4, -1);
    all.copy_from(mirrored);
    EXPECT_EQ(std::vector<int>(values, values + 8), (std::vector<int>{6, 6, 5, 4, 3, 2, 1, 0}));
}

// clear drops both the owned table and the attributes, so the result matches a default dataset.
TEST(DataSetData, default_and_cleared_datasets_are_empty) {
    DataSetData data;
    expect_empty(data);
    data.own(DataTable({{"a", DataSetType::Int32}}, 2));
    data.attributes().insert("origin", "test");
    data.clear();
    expect_empty(data);
}

// An owned string's element size counts its terminator: an empty string gives 1, and "ACGT" gives
// 5. count stays 1.
TEST(DataSetData, owning_text_points_at_the_owned_characters) {
    DataSetData data;
    data.own(std::string());
    EXPECT_EQ(data.type(), DataSetType::String);
    EXPECT_EQ(data.element_size(), 1u);
    EXPECT_EQ(data.count(), 1u);
    EXPECT_EQ(data.get_string(), "");

    data.attributes().insert("dropped", 1);
    std::string text = "ACGT";
    data.own(std::move(text));
    EXPECT_EQ(data.element_size(), 5u);
    EXPECT_EQ(data.count(), 1u);
    // rows() describes only matrix shapes and stays 0 for text.
    EXPECT_EQ(data.rows(), 0u);
    EXPECT_TRUE(data.attributes().empty());  // owning starts from a cleared dataset
    ASSERT_NE(data.text(), nullptr);
    EXPECT_EQ(data.data(), data.text()->data());
    // The write goes straight into the owned std::string, so get_string reads the changed
    // character.
    static_cast<char*>(data.data())[1] = 'G';  // written in place
    EXPECT_EQ(data.get_string(), "AGGT");
}

TEST(DataSetData, owning_a_table_takes_it_and_copies_its_columns) {
    DataTable table({{"g", DataSetType::FixedString, 5}, {"v", DataSetType::Float}}, 3);
    table.write_fixed_string("g", 2, "chr1");
    // The fields are saved before the move, because the move leaves the table without fields.
    const std::vector<Field> fields = table.fields();
    DataSetData data;
    data.own(std::move(table));
    EXPECT_EQ(data.type(), DataSetType::Table);
    // The element size is the row size: g uses 0..5, v aligns to 8 and ends at 12, and the row
    // rounds to 16. count is the 3 rows.
    EXPECT_EQ(data.element_size(), 16u);
    EXPECT_EQ(data.count(), 3u);
    EXPECT_EQ(data.rows(), 0u);
    EXPECT_EQ(data.fields(), fields);
    EXPECT_EQ(data.text(), nullptr);
    // data() is the table's own buffer, not a separate copy of it.
    EXPECT_EQ(data.data(), data.get_table().data());
    EXPECT_EQ(data.get_table().read_fixed_string("g", 2), "chr1");
    EXPECT_TRUE(table.fields().empty());  // NOLINT(bugprone-use-after-move): the argument is left empty
    EXPECT_EQ(table.num_rows(), 0u);
}

TEST(DataSetData, owning_element_vectors_sets_type_and_shape) {
    DataSetData signal;
    // A plain vector gives a one-dimensional dataset. count is 3 and element_size is
    // sizeof(short).
    signal.own(std::vector<short>{-1, 2, -3}, DataSetType::Int16);
    EXPECT_EQ(signal.type(), DataSetType::Int16);
    EXPECT_EQ(signal.element_size(), 2u);
    EXPECT_EQ(signal.count(), 3u);
    EXPECT_EQ(signal.get_vec<short>()[2], -3);

    DataSetData probabilities;
    // Rows 3 and cols 2 must multiply to the 6 elements. get_mat then reads them row-major.
    probabilities.own(std::vector<unsigned char>{1, 2, 3, 4, 5, 6}, DataSetType::UInt8, 3, 2);
    EXPECT_EQ(probabilities.count(), 6u);
    EXPECT_EQ(probabilities.rows(), 3u);
    EXPECT_EQ(probabilities.cols(), 2u);
    EXPECT_EQ(elements(probabilities.get_mat<unsigned char>()),
              (std::vector<std::vector<unsigned char>>{{1, 2}, {3, 4}, {5, 6}}));

    // Bytes may carry elements of any numeric type.
    std::vector<unsigned char> bytes(16);
    const double values[2] = {1.5, -2.25};
    std::memcpy(bytes.data(), values, sizeof(values));
    DataSetData doubles;
    doubles.own(std::move(bytes), DataSetType::Double);
    EXPECT_EQ(doubles.element_size(), 8u);
    EXPECT_EQ(doubles.count(), 2u);
    EXPECT_EQ(doubles.get_vec<double>()[1], -2.25);

    DataSetData no_columns;  // a matrix of L rows and no channels
    // Four rows times zero columns matches zero elements. The empty vector leaves data() null.
    no_columns.own(std::vector<unsigned char>{}, DataSetType::UInt8, 4, 0);
    EXPECT_EQ(no_columns.data(), nullptr);
    EXPECT_EQ(no_columns.rows(), 4u);
    const MatView<unsigned char> empty = no_columns.get_mat<unsigned char>();
    EXPECT_TRUE(empty.empty());
    // A sub-view selecting zero columns of the empty matrix is accepted, because it reaches no
    // element.
    EXPECT_TRUE(empty.submatrix(1, 0, 3, 0, 1, 1).empty());
}

// Each case starts from a dataset holding "kept" and three-element vectors, so a failed own can be
// seen to touch neither the dataset nor its argument.
TEST(DataSetData, inconsistent_element_vectors_are_refused_and_left_untouched) {
    struct Case {
        const char* name;
        std::function<void(DataSetData&, std::vector<short>&, std::vector<unsigned char>&)> own;
        std::string text;
    };
    // The element type of the vector must match the dataset type, except for bytes, which may
    // carry any numeric type.
    const std::vector<Case> cases = {
        {"shorts as floats", [](DataSetData& d, auto& s, auto&) { d.own(std::move(s), DataSetType::Float); },
         "Element vector type does not match the dataset type."},
        {"bytes as text", [](DataSetData& d, auto&, auto& b) { d.own(std::move(b), DataSetType::String); },
         "Element vectors can only hold numeric dataset types."},
        {"bytes as fixed text", [](DataSetData& d, auto&, auto& b) { d.own(std::move(b), DataSetType::FixedString); },
         "Element vectors can only hold numeric dataset types."},
        {"three bytes as Int16", [](DataSetData& d, auto&, auto& b) { d.own(std::move(b), DataSetType::Int16); },
         "Byte count is not a multiple of the element size."},
        {"shape of the wrong size",
         [](DataSetData& d, auto& s, auto&) { d.own(std::move(s), DataSetType::Int16, 2, 2); },
         "Matrix shape does not match the element count."},
        {"shape that overflows",
         [](DataSetData& d, auto&, auto& b) {
             // 2^32 * (2^32 + 1) wraps in 64 bits to 2^32. The shape is rejected with the same
             // message as any mismatch.
             d.own(std::move(b), DataSetType::UInt8, std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 1);
         },
         "Matrix shape does not match the element count."},
    };
    for (const Case& c : cases) {
        DataSetData data;
        data.own(std::string("kept"));
        std::vector<short> shorts = {1, 2, 3};
        std::vector<unsigned char> bytes = {1, 2, 3};
        // The vectors are passed with std::move, but the failing own must not take their contents.
        EXPECT_THROW_TEXT(c.own(data, shorts, bytes), std::runtime_error, c.text);
        EXPECT_EQ(data.get_string(), "kept") << c.name;
        EXPECT_EQ(shorts.size(), 3u) << c.name;
        EXPECT_EQ(bytes.size(), 3u) << c.name;
    }
}

// Typed access wants the exact element type. unsigned short has the width of Int16 but is still
// refused.
TEST(DataSetData, typed_access_needs_the_matching_type) {
    DataSetData data;
    data.own(std::vector<short>{1, 2}, DataSetType::Int16);
    EXPECT_THROW_TEXT(data.get_vec<unsigned short>(), std::runtime_error, "Invalid array type requested.");
    EXPECT_THROW_TEXT(data.get_mat<int>(), std::runtime_error, "Invalid array type requested.");
    EXPECT_THROW_TEXT(data.get_string(), std::runtime_error, "Data does not view string data.");
    EXPECT_THROW_TEXT(data.get_table(), std::runtime_error, "Data does not view table data.");
    data.get_vec<short>()[0] = 10;
    const DataSetData& read_only = data;
    EXPECT_EQ(read_only.get_vec<short>()[0], 10);

    DataSetData text;
    text.own(std::string("A"));
    // A text dataset is not an array of bytes, and a dataset with no type refuses every element
    // type.
    EXPECT_THROW_TEXT(text.get_vec<unsigned char>(), std::runtime_error, "Invalid array type requested.");
    const DataSetData none;
    EXPECT_THROW_TEXT(none.get_vec<signed char>(), std::runtime_error, "Invalid array type requested.");
}

// Copies duplicate the owned value, and the copy's data() points into its own duplicate.
TEST(DataSetDataLifetime, copies_own_deep_copies_of_every_kind_of_data) {
    DataSetData text;
    text.own(std::string("ACGT"));
    text.attributes().insert("kind", "sequence");
    DataSetData text_copy(text);
    ASSERT_NE(text_copy.text(), nullptr);
    EXPECT_NE(text_copy.text(), text.text());
    EXPECT_EQ(text_copy.data(), text_copy.text()->data());
    // The write through the copy leaves the original "ACGT" unchanged.
    static_cast<char*>(text_copy.data())[0] = 'T';
    EXPECT_EQ(text.get_string(), "ACGT");
    EXPECT_EQ(text_copy.get_string(), "TCGT");
    EXPECT_EQ(text_copy.element_size(), 5u);
    EXPECT_TRUE(text_copy.attributes() == text.attributes());

    DataSetData matrix;
    matrix.own(std::vector<unsigned char>{1, 2, 3, 4}, DataSetType::UInt8, 2, 2);
    DataSetData matrix_copy;
    // Copy assignment replaces the text entirely. Afterward text() is null and the matrix shape is
    // copied.
    matrix_copy.own(std::string("replaced by the assignment"));
    matrix_copy = matrix;
    EXPECT_NE(matrix_copy.data(), matrix.data());
    EXPECT_EQ(matrix_copy.text(), nullptr);
    matrix_copy.get_mat<unsigned char>()(1, 1) = 40;
    EXPECT_EQ(matrix.get_mat<unsigned char>()(1, 1), 4);
    EXPECT_EQ(matrix_copy.rows(), 2u);
    EXPECT_EQ(matrix_copy.cols(), 2u);

    DataSetData table;
    // A table copy gets its own buffer, and data() follows the copied table.
    table.own(DataTable({{"g", DataSetType::FixedString, 4}}, 1));
    const DataSetData table_copy = table;
    EXPECT_NE(table_copy.data(), table.data());
    EXPECT_EQ(table_copy.data(), table_copy.get_table().data());
    EXPECT_EQ(table_copy.fields(), table.fields());
    EXPECT_EQ(table_copy.count(), 1u);

    const DataSetData empty;
    const DataSetData empty_copy(empty);
    expect_empty(empty_copy);

    // Self-assignment through a reference must keep the elements intact.
    DataSetData& self = matrix;
    matrix = self;
    EXPECT_EQ(matrix.get_mat<unsigned char>()(1, 0), 3);
}

// Moving hands over the owned value, so the characters stay at the same address.
TEST(DataSetDataLifetime, moving_keeps_the_memory_and_leaves_the_source_empty) {
    DataSetData source;
    source.own(std::string("ACGT"));
    source.attributes().insert("a", 1);
    const void* characters = source.data();
    DataSetData moved(std::move(source));
    EXPECT_EQ(moved.data(), characters);
    EXPECT_EQ(moved.get_string(), "ACGT");
    EXPECT_EQ(moved.attributes().size(), 1u);
    // The moved-from source has no data and no attributes.
    expect_empty(source);  // NOLINT(bugprone-use-after-move)

    DataSetData target;
    target.own(std::vector<short>{1}, DataSetType::Int16);
    target = std::move(moved);
    EXPECT_EQ(target.data(), characters);
    expect_empty(moved);  // NOLINT(bugprone-use-after-move)
    // A moved-from dataset can be filled again like a new one.
    moved.own(std::string("usable"));
    EXPECT_EQ(moved.get_string(), "usable");
}

// OwnerType holds one value, and data_ptr gives the address of its elements. clone gives an
// independent copy behind the OwnerBase interface.
TEST(DataSetDataOwner, owners_clone_deeply_and_report_their_element_address) {
    using BytesOwner = DataSetData::OwnerType<std::vector<unsigned char>>;
    using SignalOwner = DataSetData::OwnerType<std::vector<short>>;
    using TextOwner = DataSetData::OwnerType<std::string>;
    using TableOwner = DataSetData::OwnerType<DataTable>;

    BytesOwner empty_bytes{std::vector<unsigned char>{}};
    // An empty vector's elements have no address, so data_ptr is null.
    EXPECT_EQ(empty_bytes.data_ptr(), nullptr);

    SignalOwner signal{std::vector<short>{5, 6}};
    EXPECT_EQ(signal.data_ptr(), signal.value().data());
    std::unique_ptr<DataSetData::OwnerBase> signal_clone = signal.clone();
    auto& cloned_signal = dynamic_cast<SignalOwner&>(*signal_clone);
    // Writing into the clone leaves the original's 5 unchanged.
    cloned_signal.value()[0] = 50;
    EXPECT_EQ(signal.value()[0], 5);
    EXPECT_EQ(signal_clone->data_ptr(), cloned_signal.value().data());

    TextOwner text{std::string("abc")};
    auto text_clone = text.clone();
    EXPECT_NE(text_clone->data_ptr(), text.data_ptr());
    EXPECT_EQ(std::string(static_cast<const char*>(text_clone->data_ptr())), "abc");

    TableOwner table{DataTable({{"a", DataSetType::Int64}}, 2)};
    auto table_clone = table.clone();
    // A table owner reports the table's row buffer, and its clone keeps the row count but uses a
    // different buffer.
    EXPECT_EQ(table.data_ptr(), table.value().data());
    EXPECT_EQ(dynamic_cast<TableOwner&>(*table_clone).value().num_rows(), 2u);
    EXPECT_NE(table_clone->data_ptr(), table.data_ptr());
}

// read_elsewhere points the dataset at elements held by a shared keeper, keeping the type and
// count it already had.
TEST(DataSetDataLifetime, elements_read_elsewhere_keep_their_keeper_and_copies_own_theirs) {
    const std::vector<short> values{3, -1, 4, -1, 5, -9, 2, 6};
    DataSetData signal;
    signal.own(std::vector<short>(values), DataSetType::Int16);
    auto keeper = std::make_shared<const std::vector<short>>(values);
    const std::weak_ptr<const std::vector<short>> kept = keeper;
    const short* elsewhere = keeper->data();
    signal.read_elsewhere(keeper, elsewhere);
    // The test drops its own reference, so only the dataset can keep the keeper alive now.
    keeper.reset();

    EXPECT_EQ(signal.data(), elsewhere);
    EXPECT_FALSE(kept.expired()) << "the dataset holds its keeper";
    EXPECT_EQ(signal.type(), DataSetType::Int16);
    EXPECT_EQ(signal.count(), values.size());

    // Copying or assigning such a dataset gives it its own elements instead of a second reference
    // to the keeper.
    auto copy = std::make_unique<DataSetData>(signal);
    EXPECT_NE(copy->data(), elsewhere) << "a copy owns its elements";
    DataSetData assigned;
    assigned = signal;
    EXPECT_NE(assigned.data(), elsewhere);

    // Moving passes the keeper along, so the elements stay at the same address.
    auto moved = std::make_unique<DataSetData>(std::move(signal));
    EXPECT_EQ(moved->data(), elsewhere);
    EXPECT_FALSE(kept.expired());
    // Destroying the moved-to dataset releases the last reference, while the copies still hold
    // equal values of their own.
    moved.reset();
    EXPECT_TRUE(kept.expired()) << "let go with the last dataset reading it, copies aside";
    const auto elements = copy->get_vec<short>();
    EXPECT_EQ(std::vector<short>(elements.data(), elements.data() + elements.size()), values);
    EXPECT_EQ(assigned.get_vec<short>()[5], -9);
}

// The case runs twice: once with owned elements and once with elements already read from a keeper.
TEST(DataSetDataLifetime, shared_elements_are_read_in_place_and_live_while_either_dataset_does) {
    const std::vector<std::uint8_t> values{1, 2, 3, 4, 5, 6};
    struct Case {
        const char* name;
        bool read_elsewhere;  // the source already reads its elements from a keeper
    };
    for (const Case c : {Case{"owned elements", false}, Case{"elements read elsewhere", true}}) {
        SCOPED_TRACE(c.name);
        auto source = std::make_unique<DataSetData>();
        source->own(std::vector<std::uint8_t>(values), DataSetType::UInt8, 3, 2);
        std::weak_ptr<const std::vector<std::uint8_t>> kept;
        if (c.read_elsewhere) {
            auto keeper = std::make_shared<const std::vector<std::uint8_t>>(values);
            kept = keeper;
            source->read_elsewhere(keeper, keeper->data());
        }
        const void* elements = source->data();
        // share_elements gives a new dataset that reads the same elements with the same shape. The
        // source keeps reading them too.
        DataSetData first = source->share_elements();
        DataSetData second = source->share_elements();
        EXPECT_EQ(source->data(), elements) << "the source still reads them where they were";
        EXPECT_EQ(first.data(), elements);
        EXPECT_EQ(second.data(), elements);
        EXPECT_EQ((std::vector<std::uint64_t>{first.count(), first.rows(), first.cols(), first.element_size()}),
                  (std::vector<std::uint64_t>{6, 3, 2, 1}));
        // Source and first are gone. second alone must keep the elements readable.
        source.reset();
        first = DataSetData();
        const auto matrix = second.get_mat<std::uint8_t>();
        EXPECT_EQ(matrix(2, 1), 6) << "alive while one dataset reads them";
        if (c.read_elsewhere) {
            EXPECT_FALSE(kept.expired());
            // For the keeper case, releasing the last sharer releases the keeper.
            second = DataSetData();
            EXPECT_TRUE(kept.expired()) << "let go with the last dataset reading it";
        }
    }
    // Text is not shared. share_elements copies it to a new address.
    DataSetData text;
    text.own(std::string("ACGT"));
    const DataSetData copy = text.share_elements();
    EXPECT_EQ(copy.get_string(), "ACGT");
    EXPECT_NE(copy.data(), text.data()) << "a text is copied";
}

// Text, tables and an empty dataset each refuse read_elsewhere.
TEST(DataSetDataLifetime, only_numeric_elements_can_be_read_elsewhere) {
    struct Case {
        const char* name;
        std::function<void(DataSetData&)> fill;
    };
    const std::vector<Case> cases{
        {"text", [](DataSetData& d) { d.own(std::string("ACGT")); }},
        {"table", [](DataSetData& d) { d.own(DataTable({{"v", DataSetType::Int32}}, 2)); }},
        {"empty", [](DataSetData&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataSetData data;
        c.fill(data);
        const DataSetType type = data.type();
        const void* before = data.data();
        auto keeper = std::make_shared<const std::vector<char>>(64, 'x');
        const std::weak_ptr<const std::vector<char>> kept = keeper;
        // The failed call must not keep the keeper: after reset it expires, and the dataset's type
        // and data are unchanged.
        EXPECT_THROW(data.read_elsewhere(keeper, keeper->data()), std::runtime_error);
        keeper.reset();
        EXPECT_TRUE(kept.expired()) << "not kept";
        EXPECT_EQ(data.type(), type);
        EXPECT_EQ(data.data(), before);
    }
}
