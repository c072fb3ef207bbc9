/*
 * Tests MapWrapper, a string-keyed store of typed values, and Metadata built on it, as gtest
 * cases. They cover storing, replacing and removing, typed pointer extraction, text conversion
 * (floats checked against C-locale printf "%f" and against comma locales), stream output in
 * byte-wise key order, key listing and visiting, equality, copy, move and swap, schema validation,
 * both kinds of merge, stable value addresses, and a seeded random run compared with std::map.
 * MapWrapperTestPeer assigns a slot directly to plant values the typed insert refuses, which
 * reaches the error and inequality paths. The helpers stream_text and printf_fixed give the
 * reference texts, and LocaleRestorer undoes the global locale change made by the comma test.
 */
#include "data_wrappers/metadata.h"

#include "support/comma_locale.h"
#include "support/throw_text.h"

#include <gtest/gtest.h>

#include <any>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <list>
#include <locale>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <variant>
#include <vector>

using keel::data_wrappers::v2::MapWrapper;
using keel::data_wrappers::v2::Metadata;

namespace keel::data_wrappers::v2 {
// Stores values the typed interface refuses (foreign types, empty values).
struct MapWrapperTestPeer {
    static void store(MapWrapper& map, const std::string& key, std::any value) {
        map.slot(key) = detail::StoredValue(std::in_place_type<std::any>, std::move(value));
    }
};
}  // namespace keel::data_wrappers::v2

using keel::data_wrappers::v2::MapWrapperTestPeer;

namespace {

struct Foreign {
    // The library has no text or equality rule for this type; the int only makes two instances
    // look identical.
    int value = 0;
};

// A fresh ostringstream captures the whole "{ (key=value), ... }" output, so a test can compare it
// as one string.
std::string stream_text(const MapWrapper& map) {
    std::ostringstream out;
    map.write_to_stream(out);
    return out.str();
}

// printf("%f") in the C locale, the reference for the text of floats.
std::string printf_fixed(double value) {
    // 400 bytes holds the longest text this file asks for: DBL_MAX under "%f" has 309 integer
    // digits plus ".000000", 316 characters, and -1e300 needs 309 with its sign.
    char buffer[400];
    // "%f" follows the C locale in force. The float test calls this under the default locale,
    // where the decimal point is '.'.
    std::snprintf(buffer, sizeof(buffer), "%f", value);
    return buffer;
}

}  // namespace

// A second insert under "x" changes both the stored type and the value, and size stays 1; emplace
// follows the same replace-or-add rule.
TEST(MapWrapperStore, storing_under_an_existing_key_replaces_value_and_type) {
    MapWrapper map;
    map.insert("x", 42);
    map.insert("x", "text");
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.check_type("x"), std::type_index(typeid(std::string)));
    EXPECT_EQ(map.get_as_string("x"), "text");

    const std::string word = "moved";
    std::string movable = word;
    map.emplace("x", std::move(movable));
    map.emplace("y", 2.5f);
    // Only the stored text is checked, not the moved-from source string.
    EXPECT_EQ(map.get_as_string("x"), word);
    EXPECT_EQ(map.check_type("y"), std::type_index(typeid(float)));
    EXPECT_EQ(map.size(), 2u);
}

TEST(MapWrapperStore, exists_check_type_size_empty_and_clear) {
    MapWrapper map;
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.exists("a"));
    EXPECT_EQ(map.check_type("a"), std::type_index(typeid(void)));
    map.insert("a", static_cast<unsigned short>(7));
    MapWrapperTestPeer::store(map, "empty", std::any());
    EXPECT_TRUE(map.exists("a"));
    EXPECT_EQ(map.check_type("a"), std::type_index(typeid(unsigned short)));
    EXPECT_EQ(map.check_type("empty"), std::type_index(typeid(void)));
    EXPECT_EQ(map.size(), 2u);
    EXPECT_FALSE(map.empty());
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.exists("a"));
}

// extract has three outcomes. An absent key returns false and leaves the pointer as it was. A
// present key of another type returns false and sets the pointer to null. A match returns true and
// points at the value inside the map.
TEST(MapWrapperExtract, absent_key_leaves_pointer_other_type_nulls_it_match_points_into_map) {
    MapWrapper map;
    map.insert("d", 1.5);
    map.insert("n", 10u);

    float sentinel = 0.0f;
    float* f = &sentinel;
    EXPECT_FALSE(map.extract("missing", f));
    EXPECT_EQ(f, &sentinel);
    EXPECT_FALSE(map.extract("d", f));
    EXPECT_EQ(f, nullptr);

    unsigned int* n = nullptr;
    ASSERT_TRUE(map.extract("n", n));
    *n = 11u;  // writes through to the stored value
    // Reading "11" back proves the pointer aimed at the map's own copy, not at a temporary.
    EXPECT_EQ(map.get_as_string("n"), "11");

    // The const overload hands out pointers to const, and it follows the same matching rule.
    const MapWrapper& read_only = map;
    const double* d = nullptr;
    ASSERT_TRUE(read_only.extract("d", d));
    EXPECT_EQ(*d, 1.5);
    const int other = 0;
    const int* wrong = &other;
    EXPECT_FALSE(read_only.extract("n", wrong));  // unsigned int is not int
    EXPECT_EQ(wrong, nullptr);
}

TEST(MapWrapperRemove, removes_present_key_and_throws_for_absent_key_leaving_map_unchanged) {
    MapWrapper map;
    map.insert("a", 1);
    map.insert("b", 2);
    map.remove("a");
    EXPECT_FALSE(map.exists("a"));
    // The expected message quotes the missing key. The next two lines show that the failed call
    // changed nothing.
    EXPECT_THROW_TEXT(map.remove("a"), std::out_of_range, "Key 'a' not found.");
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.get_as_string("b"), "2");
}

// Integers print in plain decimal across their full range, bool prints as 1 or 0, floats and
// doubles print with six decimals, and text is returned unchanged, including commas, '=' and the
// empty string. The int64 and uint64 expectations assume a 64-bit long.
TEST(MapWrapperText, every_value_type_prints_as_specified) {
    MapWrapper map;
    map.insert("bool_true", true);
    map.insert("bool_false", false);
    // signed char prints as the number -5, not as a character.
    map.insert("int8", static_cast<signed char>(-5));
    map.insert("uint8", static_cast<unsigned char>(200));
    map.insert("int16", static_cast<short>(-32768));
    map.insert("uint16", static_cast<unsigned short>(65535));
    map.insert("int32", std::numeric_limits<int>::min());
    map.insert("uint32", std::numeric_limits<unsigned int>::max());
    map.insert("int64", std::numeric_limits<long>::min());
    map.insert("uint64", std::numeric_limits<unsigned long>::max());
    map.insert("float", 3.14f);
    map.insert("float_half", 0.5f);
    map.insert("double", -2.0);
    map.insert("text", "with spaces, and = signs");
    map.insert("empty_text", "");

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"bool_true", "1"},
        {"bool_false", "0"},
        {"int8", "-5"},
        {"uint8", "200"},
        {"int16", "-32768"},
        {"uint16", "65535"},
        {"int32", "-2147483648"},
        {"uint32", "4294967295"},
        {"int64", "-9223372036854775808"},
        {"uint64", "18446744073709551615"},
        {"float", "3.140000"},
        {"float_half", "0.500000"},
        {"double", "-2.000000"},
        {"text", "with spaces, and = signs"},
        {"empty_text", ""},
    };
    for (const auto& [key, text] : expected) {
        EXPECT_EQ(map.get_as_string(key), text) << key;
    }
}

TEST(MapWrapperText, floats_print_exactly_as_printf_fixed_does) {
    // The values include exact ties, tiny values that round to zero (1e-7 gives 0.000000), values
    // too large to print in fixed notation, both infinities and NaN. The map's text must match
    // printf byte for byte in each case.
    const std::vector<double> doubles = {0.0,
                                         -0.0,
                                         1e-7,
                                         -4e-7,
                                         0.0078125,  // exact tie at the seventh decimal: rounds to even
                                         0.0234375,  // exact tie rounding up to even
                                         0.1234565,
                                         123456789.123456789,
                                         1e20,
                                         -1e300,
                                         DBL_MAX,
                                         DBL_MIN,
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::quiet_NaN()};
    // 16777217.0f is stored as 16777216 because float keeps 24 significant bits. A float reaches
    // printf promoted to double, so 3.14f prints 3.140000 even though its exact value is slightly
    // larger.
    const std::vector<float> floats = {3.14f, -0.1f, 1e-6f, 16777217.0f, FLT_MAX, -FLT_MAX, FLT_MIN,
                                       std::numeric_limits<float>::infinity()};
    MapWrapper map;
    for (double value : doubles) {
        // Inserting under "v" again replaces the previous value, so each round checks one value;
        // the streamed message names the value that failed.
        map.insert("v", value);
        EXPECT_EQ(map.get_as_string("v"), printf_fixed(value)) << "double " << value;
    }
    for (float value : floats) {
        map.insert("v", value);
        EXPECT_EQ(map.get_as_string("v"), printf_fixed(value)) << "float " << value;
    }
}

// An absent key throws out_of_range. A present key whose value has no text rule throws
// runtime_error with one shared message, whether the value is foreign, empty or long long.
TEST(MapWrapperText, absent_key_and_unsupported_or_empty_value_throw) {
    MapWrapper map;
    MapWrapperTestPeer::store(map, "foreign", Foreign{3});
    MapWrapperTestPeer::store(map, "empty", std::any());
    MapWrapperTestPeer::store(map, "long_long", 5LL);  // same width as long, still not a map type
    EXPECT_THROW_TEXT(map.get_as_string("nope"), std::out_of_range, "Key 'nope' not found.");
    for (const char* key : {"foreign", "empty", "long_long"}) {
        EXPECT_THROW_TEXT(map.get_as_string(key), std::runtime_error, "Unsupported type for conversion to string.");
    }
}

namespace {

// Restores the C and C++ global locales when it goes away.
class LocaleRestorer {
public:
    // setlocale with nullptr only queries the C locale. The returned name is copied because a
    // later setlocale call may overwrite the buffer it points to.
    LocaleRestorer() : m_cpp(std::locale()), m_c(std::setlocale(LC_ALL, nullptr)) {}
    ~LocaleRestorer() {
        // The C++ locale is restored first because std::locale::global on a named locale also sets
        // the C locale. The setlocale call after it then puts back the exact C setting that was
        // saved.
        std::locale::global(m_cpp);
        std::setlocale(LC_ALL, m_c.c_str());
    }
    // Copying is disabled so that exactly one object restores a given snapshot.
    LocaleRestorer(const LocaleRestorer&) = delete;
    LocaleRestorer& operator=(const LocaleRestorer&) = delete;

private:
    std::locale m_cpp;
    std::string m_c;
};

// A numpunct facet with ',' as the decimal point and '.' as the thousands separator. Grouping "\3"
// makes groups of three digits, so 1234567 streams as "1.234.567".
struct CommaDecimalPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

}  // namespace

TEST(MapWrapperText, floats_keep_a_decimal_point_under_a_comma_c_locale) {
    // CommaDecimalLocale comes from the support headers. The test is skipped when active() reports
    // that no comma locale is in force, because a pass would then prove nothing.
    readferry_test::CommaDecimalLocale locale;
    if (!locale.active()) {
        GTEST_SKIP() << "no C locale with a comma decimal point could be installed or built";
    }
    MapWrapper map;
    map.insert("f", 3.14f);
    map.insert("d", -1234567.5);
    EXPECT_EQ(map.get_as_string("f"), "3.140000");
    EXPECT_EQ(map.get_as_string("d"), "-1234567.500000");
    // The stream form uses the same '.' texts, with "d" before "f" in key order.
    EXPECT_EQ(stream_text(map), "{ (d=-1234567.500000), (f=3.140000) }");
}

TEST(MapWrapperText, floats_and_integers_ignore_a_comma_cpp_global_locale) {
    LocaleRestorer restore;
    // std::locale takes ownership of the new facet. The combined locale has no name, so setting it
    // global changes C++ streams only and leaves the C locale alone.
    std::locale::global(std::locale(std::locale::classic(), new CommaDecimalPoint));
    std::ostringstream probe;
    probe << 3.5 << ' ' << 1234567;
    // This probe proves the comma locale really reaches new streams, so the map checks below test
    // something.
    ASSERT_EQ(probe.str(), "3,5 1.234.567");  // the locale is in effect for streams
    MapWrapper map;
    map.insert("f", 3.14f);
    map.insert("i", 1234567);
    map.insert("u", 1234567890123ul);
    EXPECT_EQ(map.get_as_string("f"), "3.140000");
    EXPECT_EQ(map.get_as_string("i"), "1234567");
    EXPECT_EQ(map.get_as_string("u"), "1234567890123");
    std::ostringstream out;  // imbued with the comma locale
    map.write_to_stream(out);
    // Even though out uses the comma locale, the output has '.' decimals and no digit grouping, so
    // write_to_stream's numbers do not follow the stream's locale.
    EXPECT_EQ(out.str(), "{ (f=3.140000), (i=1234567), (u=1234567890123) }");
}

TEST(MapWrapperStream, writes_entries_in_byte_wise_key_order) {
    struct Case {
        std::vector<std::pair<std::string, int>> entries;
        std::string expected;
    };
    // An empty map prints "{}" with no inner spaces. Otherwise each entry prints as "(key=value)",
    // entries are joined by ", " and the list is wrapped in "{ " and " }".
    const std::vector<Case> cases = {
        {{}, "{}"},
        {{{"a", 1}}, "{ (a=1) }"},
        {{{"b", 2}, {"a", 1}}, "{ (a=1), (b=2) }"},
        // Upper case sorts before lower case, bytes above 0x7f after both.
        {{{"b", 2}, {"\xc3\xa9", 4}, {"a", 1}, {"B", 3}}, "{ (B=3), (a=1), (b=2), (\xc3\xa9=4) }"},
    };
    for (const Case& c : cases) {
        MapWrapper map;
        for (const auto& [key, value] : c.entries) {
            map.insert(key, value);
        }
        EXPECT_EQ(stream_text(map), c.expected);
    }
    MapWrapper mixed;
    mixed.insert("a", 1);
    mixed.insert("b", "x");
    std::ostringstream out;
    // write_to_stream returns the stream it was given, so it can be chained.
    EXPECT_EQ(&mixed.write_to_stream(out), &out);
    EXPECT_EQ(out.str(), "{ (a=1), (b=x) }");
}

TEST(MapWrapperKeys, lists_names_and_types_in_key_order) {
    MapWrapper map;
    map.insert("zeta", 1.0);
    map.insert("alpha", true);
    map.insert("Mid", static_cast<signed char>(1));
    // get_keys yields name/type pairs in the same byte-wise order as the stream. "Mid" comes first
    // because 'M' sorts before 'a'.
    const std::list<MapWrapper::Key> keys = map.get_keys();
    ASSERT_EQ(keys.size(), 3u);
    auto it = keys.begin();
    EXPECT_EQ(it->name, "Mid");
    EXPECT_EQ(it->type, std::type_index(typeid(signed char)));
    ++it;
    EXPECT_EQ(it->name, "alpha");
    EXPECT_EQ(it->type, std::type_index(typeid(bool)));
    ++it;
    EXPECT_EQ(it->name, "zeta");
    EXPECT_EQ(it->type, std::type_index(typeid(double)));
}

// The visitor sees what get_keys lists, values included, and follows replacements and removals.
TEST(MapWrapperKeys, each_entry_is_visited_in_key_order_with_its_current_value) {
    MapWrapper map;
    std::vector<std::string> seen;
    // for_each_entry passes each key as a string_view together with its StoredValue. The
    // std::visit below shows StoredValue is a std::variant: text maps to itself, arithmetic values
    // go through std::to_string, and any other alternative, such as the std::any one, maps to "?".
    const auto visit_all = [&] {
        seen.clear();
        map.for_each_entry([&](std::string_view key, const keel::data_wrappers::v2::detail::StoredValue& value) {
            seen.push_back(std::string(key) + "=" +
                           std::visit(
                               [](const auto& v) -> std::string {
                                   using V = std::decay_t<decltype(v)>;
                                   if constexpr (std::is_same_v<V, std::string>) {
                                       return v;
                                   } else if constexpr (std::is_arithmetic_v<V>) {
                                       return std::to_string(v);
                                   } else {
                                       return "?";
                                   }
                               },
                               value));
        });
    };
    visit_all();
    EXPECT_TRUE(seen.empty()) << "an empty map has nothing to visit";
    map.insert("zeta", 7);
    map.insert("alpha", std::string("a long text that no string holds in place"));
    map.insert("mid", 1u);
    map.insert("zeta", std::string("z"));  // replaced, with another type
    map.remove("mid");
    visit_all();
    // "mid" was removed before the visit, so it is absent, and "zeta" shows its replacing text
    // rather than the first int.
    EXPECT_EQ(seen, (std::vector<std::string>{"alpha=a long text that no string holds in place", "zeta=z"}));
}

TEST(MapWrapperEquality, compares_keys_types_and_values_by_type_rule) {
    using Fill = std::function<void(MapWrapper&)>;
    struct Case {
        const char* name;
        Fill left;
        Fill right;
        bool equal;
    };
    // The cases give these rules. Keys, sizes and stored types must all match, so int 1 differs
    // from unsigned 1. Float and double values count as equal when 5e-7 apart but not when 2e-6
    // apart, infinities of the same sign are equal, NaN never equals NaN, and text compares every
    // byte, including after a zero and by case. Foreign or empty values never compare equal, even
    // to an identical copy.
    const std::vector<Case> cases = {
        {"both empty", [](MapWrapper&) {}, [](MapWrapper&) {}, true},
        {"different sizes", [](MapWrapper& m) { m.insert("a", 1); }, [](MapWrapper&) {}, false},
        {"different keys", [](MapWrapper& m) { m.insert("a", 1); }, [](MapWrapper& m) { m.insert("b", 1); }, false},
        {"same ints", [](MapWrapper& m) { m.insert("a", 1); }, [](MapWrapper& m) { m.insert("a", 1); }, true},
        {"different ints", [](MapWrapper& m) { m.insert("a", 1); }, [](MapWrapper& m) { m.insert("a", 2); }, false},
        {"int and unsigned of the same value", [](MapWrapper& m) { m.insert("a", 1); },
         [](MapWrapper& m) { m.insert("a", 1u); }, false},
        {"float and double of the same value", [](MapWrapper& m) { m.insert("a", 0.5f); },
         [](MapWrapper& m) { m.insert("a", 0.5); }, false},
        {"floats 5e-7 apart", [](MapWrapper& m) { m.insert("a", 0.0f); },
         [](MapWrapper& m) { m.insert("a", 5e-7f); }, true},
        {"floats 2e-6 apart", [](MapWrapper& m) { m.insert("a", 0.0f); },
         [](MapWrapper& m) { m.insert("a", 2e-6f); }, false},
        {"doubles 5e-7 apart", [](MapWrapper& m) { m.insert("a", 10.0); },
         [](MapWrapper& m) { m.insert("a", 10.0000005); }, true},
        {"doubles 2e-6 apart", [](MapWrapper& m) { m.insert("a", 10.0); },
         [](MapWrapper& m) { m.insert("a", 10.000002); }, false},
        {"equal infinities", [](MapWrapper& m) { m.insert("a", HUGE_VAL); },
         [](MapWrapper& m) { m.insert("a", HUGE_VAL); }, true},
        {"opposite infinities", [](MapWrapper& m) { m.insert("a", HUGE_VALF); },
         [](MapWrapper& m) { m.insert("a", -HUGE_VALF); }, false},
        {"not-a-number", [](MapWrapper& m) { m.insert("a", std::nan("")); },
         [](MapWrapper& m) { m.insert("a", std::nan("")); }, false},
        {"same texts with a zero byte", [](MapWrapper& m) { m.insert("a", std::string("x\0y", 3)); },
         [](MapWrapper& m) { m.insert("a", std::string("x\0y", 3)); }, true},
        {"texts differing after a zero byte", [](MapWrapper& m) { m.insert("a", std::string("x\0y", 3)); },
         [](MapWrapper& m) { m.insert("a", std::string("x\0z", 3)); }, false},
        {"texts differing in case", [](MapWrapper& m) { m.insert("a", "ACGT"); },
         [](MapWrapper& m) { m.insert("a", "acgt"); }, false},
        {"booleans", [](MapWrapper& m) { m.insert("a", true); }, [](MapWrapper& m) { m.insert("a", false); }, false},
        {"second entry differs",
         [](MapWrapper& m) {
             m.insert("a", 1);
             m.insert("b", static_cast<unsigned char>(1));
         },
         [](MapWrapper& m) {
             m.insert("a", 1);
             m.insert("b", static_cast<unsigned char>(2));
         },
         false},
        {"identical foreign values", [](MapWrapper& m) { MapWrapperTestPeer::store(m, "a", Foreign{1}); },
         [](MapWrapper& m) { MapWrapperTestPeer::store(m, "a", Foreign{1}); }, false},
        {"empty values", [](MapWrapper& m) { MapWrapperTestPeer::store(m, "a", std::any()); },
         [](MapWrapper& m) { MapWrapperTestPeer::store(m, "a", std::any()); }, false},
    };
    for (const Case& c : cases) {
        MapWrapper left;
        MapWrapper right;
        c.left(left);
        c.right(right);
        EXPECT_EQ(left == right, c.equal) << c.name;
        // Each case is also checked with the sides swapped, so the result must not depend on
        // operand order.
        EXPECT_EQ(right == left, c.equal) << c.name << " (swapped)";
    }
}

TEST(MapWrapperLifetime, copies_are_deep_and_moved_from_maps_are_empty_and_usable) {
    MapWrapper original;
    original.insert("a", 1);
    original.insert("s", "text");

    // The copy is deep: changing an entry in copy, or writing through a pointer into copy, leaves
    // original untouched.
    MapWrapper copy(original);
    copy.insert("a", 2);
    std::string* text = nullptr;
    ASSERT_TRUE(copy.extract("s", text));
    *text = "changed";
    EXPECT_EQ(original.get_as_string("a"), "1");
    EXPECT_EQ(original.get_as_string("s"), "text");

    MapWrapper assigned;
    assigned.insert("old", 0);
    // Copy assignment drops the target's earlier entries ("old") rather than merging into them.
    assigned = original;
    EXPECT_TRUE(assigned == original);
    EXPECT_FALSE(assigned.exists("old"));

    // Move construction carries the changed text across and leaves copy empty. The next lines show
    // that the moved-from map still accepts inserts.
    MapWrapper moved(std::move(copy));
    EXPECT_EQ(moved.get_as_string("s"), "changed");
    EXPECT_EQ(copy.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from maps stay usable
    copy.insert("again", 3);
    EXPECT_EQ(stream_text(copy), "{ (again=3) }");

    MapWrapper target;
    target.insert("old", 0);
    // Move assignment replaces the target's "old" entry and leaves moved empty but usable.
    target = std::move(moved);
    EXPECT_EQ(stream_text(target), "{ (a=2), (s=changed) }");
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
    moved.insert("x", 1.0);
    EXPECT_EQ(moved.size(), 1u);

    MapWrapper& self = target;
    // Copy and move assignment through a reference to the same map must keep its contents, checked
    // after both.
    target = self;
    target = std::move(self);
    EXPECT_EQ(stream_text(target), "{ (a=2), (s=changed) }");
}

TEST(MapWrapperLifetime, swap_exchanges_contents) {
    MapWrapper a;
    a.insert("a", 1);
    MapWrapper b;
    b.insert("b", 2);
    b.insert("c", 3);
    // swap exchanges the whole contents in both directions, whatever the sizes.
    a.swap(b);
    EXPECT_EQ(stream_text(a), "{ (b=2), (c=3) }");
    EXPECT_EQ(stream_text(b), "{ (a=1) }");
}

TEST(MapWrapperValidate, reports_unexpected_keys_and_wrong_types_and_removes_them_on_request) {
    auto make = [] {
        MapWrapper map;
        map.insert("a", 1);
        map.insert("b", "text");
        map.insert("a2", 1.0f);
        map.insert("c", 7u);
        return map;
    };
    // Schema entries map a key to its expected type. A key the schema lists but the map lacks
    // ("missing") is not reported.
    const MapWrapper::TypeMap schema = {{"a", typeid(int)},
                                        {"c", typeid(int)},  // present with another type
                                        {"missing", typeid(double)}};
    // The report lists each map entry whose key is absent from the schema (a2, b) or whose type
    // differs (c), with the type actually stored.
    const MapWrapper::TypeMap expected_invalid = {
        {"a2", typeid(float)}, {"b", typeid(std::string)}, {"c", typeid(unsigned int)}};

    MapWrapper kept = make();
    // With false, the report is returned but nothing is removed, so all 4 entries remain.
    EXPECT_EQ(kept.validate(schema, false), expected_invalid);
    EXPECT_EQ(kept.size(), 4u);

    MapWrapper pruned = make();
    EXPECT_EQ(pruned.validate(schema, true), expected_invalid);
    EXPECT_EQ(stream_text(pruned), "{ (a=1) }");
    // With true, the reported entries are removed, so a second pass finds nothing to report.
    EXPECT_TRUE(pruned.validate(schema, true).empty());
}

TEST(MapWrapperMerge, copies_entries_replacing_shared_keys_and_keeping_own_ones) {
    MapWrapper target;
    target.insert("keep", 1);
    target.insert("shared", 2);
    MapWrapper source;
    source.insert("shared", "replaced");
    source.insert("new", 3.5);
    // A copying merge adds the source's new keys and replaces shared ones, value and type
    // together, while the target's own keys stay.
    target.merge(source);
    EXPECT_EQ(stream_text(target), "{ (keep=1), (new=3.500000), (shared=replaced) }");
    EXPECT_EQ(target.check_type("shared"), std::type_index(typeid(std::string)));
    EXPECT_EQ(stream_text(source), "{ (new=3.500000), (shared=replaced) }");
    // Merging a map into itself leaves its 3 entries as they were.
    target.merge(target);
    EXPECT_EQ(target.size(), 3u);
}

TEST(MapWrapperMerge, moving_merge_takes_the_values_themselves_and_empties_the_source) {
    MapWrapper target;
    target.insert("keep", 1);
    target.insert("shared", 2);
    MapWrapper source;
    // 64 characters is more than common std::string implementations hold inside the object, so a
    // move hands over the same heap buffer. That lets data() show whether the text was moved or
    // copied.
    source.insert("shared", std::string(64, 'r'));
    source.insert("new", 3.5);
    const std::string* moved = nullptr;
    ASSERT_TRUE(source.extract("shared", moved));
    const char* characters = moved->data();
    target.merge(std::move(source));
    EXPECT_EQ(stream_text(target), "{ (keep=1), (new=3.500000), (shared=" + std::string(64, 'r') + ") }");
    const std::string* shared = nullptr;
    ASSERT_TRUE(target.extract("shared", shared));
    // Equal data() addresses prove the target holds the very buffer the source owned.
    EXPECT_EQ(shared->data(), characters) << "the text was moved, not copied";
    EXPECT_TRUE(source.empty());
    // A moving self-merge keeps all 3 entries rather than emptying the map.
    target.merge(std::move(target));
    EXPECT_EQ(target.size(), 3u);
}

TEST(MapWrapperMerge, moving_merge_gives_the_source_precedence_whichever_map_is_larger) {
    struct Case {
        const char* name;
        int target_extra;  // entries only the target has
        int source_extra;  // entries only the source has
    };
    // The three size shapes check that the source's value wins for "shared" however the sizes
    // compare, that both sides' extra keys arrive, and that the source ends empty.
    for (const Case c : {Case{"larger target", 5, 1}, Case{"larger source", 1, 5}, Case{"equal", 2, 2}}) {
        MapWrapper target;
        MapWrapper source;
        target.insert("shared", std::string("old"));
        source.insert("shared", std::string("new"));
        for (int i = 0; i < c.target_extra; ++i) {
            target.insert("t" + std::to_string(i), i);
        }
        for (int i = 0; i < c.source_extra; ++i) {
            source.insert("s" + std::to_string(i), i);
        }
        target.merge(std::move(source));
        // For example, "larger target" gives 1 shared + 5 target-only + 1 source-only = 7 entries.
        EXPECT_EQ(target.size(), static_cast<std::uint64_t>(1 + c.target_extra + c.source_extra)) << c.name;
        EXPECT_EQ(target.get_as_string("shared"), "new") << c.name;
        EXPECT_EQ(target.get_as_string("t0"), "0") << c.name;
        EXPECT_EQ(target.get_as_string("s0"), "0") << c.name;
        EXPECT_TRUE(source.empty()) << c.name;
    }
}

// Pointers from extract must stay valid through 600 inserts on both sides of their keys, a moving
// merge of 300 entries, a copy, and 150 removals of other keys.
TEST(MapWrapperStorage, pointers_to_values_survive_inserts_merges_and_removal_of_other_entries) {
    MapWrapper map;
    map.insert("number", 7);
    map.insert("text", std::string(40, 't'));
    int* number = nullptr;
    std::string* text = nullptr;
    ASSERT_TRUE(map.extract("number", number));
    ASSERT_TRUE(map.extract("text", text));
    // Enough entries on both sides of the two keys to outgrow any first allocation.
    for (int i = 0; i < 300; ++i) {
        map.insert("a" + std::to_string(i), i);
        map.insert("z" + std::to_string(i), std::string(20, 'z'));
    }
    MapWrapper more;
    for (int i = 0; i < 300; ++i) {
        more.insert("m" + std::to_string(i), i);
    }
    map.merge(std::move(more));
    MapWrapper copy(map);
    for (int i = 0; i < 300; i += 2) {
        map.remove("a" + std::to_string(i));
    }
    EXPECT_EQ(*number, 7);
    EXPECT_EQ(*text, std::string(40, 't'));
    *number = 8;
    EXPECT_EQ(map.get_as_string("number"), "8");
    // 2 original keys + 150 remaining "a" keys + 300 "z" keys + 300 "m" keys = 752.
    EXPECT_EQ(map.size(), 2u + 150u + 300u + 300u);
}

TEST(MapWrapperStorage, long_runs_of_inserts_removals_copies_and_merges_match_an_ordered_map) {
    // A small generator so that every run makes the same operations.
    std::uint32_t state = 12345;
    // The seed is fixed, so every run makes the same operations. Shifting out the low 8 bits
    // avoids the short cycles of the low bits of a power-of-two linear congruential generator.
    auto next = [&state](std::uint32_t bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    };
    MapWrapper map;
    std::map<std::string, std::string> model;  // key -> value as text
    // Every third number gets a long prefix, for example 3 becomes "a_rather_long_key_name_3"
    // while 4 becomes "k4". The keys therefore mix short and long texts, drawn from 120 numbers so
    // that the same keys come back often.
    auto key_of = [](std::uint32_t n) { return (n % 3 == 0 ? "a_rather_long_key_name_" : "k") + std::to_string(n); };
    for (int step = 0; step < 4000; ++step) {
        const std::string key = key_of(next(120));
        // Choices 0 and 1 insert an int, 2 emplaces text of length 0 to 39, 3 removes, and 4
        // merges three entries. Inserts are weighted twice so the map keeps growing against
        // removals.
        switch (next(5)) {
        case 0:
        case 1: {
            const int value = static_cast<int>(next(1000));
            map.insert(key, value);
            model[key] = std::to_string(value);
            break;
        }
        case 2: {
            // A length of 0 stores empty text, whose expected string is "" as in the text test.
            const std::string value(next(40), 'v');
            map.emplace(key, std::string(value));
            model[key] = value;
            break;
        }
        case 3:
            // The model decides whether the key is present, so the map must throw exactly when
            // std::map had nothing to erase.
            if (model.erase(key) == 1) {
                map.remove(key);
            } else {
                EXPECT_THROW(map.remove(key), std::out_of_range);
            }
            break;
        default: {
            // A few entries arrive by a moving merge, replacing shared keys.
            MapWrapper incoming;
            for (int i = 0; i < 3; ++i) {
                const std::string other = key_of(next(120));
                incoming.insert(other, i);
                model[other] = std::to_string(i);
            }
            map.merge(std::move(incoming));
            break;
        }
        }
        if (step == 2000) {
            map = MapWrapper(map);  // a copy packs what removals left behind; so do long runs of removals
        }
        // ASSERT stops the run at the first step where the sizes diverge, so later failures do not
        // pile up.
        ASSERT_EQ(map.size(), model.size()) << "step " << step;
    }
    std::vector<std::string> listed;
    for (const auto& key : map.get_keys()) {
        listed.push_back(key.name);
        EXPECT_EQ(map.get_as_string(key.name), model.at(key.name)) << key.name;
    }
    std::vector<std::string> expected;
    for (const auto& entry : model) {
        expected.push_back(entry.first);
    }
    // std::map orders std::string keys byte by byte, so the listed order must equal the model's
    // order.
    EXPECT_EQ(listed, expected);
    // A copy of the long-run map must compare equal to the map itself.
    EXPECT_TRUE(MapWrapper(map) == map);
}

TEST(MapWrapperStorage, keys_are_their_texts_up_to_a_zero_for_arrays_and_whole_for_strings) {
    MapWrapper map;
    char buffer[16] = "abc";  // an array longer than its text
    // A char array key stops at its first zero byte, so this 16-byte buffer gives the key "abc".
    // emplace then replaces that value with 2.
    map.insert(buffer, 1);
    map.emplace(buffer, 2);
    // A std::string key keeps its embedded zero, so "ab\0c" stays distinct from both "ab" and
    // "abc".
    map.insert(std::string("ab\0c", 4), 3);
    map.insert("ab", 4);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.get_as_string("abc"), "2");
    EXPECT_EQ(map.get_as_string(std::string("ab\0c", 4)), "3");
    EXPECT_EQ(map.get_as_string("ab"), "4");
    std::vector<std::string> keys;
    for (const auto& key : map.get_keys()) {
        keys.push_back(key.name);
    }
    // "ab" is a prefix of "ab\0c", and '\0' sorts before 'c', which gives the order ab, ab\0c,
    // abc.
    EXPECT_EQ(keys, (std::vector<std::string>{"ab", std::string("ab\0c", 4), "abc"}));
}

TEST(Metadata, construction_from_a_wrapper_takes_every_entry_and_filters_by_a_non_empty_schema) {
    auto make = [] {
        MapWrapper map;
        map.insert("read_id", "r1");
        map.insert("duration", 100ul);
        map.insert("extra", 1);
        return map;
    };
    MapWrapper all_entries = make();
    // With an empty schema, every entry is taken, and the moved-from wrapper ends empty.
    const Metadata kept(std::move(all_entries), {});
    EXPECT_EQ(stream_text(kept), "{ (duration=100), (extra=1), (read_id=r1) }");
    EXPECT_TRUE(all_entries.empty());  // NOLINT(bugprone-use-after-move)

    MapWrapper filtered_entries = make();
    // With a non-empty schema, only entries matching both name and type are kept. duration is
    // stored as unsigned long, not unsigned int, so it is dropped, and extra is not listed, so it
    // is dropped too. The source is still left empty.
    const Metadata filtered(std::move(filtered_entries),
                            {{"read_id", typeid(std::string)}, {"duration", typeid(unsigned int)}});
    EXPECT_EQ(stream_text(filtered), "{ (read_id=r1) }");
    EXPECT_TRUE(filtered_entries.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(Metadata, typed_keys_read_their_entries_and_write_through) {
    // Each typed key fixes its value_type, and get<K>() finds the entry under the key's name only
    // when the stored type is exactly that value_type.
    static_assert(std::is_same_v<read_data::duration::value_type, unsigned long>);
    static_assert(std::is_same_v<read_data::sampling_rate::value_type, float>);
    static_assert(std::is_same_v<read_data::read_id::value_type, std::string>);
    Metadata metadata;
    metadata.insert("read_id", "r");
    metadata.insert("strand_id", "s");
    metadata.insert("duration", 1ul);
    metadata.insert("sampling_rate", 4000.0f);
    metadata.insert("scaling_median", 0.25f);
    metadata.insert("sequence_length", 2ul);
    metadata.insert("trimmed_events", 3ul);
    metadata.insert("num_events", 4ul);

    EXPECT_EQ(metadata.get<read_data::read_id>(), "r");
    EXPECT_EQ(metadata.get<read_data::strand_id>(), "s");
    EXPECT_EQ(metadata.get<read_data::duration>(), 1ul);
    EXPECT_EQ(metadata.get<read_data::sampling_rate>(), 4000.0f);
    EXPECT_EQ(metadata.get<basecall_data::scaling_median>(), 0.25f);
    EXPECT_EQ(metadata.get<basecall_data::sequence_length>(), 2ul);
    EXPECT_EQ(metadata.get<basecall_data::trimmed_events>(), 3ul);
    EXPECT_EQ(metadata.get<basecall_data::num_events>(), 4ul);

    // get returns a reference into the map, so assignment and += change the stored entry, as
    // get_as_string and the const overload show.
    metadata.get<basecall_data::num_events>() = 40;
    metadata.get<read_data::read_id>() += "_x";
    EXPECT_EQ(metadata.get_as_string("num_events"), "40");
    const Metadata& read_only = metadata;
    EXPECT_EQ(read_only.get<read_data::read_id>(), "r_x");
}

TEST(Metadata, typed_key_that_is_absent_or_of_another_type_throws_out_of_range) {
    Metadata metadata;
    metadata.insert("sampling_rate", 4000.0);  // double, not float
    metadata.insert("duration", 5u);           // 32-bit, not 64-bit
    const Metadata& read_only = metadata;
    EXPECT_THROW_TEXT(metadata.get<read_data::sampling_rate>(), std::out_of_range, "Key 'sampling_rate' not found.");
    EXPECT_THROW_TEXT(read_only.get<read_data::duration>(), std::out_of_range, "Key 'duration' not found.");
    EXPECT_THROW_TEXT(read_only.get<read_data::read_id>(), std::out_of_range, "Key 'read_id' not found.");
    EXPECT_EQ(metadata.size(), 2u);
}

TEST(Metadata, copies_and_moves_like_the_wrapper) {
    Metadata original;
    original.insert("read_id", "r");
    // A Metadata copy is deep, and moving leaves the source empty but usable, the same as
    // MapWrapper.
    Metadata copy = original;
    copy.get<read_data::read_id>() = "changed";
    EXPECT_EQ(original.get<read_data::read_id>(), "r");
    Metadata moved = std::move(original);
    EXPECT_EQ(moved.get<read_data::read_id>(), "r");
    EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move)
    original.insert("a", 1);
    EXPECT_EQ(original.size(), 1u);
}
