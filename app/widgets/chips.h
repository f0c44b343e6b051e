#pragma once
// Chips: one selectable or plain label in a rounded rectangle, and the
// wrapping rows of them that filter bars and pickers use (single choice,
// where a second tap on the selected chip keeps it; or several toggles).

#include <QAbstractButton>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/widgets/icons.h"

namespace vl::app {

class FlowLayout;

class Chip : public QAbstractButton {
 public:
  // `checkable` chips show their selection; plain ones are labels that may be clicked.
  Chip(const QString& text, bool checkable, QWidget* parent = nullptr);
  void setLeadingIcon(std::optional<Icon> icon);
  // Smaller height and padding, for dense rows (day pickers, rule labels).
  void setCompact(bool compact);
  // A fixed colour for the label and icon (tones, highlights); none = theme's.
  void setForeground(std::optional<QColor> color);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  std::optional<Icon> icon_;
  std::optional<QColor> foreground_;
  bool compact_ = false;
  bool hover_ = false;
};

struct ChipOption {
  QString key;
  QString label;
  std::optional<Icon> icon;
};

// A wrapping row of chips. Single choice by default: exactly the selected key
// shows selected, a tap selects (never deselects) and reports the key. With
// `multi`, each chip toggles and every change reports.
class ChipRow : public QWidget {
 public:
  explicit ChipRow(QWidget* parent = nullptr, bool multi = false);
  void setOptions(const std::vector<ChipOption>& options);
  void setSelected(const std::optional<QString>& key);     // single choice
  void setSelectedKeys(const std::vector<QString>& keys);  // multi
  std::optional<QString> selected() const;
  std::vector<QString> selectedKeys() const;  // in option order
  void setCompact(bool compact);
  // Called on a user's tap only (not on setSelected).
  std::function<void(const QString& key)> onSelected;
  std::function<void(const std::vector<QString>& keys)> onChanged;
  Chip* chip(const QString& key) const;
  const std::vector<Chip*>& chips() const { return chips_; }

 private:
  void sync();
  FlowLayout* flow_;
  bool multi_;
  bool compact_ = false;
  std::vector<ChipOption> options_;
  std::vector<Chip*> chips_;
  std::vector<QString> selected_;
};

// The server filter's chips: "All servers" (the empty key), then one per
// server by id, labelled with its name, in the names' order.
std::vector<ChipOption> serverChipOptions(
    const std::vector<std::pair<std::string, std::string>>& names);  // ServerNames

}  // namespace vl::app
