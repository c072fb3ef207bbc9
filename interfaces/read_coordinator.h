#pragma once
// Bookkeeping shared by a read and the copies and pieces made from it: it hands out their
// sub tags, so that every copy or piece of one read has its own.

#include <cstdint>
#include <mutex>

namespace interfaces {

// Internally locked; shared between reads that may travel on different threads.
class ReadCoordinator {
public:
    explicit ReadCoordinator(std::uint64_t read_tag);
    ReadCoordinator(const ReadCoordinator&) = delete;
    ReadCoordinator& operator=(const ReadCoordinator&) = delete;

    // The next free sub tag: 1 on the first call (the read itself has 0), then 2, 3, ...
    std::uint64_t add_sub_tag();
    // Number of sub tags handed out so far, counting the read's own sub tag 0.
    std::uint64_t tag_count() const;
    // Read tag of the read this coordinator belongs to.
    std::uint64_t read_tag() const { return m_read_tag; }

private:
    mutable std::mutex m_mutex;
    std::uint64_t m_tag_count = 1;
    const std::uint64_t m_read_tag;
};

}  // namespace interfaces
