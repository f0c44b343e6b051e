/*
 * Empties a dialog's text fields once its answer has been handed over. One handler on the finished
 * signal runs the callback, the clearing and the deferred deletion, in that order.
 */
#include "app/features/kubernetes/dialog_controllers.h"

namespace vl::app {

void disposeField(const DisposableField& field) {
  if (auto* const* line = std::get_if<QLineEdit*>(&field)) {
    // A null field is allowed and simply skipped.
    if (!*line) return;
    // setText also drops the undo and redo history.
    (*line)->setText(QString());
    (*line)->setModified(false);
    return;
  }
  auto* text = std::get<QPlainTextEdit*>(field);
  if (!text) return;
  text->setPlainText(QString());
  text->document()->clearUndoRedoStacks();
}

void showDialogDisposing(AppDialog* dialog, std::vector<DisposableField> fields,
                         std::function<void(std::optional<bool>)> done) {
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [dialog, fields = std::move(fields), done = std::move(done)](int) {
                     // Set before the callback, so that dialogOpen() is already false while `done`
                     // runs.
                     dialog->setProperty("closed", true);
                     if (done) done(dialog->answerGiven());
                     for (const auto& f : fields) disposeField(f);
                     // Deleted later, as the dialog is still emitting finished here.
                     dialog->deleteLater();
                   });
  dialog->present();
}

}  // namespace vl::app
