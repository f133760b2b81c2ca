#pragma once
// Waiting in tests for what the code under test does: a condition is polled
// until it holds or a deadline read from the steady clock has passed, so a
// busy machine stretches no bound by slowing the poll steps down.

#include <chrono>
#include <thread>

// Polls `condition` every `step` until it gives true or `bound` has passed;
// returns its value at the last look (taken at or after the deadline).
template <typename Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds bound,
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(step);
    }
    return true;
}
