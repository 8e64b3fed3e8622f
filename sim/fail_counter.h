#pragma once

#include <optional>
#include <string>

namespace pelmo::sim {

/// The file beside a device that counts the loader runs still to fail: TARGET.fail-next.
[[nodiscard]] std::string FailCounterPath(const std::string& target);

/// Sets the number of loader runs on `target` that shall fail; false when it cannot be written.
[[nodiscard]] bool SetFailCounter(const std::string& target, unsigned runs);

/// Removes the counter; false only when it exists and cannot be removed.
[[nodiscard]] bool ClearFailCounter(const std::string& target);

/// The runs still to fail (0 without a counter file); nullopt when the file is unreadable.
[[nodiscard]] std::optional<unsigned> ReadFailCounter(const std::string& target);

/// One loader run: true when the counter was above 0, which it then lowers by one.
[[nodiscard]] bool TakeFailure(const std::string& target);

}  // namespace pelmo::sim
