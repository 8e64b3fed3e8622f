#pragma once

#include <vector>

#include <QLayout>
#include <QRect>
#include <QSize>

namespace pelmo::app {

/// How an edge of a control follows the window's growth: the share (0 to 1) of the extra width
/// (left, right) or height (top, bottom) added to the edge's place.
struct Growth {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

/// A layout of a dialog template: each control has its place at the template's size, and when
/// the window is larger, each of its edges moves by its share of the extra room. At the template's
/// size every control is exactly where the template puts it; enlarged, the controls given the
/// growth take the new room. The template's size is the smallest the window can be.
class TemplateLayout : public QLayout {
 public:
  /// `base`: the template's size in pixels.
  explicit TemplateLayout(QSize base, QWidget* parent = nullptr);
  ~TemplateLayout() override;

  /// Places `widget` at `place` (pixels at the template's size), growing as `growth` says.
  void Add(QWidget* widget, QRect place, Growth growth = {});
  /// A new template size (the window gained room for lanes).
  void SetBase(QSize base);
  /// `widget`'s place at the template's size made `width` pixels wide (a control that spans the
  /// room the lanes gave the window).
  void SetWidth(QWidget* widget, int width);

  void addItem(QLayoutItem* item) override;
  [[nodiscard]] QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  [[nodiscard]] int count() const override;
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  struct Entry {
    QLayoutItem* item;
    QRect place;
    Growth growth;
  };
  QSize m_base;
  std::vector<Entry> m_entries;
};

}  // namespace pelmo::app
