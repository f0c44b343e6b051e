/*
 * Puts the container configuration form into a bottom sheet, once for creating a container and
 * once for recreating an existing one. openSheet() builds the sheet and gives its content a finish
 * callback; the content calls it with the new container's id or with none, which closes the sheet
 * and passes the value on to the caller's `done`. Both contents submit alike: one request at a
 * time, with errors shown in the form so that the input is kept, and finish called only on success
 * or cancel.
 */
#include "app/core/qstring_text.h"
#include "app/features/containers/container_sheets.h"

#include <QPointer>
#include <QVBoxLayout>

#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// Used both to show the refusal and to recognise it later, so that choosing a server clears this
// message and leaves other errors standing.
constexpr const char* kSelectServer = "Select a server";

// A sheet over `context`'s window holding `make`'s content; `done` gets
// what the content finished with, or none when the sheet was dismissed.
template <class Content, class Make>
void openSheet(QWidget* context, Make make, std::function<void(std::optional<std::string>)> done) {
  // The id travels in this shared value rather than in the sheet's own answer, which is ignored.
  // It starts as none, so dismissing the sheet without finishing reports none.
  auto result = std::make_shared<std::optional<std::string>>();
  auto* sheet = new BottomSheet(context, [done, result](std::optional<QString>) {
    if (done) done(*result);
  });
  // The content's callbacks and the queued call below can run after the sheet has gone; the guard
  // turns them into no-ops.
  QPointer<BottomSheet> guard(sheet);
  Content* content = make(
      [guard, result](std::optional<std::string> id) {
        *result = std::move(id);
        // The id is stored before the sheet is closed because the closing callback reads it:
        // finishing with "abc" stores "abc", closes the sheet, and `done` gets "abc".
        if (guard) guard->finish(std::nullopt);
      },
      sheet->panel());
  content->form()->onResized = [guard] {
    if (guard) guard->refit();
  };
  sheet->addRow(content);
  // The form's height is known once it was polished and laid out.
  QMetaObject::invokeMethod(
      sheet,
      [guard] {
        if (guard) guard->refit();
      },
      Qt::QueuedConnection);
}

// Finds the content by object name and then checks its class with dynamic_cast, because the sheet
// classes have no Q_OBJECT macro for Qt to tell them apart by. Gives null when no sheet is open or
// the open one holds something else.
template <class T>
T* openSheetOf(QWidget* w, const char* name) {
  BottomSheet* sheet = BottomSheet::openOver(w);
  if (!sheet) return nullptr;
  for (QWidget* c : sheet->findChildren<QWidget*>(name))
    if (auto* s = dynamic_cast<T*>(c)) return s;
  return nullptr;
}

// Gives the widget its layout. The constructors call this first, since they later add the form
// through layout(), which would be null otherwise.
QWidget* sheetColumn(QWidget* self) {
  auto* col = new QVBoxLayout(self);
  col->setContentsMargins(0, 0, 0, 0);
  return self;
}

}  // namespace

// The request decides the header: with a server id it is a fixed line and servers_ stays null,
// without one it is a choice box and serverLine_ stays null. selected_ starts from the request, so
// submit() treats both cases alike.
CreateContainerSheet::CreateContainerSheet(ApiClient* api, CreateContainerRequest request,
                                           std::function<void(std::optional<std::string>)> finish,
                                           QWidget* parent)
    : QWidget(parent), api_(api), selected_(request.serverId), finish_(std::move(finish)) {
  setObjectName("createContainerSheet");
  sheetColumn(this);
  QWidget* header;
  if (request.serverId) {
    // The id stands in when no name was given.
    serverLine_ = new QLabel("Server: " + qs(request.serverName.value_or(*request.serverId)));
    serverLine_->setObjectName("presetServer");
    header = serverLine_;
  } else {
    header = new QWidget;
    auto* col = new QVBoxLayout(header);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    auto* label = new QLabel("Server", header);
    label->setProperty("role", "fieldLabel");
    servers_ = new QComboBox(header);
    servers_->setObjectName("createServer");
    servers_->setAccessibleName("Server");
    col->addWidget(label);
    col->addWidget(servers_);
    // activated() is sent only for a choice made by the user, so filling the box below does not
    // select a server. It also means that form_, created further down, exists by the time this
    // runs.
    connect(servers_, &QComboBox::activated, this, [this](int i) {
      selected_ = servers_->itemData(i).toString().toStdString();
      // The server check's refusal goes once a server is chosen.
      if (form_->errorText() == kSelectServer) form_->setError(std::nullopt);
    });
    // Loading or failed: no entries, so only "Cancel" gets anywhere.
    api_->listServers().then(this, [this](ApiResult<std::vector<Server>> r) {
      if (!r) return;
      for (const Server& sv : *r) servers_->addItem(qs(sv.name), qs(sv.id));
      // A combo box makes the first item added to it current. Going back to -1 keeps the box in
      // step with selected_, which is still empty, so the user has to choose.
      servers_->setCurrentIndex(-1);
    });
  }
  // Stays empty without an image. With one, only the image and the restart policy are set here and
  // the rest keeps the defaults of ContainerConfig.
  std::optional<ContainerConfig> initial;
  if (request.initialImage) {
    initial.emplace();
    initial->image = *request.initialImage;
    initial->restartPolicyName = "no";
  }
  // The form gets a function instead of a server id because the choice can change while the form
  // is open; each call reads the current selected_.
  form_ = new ContainerConfigForm({"Create container", "Create", initial, header, api_,
                                   [this] { return selected_; }, std::nullopt},
                                  this);
  form_->onSubmit = [this](const ContainerConfig& c) { submit(c); };
  form_->onCancel = [this] { finish_(std::nullopt); };
  layout()->addWidget(form_);
}

// The server is checked before busy_ is set, so a refusal leaves the form ready for another
// attempt.
void CreateContainerSheet::submit(const ContainerConfig& config) {
  if (busy_) return;
  if (!selected_) {
    form_->setError(QString(kSelectServer));
    return;
  }
  busy_ = true;
  form_->setBusy(true);
  form_->setError(std::nullopt);
  api_->createContainer(*selected_, config).then(this, [this](ApiResult<ContainerOpResult> r) {
    busy_ = false;
    form_->setBusy(false);
    // There are two ways to fail: the request itself can fail, or it can be answered with success
    // unset and perhaps an error text. Both leave the sheet open.
    if (!r) {
      form_->setError("Failed to create container: " + qs(r.error().toString()));
      return;
    }
    if (!r->success) {
      form_->setError(qs(r->error.value_or("Failed to create container")));
      return;
    }
    // Finishing comes last because it closes the sheet that holds this widget; no member may be
    // used after it.
    finish_(r->containerId);
  });
}

RecreateContainerSheet::RecreateContainerSheet(
    ApiClient* api, std::string serverId, std::string containerId, const ContainerConfig& config,
    std::vector<std::string> leftOut, std::function<void(std::optional<std::string>)> finish,
    QWidget* parent)
    : QWidget(parent),
      api_(api),
      serverId_(std::move(serverId)),
      containerId_(std::move(containerId)),
      finish_(std::move(finish)) {
  setObjectName("recreateContainerSheet");
  sheetColumn(this);
  auto* header = new QWidget;
  auto* col = new QVBoxLayout(header);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  auto* note = new QLabel(
      "The existing container is stopped and removed, then a new one is created from the "
      "configuration below.",
      header);
  note->setObjectName("recreateNote");
  note->setWordWrap(true);
  QFont italic = note->font();
  italic.setItalic(true);
  note->setFont(italic);
  col->addWidget(note);
  // Each line gets its own label in the warning colour; an empty list adds nothing.
  for (const auto& line : leftOut) {
    auto* l = new QLabel(qs(line), header);
    l->setObjectName("recreateLeftOut");
    l->setWordWrap(true);
    l->setFont(AppText::bodySmall());
    l->setStyleSheet(QString("color: %1;").arg(cssColor(QColor::fromRgba(kWarningColor))));
    col->addWidget(l);
  }
  // The form is also given the id of the container being replaced, where the create sheet passes
  // none. The server is fixed here, so the function below returns a copy of it.
  const std::string own = containerId_;
  form_ = new ContainerConfigForm({"Recreate container", "Recreate", config, header, api_,
                                   [server = serverId_] { return std::optional(server); }, own},
                                  this);
  form_->onSubmit = [this](const ContainerConfig& c) { submit(c); };
  form_->onCancel = [this] { finish_(std::nullopt); };
  layout()->addWidget(form_);
}

// Works like the create sheet's submit() but needs no server check, since the server is given at
// construction.
void RecreateContainerSheet::submit(const ContainerConfig& config) {
  if (busy_) return;
  busy_ = true;
  form_->setBusy(true);
  form_->setError(std::nullopt);
  api_->recreateContainer(serverId_, containerId_, config)
      .then(this, [this](ApiResult<ContainerOpResult> r) {
        busy_ = false;
        form_->setBusy(false);
        if (!r) {
          form_->setError("Failed to recreate container: " + qs(r.error().toString()));
          return;
        }
        if (!r->success) {
          form_->setError(qs(r->error.value_or("Failed to recreate container")));
          return;
        }
        finish_(r->containerId);
      });
}

void showRecreateContainerDialog(QWidget* context, ApiClient* api, const std::string& containerId,
                                 const ContainerConfig& config, const std::string& serverId,
                                 std::vector<std::string> leftOut,
                                 std::function<void(std::optional<std::string>)> done) {
  // Capturing by reference is enough because openSheet() calls this function before it returns. It
  // may be called only once, as it moves leftOut away.
  openSheet<RecreateContainerSheet>(
      context,
      [&](std::function<void(std::optional<std::string>)> finish, QWidget* parent) {
        return new RecreateContainerSheet(api, serverId, containerId, config, std::move(leftOut),
                                          std::move(finish), parent);
      },
      std::move(done));
}

void openCreateContainerSheet(QWidget* context, ApiClient* api, CreateContainerRequest request,
                              std::function<void(std::optional<std::string>)> done) {
  // As with the recreate sheet, the function runs once inside openSheet(), which is why it can
  // move the request out of the parameter.
  openSheet<CreateContainerSheet>(
      context,
      [&](std::function<void(std::optional<std::string>)> finish, QWidget* parent) {
        return new CreateContainerSheet(api, std::move(request), std::move(finish), parent);
      },
      std::move(done));
}

// The name has to match the object name set in the sheet's constructor, or the search finds
// nothing.
CreateContainerSheet* openCreateSheet(QWidget* w) {
  return openSheetOf<CreateContainerSheet>(w, "createContainerSheet");
}

RecreateContainerSheet* openRecreateSheet(QWidget* w) {
  return openSheetOf<RecreateContainerSheet>(w, "recreateContainerSheet");
}

}  // namespace vl::app
