/*
 * Builds the small widgets the Kubernetes screens are put together from: each function creates one
 * widget under the parent it is given, styles it and returns it. The form-field functions first
 * add a caption through the shared label() helper and then append their input to the same column,
 * so fields appear in the order of the calls.
 */
#include "app/features/kubernetes/kube_widgets.h"

#include <QFontMetrics>

#include "app/widgets/theme.h"

namespace vl::app {

QLabel* kubeCentredText(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(true);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  l->setContentsMargins(24, 24, 24, 24);
  return l;
}

QPushButton* kubeButton(const QString& text, Icon icon, bool filled, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  const ColorScheme& s = AppTheme::scheme();
  b->setIcon(makeIcon(icon, filled ? s.onPrimary : s.primary, 18));
  if (filled) b->setProperty("variant", "filled");
  // Push buttons inside a QDialog are auto-default, so Enter in a field could press one of them;
  // this turns that off.
  b->setAutoDefault(false);
  return b;
}

QToolButton* kubeIconButton(Icon icon, const QString& tooltip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setIcon(makeIcon(icon, AppTheme::scheme().onSurfaceVariant, 20));
  b->setToolTip(tooltip);
  return b;
}

namespace {
void label(QVBoxLayout* col, const QString& text, QWidget* parent, int topGap) {
  // The gap separates a field from what stands above it, so an empty column starts with the
  // caption at its very top.
  if (col->count() > 0) col->addSpacing(topGap);
  auto* l = new QLabel(text, parent);
  l->setProperty("role", "muted");
  l->setFont(AppText::bodySmall());
  col->addWidget(l);
  col->addSpacing(4);
}
}  // namespace

QLineEdit* kubeLineField(QVBoxLayout* col, const QString& text, const QString& value,
                         QWidget* parent, int topGap) {
  label(col, text, parent, topGap);
  auto* e = new QLineEdit(value, parent);
  e->setAccessibleName(text);
  col->addWidget(e);
  return e;
}

QPlainTextEdit* kubeTextField(QVBoxLayout* col, const QString& text, const QString& value,
                              int lines, QWidget* parent, int topGap) {
  label(col, text, parent, topGap);
  auto* e = new QPlainTextEdit(value, parent);
  e->setAccessibleName(text);
  e->setFont(AppText::mono(13));
  // With a line spacing of 17 pixels, 5 lines give 17 * 5 + 16 = 101 pixels; longer text scrolls
  // inside.
  e->setFixedHeight(QFontMetrics(e->font()).lineSpacing() * lines + 16);
  col->addWidget(e);
  return e;
}

QComboBox* kubeDropdown(QVBoxLayout* col, const QString& text, QWidget* parent, int topGap) {
  label(col, text, parent, topGap);
  auto* c = new QComboBox(parent);
  c->setAccessibleName(text);
  col->addWidget(c);
  return c;
}

QMenu* kubePopupMenu(QWidget* anchor, QPoint at,
                     std::vector<std::pair<QString, std::function<void()>>> entries) {
  auto* menu = new QMenu(anchor);
  // popup() returns while the menu is still open, so the menu deletes itself on closing and the
  // returned pointer is good only until then.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // `anchor` is the connection's context, so an entry no longer runs once that widget is gone.
  for (auto& [text, run] : entries)
    QObject::connect(menu->addAction(text), &QAction::triggered, anchor, run);
  menu->popup(anchor->mapToGlobal(at));
  return menu;
}

}  // namespace vl::app
