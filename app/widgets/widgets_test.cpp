// The toolkit layer: navigator results and will-pop, the snack-bar queue,
// dialog answers, the page action by width, a timer's refresh held back while
// the user has something open, and pixel probes of the theme.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/widgets/chips.h"
#include "app/widgets/data_table.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/metric_card.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"
#include "app/widgets/quiet_refresh.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/theme.h"

namespace vl::app {
namespace {

using namespace testing;

QColor argb(uint32_t v) {
  return QColor::fromRgba(v);
}

QColor pixel(QWidget* w, QPoint p) {
  drain();
  QImage img = w->grab().toImage();
  return img.pixelColor(p * img.devicePixelRatio());
}

TEST(Navigator, PagesCloseWithResults) {
  Navigator nav;
  nav.setFirstPage(new QWidget);
  std::vector<std::optional<QVariant>> results;
  auto record = [&](std::optional<QVariant> r) { results.push_back(std::move(r)); };
  QPointer<QWidget> detail = new QWidget;
  nav.push(detail, record);
  nav.push(new QWidget, record);
  EXPECT_EQ(nav.depth(), 3);
  nav.pop(QVariant(true));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], QVariant(true));
  EXPECT_EQ(nav.currentWidget(), detail.data());
  // A will-pop hook may keep the page on a back request.
  bool allow = false;
  nav.setWillPop(detail, [&] { return allow; });
  EXPECT_FALSE(nav.maybePop());
  EXPECT_EQ(nav.depth(), 2);
  allow = true;
  EXPECT_TRUE(nav.maybePop());
  EXPECT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[1]);
  EXPECT_FALSE(nav.maybePop());  // never the first page
  drain();
  EXPECT_FALSE(detail);  // a popped page is deleted
  nav.push(new QWidget, record);
  nav.push(new QWidget, record);
  nav.popToFirst();
  EXPECT_EQ(nav.depth(), 1);
  EXPECT_EQ(results.size(), 4u);
}

TEST(Timers, OneShotsDebounceAndStayApartFromPeriodicTicks) {
  ManualTickers tickers;
  auto debounce = tickers.factory()();
  auto poll = tickers.factory()();
  int fired = 0, polled = 0;
  poll->start(std::chrono::milliseconds(300), [&] { ++polled; });
  debounce->startOnce(std::chrono::milliseconds(300), [&] { fired += 1; });
  debounce->startOnce(std::chrono::milliseconds(300), [&] { fired += 10; });  // replaces
  EXPECT_EQ(tickers.pendingOnce(std::chrono::milliseconds(300)), 1);
  EXPECT_EQ(tickers.fire(std::chrono::milliseconds(300)), 1);  // the periodic one only
  EXPECT_EQ(tickers.fireOnce(std::chrono::milliseconds(300)), 1);
  EXPECT_EQ(fired, 10);
  EXPECT_EQ(polled, 1);
  EXPECT_FALSE(debounce->active());
  EXPECT_EQ(tickers.fireOnce(std::chrono::milliseconds(300)), 0);  // once means once
  // A one-shot that arms itself again is pending afterwards.
  std::function<void()> again = [&] { debounce->startOnce(std::chrono::milliseconds(50), again); };
  debounce->startOnce(std::chrono::milliseconds(50), again);
  EXPECT_EQ(tickers.fireOnce(std::chrono::milliseconds(50)), 1);
  EXPECT_TRUE(debounce->active());
}

TEST(Chips, SingleChoiceKeepsTheSelectedChipAndMultiToggles) {
  ChipRow row;
  row.setOptions({{"all", "All", std::nullopt},
                  {"web", "Web", std::nullopt},
                  {"db", "Databases", std::nullopt}});
  row.setSelected(QString("all"));
  std::vector<QString> taps;
  row.onSelected = [&](const QString& k) { taps.push_back(k); };
  row.resize(400, 40);
  row.show();
  QTest::mouseClick(row.chip("web"), Qt::LeftButton);
  QTest::mouseClick(row.chip("web"), Qt::LeftButton);  // a second tap keeps it
  EXPECT_EQ(row.selected(), QString("web"));
  EXPECT_TRUE(row.chip("web")->isChecked());
  EXPECT_FALSE(row.chip("all")->isChecked());
  EXPECT_EQ(taps, (std::vector<QString>{"web", "web"}));
  row.setSelected(QString("db"));  // set by code: no callback
  EXPECT_EQ(taps.size(), 2u);

  ChipRow days(nullptr, true);
  days.setOptions({{"0", "Mon", {}}, {"1", "Tue", {}}, {"2", "Wed", {}}});
  std::vector<std::vector<QString>> changes;
  days.onChanged = [&](const std::vector<QString>& k) { changes.push_back(k); };
  days.show();
  QTest::mouseClick(days.chip("2"), Qt::LeftButton);
  QTest::mouseClick(days.chip("0"), Qt::LeftButton);
  QTest::mouseClick(days.chip("2"), Qt::LeftButton);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[1], (std::vector<QString>{"0", "2"}));  // option order
  EXPECT_EQ(changes[2], (std::vector<QString>{"0"}));
}

TEST(Chips, FlowLayoutWrapsOntoFurtherLines) {
  QWidget host;
  auto* flow = new FlowLayout(&host, 8, 8);
  for (int i = 0; i < 6; ++i) flow->addWidget(new Chip(QString("Chip %1").arg(i), false));
  const int oneLine = flow->sizeHint().height();
  EXPECT_EQ(flow->heightForWidth(10000), oneLine);
  EXPECT_GT(flow->heightForWidth(120), 3 * oneLine);
}

// A word-wrapped text that does not fit beside its neighbours goes below them
// on one line, not into a narrow box of several lines beside them; wider than
// the whole row, it wraps at the row's width.
TEST(Chips, FlowLayoutGivesWrappedTextItsLine) {
  QWidget host;
  auto* flow = new FlowLayout(&host, 8, 4);
  auto* title = new QLabel("report-6be6d9", &host);
  auto* pill = new Chip("Behind", false);
  auto* gap = new QLabel("1 commit \u00b7 oldest waiting 0 min", &host);
  gap->setWordWrap(true);
  flow->addWidget(title);
  flow->addWidget(pill);
  flow->addWidget(gap);
  const int oneLine = gap->fontMetrics().height();
  const int gapWidth = gap->fontMetrics().horizontalAdvance(gap->text());
  struct Case {
    int width;
    bool below;  // on a line of its own
    int lines;
  } cases[] = {{title->sizeHint().width() + pill->sizeHint().width() + gapWidth + 40, false, 1},
               {title->sizeHint().width() + pill->sizeHint().width() + gapWidth / 2, true, 1},
               {gapWidth * 2 / 3, true, 2}};
  for (const Case& c : cases) {
    host.resize(c.width, flow->heightForWidth(c.width));
    host.show();
    drain();
    EXPECT_EQ(gap->y() > title->y(), c.below) << c.width;
    EXPECT_EQ(gap->height() / oneLine, c.lines) << c.width;
    EXPECT_LE(gap->geometry().right(), c.width) << c.width;
    EXPECT_TRUE(auditLayout(&host).empty()) << c.width;
  }
}

TEST(SnackBars, OneAtATimeInOrder) {
  ManualTickers tickers;
  QWidget window;
  window.resize(800, 600);
  window.show();
  SnackBarHost host(&window, tickers.factory());
  host.show("first");
  host.show("second");
  EXPECT_EQ(host.current(), "first");
  EXPECT_EQ(host.queued(), 1u);
  tickers.fire(SnackBarHost::kShowFor);
  EXPECT_EQ(host.current(), "second");
  tickers.fire(SnackBarHost::kShowFor);
  EXPECT_EQ(host.current(), "");
  for (int i = 0; i < 20; ++i) host.show(QString::number(i));
  EXPECT_EQ(host.queued(), SnackBarHost::kMaxQueued);  // bounded: the oldest waiting give way
}

TEST(Dialogs, AnswerTrueFalseOrNothing) {
  QWidget window;
  window.resize(800, 600);
  window.show();
  std::vector<std::optional<bool>> answers;
  auto open = [&] {
    auto* d =
        confirmDialog(&window, "Delete user", "Delete x? This cannot be undone.", "Delete", true);
    openDialog(d, [&](std::optional<bool> a) { answers.push_back(a); });
    return d;
  };
  auto click = [](AppDialog* d, const QString& text) {
    for (auto* b : d->findChildren<QPushButton*>())
      if (b->text() == text) b->click();
  };
  click(open(), "Delete");
  click(open(), "Cancel");
  AppDialog* d = open();
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(d, &esc);
  drain();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], true);
  EXPECT_EQ(answers[1], false);
  EXPECT_EQ(answers[2], std::nullopt);
}

// A re-render a timer brought waits while a menu, a dialog or a pressed
// button is open or the pointer is on a control it would replace, and runs
// (the latest only) once that has passed; anything else runs at once.
TEST(QuietRefresh, WaitsForWhatTheUserHoldsThenRunsTheLatest) {
  QWidget screen;
  screen.resize(600, 400);
  auto* col = new QVBoxLayout(&screen);
  auto* refreshButton = new QToolButton(&screen);  // kept across re-renders
  refreshButton->setText("Refresh");
  col->addWidget(refreshButton);
  auto* part = new QWidget(&screen);  // what the re-render replaces
  auto* pcol = new QVBoxLayout(part);
  auto* actions = new QToolButton(part);
  actions->setText("Database actions");
  auto* menu = new QMenu(actions);
  menu->addAction("Rotate");
  auto* text = new QLabel("postgres 15 on edge-1", part);
  pcol->addWidget(actions);
  pcol->addWidget(text);
  col->addWidget(part);
  screen.show();
  drain();
  QuietRefresh quiet(&screen, {part});
  std::vector<int> ran;
  auto render = [&](int n) { return [&ran, n] { ran.push_back(n); }; };

  quiet.show(render(1));
  EXPECT_EQ(ran, std::vector<int>({1}));

  // An open menu: the tick waits, a later tick replaces it, closing runs it.
  menu->popup(actions->mapToGlobal(QPoint(0, actions->height())));
  drain();
  ASSERT_EQ(QApplication::activePopupWidget(), menu);
  quiet.show(render(2));
  quiet.show(render(3));
  drain();
  EXPECT_EQ(quiet.heldBy(), "pop-up");
  EXPECT_TRUE(menu->isVisible());
  EXPECT_EQ(ran, std::vector<int>({1}));
  menu->hide();
  drain();
  EXPECT_EQ(ran, std::vector<int>({1, 3}));

  // An open dialog, then a button held down.
  auto* d =
      confirmDialog(&screen, "Rotate the password?", "Clients must reconnect.", "Rotate", false);
  openDialog(d, {});
  drain();
  quiet.show(render(4));
  EXPECT_EQ(quiet.heldBy(), "dialog");
  d->answer(false);
  drain();
  EXPECT_EQ(ran, std::vector<int>({1, 3, 4}));
  QTest::mousePress(text, Qt::LeftButton);
  quiet.show(render(5));
  EXPECT_EQ(quiet.heldBy(), "button held");
  QTest::mouseRelease(text, Qt::LeftButton);
  drain();
  EXPECT_EQ(ran, std::vector<int>({1, 3, 4, 5}));

  // The pointer on a control the re-render replaces holds it until it moves
  // off to plain text; on a control that stays it holds nothing.
  QTest::mouseMove(actions);
  drain();
  quiet.show(render(6));
  EXPECT_EQ(quiet.heldBy(), "pointer");
  QTest::mouseMove(text);
  drain();
  EXPECT_EQ(ran, std::vector<int>({1, 3, 4, 5, 6}));
  QTest::mouseMove(refreshButton);
  drain();
  quiet.show(render(7));
  EXPECT_EQ(ran, std::vector<int>({1, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(quiet.waiting());

  // A sheet opened while one waits for the pointer holds it once the pointer
  // has gone, until the sheet closes.
  QTest::mouseMove(actions);
  drain();
  quiet.show(render(8));
  EXPECT_EQ(quiet.heldBy(), "pointer");
  auto* sheet = new BottomSheet(&screen, {});
  drain();
  QTest::mouseMove(&screen, QPoint(2, 2));
  drain();
  EXPECT_EQ(quiet.heldBy(), "sheet");
  EXPECT_EQ(ran, std::vector<int>({1, 3, 4, 5, 6, 7}));
  sheet->finish(std::nullopt);
  drain();
  EXPECT_EQ(ran, std::vector<int>({1, 3, 4, 5, 6, 7, 8}));
}

// The pointer over a table shades its whole row, every cell of it, and no
// other row.
TEST(DataTableHover, TheWholeRowUnderThePointer) {
  QStandardItemModel model(3, 3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) model.setItem(r, c, new QStandardItem(""));
  DataTable table;
  table.setModel(&model);
  table.resize(600, 260);
  table.show();
  drain();
  const QRect cell = table.visualRect(model.index(1, 0));
  QTest::mouseMove(table.viewport(), cell.center());
  drain();
  EXPECT_EQ(table.hoveredRow(), 1);
  QImage shown = table.viewport()->grab().toImage();
  auto at = [&](int row, int column) {
    QPoint p = table.visualRect(model.index(row, column)).center();
    return shown.pixelColor(p * shown.devicePixelRatio());
  };
  EXPECT_EQ(at(1, 2), at(1, 0));  // the far cell of the row too
  EXPECT_NE(at(1, 2), at(0, 2));
  EXPECT_EQ(at(0, 2), at(2, 2));
  QTest::mouseMove(table.viewport(), table.visualRect(model.index(2, 1)).center());
  drain();
  EXPECT_EQ(table.hoveredRow(), 2);
}

TEST(Scaffold, PrimaryActionByWidthAndStateMessages) {
  for (int width : {599, 600}) {
    Page page("Users");
    page.setPrimaryAction({"Add user", Icon::personAdd, [] {}});
    page.resize(width, 500);
    page.show();
    drain();
    EXPECT_EQ(page.fab()->isVisible(), width < 600) << width;
    EXPECT_EQ(page.appBarAction()->isVisible(), width >= 600) << width;
    EXPECT_EQ(page.fab()->toolTip(), "Add user");
  }
  StateMessage noAction({Icon::info, "Nothing", "", "Retry", std::nullopt, {}, false});
  EXPECT_FALSE(noAction.actionButton());
  StateMessage* err = StateMessage::error(
      ApiError::api(500, ""), [] {}, "users");
  EXPECT_EQ(err->spec().title, "Couldn't load users");
  EXPECT_EQ(err->spec().message, "The server returned an error (500).");
  ASSERT_TRUE(err->actionButton());
  EXPECT_EQ(err->actionButton()->text(), "Retry");
  delete err;
}

TEST(Theme, ColoursOfTheDarkVariant) {
  QWidget host;
  host.resize(400, 300);
  auto* card = makeCard(&host);
  card->setGeometry(20, 20, 200, 100);
  auto* field = new QLineEdit(&host);
  field->setGeometry(20, 150, 200, 40);
  SegmentedButton seg({"One", "Two"}, 0, &host);
  seg.setGeometry(20, 220, 200, 36);
  host.show();
  field->setFocus();
  QApplication::setActiveWindow(&host);
  drain();
  QImage img = host.grab().toImage();
  EXPECT_EQ(img.pixelColor(120, 70), argb(0xFF23282D));   // card: surface container
  EXPECT_EQ(img.pixelColor(120, 20), argb(0xFF343B43));   // its 1-pixel outline
  EXPECT_EQ(img.pixelColor(120, 175), argb(0xFF1F2327));  // field fill
  EXPECT_EQ(img.pixelColor(120, 150), argb(0xFF34B8A6));  // focused border: primary
  EXPECT_EQ(img.pixelColor(60, 230), argb(0xFF16423C));   // selected segment
  EXPECT_EQ(img.pixelColor(190, 230), argb(0xFF1A1D21));  // unselected: transparent on surface
  AppDialog dialog(&host, "Title");
  dialog.resize(300, 200);
  dialog.show();
  drain();
  EXPECT_EQ(pixel(&dialog, {dialog.width() / 2, dialog.height() - 6}), argb(0xFF2A2F35));
  EXPECT_EQ(AppTheme::light().appBar, AppTheme::light().surface);
  EXPECT_EQ(AppTheme::dark().appBar, argb(0xFF20252B));
}

// A drop-down shows that it opens: its arrow is drawn in the variant text colour on the field,
// and greys out with the field.
TEST(Theme, DropDownsDrawTheirArrow) {
  QWidget host;
  host.resize(300, 120);
  auto* box = new QComboBox(&host);
  box->addItems({"Always", "Unless stopped"});
  box->setGeometry(20, 20, 240, 40);
  host.show();
  drain();
  auto arrowPixels = [&](int contrast) {
    QImage img = box->grab().toImage();
    const QColor fill = img.pixelColor(8, img.height() / 2);
    int n = 0;
    // The drop-down area at the right end of the field.
    for (int x = img.width() - 28; x < img.width() - 4; ++x)
      for (int y = 8; y < img.height() - 8; ++y)
        if (std::abs(img.pixelColor(x, y).lightness() - fill.lightness()) > contrast) ++n;
    return n;
  };
  EXPECT_GT(arrowPixels(60), 6);
  box->setEnabled(false);
  drain();
  EXPECT_EQ(arrowPixels(60), 0);
  EXPECT_GT(arrowPixels(12), 6);
}

TEST(Theme, MonospaceAndPills) {
  QFont mono = AppText::mono();
  EXPECT_EQ(mono.pixelSize(), 12);
  EXPECT_EQ(AppText::mono(13).pixelSize(), 13);
  EXPECT_EQ(mono.families().front(), "monospace");
  EXPECT_TRUE(QFontInfo(mono).fixedPitch());
  EXPECT_EQ(QFontInfo(mono).family(), "DejaVu Sans Mono");
  StatusPill pill("Running", StatusTone::healthy);
  EXPECT_EQ(pill.accessibleName(), "Status: Running");
  // A long label is cut, the dot stays.
  StatusPill longPill(QString(200, 'x'), StatusTone::failed);
  longPill.resize(90, longPill.sizeHint().height());
  longPill.show();
  EXPECT_EQ(pixel(&longPill, {12, longPill.height() / 2}), argb(0xFFF0625A));
}

// Painted rows draw kept lines (elided and laid out once) where they drew
// elided text: the pixels, the elided text and its advance must be the same.
TEST(Painted, KeptTextLinesDrawAsDrawText) {
  const QString texts[] = {
      "Redeployed shop-12 on edge-3",
      "A summary far too long for its row: " + QString(40, 'w') + " and more after it",
      QString::fromUtf8("Ünïcödé façade – ✓ déployé"),
      "tab\tstop",
      "two\nlines",
      "",
  };
  const int verticals[] = {Qt::AlignTop, Qt::AlignBottom, Qt::AlignVCenter};
  int compared = 0;
  for (const QFont& font :
       {AppText::base(15, 500), AppText::base(13), AppText::bodySmall(), AppText::base(12, 500)})
    for (const QString& text : texts)
      for (int height : {12, 16, 18, 24})
        for (int width : {-1, 60, 200, 600})
          for (int vertical : verticals) {
            const QRect r(7, 5, width < 0 ? 640 : width, height);
            const int elide = width < 0 ? -1 : width;
            QImage want(660, 40, QImage::Format_ARGB32_Premultiplied), got = want;
            want.fill(Qt::white);
            got.fill(Qt::white);
            const QFontMetrics fm(font);
            const QString shown = elide < 0 ? text : fm.elidedText(text, Qt::ElideRight, elide);
            {
              QPainter p(&want);
              p.setRenderHint(QPainter::Antialiasing);
              p.setPen(QColor(30, 40, 50));
              p.setFont(font);
              p.drawText(r, Qt::AlignLeft | vertical, shown);
            }
            const TextLine line = keptTextLine(font, text, elide);
            {
              QPainter p(&got);
              p.setRenderHint(QPainter::Antialiasing);
              p.setPen(QColor(30, 40, 50));
              drawTextLine(&p, font, r, vertical, line);
            }
            ASSERT_EQ(line.shown, shown);
            ASSERT_EQ(line.advance, fm.horizontalAdvance(shown));
            ASSERT_TRUE(got == want) << text.toStdString() << " in " << font.key().toStdString()
                                     << ", " << width << " x " << height << ", " << vertical;
            ++compared;
          }
  EXPECT_EQ(compared, 4 * 6 * 4 * 4 * 3);
}

TEST(MetricCardView, DrawsTheLineInTheToneOfAnAlert) {
  Instant now = Instant::fromMicros(100'000'000'000'000);
  std::vector<MetricPoint> pts;
  for (int i = 0; i < 60; ++i)
    pts.push_back({Instant::fromMicros(now.micros() - (3600 - i * 60) * 1'000'000LL), 95});
  MetricCard card("CPU", Icon::gear, pts, std::chrono::hours(1), now, false);
  card.resize(320, card.sizeHint().height());
  card.show();
  StatusPill* pill = nullptr;
  for (QWidget* w : card.findChildren<QWidget*>())
    if (auto* p = dynamic_cast<StatusPill*>(w)) pill = p;
  ASSERT_TRUE(pill);
  EXPECT_EQ(pill->label(), "Critical");
  EXPECT_TRUE(showsText(&card, "95"));
  drain();
  QImage img = card.grab().toImage();
  bool red = false;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 40; x < img.width() - 40; ++x)
      red = red || img.pixelColor(x, y) == argb(0xFFF0625A);
  EXPECT_TRUE(red);
}

}  // namespace
}  // namespace vl::app
