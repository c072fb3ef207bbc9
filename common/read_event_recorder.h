#pragma once
// An optional per-read timing hook: a host that wants to know when a read reached each
// step gives the read a recorder. The library itself contains no implementation.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace common::diagnostics::timings {

// Which step of a read's journey an event marks; the codes belong to the host.
using ReadEventId = std::uint16_t;
// How the event is recorded (for example the start or the end of a step); host-defined.
using EventMode = std::uint8_t;
using TimeStamps = std::vector<std::chrono::steady_clock::time_point>;

class ReadEventRecorder {
public:
    virtual ~ReadEventRecorder() = default;
    // Records that the event happened now.
    virtual void create_read_event(ReadEventId event, EventMode mode) = 0;
    // The time points recorded so far, in recording order.
    virtual const TimeStamps& get_timestamps() const = 0;
    // A new recorder with the same state, for a copy of the read.
    virtual std::unique_ptr<ReadEventRecorder> clone() const = 0;

protected:
    ReadEventRecorder() = default;
    ReadEventRecorder(const ReadEventRecorder&) = default;
    ReadEventRecorder& operator=(const ReadEventRecorder&) = default;
};

}  // namespace common::diagnostics::timings
