#pragma once
// Form dialogs whose text fields hold secrets or large texts: the dialog is
// opened (never exec()), its answer reaches the caller in the finished
// handler while the fields still hold their texts, and only then are the
// fields emptied (undo history included) and the dialog deleted later. A
// field is never used after its dialog has gone.

#include <QLineEdit>
#include <QPlainTextEdit>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "app/widgets/navigator.h"

namespace vl::app {

using DisposableField = std::variant<QLineEdit*, QPlainTextEdit*>;

// Empties `field` and forgets what it held.
void disposeField(const DisposableField& field);

// Opens `dialog` over the window; `done` gets its answer (none when it was
// dismissed), then `fields` are disposed in order.
void showDialogDisposing(AppDialog* dialog, std::vector<DisposableField> fields,
                         std::function<void(std::optional<bool>)> done);

// Whether `dialog` is still on screen (a flow that awaited a call goes on
// only then).
inline bool dialogOpen(const QPointer<AppDialog>& dialog) {
  return dialog && dialog->isVisible() && !dialog->property("closed").toBool();
}

}  // namespace vl::app
