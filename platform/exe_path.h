#pragma once

#include <string>

namespace pelmo::platform {

/// The folder of the running program, up to and including its last "/"; empty when the
/// program's path cannot be read or holds no "/".
[[nodiscard]] std::string ExecutableDir();

/// The running program's file name without folder and extension (the message-box caption).
[[nodiscard]] std::string ProgramName();

}  // namespace pelmo::platform
