/*
 * Builds one line of widgets per variable and keeps the pointers in rows_, in the order shown; the
 * variables are read back from the fields only when currentVariables() is called. Typing, toggling
 * the secret mark, adding and removing all end in edited(), which passes the change on to
 * onEdited.
 */
#include "app/widgets/env_variable_editor.h"

#include <QHBoxLayout>

#include "app/core/compose_logic.h"
#include "app/widgets/painted.h"
#include "app/widgets/screen_parts.h"
#include "app/widgets/theme.h"

namespace vl::app {

EnvVariableEditor::EnvVariableEditor(std::vector<EnvVariable> initial, QWidget* parent)
    : QWidget(parent) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  auto* header = new QHBoxLayout();
  auto* title = new QLabel("Environment variables", this);
  title->setFont(AppText::titleSmall());
  header->addWidget(title, 1);
  add_ = iconButton(Icon::add, "Add variable", this);
  connect(add_, &QToolButton::clicked, this, [this] { add(); });
  header->addWidget(add_);
  col->addLayout(header);
  empty_ = new QLabel("No variables yet.", this);
  empty_->setProperty("role", "muted");
  col->addWidget(empty_);
  rowsCol_ = new QVBoxLayout();
  rowsCol_->setSpacing(6);
  col->addLayout(rowsCol_);
  // Seeding goes through appendRow() rather than add(), so filling the list does not count as an
  // edit.
  for (const auto& v : initial) appendRow(v);
  empty_->setVisible(rows_.empty());
}

void EnvVariableEditor::appendRow(const EnvVariable& v) {
  Row r;
  r.line = new QWidget(this);
  auto* h = new QHBoxLayout(r.line);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  r.key = new QLineEdit(qs(v.key), r.line);
  r.key->setPlaceholderText("KEY");
  r.value = new QLineEdit(qs(v.defaultValue), r.line);
  r.value->setPlaceholderText("value");
  // A loaded key longer than its field shows its start ("DB_PASS…"), not its end.
  r.key->setCursorPosition(0);
  r.value->setCursorPosition(0);
  r.secretButton = iconButton(Icon::eye, "Mark as secret", r.line);
  r.remove = iconButton(Icon::close, "Remove", r.line);
  // The label has no field here; the row carries it so that currentVariables() can hand it back
  // unchanged.
  r.label = v.label;
  r.secret = v.secret;
  h->addWidget(r.key, 2);
  h->addWidget(r.value, 3);
  h->addWidget(r.secretButton);
  h->addWidget(r.remove);
  rowsCol_->addWidget(r.line);
  // The buttons find their row by its line widget, because an index taken now would be wrong once
  // an earlier row is removed: with rows A, B, C, removing A moves C from 2 to 1.
  QWidget* line = r.line;
  connect(r.key, &QLineEdit::textEdited, this, [this] { edited(); });
  connect(r.value, &QLineEdit::textEdited, this, [this] { edited(); });
  connect(r.secretButton, &QToolButton::clicked, this, [this, line] {
    for (auto& row : rows_)
      if (row.line == line) {
        row.secret = !row.secret;
        applySecret(row);
      }
    edited();
  });
  connect(r.remove, &QToolButton::clicked, this, [this, line] {
    for (size_t i = 0; i < rows_.size(); ++i)
      if (rows_[i].line == line) remove(static_cast<int>(i));
  });
  applySecret(r);
  rows_.push_back(r);
}

void EnvVariableEditor::applySecret(Row& r) {
  // Bullets while secret; a QLineEdit has no smart dashes or quotes to switch off.
  r.value->setEchoMode(r.secret ? QLineEdit::Password : QLineEdit::Normal);
  r.secretButton->setIcon(
      makeIcon(r.secret ? Icon::eyeOff : Icon::eye, AppTheme::scheme().onSurfaceVariant, 20));
  r.secretButton->setToolTip(r.secret ? "Marked as secret" : "Mark as secret");
}

void EnvVariableEditor::edited() {
  if (onEdited) onEdited();
}

void EnvVariableEditor::add() {
  appendRow({});
  empty_->setVisible(false);
  edited();
}

void EnvVariableEditor::remove(int index) {
  if (index < 0 || index >= rowCount()) return;
  Row r = rows_[static_cast<size_t>(index)];
  rows_.erase(rows_.begin() + index);
  // Hidden at once, since deleteLater() frees the line only back in the event loop; the click
  // being handled may come from a button inside that line, so it cannot be deleted here.
  r.line->hide();
  r.line->deleteLater();
  empty_->setVisible(rows_.empty());
  edited();
}

std::vector<EnvVariable> EnvVariableEditor::currentVariables() const {
  std::vector<EnvVariable> raw;
  for (const auto& r : rows_)
    raw.push_back({r.key->text().toStdString(), r.label, r.value->text().toStdString(), r.secret});
  // The qualified name picks the free function; unqualified, it would find this member instead.
  return vl::app::currentVariables(raw);
}

}  // namespace vl::app
