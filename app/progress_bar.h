#pragma once

class QProgressBar;

namespace pelmo::app {

/// Sets `bar` to `value` of `maximum` and leaves the painting to the next frame. QProgressBar
/// paints itself at once on every new value; with eight lanes reporting, those paints would
/// each cost the UI thread a pass over the window instead of one shared repaint.
void ShowOnBar(QProgressBar& bar, int maximum, int value);

}  // namespace pelmo::app
