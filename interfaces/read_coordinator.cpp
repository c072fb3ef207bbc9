#include "interfaces/read_coordinator.h"

#include "common/contract.h"

#include <stdexcept>
#include <string>
#include <utility>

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

void ReadCoordinator::complete_read(ReadHolder read) {
    // The piece may hold the last reference to this coordinator (a caller completing
    // `piece.coordinator->complete_read(std::move(piece))`); keep it alive until the lock
    // below is released.
    const std::shared_ptr<ReadCoordinator> keep_alive = std::move(read.coordinator);
    std::lock_guard lock(m_mutex);
    const std::string display_tag = ReadHolder::get_display_tag({read.read_tag, read.sub_tag});
    ZEL_CONTRACT(m_read_tag == read.read_tag, "Tried to complete read on the wrong coordinator: " +
                                                  std::to_string(m_read_tag) + " vs " + display_tag);
    if (read.sub_tag >= m_tag_count) {
        throw std::runtime_error("Tried to completed unexpected sub_tag: " + display_tag +
                                 ", #tags=" + std::to_string(m_tag_count));
    }
    for (const ReadHolder& completed : m_completed) {
        if (completed.sub_tag == read.sub_tag) {
            throw std::runtime_error("Tried to completed read twice: " + display_tag);
        }
    }
    m_completed.push_back(std::move(read));
}

bool ReadCoordinator::get_all_reads(std::list<ReadHolder>& reads) {
    std::lock_guard lock(m_mutex);
    if (m_completed.size() != m_tag_count) {
        return false;
    }
    // Null when this coordinator is not owned by a shared pointer (a test's local object).
    const std::shared_ptr<ReadCoordinator> self = weak_from_this().lock();
    for (ReadHolder& piece : m_completed) {
        piece.coordinator = self;
    }
    reads.clear();
    reads.splice(reads.end(), m_completed);
    return true;
}

}  // namespace interfaces
