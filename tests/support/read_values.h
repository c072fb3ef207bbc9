#pragma once
// Building a read's datasets and reading its values back.

#include "interfaces/read_holder.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace readferry_test {

inline keel::data_wrappers::v2::DataSetData text_dataset(std::string text) {
    keel::data_wrappers::v2::DataSetData data;
    data.own(std::move(text));
    return data;
}

inline keel::data_wrappers::v2::DataSetData bytes_dataset(std::vector<std::uint8_t> bytes, std::uint64_t rows = 0,
                                                          std::uint64_t cols = 0) {
    keel::data_wrappers::v2::DataSetData data;
    data.own(std::move(bytes), keel::data_wrappers::v2::DataSetType::UInt8, rows, cols);
    return data;
}

inline keel::data_wrappers::v2::DataSetData raw_dataset(std::vector<std::int16_t> samples) {
    keel::data_wrappers::v2::DataSetData data;
    data.own(std::move(samples), keel::data_wrappers::v2::DataSetType::Int16);
    return data;
}

// The value of `key` in the read's metadata; throws when it is missing or of another type.
template <typename T>
T value_of(const interfaces::ReadHolder& read, const std::string& key) {
    const T* value = nullptr;
    if (!read.metadata.extract(key, value)) {
        throw std::runtime_error("no value of the expected type under " + key);
    }
    return *value;
}

// The text of one of the read's datasets; empty when the read has none.
inline std::string text_of(const interfaces::ReadHolder& read,
                           interfaces::ReadHolder::dataset key = interfaces::ReadHolder::dataset::sequence) {
    const auto it = read.datasets.find(key);
    return it == read.datasets.end() ? std::string() : it->second.get_string();
}

}  // namespace readferry_test
