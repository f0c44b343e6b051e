#pragma once
// Texts that reach buttons, actions and tabs as they are written: Qt reads a
// single "&" there as a mnemonic (dropped and the next letter underlined), so
// "Admin & monitoring" would show as "Admin _monitoring".

#include <QString>

class QAbstractButton;
class QAction;
class QMenu;
class QTabWidget;
class QWidget;

namespace vl::app {

// `text` with every "&" doubled, shown as written by buttons, actions and tabs.
QString literal(const QString& text);
// What a button, action or tab shows for `text`: "&&" as "&", a lone "&" dropped.
QString drawnText(const QString& text);
// Whether `text` holds a lone "&" (one that a button would turn into a mnemonic).
bool hasMnemonic(const QString& text);

void setLiteralText(QAbstractButton* button, const QString& text);
QAction* addLiteralAction(QMenu* menu, const QString& text);
int addLiteralTab(QTabWidget* tabs, QWidget* page, const QString& text);

}  // namespace vl::app
