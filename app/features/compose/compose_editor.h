/*
 * Declares a page that edits one Compose file either as YAML text or as a column of service cards.
 * An edit in a card reaches the visual editor through a callback without data, and the visual
 * editor then passes the whole list of services to its own listener. Switching modes and saving
 * from the cards go through the server, so mode, text and messages change only once an answer
 * arrives. The busy, saving and loading flags tell callers when such work is still under way.
 */
#pragma once
// The Compose editor page: a file's name and its text, as YAML or as one form
// per service. The server parses, validates and renders; the app never reads
// Compose itself.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <functional>
#include <optional>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/compose_logic.h"
#include "app/widgets/painted.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/screen_parts.h"

class QProgressBar;
class QTextDocument;

namespace vl::app {

// Declared early because the visual editor only holds pointers to cards, whose class follows it.
class ServiceCard;

// One card per service; reports every edit with the current services.
class ComposeVisualEditor : public QWidget {
 public:
  using Changed = std::function<void(const std::vector<ComposeServiceDraft>&)>;
  ComposeVisualEditor(const std::vector<ComposeServiceDraft>& initial, Changed onChanged,
                      QWidget* parent = nullptr);
  std::vector<ComposeServiceDraft> currentServices() const;
  // Whether a number field holds text that is no number >= 0 (it is marked).
  bool hasMarkedFields() const;
  void addService();
  void removeService(int index);
  int serviceCount() const { return static_cast<int>(cards_.size()); }
  // The index is not checked; it must lie between 0 and serviceCount() - 1.
  ServiceCard* card(int i) const { return cards_[static_cast<size_t>(i)]; }
  QPushButton* addServiceButton() const { return addService_; }

 private:
  void appendCard(const ServiceForm& form);
  void notify();
  void syncRemoveButtons();
  Changed onChanged_;
  QVBoxLayout* cardsCol_;
  QPushButton* addService_;
  // A card's position here is the index that card() takes, so it shifts when an earlier card is
  // removed.
  std::vector<ServiceCard*> cards_;
};

// The form for one service. Neither callback carries an argument: the listener reads form() after
// an edit, and the owner must bind for itself which card a removal means.
class ServiceCard : public QFrame {
 public:
  ServiceCard(const ServiceForm& form, std::function<void()> onEdited,
              std::function<void()> onRemove, QWidget* parent);
  ServiceForm form() const;
  bool hasMarkedFields() const;
  void setRemovable(bool removable);
  QLineEdit* nameField() const { return name_; }
  QLineEdit* imageField() const { return image_; }
  // The memory limit is typed in MiB: 512 in this field reaches the server as 536870912 bytes.
  QLineEdit* numberField(ServiceForm::Field f) const;
  QComboBox* restart() const { return restart_; }
  QToolButton* removeButton() const { return remove_; }
  // The ports section: its add button and rows.
  QToolButton* addPortButton() const { return addPort_; }
  const std::vector<QLineEdit*>& portRows() const { return ports_; }

 private:
  struct EnvRow {
    QWidget* line;
    QLineEdit *key, *value;
  };
  // Both rows and addButton are references that the call fills in, so one routine can build the
  // ports and the volumes section, each with its own members.
  QVBoxLayout* listSection(const QString& title, const QString& hint, std::vector<QLineEdit*>& rows,
                           QToolButton*& addButton, const std::vector<std::string>& initial);
  void addListRow(QVBoxLayout* col, const QString& hint, std::vector<QLineEdit*>& rows,
                  const QString& text);
  void addEnvRow(const QString& key, const QString& value);
  QLineEdit* field(const QString& label, const QString& hint, const std::string& text,
                   QVBoxLayout* into);
  // Sets or clears the field's "marked" property: typing 1.5 as the memory limit marks it, 512
  // does not.
  void checkNumber(ServiceForm::Field f);
  std::function<void()> onEdited_;
  QLineEdit *name_, *image_, *command_, *healthTest_;
  QToolButton* remove_;
  QToolButton *addPort_ = nullptr, *addVolume_ = nullptr, *addEnv_;
  std::vector<QLineEdit*> ports_, volumes_;
  QVBoxLayout* envCol_;
  std::vector<EnvRow> env_;
  QComboBox* restart_;
  // Number fields are kept as pairs keyed by Field rather than as named members, so one lookup or
  // loop covers them.
  std::vector<std::pair<ServiceForm::Field, QLineEdit*>> numbers_;
};

class ComposeEditorScreen : public Page {
 public:
  enum class Mode { visual, yaml };
  // Without a file the page starts a new one in visual mode; with a file it opens in YAML mode.
  ComposeEditorScreen(ApiClient* api, std::optional<ComposeFile> file, QWidget* parent = nullptr);

  // Refuses a blank name or a marked field before anything is sent. In visual mode the services
  // are rendered by the server first, and a refused render stops the save there.
  void save();
  void validateYaml();
  // A marked field refuses the switch with a snack bar; otherwise the mode changes when the
  // rendered text arrives.
  void switchToYaml();
  // Has the server parse the text. If that fails the page stays in YAML mode and errors() holds
  // the reasons.
  void switchToVisual();
  void chooseMode(Mode m);
  // Back (and Escape): leaves at once when untouched, else asks first.
  bool willPop();

  Mode mode() const { return mode_; }
  bool busy() const { return busy_; }
  // A large file's text is still being laid into the editor.
  bool loadingText() const { return loadingText_; }
  bool saving() const { return saving_; }
  bool dirty() const { return dirty_; }
  QLineEdit* nameField() const { return name_; }
  QPlainTextEdit* yamlField() const { return yaml_; }
  ComposeVisualEditor* visualEditor() const { return visual_; }
  SegmentedButton* modeSelector() const { return modes_; }
  QPushButton* validateButton() const { return validate_; }
  QPushButton* saveButton() const { return saveFab_; }
  const std::vector<std::string>& errors() const { return errors_; }
  const std::vector<std::string>& warnings() const { return warnings_; }
  // Uses isHidden() because it reports only an explicit hide: the line still reads correctly while
  // the page itself is not on screen, and text left in a hidden label counts as empty.
  QString errorLine() const { return errorLine_->isHidden() ? QString() : errorLine_->text(); }

 protected:
  void showEvent(QShowEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void renderMode();
  void renderMessages();
  void setErrorLine(const std::optional<QString>& text);
  void setBusy(bool b);
  void setSaving(bool b);
  void setYamlText(const QString& text);
  void adoptDocument(QTextDocument* doc);
  std::vector<ComposeServiceDraft> servicesNow() const;
  void send(const std::string& content, const std::string& name);
  ApiClient* api_;
  std::optional<ComposeFile> file_;
  Mode mode_;
  std::vector<ComposeServiceDraft> services_;
  bool busy_ = false, saving_ = false, dirty_ = false, settingText_ = false, hooked_ = false,
       loadingText_ = false;
  QProgressBar* textProgress_ = nullptr;
  std::vector<std::string> errors_, warnings_;
  QLineEdit* name_;
  QLabel* errorLine_;
  QWidget* errorsBox_;
  QWidget* warningsBox_;
  QVBoxLayout* errorsCol_;
  QVBoxLayout* warningsCol_;
  QWidget* yamlPane_;
  QPlainTextEdit* yaml_;
  QPushButton* validate_;
  QScrollArea* visualScroll_;
  // Null until a visual editor is built, so visualEditor() can return null.
  ComposeVisualEditor* visual_ = nullptr;
  SegmentedButton* modes_;
  QPushButton* saveFab_;
  Spinner* saveSpinner_;
};

}  // namespace vl::app
