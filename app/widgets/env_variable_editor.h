#pragma once
// The editable list of environment variables (key, value, secret mark) that
// the variable groups and the deploy setup both show.

#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "app/core/api_client.h"

namespace vl::app {

// The editable list of variables (key, value, secret mark), seeded once.
class EnvVariableEditor : public QWidget {
 public:
  explicit EnvVariableEditor(std::vector<EnvVariable> initial, QWidget* parent = nullptr);
  // The rows as saved (see currentVariables in app/core/compose_logic.h).
  std::vector<EnvVariable> currentVariables() const;
  void add();
  void remove(int index);
  int rowCount() const { return static_cast<int>(rows_.size()); }
  QLineEdit* keyField(int i) const { return rows_[static_cast<size_t>(i)].key; }
  QLineEdit* valueField(int i) const { return rows_[static_cast<size_t>(i)].value; }
  QToolButton* secretButton(int i) const { return rows_[static_cast<size_t>(i)].secretButton; }
  QToolButton* removeButton(int i) const { return rows_[static_cast<size_t>(i)].remove; }
  QToolButton* addButton() const { return add_; }
  // Called after every edit.
  std::function<void()> onEdited;

 private:
  struct Row {
    QWidget* line;
    QLineEdit* key;
    QLineEdit* value;
    QToolButton* secretButton;
    QToolButton* remove;
    std::string label;
    bool secret = false;
  };
  void appendRow(const EnvVariable& v);
  void applySecret(Row& r);
  void edited();
  QVBoxLayout* rowsCol_;
  QLabel* empty_;
  QToolButton* add_;
  std::vector<Row> rows_;
};

}  // namespace vl::app
