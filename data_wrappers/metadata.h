#pragma once
// Ordered maps from text keys to scalar values of twelve fixed types: read metadata,
// parameter sets and dataset attributes.

#include "common/export.h"
#include "data_wrappers/metadata_keys.h"

#include <any>
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>

namespace keel::data_wrappers::v2 {

// Version of the map and dataset interfaces, as the client reports it.
inline constexpr std::string_view interface_version = "2.0.0";

// The value types a map can hold. Anything else is refused at compile time, so that every
// stored value can be compared and printed.
template <typename T>
concept MapValue = std::same_as<T, bool> || std::same_as<T, signed char> || std::same_as<T, unsigned char> ||
                   std::same_as<T, short> || std::same_as<T, unsigned short> || std::same_as<T, int> ||
                   std::same_as<T, unsigned int> || std::same_as<T, long> || std::same_as<T, unsigned long> ||
                   std::same_as<T, float> || std::same_as<T, double> || std::same_as<T, std::string>;

// A descriptor of one well-known key (see metadata_keys.h).
template <typename K>
concept MetadataKey = MapValue<typename K::value_type> && std::convertible_to<decltype(K::name), std::string_view>;

namespace detail {
// One stored value. The last alternative holds values of other types, which only tests can
// store (through MapWrapperTestPeer); every operation treats them as unsupported.
using StoredValue = std::variant<bool, signed char, unsigned char, short, unsigned short, int, unsigned int, long,
                                 unsigned long, float, double, std::string, std::any>;
}  // namespace detail

// Ordered map from text keys to values of the MapValue types. Keys are ordered byte-wise.
// Not locked: concurrent readers are fine, a writer must be the only user.
// Exported: host programs build parameter sets and read metadata with it.
//
// A map holds no memory until its first entry; then its entries live in one store of a few
// flat blocks (a sorted index, the key texts back to back, and value slots that never move),
// so a read's twenty-odd fields cost a handful of allocations rather than a node each.
class READFERRY_API MapWrapper {
public:
    // One entry as listed by get_keys(): its name and the type of its value.
    struct Key {
        std::string name;
        std::type_index type;
    };
    // Key names with a value type each (a schema, or the result of validate()).
    using TypeMap = std::map<std::string, std::type_index>;

    MapWrapper();
    MapWrapper(const MapWrapper& other);
    // The source is left empty and usable.
    MapWrapper(MapWrapper&& other) noexcept;
    MapWrapper& operator=(const MapWrapper& other);
    MapWrapper& operator=(MapWrapper&& other) noexcept;
    ~MapWrapper();

    // Exchanges the contents of two maps.
    void swap(MapWrapper& other) noexcept;

    // Stores a copy of the value under the key, replacing any old value of any type.
    template <MapValue T>
    void insert(const std::string& key, const T& value) {
        slot(key) = detail::StoredValue(std::in_place_type<T>, value);
    }
    // As above for a key made for the call.
    template <MapValue T>
    void insert(std::string&& key, const T& value) {
        slot(key) = detail::StoredValue(std::in_place_type<T>, value);
    }
    // As above for a literal key, which then needs no text of its own for the call.
    template <MapValue T, std::size_t N>
    void insert(const char (&key)[N], const T& value) {
        slot(literal(key)) = detail::StoredValue(std::in_place_type<T>, value);
    }
    // Stores a text; also takes string literals, which the template above does not.
    void insert(const std::string& key, const std::string& value);
    // Stores the value under the key by moving it, replacing any old value of any type.
    template <typename T>
        requires MapValue<std::remove_cvref_t<T>>
    void emplace(const std::string& key, T&& value) {
        slot(key) = detail::StoredValue(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(value));
    }
    template <typename T>
        requires MapValue<std::remove_cvref_t<T>>
    void emplace(std::string&& key, T&& value) {
        slot(key) = detail::StoredValue(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(value));
    }
    template <typename T, std::size_t N>
        requires MapValue<std::remove_cvref_t<T>>
    void emplace(const char (&key)[N], T&& value) {
        slot(literal(key)) = detail::StoredValue(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(value));
    }

    // Points `value` at the stored value and returns true. When the key is absent returns
    // false and leaves `value` alone; when it holds another type sets `value` to null and
    // returns false. The pointer stays valid until the entry is replaced or removed.
    template <MapValue T>
    bool extract(const std::string& key, T*& value) {
        detail::StoredValue* found = find(key);
        if (found == nullptr) {
            return false;
        }
        value = std::get_if<T>(found);
        return value != nullptr;
    }
    // Read-only form of extract().
    template <MapValue T>
    bool extract(const std::string& key, const T*& value) const {
        const detail::StoredValue* found = find(key);
        if (found == nullptr) {
            return false;
        }
        value = std::get_if<T>(found);
        return value != nullptr;
    }

    // Whether the key is present.
    bool exists(const std::string& key) const;
    // Type of the stored value; typeid(void) when the key is absent.
    std::type_index check_type(const std::string& key) const;
    // Erases the entry; throws std::out_of_range when the key is absent.
    void remove(const std::string& key);
    // All entries in key order.
    std::list<Key> get_keys() const;
    // Calls `visit` with each entry's key and value in key order, copying neither: for
    // callers that look at every entry of many maps, such as the client sizing each read.
    void for_each_entry(const std::function<void(std::string_view key, const detail::StoredValue& value)>& visit) const;

    // Same keys, same value types and equal values; floats and doubles are equal when they
    // differ by less than 1e-6.
    bool operator==(const MapWrapper& other) const;

    // The value as text: booleans as 1 or 0, integers in decimal, floats with six decimals
    // (always with a decimal point, whatever the process locale), text as stored.
    // Throws std::out_of_range when the key is absent.
    std::string get_as_string(const std::string& key) const;
    // Writes all entries in key order as "{ (a=1), (b=x) }"; an empty map as "{}".
    std::ostream& write_to_stream(std::ostream& stream) const;

    // Returns the entries whose key is not in `expected` or whose type differs from the
    // expected one, with their actual types; with `remove_invalid` also erases them.
    // Expected keys that are missing are not reported.
    TypeMap validate(const TypeMap& expected, bool remove_invalid);
    // Copies every entry of `other` into this map, replacing values under shared keys.
    void merge(const MapWrapper& other);
    // Moves every entry of `other` into this map, replacing values under shared keys, without
    // copying a value; `other` is left empty.
    void merge(MapWrapper&& other);

    // Erases all entries.
    void clear();
    // Whether there are no entries.
    bool empty() const;
    // Number of entries.
    std::uint64_t size() const;

private:
    // Lets tests store values of types the public interface refuses, to reach the paths
    // that guard against them.
    friend struct MapWrapperTestPeer;
    struct Store;

    // The text up to the first zero, as a std::string made of the array would hold.
    template <std::size_t N>
    static std::string_view literal(const char (&key)[N]) {
        return std::string_view(static_cast<const char*>(key));
    }
    // The value under the key, or null.
    detail::StoredValue* find(std::string_view key) const;
    // The value under the key, made (holding false) when the key is absent.
    detail::StoredValue& slot(std::string_view key);

    std::unique_ptr<Store> m_store;  // null while the map is empty
};

// A MapWrapper used as read metadata, parameter set or dataset attributes; adds typed
// access through key descriptors.
class READFERRY_API Metadata : public MapWrapper {
public:
    Metadata() = default;
    Metadata(const Metadata&) = default;
    Metadata(Metadata&&) = default;
    Metadata& operator=(const Metadata&) = default;
    Metadata& operator=(Metadata&&) = default;
    ~Metadata() = default;

    // Takes over every entry of `entries` (which is left empty). A non-empty schema then
    // drops each entry whose key it lacks or whose type differs from the schema's.
    Metadata(MapWrapper&& entries, const TypeMap& schema);

    // The value under K's key. Throws std::out_of_range when the key is absent or holds
    // a value of another type.
    template <MetadataKey K>
    typename K::value_type& get() {
        typename K::value_type* value = nullptr;
        if (!extract(K::name, value)) {
            throw_key_not_found(K::name);
        }
        return *value;
    }
    // Read-only form of get().
    template <MetadataKey K>
    const typename K::value_type& get() const {
        const typename K::value_type* value = nullptr;
        if (!extract(K::name, value)) {
            throw_key_not_found(K::name);
        }
        return *value;
    }

private:
    [[noreturn]] static void throw_key_not_found(const std::string& key);
};

}  // namespace keel::data_wrappers::v2
