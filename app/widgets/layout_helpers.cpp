/*
 * Stateless helpers that empty or wrap Qt layouts and reshape text for labels.
 */
#include "app/widgets/layout_helpers.h"

#include <QRegularExpression>
#include <QVBoxLayout>

namespace vl::app {

void clearLayout(QLayout* layout) {
  // takeAt gives null once the layout is empty, which ends the loop.
  while (QLayoutItem* it = layout->takeAt(0)) {
    if (QWidget* w = it->widget()) {
      w->hide();
      w->deleteLater();
    } else if (QLayout* sub = it->layout()) {
      clearLayout(sub);
    }
    // takeAt passed ownership here. For a nested layout the item is that layout itself, so it is
    // emptied before this delete.
    delete it;
  }
}

QScrollArea* scrolling(QWidget* content, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidget(content);
  return area;
}

QString breakableText(const QString& text, int run) {
  QString out;
  out.reserve(text.size() + text.size() / 8);
  int sinceSpace = 0;
  for (QChar ch : text) {
    if (ch.isSpace()) {
      sinceSpace = 0;
    } else if (++sinceSpace > run) {
      // The break goes before the character that exceeds the run: with 24, a 50-character id gets
      // breaks before its 25th and 49th.
      out += QChar(0x200B);  // zero-width space
      sinceSpace = 1;
    }
    out += ch;
  }
  return out;
}

QString singleLine(const QString& text) {
  QString out = text;
  out.replace(QRegularExpression("[\\r\\n]+"), " ");
  return out.trimmed();
}

QWidget* centred(QWidget* inner, QWidget* parent, Qt::Alignment align) {
  auto* w = new QWidget(parent);
  auto* col = new QVBoxLayout(w);
  col->addStretch(1);
  col->addWidget(inner, 0, align);
  col->addStretch(1);
  return w;
}

}  // namespace vl::app
