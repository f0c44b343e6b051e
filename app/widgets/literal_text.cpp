/*
 * Escapes ampersands for Qt texts, and reads escaped texts by scanning left to right in pairs.
 */
#include "app/widgets/literal_text.h"

#include <QAbstractButton>
#include <QMenu>
#include <QTabWidget>

namespace vl::app {

QString literal(const QString& text) {
  QString out = text;
  out.replace('&', "&&");
  return out;
}

QString drawnText(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      // Pairs are taken from the left, so "a&&&b" gives "a&b": one pair, then a lone "&" that adds
      // nothing.
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '&') {
      out += '&';
      ++i;
    }
  }
  return out;
}

bool hasMnemonic(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (i + 1 < text.size() && text[i + 1] == '&') {
      // Steps over the pair's second half, which would otherwise be tested as a lone "&" itself.
      ++i;
      continue;
    }
    return true;
  }
  return false;
}

void setLiteralText(QAbstractButton* button, const QString& text) {
  button->setText(literal(text));
}

QAction* addLiteralAction(QMenu* menu, const QString& text) {
  return menu->addAction(literal(text));
}

int addLiteralTab(QTabWidget* tabs, QWidget* page, const QString& text) {
  return tabs->addTab(page, literal(text));
}

}  // namespace vl::app
