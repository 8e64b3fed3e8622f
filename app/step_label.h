#pragma once

#include <QFontMetrics>
#include <QLabel>
#include <QString>
#include <QStringList>

namespace pelmo::app {

/// A label of two lines that never cuts a word: of the texts it is given, longest first, it
/// shows the first that fits its width in two lines broken between words (the last one in any
/// case), with the first one whole in the tool tip when a shorter one is shown.
class StepLabel : public QLabel {
  Q_OBJECT

 public:
  explicit StepLabel(QWidget* parent = nullptr);

  /// Shows the first of `texts` (longest first) that fits.
  void SetTexts(const QStringList& texts);
  /// The texts as last given.
  [[nodiscard]] const QStringList& texts() const { return m_texts; }
  /// The first text given, whole.
  [[nodiscard]] QString fullText() const { return m_texts.value(0); }

  /// True when `text` fits `width` pixels in `lines` lines broken only between words.
  [[nodiscard]] static bool Fits(const QFontMetrics& metrics, const QString& text, int width, int lines);

  [[nodiscard]] QSize minimumSizeHint() const override;
  [[nodiscard]] QSize sizeHint() const override;
  /// Two lines whatever the text: a layout never gives it the height of the text it shows now.
  [[nodiscard]] bool hasHeightForWidth() const override { return false; }
  [[nodiscard]] int heightForWidth(int) const override { return sizeHint().height(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void Choose();

  QStringList m_texts;
};

}  // namespace pelmo::app
