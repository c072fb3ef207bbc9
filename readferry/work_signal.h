#pragma once
// Wakes the worker thread when there is something for it to do: a read queued, the end of
// the reads announced, an error, or a stop request. The worker notes the count of events
// before it looks at its queues and waits for the count to move, so an event that comes
// while it is busy is never slept through.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace readferry {

class WorkSignal {
public:
    // Records one event and wakes every waiter.
    void notify();
    // Events recorded so far.
    std::uint64_t events() const;
    // Waits until more than `seen` events have been recorded or `timeout` has passed; true
    // when an event came.
    bool wait_for_event(std::uint64_t seen, std::chrono::steady_clock::duration timeout);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_event;
    std::uint64_t m_events = 0;
};

}  // namespace readferry
