// The one bounded wait of the tests: for a condition another thread or process brings about.
// Header-only and free of the library, so that the program's tests use it too.
#pragma once

#include <chrono>
#include <thread>

namespace tamo::test {

// Long enough for a loaded machine (the suite also runs under the sanitizers); a wait only
// runs to its bound when the test fails.
inline constexpr int kBoundMs = 5000;

// Waits until condition() holds, asking it every pollMs, at most boundMs; true when it held.
// A condition that is dear to ask (a terminal's screen read through tmux) asks less often.
template <typename Condition>
bool WaitFor(Condition condition, int boundMs = kBoundMs, int pollMs = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

}  // namespace tamo::test
