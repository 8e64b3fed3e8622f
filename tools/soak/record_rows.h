#pragma once

#include <optional>
#include <string>

namespace pelmo::soak {

/// What a query finds in a record file, read through a read-only connection of the soak's own
/// rather than through the station: each row's columns joined by "|", each row ended by "\n".
/// Nothing when the file cannot be read or the query fails.
[[nodiscard]] std::optional<std::string> RecordRows(const std::string& path, const std::string& sql);

}  // namespace pelmo::soak
