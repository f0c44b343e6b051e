// The toolkit's forms as a person uses them: dialogs that grow with their
// content and then scroll, drop-downs and number fields the wheel cannot
// change in passing, drop-down lists with all their rows, texts shown as
// written, and the layout audit, which must fail on each kind of broken widget.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "app/widgets/gui_test_util.h"
#include "app/widgets/layout_audit.h"
#include "app/widgets/layout_helpers.h"
#include "app/widgets/literal_text.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

#include <QApplication>
#include <QHBoxLayout>

namespace vl::app {
namespace {

using namespace testing;

// A shown window of the given size for dialogs to open over.
std::unique_ptr<QWidget> window(int w, int h) {
  auto win = std::make_unique<QWidget>();
  win->resize(w, h);
  win->show();
  drain();
  return win;
}

// A form dialog: a drop-down, a multi-line error under it (hidden), and
// `extraRows` further labelled rows.
struct FormDialog {
  explicit FormDialog(QWidget* parent) : dialog(new AppDialog(parent, "Connect a container")) {
    dialog->setMinimumWidth(420);
    combo = new QComboBox(dialog);
    combo->addItems({"web", "db"});
    dialog->content()->addWidget(combo);
    error = errorLabel(dialog);
    dialog->content()->addWidget(error);
    dialog->addButton("Cancel", "text");
    openDialog(dialog, {});
    drain();
  }
  void addRows(int n) {
    for (int i = 0; i < n; ++i)
      addShown(dialog->content(), new QLabel(QString("Row %1").arg(i), dialog));
    drain();
  }
  int scrollRange() const { return dialog->scrollArea()->verticalScrollBar()->maximum(); }
  AppDialog* dialog;
  QComboBox* combo;
  QLabel* error;
};

TEST(DialogSizing, GrowsWithItsContentUpToTheWindowThenScrollsToANewError) {
  auto win = window(800, 600);
  FormDialog f(win.get());
  EXPECT_EQ(f.scrollRange(), 0);
  EXPECT_GE(f.combo->height(), f.combo->sizeHint().height());
  EXPECT_TRUE(auditLayout(f.dialog).empty());
  const int before = f.dialog->height();

  // An error of several lines: the dialog grows, nothing is squashed or cut.
  setErrorText(f.error, QString("Select a container. ").repeated(8));
  drain();
  EXPECT_GT(f.dialog->height(), before);
  EXPECT_EQ(f.scrollRange(), 0);
  EXPECT_GE(f.combo->height(), f.combo->sizeHint().height());
  EXPECT_GE(f.error->height(), f.error->heightForWidth(f.error->width()));
  for (const auto& p : auditLayout(f.dialog))
    ADD_FAILURE() << p.rule.toStdString() << p.widget.toStdString();

  // More than the window holds: the dialog stops at the window's height and scrolls.
  setErrorText(f.error, std::nullopt);
  f.addRows(60);
  EXPECT_LE(f.dialog->height(), win->height());
  EXPECT_GT(f.scrollRange(), 0);
  EXPECT_EQ(f.dialog->scrollArea()->verticalScrollBar()->value(), 0);

  // An error that appears below the visible part is scrolled into view.
  QLabel* late = errorLabel(f.dialog);
  f.dialog->content()->addWidget(late);
  setErrorText(late, QString("Name, branch, server, and a valid port are required."));
  drain();
  QWidget* vp = f.dialog->scrollArea()->viewport();
  QRect shown(late->mapTo(vp, QPoint(0, 0)), late->size());
  EXPECT_TRUE(vp->rect().contains(shown)) << shown.y() << " in " << vp->height();
}

// The wheel over a closed drop-down or number field scrolls the page around
// it and leaves the value alone.
TEST(WheelPolicy, ClosedInputsKeepTheirValueAndThePageScrolls) {
  struct Case {
    const char* name;
    std::function<QWidget*(QWidget*)> make;
    std::function<QString(QWidget*)> value;
  } cases[] = {
      {"drop-down",
       [](QWidget* p) {
         auto* c = new QComboBox(p);
         c->addItems({"Recreate", "Rolling"});
         return c;
       },
       [](QWidget* w) { return static_cast<QComboBox*>(w)->currentText(); }},
      {"number field",
       [](QWidget* p) {
         auto* s = new QSpinBox(p);
         s->setRange(0, 10);
         s->setValue(5);
         return s;
       },
       [](QWidget* w) { return static_cast<QSpinBox*>(w)->text(); }},
  };
  for (const Case& c : cases) {
    auto win = window(400, 300);
    auto* form = new QWidget;
    auto* col = new QVBoxLayout(form);
    col->addSpacing(200);
    QWidget* input = c.make(form);
    col->addWidget(input);
    col->addSpacing(800);
    auto* area = plainScroll(win.get(), form);
    area->resize(400, 300);
    area->show();
    drain();
    const QString before = c.value(input);
    for (QWidget* target : {input, input->focusProxy() ? input->focusProxy() : input}) {
      QPointF at = QRectF(target->rect()).center();
      QWheelEvent e(at, target->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
      QCoreApplication::sendEvent(target, &e);
      drain();
    }
    EXPECT_EQ(c.value(input), before) << c.name;
    EXPECT_GT(area->verticalScrollBar()->value(), 0) << c.name;
    // A click and the keyboard still change it.
    input->setFocus();
    QTest::keyClick(input, Qt::Key_Down);
    EXPECT_NE(c.value(input), before) << c.name;
  }
}

// An open drop-down list shows every item up to ten, from the first, and
// scrolls only beyond ten.
TEST(DropDowns, PopUpShowsUpToTenWholeRows) {
  for (int items : {2, 5, 10, 14}) {
    auto win = window(800, 600);
    auto* combo = new QComboBox(win.get());
    combo->setPlaceholderText("Server");
    for (int i = 0; i < items; ++i) combo->addItem(QString("server-%1").arg(i));
    combo->setCurrentIndex(-1);
    combo->move(20, 20);
    combo->show();
    drain();
    combo->showPopup();
    drain();
    QAbstractItemView* view = combo->view();
    ASSERT_TRUE(view->isVisible()) << items;
    int whole = 0;
    for (int i = 0; i < items; ++i) {
      QRect r = view->visualRect(view->model()->index(i, 0));
      whole += view->viewport()->rect().contains(r);
    }
    EXPECT_EQ(whole, std::min(items, 10)) << items;
    EXPECT_EQ(view->indexAt(QPoint(4, 4)).row(), 0) << items;  // no blank first row
    combo->hidePopup();
    drain();
  }
}

// The app bar keeps every action whole: with no room for the main action's
// label it shows only the icon (the label as its tooltip), and the title is
// cut with an ellipsis instead of pushing buttons out of the bar.
TEST(AppBar, MainActionFallsBackToItsIconWhenTheBarIsFull) {
  struct Case {
    int width;
    bool label;
  } cases[] = {{1280, true}, {640, false}, {1280, true}};
  Page page("Container Management");
  page.setPrimaryAction({"Create container", Icon::add, [] {}});
  for (const char* tip : {"Refresh", "Filter", "Export", "Columns", "Select"}) {
    auto* b = new QPushButton(tip);
    page.addAppBarWidget(b);
  }
  page.show();
  for (const Case& c : cases) {
    page.resize(c.width, 600);
    drain();
    QPushButton* action = page.appBarAction();
    ASSERT_TRUE(action->isVisible()) << c.width;
    EXPECT_EQ(action->text().isEmpty(), !c.label) << c.width;
    EXPECT_EQ(action->toolTip().isEmpty(), c.label) << c.width;
    QWidget* bar = action->parentWidget();
    for (auto* b : bar->findChildren<QPushButton*>())
      EXPECT_LE(b->geometry().right(), bar->width()) << c.width << " " << b->text().toStdString();
    for (const auto& p : auditLayout(&page))
      ADD_FAILURE() << c.width << " " << p.rule.toStdString() << ": " << p.widget.toStdString();
  }
}

// A daemon error quoting a 64-character network id wraps inside the bar
// instead of running past its right edge.
TEST(SnackBars, LongIdsWrapInsideTheBar) {
  ManualTickers tickers;
  QWidget window;
  window.resize(500, 700);
  window.show();
  SnackBarHost host(&window, tickers.factory());
  const QString id = QString("5f0c2a").repeated(11).left(64);
  host.show("Error response from daemon: network " + id + " not found");
  drain();
  auto* bar = host.findChild<QLabel*>("snackBar");
  ASSERT_TRUE(bar);
  EXPECT_LE(host.geometry().right(), window.width());
  EXPECT_GE(bar->height(), bar->heightForWidth(bar->width()));
  // Every line the label lays out fits its width.
  QFontMetrics fm(bar->font());
  const int room = bar->contentsRect().width();
  for (const QString& word : bar->text().split(QRegularExpression("[\\s\\x{200B}]")))
    EXPECT_LE(fm.horizontalAdvance(word), room) << word.toStdString();
  EXPECT_EQ(host.current(), "Error response from daemon: network " + id + " not found");
  for (const auto& p : auditLayout(&window))
    ADD_FAILURE() << p.rule.toStdString() << ": " << p.widget.toStdString();
}

// A message shown while a dialog is open over the window stays in view for
// its whole time: clear of the dialog, above its scrim, and back in its
// place once the dialog closed.
TEST(SnackBars, StayInViewBesideAnOpenDialog) {
  ManualTickers tickers;
  auto win = window(900, 700);
  auto* host = new SnackBarHost(win.get(), tickers.factory());
  auto* d = confirmDialog(win.get(), "Deploy workload?", "The dry run is checked first.", "Deploy",
                          false);
  for (int i = 0; i < 6; ++i)
    addShown(d->content(), new QLabel(QString("Review line %1").arg(i), d));
  openDialog(d, {});
  drain();
  host->show("ApiException(422): admission webhook denied the request");
  drain();
  auto onScreen = [&](QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); };
  EXPECT_FALSE(onScreen(host).intersects(d->frameGeometry()));
  EXPECT_TRUE(win->geometry().contains(onScreen(host)));
  const QObjectList& stack = win->children();
  QWidget* scrim = win->findChild<QWidget*>("dialogScrim");
  ASSERT_TRUE(scrim);
  EXPECT_GT(stack.indexOf(host), stack.indexOf(scrim));

  d->answer(false);
  drain();
  EXPECT_EQ(host->geometry().bottom(), win->height() - 48 - 1);
  EXPECT_EQ(host->current(), "ApiException(422): admission webhook denied the request");
  EXPECT_EQ(tickers.fire(SnackBarHost::kShowFor), 1);
  EXPECT_EQ(host->current(), "");
}

TEST(LiteralText, AmpersandsShowAsWritten) {
  struct Case {
    QString written, drawnLiteral;
    bool mnemonic;
  } cases[] = {{"Admin & monitoring", "Admin & monitoring", true},
               {"Version & resources", "Version & resources", true},
               {"Plain", "Plain", false},
               {"A && B", "A && B", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(hasMnemonic(c.written), c.mnemonic) << c.written.toStdString();
    EXPECT_EQ(drawnText(literal(c.written)), c.drawnLiteral) << c.written.toStdString();
    EXPECT_FALSE(hasMnemonic(literal(c.written))) << c.written.toStdString();
  }
  EXPECT_EQ(drawnText("Admin & monitoring"), "Admin  monitoring");
  // One-line slots and long runs.
  EXPECT_EQ(singleLine("Backup failed:\nno space left\n"), "Backup failed: no space left");
  EXPECT_EQ(breakableText("ab cd", 4), "ab cd");
  EXPECT_EQ(breakableText("abcdefghij", 4).remove(QChar(0x200B)), "abcdefghij");
  EXPECT_EQ(breakableText("abcdefghij", 4).count(QChar(0x200B)), 2);
}

// Content with a fixed width wider than a narrow window: the dialog keeps
// within the window and its content scrolls sideways; on a wide window it
// takes its preferred width and nothing scrolls.
TEST(DialogSizing, FixedWidthContentScrollsSidewaysOnANarrowWindow) {
  struct Case {
    int window;
    bool scrolls;
  } cases[] = {{500, true}, {1280, false}};
  for (const Case& c : cases) {
    auto win = window(c.window, 800);
    auto* d = new AppDialog(win.get(), "Push webhook");
    d->setPreferredWidth(560);
    auto* body = new QWidget;
    body->setFixedWidth(552);
    auto* col = new QVBoxLayout(body);
    auto* text = new QLabel("Add a push webhook in your Git host pointing at this URL.", body);
    text->setWordWrap(true);
    col->addWidget(text);
    d->content()->addWidget(body);
    d->addButton("Done", "filled");
    openDialog(d, {});
    drain();
    EXPECT_LE(d->width(), c.window) << c.window;
    QScrollBar* side = d->scrollArea()->horizontalScrollBar();
    EXPECT_EQ(side->isVisible(), c.scrolls) << c.window;
    // The whole content can be brought into view, and nothing is cut or squashed.
    side->setValue(side->maximum());
    drain();
    QWidget* vp = d->scrollArea()->viewport();
    EXPECT_LE(body->mapTo(vp, QPoint(body->width(), 0)).x(), vp->width()) << c.window;
    EXPECT_GE(vp->height(), body->height()) << c.window;
    for (const auto& p : auditLayout(d))
      ADD_FAILURE() << c.window << ": " << p.rule.toStdString() << ": " << p.widget.toStdString();
    d->answer(false);
    drain();
  }
}

// Each rule of the audit fires on a widget broken its way and on no other.
TEST(LayoutAudit, EachRuleFailsOnItsBrokenWidget) {
  struct Case {
    const char* rule;  // none: a sound widget
    std::function<void(QWidget*)> build;
  } cases[] = {
      {nullptr,
       [](QWidget* host) {
         auto* col = new QVBoxLayout(host);
         col->addWidget(new QLabel("Name", host));
         auto* c = new QComboBox(host);
         c->addItem("web");
         col->addWidget(c);
         auto* b = new QPushButton(literal("Admin & monitoring"), host);
         b->setProperty("variant", "text");
         b->setEnabled(false);
         col->addWidget(b);
         auto* plain = new QPushButton("Scale", host);
         plain->setEnabled(false);
         col->addWidget(plain);
         col->addWidget(new QLabel("1", host));  // a one-digit figure needs no more
       }},
      {nullptr,
       [](QWidget* host) {
         // Past the side of a scroll area with its scroll bar: the user can reach it.
         auto* a = new QScrollArea(host);
         a->setGeometry(0, 0, 120, 60);
         auto* l = new QLabel("Disk 57 GB / 252 GB limit");
         l->resize(l->sizeHint());
         a->setWidget(l);
       }},
      {"cut sideways",
       [](QWidget* host) {
         auto* a = new QScrollArea(host);
         a->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
         a->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
         a->setGeometry(0, 0, 120, 60);
         auto* l = new QLabel("Disk 57 GB / 252 GB limit");
         l->resize(l->sizeHint());
         a->setWidget(l);
       }},
      {"squashed",
       [](QWidget* host) {
         auto* c = new QComboBox(host);
         c->addItem("web-1");
         c->setGeometry(0, 0, 200, 26);
       }},
      {"cut",
       [](QWidget* host) {
         auto* l = new QLabel("This cannot be undone.", host);
         l->setGeometry(0, 0, 200, 8);
       }},
      {"no width",
       [](QWidget* host) {
         auto* l = new QLabel("postgres-clone", host);
         l->setGeometry(0, 0, 0, 24);
       }},
      {"narrow",
       [](QWidget* host) {
         auto* l = new QLabel("Containers", host);
         l->setGeometry(0, 0, 10, 24);
       }},
      {"mnemonic",
       [](QWidget* host) {
         auto* b = new QPushButton("Admin & monitoring", host);
         b->setGeometry(0, 0, 220, 40);
       }},
      {"disabled look",
       [](QWidget* host) {
         auto* b = new QPushButton("Roll back", host);
         b->setStyleSheet("QPushButton { color: white; background: transparent; border: 0; }");
         b->setGeometry(0, 0, 160, 40);
         b->setEnabled(false);
       }},
      {"outside its window",
       [](QWidget* host) {
         // A header pushed past the right edge, no scroll area to reach it.
         auto* b = new QPushButton("Deploy from repository", host);
         b->setGeometry(260, 10, 200, 40);
       }},
      {"page wider than the window",
       [](QWidget* host) {
         auto* page = new Page("Volume", host);
         page->setGeometry(host->rect());
         auto* row = new QHBoxLayout();
         for (const char* t : {"Browse files", "Clone volume", "Delete volume"}) {
           auto* b = new QPushButton(t, page);
           b->setMinimumWidth(140);
           row->addWidget(b);
         }
         page->body()->addLayout(row);
       }},
  };
  for (const Case& c : cases) {
    QWidget host;
    host.resize(320, 240);
    c.build(&host);
    host.show();
    drain();
    std::vector<LayoutProblem> found = auditLayout(&host);
    if (!c.rule) {
      for (const auto& p : found)
        ADD_FAILURE() << p.rule.toStdString() << ": " << p.widget.toStdString();
      continue;
    }
    ASSERT_FALSE(found.empty()) << c.rule;
    EXPECT_EQ(found.front().rule.toStdString(), c.rule);
    EXPECT_EQ(found.size(), 1u) << c.rule;
  }
  // A dialog part beyond the dialog's edge with no scroll area around it.
  auto win = window(800, 600);
  auto* d = new AppDialog(win.get(), "Delete volume?");
  openDialog(d, {});
  drain();
  auto* stray = new QPushButton("Delete", d);
  stray->setGeometry(d->width() - 20, 10, 100, 40);
  stray->show();
  std::vector<LayoutProblem> found = auditLayout(d);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.front().rule, "outside dialog");
  EXPECT_TRUE(found.front().widget.contains("Delete")) << found.front().widget.toStdString();
  d->answer(false);
}

// A dialog stays on its window: centred when shown and again when it grows,
// within the window when the window shrinks, and the audit tells one that is
// past the edge.
TEST(DialogPlacement, CentredOnItsWindowAndNeverPastIt) {
  auto win = window(900, 640);
  win->move(100, 80);
  drain();
  auto inWindow = [&](AppDialog* d) { return win->geometry().contains(d->frameGeometry()); };
  auto centred = [&](AppDialog* d) {
    const QPoint off = d->frameGeometry().center() - win->geometry().center();
    return std::abs(off.x()) <= 1 && std::abs(off.y()) <= 1;
  };
  FormDialog f(win.get());
  EXPECT_TRUE(centred(f.dialog));
  EXPECT_TRUE(inWindow(f.dialog));

  // It grows row by row (variable rows being added): centred again each time,
  // and once taller than the window it stops there and scrolls.
  for (int rows : {3, 6, 12, 40}) {
    f.addRows(rows);
    EXPECT_TRUE(centred(f.dialog)) << rows;
    EXPECT_TRUE(inWindow(f.dialog)) << rows;
  }
  EXPECT_GT(f.scrollRange(), 0);
  EXPECT_TRUE(auditLayout(f.dialog).empty());

  // The window gets smaller: the dialog follows it.
  win->resize(500, 420);
  drain();
  EXPECT_TRUE(inWindow(f.dialog));
  EXPECT_TRUE(centred(f.dialog));
  EXPECT_TRUE(auditLayout(win.get()).empty());

  // Moved past the edge by hand, the audit names it.
  f.dialog->move(win->geometry().right() - 40, win->y() + 10);
  drain();
  std::vector<LayoutProblem> found = auditLayout(f.dialog);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.front().rule, "outside its window");
  f.dialog->answer(false);
}

// A click beside a dialog (on the scrim over its window) or Escape dismisses
// it without an answer, unless it may only be closed by its own button; with
// two open, the one on top goes.
TEST(DialogDismissal, AClickBesideItOrEscapeAnswersNothing) {
  auto win = window(800, 600);
  const QPoint beside(6, 6);
  struct Opened {
    AppDialog* dialog;
    std::optional<std::optional<bool>> answer;
  };
  auto open = [&](QWidget* parent, const QString& title, bool dismissible) {
    auto o = std::make_shared<Opened>();
    o->dialog = confirmDialog(parent, title, "It is deleted for good.", "Delete", true);
    o->dialog->setDismissible(dismissible);
    openDialog(o->dialog, [o](std::optional<bool> a) { o->answer = a; });
    drain();
    return o;
  };
  // What is under the pointer beside the dialog: the scrim over its window.
  auto clickBeside = [&] {
    QWidget* at = QApplication::widgetAt(win->mapToGlobal(beside));
    ASSERT_TRUE(at);
    EXPECT_EQ(at->objectName(), "dialogScrim");
    QTest::mouseClick(at, Qt::LeftButton, {}, at->mapFrom(win.get(), beside));
  };
  auto a = open(win.get(), "Delete volume?", true);
  clickBeside();
  drain();
  ASSERT_TRUE(a->answer.has_value());
  EXPECT_EQ(*a->answer, std::nullopt);
  EXPECT_EQ(win->findChild<QWidget*>("dialogScrim"), nullptr);

  auto b = open(win.get(), "Delete volume?", true);
  QTest::keyClick(b->dialog, Qt::Key_Escape);
  drain();
  ASSERT_TRUE(b->answer.has_value());
  EXPECT_EQ(*b->answer, std::nullopt);

  // Only its button closes this one.
  auto kept = open(win.get(), "Save this password now", false);
  clickBeside();
  QTest::keyClick(kept->dialog, Qt::Key_Escape);
  drain();
  EXPECT_FALSE(kept->answer.has_value());
  EXPECT_TRUE(kept->dialog->isVisible());
  // A confirmation opened from it: a click beside both closes the top one only.
  auto top = open(kept->dialog, "Copy it?", true);
  clickBeside();
  drain();
  EXPECT_TRUE(top->answer.has_value());
  EXPECT_FALSE(kept->answer.has_value());
  for (auto* button : kept->dialog->findChildren<QPushButton*>())
    if (button->text() == "Delete") QTest::mouseClick(button, Qt::LeftButton);
  drain();
  ASSERT_TRUE(kept->answer.has_value());
  EXPECT_EQ(*kept->answer, std::optional<bool>(true));
}

}  // namespace
}  // namespace vl::app
