#pragma once
// Waiting in tests for what another thread or process does.

#include <chrono>
#include <thread>

namespace readferry_test {

// Polls `condition` until it holds or `patience` passed; whether it held. The default is
// generous: a live server or thread in a sanitizer build on a loaded machine is slow, and a
// condition that holds ends the wait at once. A short patience belongs only to tests about a
// timeout.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds patience = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace readferry_test
