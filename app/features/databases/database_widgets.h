#pragma once
// The database pages' building blocks: the engine avatar and badges, the
// titled section card (its actions wrap below the title on compact windows),
// the label/value line, and the detail page's notes, icon buttons and
// failure texts. GUI thread only.

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <vector>

#include "app/core/api_pending.h"
#include "app/core/database_view.h"
#include "app/widgets/chips.h"
#include "app/widgets/icons.h"

namespace vl::app {

Icon databaseCategoryIcon(const std::string& category);
Icon engineBadgeIcon(EngineBadgeIcon icon);

class EngineAvatar : public QWidget {
 public:
  explicit EngineAvatar(const std::string& category, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {40, 40}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Icon icon_;
};

// An outlined chip; amber when highlighted.
Chip* engineBadge(const EngineBadgeSpec& spec, QWidget* parent);

class SectionCard : public QFrame {
 public:
  SectionCard(const QString& title, Icon icon, std::vector<QWidget*> actions,
              QWidget* parent = nullptr);
  QVBoxLayout* body() const { return body_; }
  QWidget* actionRow() const { return below_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void place();
  std::vector<QWidget*> actions_;
  QHBoxLayout* titleRow_;
  QWidget* below_;
  QVBoxLayout* body_;
  bool compact_ = false;
  bool placed_ = false;
};

class KeyValueRow : public QWidget {
 public:
  KeyValueRow(const QString& label, const QString& value, bool monospace = false,
              QWidget* trailing = nullptr, QWidget* parent = nullptr);
  QLabel* value() const { return value_; }

 private:
  QLabel* value_;
};

// The text of a failed request: the server's message, else the failure's own.
QString databaseFailureText(const ApiError& e);
// A small muted label that wraps.
QLabel* databaseNote(const QString& text, QWidget* parent);
// An icon-only button whose tooltip is also its accessible name; its icon
// `size` pixels square.
QToolButton* databaseToolIcon(Icon icon, const QString& tip, QWidget* parent, int size = 18);

}  // namespace vl::app
