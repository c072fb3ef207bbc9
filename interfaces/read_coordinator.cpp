#include "interfaces/read_coordinator.h"

namespace interfaces {

ReadCoordinator::ReadCoordinator(std::uint64_t read_tag) : m_read_tag(read_tag) {}

std::uint64_t ReadCoordinator::add_sub_tag() {
    std::lock_guard lock(m_mutex);
    return m_tag_count++;
}

std::uint64_t ReadCoordinator::tag_count() const {
    std::lock_guard lock(m_mutex);
    return m_tag_count;
}

}  // namespace interfaces
