#include "data_wrappers/metadata.h"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

namespace keel::data_wrappers::v2 {

namespace {

template <typename... Ts>
struct TypeList {};

// Every MapValue type; the order only decides which type is tried first.
using ValueTypes = TypeList<std::string, bool, signed char, unsigned char, short, unsigned short, int, unsigned int,
                            long, unsigned long, float, double>;

// Calls `f` with the value cast to its own type; false when the type is not a MapValue.
template <typename F, typename... Ts>
bool visit_value(const std::any& value, F&& f, TypeList<Ts...> /*types*/) {
    return ((value.type() == typeid(Ts) ? (f(*std::any_cast<Ts>(&value)), true) : false) || ...);
}

template <typename F>
bool visit_value(const std::any& value, F&& f) {
    return visit_value(value, std::forward<F>(f), ValueTypes{});
}

[[noreturn]] void throw_key_not_found(const std::string& key) {
    throw std::out_of_range("Key '" + key + "' not found.");
}

// printf("%f") without the process locale, which could turn the decimal point into a comma.
template <typename T>
std::string fixed_six_decimals(T value) {
    // The largest double has 309 integer digits; add sign, point and six decimals.
    std::array<char, 330> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 6);
    if (result.ec != std::errc{}) {
        throw std::runtime_error("Number too long for conversion to string.");
    }
    return std::string(buffer.data(), result.ptr);
}

std::string to_text(const std::string& value) { return value; }
std::string to_text(bool value) { return value ? "1" : "0"; }
std::string to_text(float value) { return fixed_six_decimals(value); }
std::string to_text(double value) { return fixed_six_decimals(value); }
// 8-bit values are promoted, so they print as numbers rather than characters.
template <std::integral T>
std::string to_text(T value) {
    return std::to_string(value);
}

// Exact equality also covers infinities, whose difference is not a number.
template <typename T>
bool close_enough(T a, T b) {
    constexpr T threshold = static_cast<T>(1e-6);
    return a == b || std::fabs(a - b) < threshold;
}

template <typename T>
bool values_equal(const T& a, const T& b) {
    if constexpr (std::is_floating_point_v<T>) {
        return close_enough(a, b);
    } else {
        return a == b;
    }
}

}  // namespace

MapWrapper::MapWrapper() : m_map(std::make_unique<std::map<std::string, std::any>>()) {}

MapWrapper::MapWrapper(const MapWrapper& other) : m_map(std::make_unique<std::map<std::string, std::any>>(*other.m_map)) {}

MapWrapper::MapWrapper(MapWrapper&& other) : m_map(std::make_unique<std::map<std::string, std::any>>()) {
    m_map.swap(other.m_map);
}

MapWrapper& MapWrapper::operator=(const MapWrapper& other) {
    if (this != &other) {
        MapWrapper copy(other);
        swap(copy);
    }
    return *this;
}

MapWrapper& MapWrapper::operator=(MapWrapper&& other) {
    if (this != &other) {
        auto fresh = std::make_unique<std::map<std::string, std::any>>();
        m_map.swap(other.m_map);
        other.m_map.swap(fresh);
    }
    return *this;
}

MapWrapper::~MapWrapper() = default;

void MapWrapper::swap(MapWrapper& other) noexcept { m_map.swap(other.m_map); }

void MapWrapper::insert(const std::string& key, const std::string& value) { m_map->insert_or_assign(key, std::any(value)); }

bool MapWrapper::exists(const std::string& key) const { return m_map->find(key) != m_map->end(); }

std::type_index MapWrapper::check_type(const std::string& key) const {
    const auto it = m_map->find(key);
    return it == m_map->end() ? std::type_index(typeid(void)) : std::type_index(it->second.type());
}

void MapWrapper::remove(const std::string& key) {
    if (m_map->erase(key) == 0) {
        throw_key_not_found(key);
    }
}

std::list<MapWrapper::Key> MapWrapper::get_keys() const {
    std::list<Key> keys;
    for (const auto& [name, value] : *m_map) {
        keys.push_back(Key{name, std::type_index(value.type())});
    }
    return keys;
}

bool MapWrapper::operator==(const MapWrapper& other) const {
    if (m_map->size() != other.m_map->size()) {
        return false;
    }
    for (const auto& [name, value] : *m_map) {
        const auto it = other.m_map->find(name);
        if (it == other.m_map->end() || value.type() != it->second.type()) {
            return false;
        }
        const std::any& other_value = it->second;
        bool equal = false;
        const bool supported = visit_value(value, [&](const auto& typed) {
            using T = std::remove_cvref_t<decltype(typed)>;
            equal = values_equal(typed, *std::any_cast<T>(&other_value));
        });
        if (!supported || !equal) {
            return false;
        }
    }
    return true;
}

std::string MapWrapper::get_as_string(const std::string& key) const {
    const auto it = m_map->find(key);
    if (it == m_map->end()) {
        throw_key_not_found(key);
    }
    std::string text;
    if (!visit_value(it->second, [&](const auto& typed) { text = to_text(typed); })) {
        throw std::runtime_error("Unsupported type for conversion to string.");
    }
    return text;
}

std::ostream& MapWrapper::write_to_stream(std::ostream& stream) const {
    stream << "{";
    std::size_t index = 0;
    for (const auto& entry : *m_map) {
        stream << " (" << entry.first << "=" << get_as_string(entry.first) << ")";
        stream << (++index < m_map->size() ? "," : " ");
    }
    return stream << "}";
}

MapWrapper::TypeMap MapWrapper::validate(const TypeMap& expected, bool remove_invalid) {
    TypeMap invalid;
    for (const Key& key : get_keys()) {
        const auto it = expected.find(key.name);
        if (it == expected.end() || it->second != key.type) {
            invalid.emplace(key.name, key.type);
        }
    }
    if (remove_invalid) {
        for (const auto& entry : invalid) {
            m_map->erase(entry.first);
        }
    }
    return invalid;
}

void MapWrapper::merge(const MapWrapper& other) {
    if (this == &other) {
        return;
    }
    // Merge into a copy so that a failed allocation leaves this map as it was.
    auto merged = std::make_unique<std::map<std::string, std::any>>(*m_map);
    for (const auto& [name, value] : *other.m_map) {
        merged->insert_or_assign(name, value);
    }
    m_map.swap(merged);
}

void MapWrapper::merge(MapWrapper&& other) {
    if (this == &other) {
        return;
    }
    if (other.m_map->size() > m_map->size()) {
        // Fewer entries change hands the other way round: this map takes the other's entries
        // whole, and its own join them under the keys the other does not have.
        m_map.swap(other.m_map);
        m_map->merge(*other.m_map);
        other.m_map->clear();
        return;
    }
    while (!other.m_map->empty()) {
        auto node = other.m_map->extract(other.m_map->begin());
        auto placed = m_map->insert(std::move(node));
        if (!placed.inserted) {
            placed.position->second = std::move(placed.node.mapped());
        }
    }
}

void MapWrapper::clear() { m_map->clear(); }

bool MapWrapper::empty() const { return m_map->empty(); }

std::uint64_t MapWrapper::size() const { return m_map->size(); }

Metadata::Metadata(MapWrapper&& entries, const TypeMap& schema) : MapWrapper(std::move(entries)) {
    if (!schema.empty()) {
        validate(schema, true);
    }
}

void Metadata::throw_key_not_found(const std::string& key) { v2::throw_key_not_found(key); }

}  // namespace keel::data_wrappers::v2
