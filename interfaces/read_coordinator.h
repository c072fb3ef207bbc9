#pragma once
// Bookkeeping shared by a read and the copies and pieces made from it: it hands out their
// sub tags, so that every copy or piece of one read has its own, and gathers the finished
// pieces until all of them are there.

#include "interfaces/read_holder.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace interfaces {

// Internally locked; shared between reads that may travel on different threads. Made with
// std::make_shared (as ReadHolder does), so that the pieces it gives back can share it again.
class ReadCoordinator : public std::enable_shared_from_this<ReadCoordinator> {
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

    // Keeps a finished piece until all pieces are there. A piece of another read breaks the
    // contract. Throws std::runtime_error for a sub tag this coordinator never handed out or
    // one that was completed before; the piece is dropped then.
    //
    // While held here a piece does not point back at the coordinator (it would keep the two
    // alive forever if the pieces were never collected); get_all_reads gives the link back.
    void complete_read(ReadHolder read);

    // When every sub tag handed out has been completed, replaces the content of `reads` with
    // the pieces in completion order and returns true. Otherwise returns false and touches
    // nothing.
    bool get_all_reads(std::list<ReadHolder>& reads);

private:
    mutable std::mutex m_mutex;
    std::uint64_t m_tag_count = 1;
    std::list<ReadHolder> m_completed;
    const std::uint64_t m_read_tag;
};

}  // namespace interfaces
