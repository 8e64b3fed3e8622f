/*
 * Lays out controls from fixed rectangles: each entry keeps its place at the base size plus a
 * share per edge, and setGeometry turns the two into real positions whenever Qt hands the layout a
 * rectangle. Changes to entries or base only invalidate the layout, so they show at its next pass.
 */
#include "app/template_layout.h"

#include <algorithm>
#include <cmath>

#include <QWidget>
#include <QWidgetItem>

namespace pelmo::app {

TemplateLayout::TemplateLayout(QSize base, QWidget* parent) : QLayout(parent), m_base(base) {
  setContentsMargins(0, 0, 0, 0);
  setSizeConstraint(QLayout::SetMinimumSize);
}

TemplateLayout::~TemplateLayout() {
  // The layout owns its items; deleting a QWidgetItem leaves its widget alone.
  for (auto& entry : m_entries) delete entry.item;
}

void TemplateLayout::Add(QWidget* widget, QRect place, Growth growth) {
  addChildWidget(widget);
  m_entries.push_back({new QWidgetItem(widget), place, growth});
  invalidate();
}

void TemplateLayout::SetBase(QSize base) {
  m_base = base;
  invalidate();
}

void TemplateLayout::SetWidth(QWidget* widget, int width) {
  for (Entry& entry : m_entries) {
    if (entry.item->widget() == widget) entry.place.setWidth(width);
  }
  invalidate();
}

// An item added this way has an empty place and no growth, so it gets no size.
void TemplateLayout::addItem(QLayoutItem* item) { m_entries.push_back({item, {}, {}}); }

QLayoutItem* TemplateLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? m_entries[static_cast<std::size_t>(index)].item : nullptr;
}

QLayoutItem* TemplateLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = m_entries[static_cast<std::size_t>(index)].item;
  // Erased without deleting: the caller now owns the item, and the destructor must not see it.
  m_entries.erase(m_entries.begin() + index);
  return item;
}

int TemplateLayout::count() const { return static_cast<int>(m_entries.size()); }

QSize TemplateLayout::sizeHint() const { return m_base; }

QSize TemplateLayout::minimumSize() const { return m_base; }

void TemplateLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const int dx = std::max(0, rect.width() - m_base.width());
  const int dy = std::max(0, rect.height() - m_base.height());
  // With a base width of 600 and 650 given, dx is 50: a control at left 100, 200 wide, with a left
  // share of 0 and a right share of 1 spans 100 to 350. The shift is rounded per edge, not per
  // width, so controls sharing an edge and its share stay flush.
  const auto move = [](int edge, double share, int extra) { return edge + static_cast<int>(std::lround(share * extra)); };
  for (const Entry& e : m_entries) {
    const int left = move(e.place.left(), e.growth.left, dx);
    const int top = move(e.place.top(), e.growth.top, dy);
    // QRect's right and bottom are inclusive; the template's width and height are what count.
    const int right = move(e.place.left() + e.place.width(), e.growth.right, dx);
    const int bottom = move(e.place.top() + e.place.height(), e.growth.bottom, dy);
    const QRect place(rect.left() + left, rect.top() + top, right - left, bottom - top);
    // Exactly the template's place: a widget item would bend it to the control's size hints.
    if (QWidget* widget = e.item->widget()) {
      widget->setGeometry(place);
    } else {
      e.item->setGeometry(place);
    }
  }
}

}  // namespace pelmo::app
