#pragma once

#include <QIcon>

namespace pelmo::app {

/// The station's icon in every size it ships (16, 32, 48 and 256 pixels).
[[nodiscard]] QIcon AppIcon();

}  // namespace pelmo::app
