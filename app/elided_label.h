#pragma once

#include <QLabel>
#include <QString>

namespace pelmo::app {

/// A one-line label that never cuts its text at the end: a text wider than the label loses its
/// middle ("烧录镜像 1/3…第 1/3 次）· 用时 4 秒"), and the whole text is in the tool tip.
class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  /// Shows `text`, shortened in the middle when it does not fit.
  void SetFullText(const QString& text);
  /// The whole text, as last given.
  [[nodiscard]] const QString& fullText() const { return m_full; }

  [[nodiscard]] QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void Elide();

  QString m_full;
};

}  // namespace pelmo::app
