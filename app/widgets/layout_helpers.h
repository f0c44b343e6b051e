#pragma once
// Small layout helpers the screens share: emptying a layout, a frameless
// scroll area and a vertically centred holder.

#include <QLayout>
#include <QScrollArea>
#include <QWidget>

namespace vl::app {

// Empties `layout`: its widgets are hidden and deleted later (a click handler
// may still be running in one of them), nested layouts are emptied too.
void clearLayout(QLayout* layout);

// A frameless scroll area that sizes `content` to its width.
QScrollArea* scrolling(QWidget* content, QWidget* parent);

// `text` with invisible break opportunities inside runs of more than `run`
// characters without a space (ids, digests, paths), so a wrapping label can
// break them instead of running past its edge.
QString breakableText(const QString& text, int run = 24);

// `text` on one line: line breaks (a message ending in one, say) become
// spaces and the ends are trimmed, so a one-line slot is not cut in half.
QString singleLine(const QString& text);

// A new widget with `inner` in the middle of its height, stretch above and
// below; `align` places `inner` across the width.
QWidget* centred(QWidget* inner, QWidget* parent, Qt::Alignment align = {});

}  // namespace vl::app
