/*
 * Converts dialog units to pixels from two measurements of a font, its average letter width and
 * its height. DialogFont supplies fonts already multiplied by the shared scale, which is how the
 * scale reaches the layouts.
 */
#include "app/dialog_units.h"

#include <QApplication>
#include <QFontMetrics>

namespace pelmo::app {
namespace {

// Multiplies and divides with rounding to the nearest, as dialog-unit mapping does.
int MulDiv(int value, int numerator, int denominator) {
  // Widened before multiplying so the product cannot overflow an int. Halves round away from zero:
  // 14 units at base 7 give (98 + 2) / 4 = 25, and -14 units give -25.
  const long long product = static_cast<long long>(value) * numerator;
  const long long half = denominator / 2;
  return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  static const QString kAlphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // The 52 letters divided by 26 give twice the average width; adding one before halving rounds
  // it. An advance of 390 gives 15, then 16 / 2 = 8.
  m_baseX = (metrics.horizontalAdvance(kAlphabet) / 26 + 1) / 2;
  m_baseY = metrics.height();
}

int DialogUnits::X(int units) const { return MulDiv(units, m_baseX, 4); }

int DialogUnits::Y(int units) const { return MulDiv(units, m_baseY, 8); }

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
  return {X(x), Y(y), X(width), Y(height)};
}

QSize DialogUnits::Size(int width, int height) const { return {X(width), Y(height)}; }

namespace {
double g_fontScale = 1.0;  // set on the UI thread before the windows are made
}  // namespace

QFont DialogFont(int pointSize) {
  QFont font = QApplication::font();
  font.setPointSizeF(pointSize * g_fontScale);
  return font;
}

// Zero, a negative number or NaN falls back to 1. Fonts already handed out keep their size.
void SetFontScale(double scale) { g_fontScale = scale > 0 ? scale : 1.0; }

double FontScale() { return g_fontScale; }

}  // namespace pelmo::app
