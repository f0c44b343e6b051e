#include "app/widgets/layout_audit.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>

#include <gtest/gtest.h>

#include "app/widgets/literal_text.h"
#include "app/widgets/scaffold.h"

namespace vl::app::testing {

namespace {

// The text a widget shows, or none for kinds the audit does not read.
std::optional<QString> shownText(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* e = qobject_cast<QLineEdit*>(w))
    return e->text().isEmpty() ? e->placeholderText() : e->text();
  if (auto* c = qobject_cast<QComboBox*>(w))
    return c->currentText().isEmpty() ? c->placeholderText() : c->currentText();
  return std::nullopt;
}

QString describe(QWidget* w, const QString& text) {
  QRect g = w->geometry();
  QString shortText = text.size() > 60 ? text.left(57) + "..." : text;
  return QString("%1 (%2) \"%3\" at %4,%5 %6x%7")
      .arg(w->objectName().isEmpty() ? "-" : w->objectName(), w->metaObject()->className(),
           shortText)
      .arg(g.x())
      .arg(g.y())
      .arg(g.width())
      .arg(g.height());
}

// The height `w` asks for at its present width.
int wantedHeight(QWidget* w) {
  if (w->hasHeightForWidth()) return w->heightForWidth(w->width());
  return w->sizeHint().height();
}

bool insideScrollArea(QWidget* w, QWidget* stop) {
  for (QWidget* p = w->parentWidget(); p && p != stop; p = p->parentWidget())
    if (qobject_cast<QAbstractScrollArea*>(p)) return true;
  return false;
}

// A text partly past the side of a scroll area that shows no horizontal scroll
// bar: the user sees it cut with nothing to tell that more is there.
bool cutBySideways(QWidget* w) {
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    auto* a = qobject_cast<QAbstractScrollArea*>(p);
    if (!a) continue;
    if (a->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) return false;
    const QWidget* port = a->viewport();
    const int left = w->mapTo(port, QPoint(0, 0)).x(), right = left + w->width();
    return (left < 0 && right > 0) || (left < port->width() && right > port->width());
  }
  return false;
}

bool looksTheSameEnabled(QAbstractButton* b) {
  QImage off = b->grab().toImage();
  b->setEnabled(true);
  QImage on = b->grab().toImage();
  b->setEnabled(false);
  return off == on;
}

void auditOne(QWidget* w, QWidget* root, std::vector<LayoutProblem>& out) {
  std::optional<QString> text = shownText(w);
  if (!text || text->isEmpty()) return;
  auto add = [&](const char* rule) { out.push_back({rule, describe(w, *text)}); };
  // Narrow: below the set minimum while the text needs more than the width
  // (a one-digit figure is whole in 12 pixels).
  if (w->width() == 0)
    add("no width");
  else if (w->width() < std::min(kMinTextWidth, w->fontMetrics().horizontalAdvance(*text)))
    add("narrow");
  const int fontHeight = w->fontMetrics().height();
  if (w->contentsRect().height() < fontHeight)
    add("cut");
  else if (w->height() < wantedHeight(w))
    add("squashed");
  if (cutBySideways(w)) add("cut sideways");
  if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    if (hasMnemonic(b->text())) add("mnemonic");
    if (!b->isEnabled() && b->parentWidget() && b->parentWidget()->isEnabled() &&
        looksTheSameEnabled(b))
      add("disabled look");
  }
  (void)root;
}

void auditDialog(QDialog* d, std::vector<LayoutProblem>& out) {
  const QRect inside = d->rect();
  for (QWidget* w : d->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(d) || insideScrollArea(w, d)) continue;
    QRect r(w->mapTo(d, QPoint(0, 0)), w->size());
    if (!inside.contains(r))
      out.push_back({"outside dialog", describe(w, shownText(w).value_or(""))});
  }
}

// A dialog past the edge of the window it stands over, or a widget past its
// own window's edge with no scroll area to bring the rest into view.
void auditWindowEdge(QWidget* w, std::vector<LayoutProblem>& out) {
  if (w->isWindow()) {
    auto* d = qobject_cast<QDialog*>(w);
    QWidget* host = d && d->parentWidget() ? d->parentWidget()->window() : nullptr;
    if (!host || host == d || !host->isVisible()) return;
    if (!host->geometry().contains(d->frameGeometry()))
      out.push_back({"outside its window", describe(d, d->windowTitle())});
    return;
  }
  QWidget* window = w->window();
  // Inside a dialog the dialog's own rule speaks.
  if (qobject_cast<QDialog*>(window) || insideScrollArea(w, window)) return;
  QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
  if (!window->rect().contains(r))
    out.push_back({"outside its window", describe(w, shownText(w).value_or(""))});
}

// A page (or window) whose layout cannot be as narrow as it is: its right
// part is cut off. True when it is.
bool auditPageWidth(QWidget* w, std::vector<LayoutProblem>& out) {
  // Dialogs scroll what does not fit (the dialog rules cover them).
  if (qobject_cast<QDialog*>(w) || (!w->isWindow() && !dynamic_cast<Page*>(w))) return false;
  QLayout* l = w->layout();
  if (!l || insideScrollArea(w, w->window())) return false;
  const int need = l->totalMinimumSize().width();
  if (need <= w->width()) return false;
  out.push_back({"page wider than the window", describe(w, QString("needs %1 px").arg(need))});
  return true;
}

bool inside(QWidget* w, const std::vector<QWidget*>& parts) {
  for (QWidget* p : parts)
    if (p->isAncestorOf(w)) return true;
  return false;
}

}  // namespace

std::vector<LayoutProblem> auditLayout(QWidget* root) {
  std::vector<LayoutProblem> out;
  QList<QWidget*> all = root->findChildren<QWidget*>();
  all.prepend(root);
  // Pages already reported too wide: what runs past the window inside them is that one fault.
  std::vector<QWidget*> widePages;
  for (QWidget* w : all) {
    if (w != root && !w->isVisibleTo(root)) continue;
    auditOne(w, root, out);
    if (auto* tabs = qobject_cast<QTabBar*>(w))
      for (int i = 0; i < tabs->count(); ++i)
        if (hasMnemonic(tabs->tabText(i)))
          out.push_back({"mnemonic", describe(tabs, tabs->tabText(i))});
    if (auto* d = qobject_cast<QDialog*>(w)) auditDialog(d, out);
    if (auditPageWidth(w, out)) widePages.push_back(w);
    if (!inside(w, widePages)) auditWindowEdge(w, out);
  }
  return out;
}

void expectSoundLayout(QWidget* root, const QString& where) {
  for (const LayoutProblem& p : auditLayout(root))
    ADD_FAILURE() << where.toStdString() << ": " << p.rule.toStdString() << ": "
                  << p.widget.toStdString();
}

}  // namespace vl::app::testing
