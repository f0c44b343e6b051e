#pragma once
// A vertical list of numbered steps where only the current one is open
// (earlier ones show a check and can be tapped to go back), and a collapsed
// section that opens under its header.

#include <QAbstractButton>
#include <QLabel>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <vector>

namespace vl::app {

class Stepper : public QWidget {
 public:
  struct Step {
    QString title;
    QString subtitle;
    QWidget* content = nullptr;  // taken over by the stepper
  };
  explicit Stepper(std::vector<Step> steps, QWidget* parent = nullptr);
  int current() const { return current_; }
  int count() const { return static_cast<int>(steps_.size()); }
  void setCurrent(int index);
  // A tap on the header of an earlier step (later and current ones do nothing).
  std::function<void(int index)> onHeaderTapped;
  QAbstractButton* header(int index) const { return steps_[index].header; }
  QWidget* content(int index) const { return steps_[index].content; }

 private:
  struct Entry {
    Step step;
    QAbstractButton* header = nullptr;
    QWidget* content = nullptr;
  };
  void sync();
  std::vector<Entry> steps_;
  int current_ = 0;
};

class ExpandableSection : public QWidget {
 public:
  ExpandableSection(const QString& title, QWidget* body, QWidget* parent = nullptr);
  bool expanded() const { return expanded_; }
  void setExpanded(bool on);
  QAbstractButton* header() const { return header_; }
  QWidget* body() const { return body_; }

 private:
  QAbstractButton* header_;
  QWidget* body_;
  bool expanded_ = false;
};

// Puts a secret on the clipboard with the hints that keep it out of
// clipboard managers' histories; the app never reads or clears it.
void copySecretToClipboard(const QString& text);

}  // namespace vl::app
