/*
 * Keeps an event count under a mutex; a waiter compares it with a count it noted earlier, which
 * also lets it ignore spurious wakeups.
 */
#include "readferry/work_signal.h"

namespace readferry {

void WorkSignal::notify() {
    {
        std::lock_guard lock(m_mutex);
        ++m_events;
    }
    // Notified after the lock is released.
    m_event.notify_all();
}

std::uint64_t WorkSignal::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

bool WorkSignal::wait_for_event(std::uint64_t seen, std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(m_mutex);
    return m_event.wait_for(lock, timeout, [&] { return m_events != seen; });
}

}  // namespace readferry
