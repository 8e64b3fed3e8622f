#pragma once

#include <chrono>
#include <thread>

namespace pelmo::test {

/// Checks `condition` every 10 ms until it holds or `limit` has passed; whether it held. Tests
/// assert the result, so that a wait that ran out fails where it ran out.
template <typename Condition>
[[nodiscard]] bool WaitUntil(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace pelmo::test
