#include "app/progress_bar.h"

#include <QProgressBar>

namespace pelmo::app {

void ShowOnBar(QProgressBar& bar, int maximum, int value) {
  if (bar.maximum() == maximum && bar.value() == value) return;
  // With updates off the bar's own immediate repaint does nothing; turning them on again asks
  // for an ordinary update, which the next frame paints together with everything else.
  const bool updates = bar.updatesEnabled();
  bar.setUpdatesEnabled(false);
  bar.setMaximum(maximum);
  bar.setValue(value);
  bar.setUpdatesEnabled(updates);
}

}  // namespace pelmo::app
