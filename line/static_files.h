#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmo::line {

/// A file of the pages (style, scripts) built into the program.
struct StaticContent {
  std::string_view content;
  const char* type;
};

/// The built-in file `name` ("line.js" ...); nothing for a name it does not have.
[[nodiscard]] std::optional<StaticContent> StaticFile(const std::string& name);

}  // namespace pelmo::line
