#pragma once
// Small parts the Kubernetes screens share: centred state texts, buttons with
// icons, labelled fields of their forms and a menu opened without a nested
// event loop.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/widgets/icons.h"

namespace vl::app {

inline QString kq(const std::string& s) {
  return QString::fromStdString(s);
}

// A centred, wrapping text filling its parent.
QLabel* kubeCentredText(const QString& text, QWidget* parent);
// "filled" or "" (outlined) with a leading icon.
QPushButton* kubeButton(const QString& text, Icon icon, bool filled, QWidget* parent);
QToolButton* kubeIconButton(Icon icon, const QString& tooltip, QWidget* parent);
// A label above `field`, added to `col`; the field is returned.
QLineEdit* kubeLineField(QVBoxLayout* col, const QString& label, const QString& text,
                         QWidget* parent, int topGap = 12);
QPlainTextEdit* kubeTextField(QVBoxLayout* col, const QString& label, const QString& text,
                              int lines, QWidget* parent, int topGap = 12);
QComboBox* kubeDropdown(QVBoxLayout* col, const QString& label, QWidget* parent, int topGap = 12);
// Pops up a menu of `entries` under `anchor` (never exec()).
// `at` in `anchor`'s coordinates.
QMenu* kubePopupMenu(QWidget* anchor, QPoint at,
                     std::vector<std::pair<QString, std::function<void()>>> entries);

}  // namespace vl::app
