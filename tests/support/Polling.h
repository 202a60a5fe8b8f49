#pragma once

#include <chrono>
#include <thread>

namespace CorvaneTestSupport {

// Asks `done` every `step` until it answers true or `limit` has passed; true
// when it did. How a test waits on a condition, never longer than its bound
// and without a sleep that decides the outcome. `done` runs on the calling
// thread, at least once.
template <typename Done>
bool pollUntil(Done&& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace CorvaneTestSupport
