#pragma once

#include <QFont>
#include <QRect>

namespace pelmo::app {

/// Converts dialog units to pixels at a dialog's font, the way dialog templates are laid out:
/// a horizontal unit is a quarter of the font's average character width, a vertical unit an
/// eighth of its height.
class DialogUnits {
 public:
  /// Measures the font (as shown on the current screen).
  explicit DialogUnits(const QFont& font);

  /// A rectangle given in dialog units, in pixels.
  [[nodiscard]] QRect Rect(int x, int y, int width, int height) const;
  /// A size given in dialog units, in pixels.
  [[nodiscard]] QSize Size(int width, int height) const;
  /// Horizontal dialog units in pixels.
  [[nodiscard]] int X(int units) const;
  /// Vertical dialog units in pixels.
  [[nodiscard]] int Y(int units) const;

 private:
  int m_baseX = 0;  // average character width in pixels
  int m_baseY = 0;  // character height in pixels
};

/// The font of a dialog: the application's font at the given point size times the window scale.
[[nodiscard]] QFont DialogFont(int pointSize);

/// The scale of every font of the station's windows (ui.scale, 1 by default); dialog units, and
/// so every place and size, follow the font.
void SetFontScale(double scale);
[[nodiscard]] double FontScale();

}  // namespace pelmo::app
