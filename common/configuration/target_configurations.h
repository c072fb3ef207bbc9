#pragma once
// Read-only configuration objects attached to a read and looked up by their type, so that
// a component finds its own settings without the read knowing every configuration type.

#include "common/contract.h"

#include <map>
#include <memory>
#include <typeindex>
#include <typeinfo>

namespace common::configuration {

// At most one object per type. Filled before it is shared; not locked, so it must not be
// changed once several reads share it.
class TargetConfigurations {
public:
    // Stores the object as the configuration of type T, replacing an earlier one.
    template <typename T>
    void add(std::shared_ptr<const T> configuration) {
        m_target_configurations.insert_or_assign(std::type_index(typeid(T)), std::move(configuration));
    }

    // Whether a configuration of type T is stored.
    template <typename T>
    bool contains() const {
        return m_target_configurations.count(std::type_index(typeid(T))) == 1;
    }

    // The configuration of type T, or null when there is none.
    template <typename T>
    const T* find() const {
        const auto it = m_target_configurations.find(std::type_index(typeid(T)));
        return it == m_target_configurations.end() ? nullptr : static_cast<const T*>(it->second.get());
    }

    // The configuration of type T; asking for a type that is not stored is a contract
    // violation (use find() when absence is expected).
    template <typename T>
    const T& get() const {
        const std::type_index id(typeid(T));
        ZEL_CONTRACT(m_target_configurations.count(id) == 1, "Unexpected target configuration type_index");
        return *static_cast<const T*>(m_target_configurations.at(id).get());
    }

private:
    std::map<std::type_index, std::shared_ptr<const void>> m_target_configurations;
};

}  // namespace common::configuration
