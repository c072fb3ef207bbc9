#include "data_wrappers/metadata.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <vector>

namespace keel::data_wrappers::v2 {

namespace {

using detail::StoredValue;

// Whether the value is of a type the public interface stores (not one only tests can store).
bool supported(const StoredValue& value) { return !std::holds_alternative<std::any>(value); }

std::type_index type_of(const StoredValue& value) {
    if (const auto* other = std::get_if<std::any>(&value)) {
        return std::type_index(other->type());
    }
    return std::visit([](const auto& typed) { return std::type_index(typeid(typed)); }, value);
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

// The entries of a non-empty map. The index is sorted by key text and points at value slots
// in blocks that are never moved or resized, so a pointer to a value outlives later inserts.
// Key texts sit back to back in one buffer; a removed key's bytes stay until they are half of it.
struct MapWrapper::Store {
    struct Entry {
        std::size_t key_offset;
        std::size_t key_size;
        StoredValue* value;
    };
    struct Block {
        std::unique_ptr<StoredValue[]> slots;
        std::size_t capacity = 0;
    };
    // Block capacities at least double, so this many blocks hold more entries than memory can.
    static constexpr std::size_t max_blocks = 40;
    static constexpr std::size_t first_capacity = 32;  // a called read has 25 to 40 fields
    static constexpr std::size_t first_key_bytes = 512;

    std::vector<Entry> index;
    std::string keys;
    std::size_t dead_key_bytes = 0;
    std::array<Block, max_blocks> blocks{};
    std::size_t block_count = 0;
    std::size_t used_in_last = 0;  // slots handed out from the last block
    std::size_t capacity = 0;      // slots in every block together
    std::vector<StoredValue*> free_slots;

    std::string_view key(const Entry& entry) const {
        return std::string_view(keys.data() + entry.key_offset, entry.key_size);
    }

    std::vector<Entry>::iterator lower_bound(std::string_view text) {
        return std::lower_bound(index.begin(), index.end(), text,
                                [this](const Entry& entry, std::string_view wanted) { return key(entry) < wanted; });
    }
    StoredValue* find(std::string_view text) {
        const auto it = lower_bound(text);
        return it != index.end() && key(*it) == text ? it->value : nullptr;
    }

    std::size_t slots_available() const {
        const std::size_t in_last = block_count == 0 ? 0 : blocks[block_count - 1].capacity - used_in_last;
        return free_slots.size() + in_last;
    }
    // Makes room for `count` more entries (slots, key bytes and, unless the caller builds
    // an index of its own, index entries) so that adding them allocates nothing and cannot throw.
    void reserve(std::size_t count, std::size_t key_bytes, bool with_index = true) {
        if (with_index && index.capacity() - index.size() < count) {
            index.reserve(std::max(index.size() + count, std::max(first_capacity, index.capacity() * 2)));
        }
        if (keys.capacity() - keys.size() < key_bytes) {
            keys.reserve(std::max(keys.size() + key_bytes, std::max(first_key_bytes, keys.capacity() * 2)));
        }
        const std::size_t available = slots_available();
        if (available < count) {
            add_block(std::max(count - available, std::max(first_capacity, capacity)));
        }
    }
    void add_block(std::size_t slots) {
        if (block_count == max_blocks) {
            throw std::length_error("Too many map entries.");
        }
        // Slots left in the current block go to the free list first, so none is lost.
        std::vector<StoredValue*> spare;
        if (block_count > 0) {
            Block& last = blocks[block_count - 1];
            spare.reserve(free_slots.size() + last.capacity - used_in_last);
        }
        Block block{std::make_unique<StoredValue[]>(slots), slots};
        if (block_count > 0) {
            Block& last = blocks[block_count - 1];
            spare.insert(spare.end(), free_slots.begin(), free_slots.end());
            for (std::size_t i = used_in_last; i < last.capacity; ++i) {
                spare.push_back(&last.slots[i]);
            }
            free_slots.swap(spare);
        }
        blocks[block_count++] = std::move(block);
        used_in_last = 0;
        capacity += slots;
    }
    // A free slot; reserve() must have made room for it.
    StoredValue* take_slot() noexcept {
        if (!free_slots.empty()) {
            StoredValue* slot = free_slots.back();
            free_slots.pop_back();
            return slot;
        }
        return &blocks[block_count - 1].slots[used_in_last++];
    }
    // A new entry for a key that is absent, placed before `position`; reserve() must have
    // made room for it.
    StoredValue& add(std::vector<Entry>::iterator position, std::string_view text) noexcept {
        const std::size_t offset = keys.size();
        keys.append(text);
        StoredValue* slot = take_slot();
        index.insert(position, Entry{offset, text.size(), slot});
        return *slot;
    }
    void erase(std::vector<Entry>::iterator position) {
        free_slots.reserve(free_slots.size() + 1);
        // The slot is emptied now so that a long text's memory goes with its entry.
        *position->value = StoredValue();
        free_slots.push_back(position->value);
        dead_key_bytes += position->key_size;
        index.erase(position);
        if (dead_key_bytes > keys.size() / 2) {
            try {
                compact_keys();
            } catch (const std::bad_alloc&) {
                // The entry is gone all the same; the bytes are packed at a later removal.
            }
        }
    }
    void compact_keys() {
        std::string packed;
        packed.reserve(keys.size() - dead_key_bytes);
        for (Entry& entry : index) {
            const std::size_t offset = packed.size();
            packed.append(key(entry));
            entry.key_offset = offset;
        }
        keys.swap(packed);
        dead_key_bytes = 0;
    }
};

MapWrapper::MapWrapper() = default;

MapWrapper::MapWrapper(const MapWrapper& other) {
    if (other.empty()) {
        return;
    }
    auto store = std::make_unique<Store>();
    const Store& source = *other.m_store;
    store->reserve(source.index.size(), source.keys.size() - source.dead_key_bytes);
    for (const Store::Entry& entry : source.index) {
        // Copied before the entry is added, so a failed copy leaves nothing half made.
        StoredValue value(*entry.value);
        store->add(store->index.end(), source.key(entry)) = std::move(value);
    }
    m_store = std::move(store);
}

MapWrapper::MapWrapper(MapWrapper&& other) noexcept : m_store(std::move(other.m_store)) {}

MapWrapper& MapWrapper::operator=(const MapWrapper& other) {
    if (this != &other) {
        MapWrapper copy(other);
        swap(copy);
    }
    return *this;
}

MapWrapper& MapWrapper::operator=(MapWrapper&& other) noexcept {
    if (this != &other) {
        m_store = std::move(other.m_store);
    }
    return *this;
}

MapWrapper::~MapWrapper() = default;

void MapWrapper::swap(MapWrapper& other) noexcept { m_store.swap(other.m_store); }

StoredValue* MapWrapper::find(std::string_view key) const { return m_store ? m_store->find(key) : nullptr; }

StoredValue& MapWrapper::slot(std::string_view key) {
    if (!m_store) {
        m_store = std::make_unique<Store>();
    }
    Store& store = *m_store;
    auto position = store.lower_bound(key);
    if (position != store.index.end() && store.key(*position) == key) {
        return *position->value;
    }
    const std::size_t at = static_cast<std::size_t>(position - store.index.begin());
    store.reserve(1, key.size());
    return store.add(store.index.begin() + static_cast<std::ptrdiff_t>(at), key);
}

void MapWrapper::insert(const std::string& key, const std::string& value) {
    slot(key) = StoredValue(std::in_place_type<std::string>, value);
}

bool MapWrapper::exists(const std::string& key) const { return find(key) != nullptr; }

std::type_index MapWrapper::check_type(const std::string& key) const {
    const StoredValue* value = find(key);
    return value == nullptr ? std::type_index(typeid(void)) : type_of(*value);
}

void MapWrapper::remove(const std::string& key) {
    if (!m_store) {
        throw_key_not_found(key);
    }
    const auto position = m_store->lower_bound(key);
    if (position == m_store->index.end() || m_store->key(*position) != key) {
        throw_key_not_found(key);
    }
    m_store->erase(position);
    if (m_store->index.empty()) {
        m_store.reset();
    }
}

std::list<MapWrapper::Key> MapWrapper::get_keys() const {
    std::list<Key> keys;
    if (m_store) {
        for (const Store::Entry& entry : m_store->index) {
            keys.push_back(Key{std::string(m_store->key(entry)), type_of(*entry.value)});
        }
    }
    return keys;
}

void MapWrapper::for_each_entry(
    const std::function<void(std::string_view key, const detail::StoredValue& value)>& visit) const {
    if (m_store) {
        for (const Store::Entry& entry : m_store->index) {
            visit(m_store->key(entry), *entry.value);
        }
    }
}

bool MapWrapper::operator==(const MapWrapper& other) const {
    if (size() != other.size()) {
        return false;
    }
    if (empty()) {
        return true;
    }
    // Both indexes are sorted the same way, so equal maps pair up entry by entry.
    const auto& mine = m_store->index;
    const auto& theirs = other.m_store->index;
    for (std::size_t i = 0; i < mine.size(); ++i) {
        const StoredValue& value = *mine[i].value;
        const StoredValue& other_value = *theirs[i].value;
        if (m_store->key(mine[i]) != other.m_store->key(theirs[i]) || value.index() != other_value.index() ||
            !supported(value)) {
            return false;
        }
        const bool equal = std::visit(
            [&](const auto& typed) {
                using T = std::remove_cvref_t<decltype(typed)>;
                if constexpr (std::is_same_v<T, std::any>) {
                    return false;
                } else {
                    return values_equal(typed, *std::get_if<T>(&other_value));
                }
            },
            value);
        if (!equal) {
            return false;
        }
    }
    return true;
}

std::string MapWrapper::get_as_string(const std::string& key) const {
    const StoredValue* value = find(key);
    if (value == nullptr) {
        throw_key_not_found(key);
    }
    if (!supported(*value)) {
        throw std::runtime_error("Unsupported type for conversion to string.");
    }
    return std::visit(
        [](const auto& typed) -> std::string {
            using T = std::remove_cvref_t<decltype(typed)>;
            if constexpr (std::is_same_v<T, std::any>) {
                return {};  // not reached: refused above
            } else {
                return to_text(typed);
            }
        },
        *value);
}

std::ostream& MapWrapper::write_to_stream(std::ostream& stream) const {
    stream << "{";
    if (m_store) {
        std::size_t index = 0;
        for (const Store::Entry& entry : m_store->index) {
            const std::string key(m_store->key(entry));
            stream << " (" << key << "=" << get_as_string(key) << ")";
            stream << (++index < m_store->index.size() ? "," : " ");
        }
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
            remove(entry.first);
        }
    }
    return invalid;
}

void MapWrapper::merge(const MapWrapper& other) {
    if (this == &other || other.empty()) {
        return;
    }
    // Merge into a copy so that a failed allocation leaves this map as it was.
    MapWrapper merged(*this);
    for (const Store::Entry& entry : other.m_store->index) {
        StoredValue value(*entry.value);
        merged.slot(other.m_store->key(entry)) = std::move(value);
    }
    swap(merged);
}

void MapWrapper::merge(MapWrapper&& other) {
    if (this == &other || other.empty()) {
        return;
    }
    if (empty()) {
        swap(other);
        return;
    }
    Store& store = *m_store;
    Store& source = *other.m_store;
    // Every allocation first (the merged index, key bytes and slots for the most entries
    // that can be new); then the two sorted indexes are merged in one pass that cannot fail,
    // moving the other's values into place.
    std::vector<Store::Entry> merged;
    merged.reserve(store.index.size() + source.index.size());
    store.reserve(source.index.size(), source.keys.size() - source.dead_key_bytes, false);
    auto mine = store.index.begin();
    auto theirs = source.index.begin();
    while (mine != store.index.end() || theirs != source.index.end()) {
        if (theirs == source.index.end() ||
            (mine != store.index.end() && store.key(*mine) < source.key(*theirs))) {
            merged.push_back(*mine++);
            continue;
        }
        if (mine != store.index.end() && store.key(*mine) == source.key(*theirs)) {
            *mine->value = std::move(*theirs->value);
            merged.push_back(*mine++);
            ++theirs;
            continue;
        }
        const std::string_view text = source.key(*theirs);
        const std::size_t offset = store.keys.size();
        store.keys.append(text);
        StoredValue* slot = store.take_slot();
        *slot = std::move(*theirs->value);
        merged.push_back(Store::Entry{offset, text.size(), slot});
        ++theirs;
    }
    store.index.swap(merged);
    other.m_store.reset();
}

void MapWrapper::clear() { m_store.reset(); }

bool MapWrapper::empty() const { return !m_store || m_store->index.empty(); }

std::uint64_t MapWrapper::size() const { return m_store ? m_store->index.size() : 0; }

Metadata::Metadata(MapWrapper&& entries, const TypeMap& schema) : MapWrapper(std::move(entries)) {
    if (!schema.empty()) {
        validate(schema, true);
    }
}

void Metadata::throw_key_not_found(const std::string& key) { v2::throw_key_not_found(key); }

}  // namespace keel::data_wrappers::v2
