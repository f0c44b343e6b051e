/*
 * Browses one directory of a volume at a time and moves file contents to and from the server
 * through the API client. Navigation goes through setPath, which stores the path and calls reload;
 * the answer fills the list model, and render picks list or message. A clicked row returns through
 * openRow, which either changes the path or fetches a file for showFile. Saves and uploads that
 * succeed end in another reload. path_ is the directory asked for and listedPath_ the one the
 * shown entries came from, so the two can differ while a listing is awaited.
 */
#include "app/core/qstring_text.h"
#include "app/features/volumes/volume_files_screen.h"

#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>

#include "app/widgets/file_dialogs.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

constexpr int kLineHeight = 56;
// Carries the second text line from data() to paint(); the ".." and empty-note rows return nothing
// for it, which makes paint centre their text on a single line.
constexpr int kSubtitleRole = Qt::UserRole + 1;

Icon entryIcon(const VolumeFileEntry& e) {
  if (e.isSymlink) return Icon::link;  // a link wins over a directory
  return e.isDirectory ? Icon::folder : Icon::file;
}

// The symlink test comes first, as in entryIcon, so a link to a directory is not labelled
// "Folder". Only plain files reach the size.
QString entrySubtitle(const VolumeFileEntry& e) {
  if (e.isSymlink) return "Symlink (not opened)";
  if (e.isDirectory) return "Folder";
  return qs(formatBytes(e.sizeBytes));
}

}  // namespace

// ---- model

void VolumeFileListModel::setListing(std::vector<VolumeFileEntry> entries, bool atRoot) {
  // Lines hold indexes into entries_, so both vectors are replaced inside one model reset; a view
  // never sees a line pointing into the old entries.
  beginResetModel();
  entries_ = std::move(entries);
  lines_.clear();
  // Below the root an empty directory gets two rows, ".." and the note. With two entries there it
  // gets three: ".." in row 0 and the entries in rows 1 and 2, which is why a row number is not an
  // entry index.
  if (!atRoot) lines_.push_back({Kind::up});
  if (entries_.empty()) lines_.push_back({Kind::empty});
  // Sorting yields indexes and leaves entries_ in the order received.
  for (size_t i : sortVolumeEntries(entries_)) lines_.push_back({Kind::entry, i});
  endResetModel();
}

// Bounds-checks for the other lookups: an invalid model index has row -1 and ends here as nullopt.
std::optional<VolumeFileListModel::Line> VolumeFileListModel::lineAt(int row) const {
  if (row < 0 || row >= rowCount()) return std::nullopt;
  return lines_[static_cast<size_t>(row)];
}

// The pointer refers into entries_ and is good only until the next setListing; callers that go on
// to start a load should copy the entry first, as openRow does.
const VolumeFileEntry* VolumeFileListModel::entryAt(int row) const {
  auto l = lineAt(row);
  return l && l->kind == Kind::entry ? &entries_[l->entry] : nullptr;
}

int VolumeFileListModel::rowOf(const std::string& name) const {
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == Kind::entry && entries_[lines_[i].entry].name == name)
      return static_cast<int>(i);
  return -1;
}

// The ".." and empty rows answer the display role alone and must return before entries_ is
// indexed, since their entry field is just the default 0.
QVariant VolumeFileListModel::data(const QModelIndex& index, int role) const {
  auto l = lineAt(index.row());
  if (!l) return {};
  if (l->kind == Kind::up) return role == Qt::DisplayRole ? QVariant(QString("..")) : QVariant();
  if (l->kind == Kind::empty)
    return role == Qt::DisplayRole ? QVariant(QString("This directory is empty.")) : QVariant();
  const VolumeFileEntry& e = entries_[l->entry];
  if (role == Qt::DisplayRole) return qs(e.name);
  if (role == kSubtitleRole) return entrySubtitle(e);
  // Explains why clicking such a row does nothing, as openRow applies the same name test. Symlinks
  // are left out because their subtitle already says they are not opened.
  if (role == Qt::ToolTipRole && !e.isSymlink && !isSafeListedName(e.name))
    return QString("This name cannot be opened from the app.");
  return {};
}

// ---- delegate

void VolumeFileDelegate::paint(QPainter* p, const QStyleOptionViewItem& o,
                               const QModelIndex& i) const {
  const ColorScheme& s = AppTheme::scheme();
  // The cast requires the view to use VolumeFileListModel directly; putting a proxy model in
  // between would break it.
  auto* m = static_cast<const VolumeFileListModel*>(i.model());
  auto line = m->lineAt(i.row());
  if (!line) return;
  p->save();
  // The empty note gets no hover tint because it cannot be clicked, while ".." does.
  if (line->kind != VolumeFileListModel::Kind::empty && (o.state & QStyle::State_MouseOver))
    p->fillRect(o.rect, withAlpha(s.onSurface, 0.05));
  QRect r = o.rect.adjusted(16, 0, -16, 0);
  QString name = i.data(Qt::DisplayRole).toString();
  if (line->kind == VolumeFileListModel::Kind::empty) {
    p->setPen(s.onSurfaceVariant);
    p->setFont(AppText::base(14));
    p->drawText(r, Qt::AlignVCenter | Qt::AlignLeft, name);
    p->restore();
    return;
  }
  // A null entry here can only mean the ".." row, because the empty note has already returned.
  const VolumeFileEntry* e = m->entryAt(i.row());
  Icon icon = e ? entryIcon(*e) : Icon::arrowUp;
  QColor iconColor = e && e->isDirectory && !e->isSymlink ? s.primary : s.onSurfaceVariant;
  p->drawPixmap(QRect(r.left(), r.center().y() - 11, 22, 22), iconPixmap(icon, iconColor, 22));
  // Text starts 38 pixels in: the 22 pixel icon and a 16 pixel gap.
  QRect text = r.adjusted(38, 0, 0, 0);
  QFont nameFont = AppText::base(14, 500);
  QFontMetrics fm(nameFont);
  p->setFont(nameFont);
  p->setPen(s.onSurface);
  QString subtitle = i.data(kSubtitleRole).toString();
  if (subtitle.isEmpty()) {
    p->drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                fm.elidedText(name, Qt::ElideMiddle, text.width()));
  } else {
    // The two lines fill the 56 pixel row evenly: 9 pixels of space, 20 for the name, 18 for the
    // subtitle and 9 left over. QRect::bottom() is the last row inside the rectangle, hence the +1
    // below.
    QRect top(text.left(), text.top() + 9, text.width(), 20);
    p->drawText(top, Qt::AlignVCenter | Qt::AlignLeft,
                fm.elidedText(name, Qt::ElideMiddle, text.width()));
    p->setFont(AppText::bodySmall());
    p->setPen(s.onSurfaceVariant);
    p->drawText(QRect(text.left(), top.bottom() + 1, text.width(), 18),
                Qt::AlignVCenter | Qt::AlignLeft, subtitle);
  }
  p->restore();
}

QSize VolumeFileDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return {200, kLineHeight};
}

// ---- file view

VolumeFileView::VolumeFileView(const QString& name, const std::optional<QString>& text,
                               bool editable, QWidget* parent)
    : AppDialog(parent, name) {
  setObjectName("volumeFileView");
  setPreferredWidth(760);
  // Without text neither editor_ nor save_ is created, so both accessors return null for a binary
  // file; saveButton() is also null for read-only text.
  if (!text) {
    auto* binary = new QLabel("Binary file. Download it to view it.", this);
    binary->setAlignment(Qt::AlignCenter);
    binary->setMinimumHeight(160);
    content()->addWidget(binary);
  } else {
    editor_ = new QPlainTextEdit(this);
    editor_->setObjectName("fileText");
    editor_->setFont(AppText::mono(13));
    editor_->setPlainText(*text);
    editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
    editor_->setMinimumSize(680, 400);
    if (!editable) {
      editor_->setReadOnly(true);
      // Must follow setReadOnly, which resets the interaction flags; this adds keyboard selection
      // so the text can be copied without a mouse.
      editor_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    content()->addWidget(editor_, 1);
  }
  download_ = addButton("Download", "text");
  auto* close = addButton("Close", "text");
  connect(close, &QPushButton::clicked, this, [this] { reject(); });
  if (text && editable) {
    save_ = addButton("Save", "filled");
    connect(save_, &QPushButton::clicked, this, [this] {
      // The text is stored before the dialog is answered, because the callback in showFile reads
      // savedText().
      saved_ = editor_->toPlainText();
      answer(true);
    });
  }
}

// ---- screen

VolumeFilesScreen::VolumeFilesScreen(ApiClient* api, VolumeSummary volume, bool isAdmin, AppEnv env,
                                     QWidget* parent)
    : Page(QString(), parent),
      api_(api),
      volume_(std::move(volume)),
      canWrite_(isAdmin && volume_.orphaned),
      env_(std::move(env)) {
  setObjectName("volumeFilesScreen");
  const ColorScheme& s = AppTheme::scheme();
  addBackButton([this] {
    if (auto* nav = Navigator::of(this)) nav->maybePop();
  });
  // Writing needs an administrator and an orphaned volume. Otherwise upload_ stays null, and
  // upload() relies on its canWrite_ check to return before touching the button.
  if (canWrite_) {
    upload_ = new QToolButton(this);
    upload_->setObjectName("uploadFile");
    upload_->setIcon(makeIcon(Icon::upload, s.onSurfaceVariant, 20));
    upload_->setToolTip("Upload file (1 MiB max)");
    connect(upload_, &QToolButton::clicked, this, [this] { upload(); });
    addAppBarWidget(upload_);
  }
  refresh_ = addRefreshAction([this] { reload(); });
  message_ = new QLabel(this);
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  body()->addWidget(message_, 1);
  list_ = new QListView(this);
  list_->setObjectName("volumeFiles");
  list_->setFrameShape(QFrame::NoFrame);
  // Works because the delegate returns the same size for each row, so the view need not measure
  // them one by one.
  list_->setUniformItemSizes(true);
  list_->setMouseTracking(true);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  model_ = new VolumeFileListModel(list_);
  list_->setModel(model_);
  list_->setItemDelegate(new VolumeFileDelegate(list_));
  connect(list_, &QAbstractItemView::clicked, this,
          [this](const QModelIndex& index) { openRow(index.row()); });
  body()->addWidget(list_, 1);
  // Comes last: setPath starts the first listing and render() uses the message, list and model
  // created above. The empty path is the volume's root.
  setPath("");
}

void VolumeFilesScreen::setPath(std::string path) {
  path_ = std::move(path);
  title()->setText(qs(volume_.name) + " / " + qs(path_));
  reload();
}

void VolumeFilesScreen::reload() {
  // A nonzero pending_ means a listing is awaited, which is what listing() reports; the callback
  // sets it back to 0.
  pending_ = ++generation_;
  // The callback keeps its own copy of the path, since path_ may have moved on by the time the
  // answer arrives.
  std::string path = path_;
  loads_.start(this, api_->listVolumeFiles(volume_.serverId, volume_.name, path),
               [this, path](ApiResult<std::vector<VolumeFileEntry>> r) {
                 pending_ = 0;
                 listed_ = r.has_value();
                 if (r) {
                   listedPath_ = path;
                   error_.reset();
                   model_->setListing(std::move(*r), path.empty());
                 } else {
                   // A failure empties the model and hides the list, and listedPath_ keeps its old
                   // value. error_ is reset only by a successful listing, so its text stays up
                   // during a retry.
                   error_ = r.error().toString();
                   model_->setListing({}, true);
                 }
                 render();
               });
  render();
}

void VolumeFilesScreen::render() {
  // While a new listing is awaited the previous one stays.
  list_->setVisible(listed_);
  message_->setVisible(!listed_);
  if (!listed_)
    message_->setText(error_ ? "Could not list files: " + qs(*error_) : QString("Loading files…"));
}

std::vector<std::string> VolumeFilesScreen::shownNames() const {
  std::vector<std::string> out;
  for (int r = 0; r < model_->rowCount(); ++r)
    if (const VolumeFileEntry* e = model_->entryAt(r)) out.push_back(e->name);
  return out;
}

void VolumeFilesScreen::openRow(int row) {
  auto line = model_->lineAt(row);
  if (!line || line->kind == VolumeFileListModel::Kind::empty) return;
  if (line->kind == VolumeFileListModel::Kind::up) {
    goUp();
    return;
  }
  // Copied out of the model, whose entries are replaced by the next listing.
  VolumeFileEntry e = *model_->entryAt(row);
  // A name that is not one plain path part is shown, never used.
  if (e.isSymlink || !isSafeListedName(e.name)) return;
  // Joined with the listed path, not path_. If "a" is shown while "a/b" is being loaded, clicking
  // "c" must mean the "c" inside "a".
  std::string path = joinVolumePath(listedPath_, e.name);
  if (e.isDirectory) {
    setPath(path);
  } else {
    openFile(e, path);
  }
}

void VolumeFilesScreen::goUp() {
  // At the root there is no parent, so the call does nothing, not even a reload.
  if (path_.empty()) return;
  setPath(parentVolumePath(path_));
}

void VolumeFilesScreen::openFile(const VolumeFileEntry& entry, const std::string& path) {
  QString name = qs(entry.name);
  api_->readVolumeFile(volume_.serverId, volume_.name, path)
      .then(this, [this, name, path](ApiResult<QByteArray> r) {
        if (!r) {
          showSnackBar(this, "Could not read file: " + qs(r.error().toString()));
          return;
        }
        showFile(name, path, std::move(*r));
      });
}

void VolumeFilesScreen::showFile(const QString& name, const std::string& path, QByteArray bytes) {
  // No value means the bytes are not shown as text, and the view then offers only download and
  // close.
  std::optional<QString> text = volumeFileText(bytes);
  // The server refuses writes above its limit, so a larger file is only read.
  bool editable = canWrite_ && bytes.size() <= kVolumeFileMaxBytes;
  auto* view = new VolumeFileView(name, text, editable, window());
  // The view belongs to the window, not to this screen, so its callbacks check through a guarded
  // pointer that the screen still exists.
  QPointer<VolumeFilesScreen> self(this);
  // Downloads the bytes as they were read, regardless of edits made in the view.
  connect(view->downloadButton(), &QPushButton::clicked, view, [self, view, name, bytes] {
    if (!self) return;
    fileDialogsOr(self->env_.fileDialogs)
        .saveFile(view, "Save " + name, name, bytes, [self](SaveOutcome out) {
          if (self && out.kind == SaveOutcome::Kind::failed)
            showSnackBar(self, "Could not save file: " + out.error);
        });
  });
  openDialog(view, [self, view, path](std::optional<bool> saved) {
    // Comparing the optional with true drops both a dismissal (no value) and an explicit false.
    if (!self || saved != true) return;
    QByteArray utf8 = view->savedText().toUtf8();
    // The path was fixed when the file was opened, so the save reaches that file even if the
    // screen has since moved to another directory.
    self->api_->writeVolumeFile(self->volume_.serverId, self->volume_.name, path, utf8)
        .then(self, [s = self.data(), path](ApiResult<Nothing> r) {
          if (!r) {
            showSnackBar(s, "Could not save file: " + qs(r.error().toString()));
            return;
          }
          showSnackBar(s, "Saved " + qs(path));
          s->reload();
        });
  });
}

void VolumeFilesScreen::upload() {
  if (!canWrite_ || uploading_) return;
  QPointer<VolumeFilesScreen> self(this);
  fileDialogsOr(env_.fileDialogs)
      .openFile(this, "Upload file", QString(), [self](std::optional<PickedFile> pick) {
        if (!self || !pick) return;
        // Name and reported length are tested before anything is read; finishUpload checks the
        // size again on the bytes themselves.
        if (!volumeUploadAllowed(pick->name, pick->length)) {
          showSnackBar(self, "Choose a file of at most 1 MiB with a simple name.");
          return;
        }
        // Set only once a file is accepted, so cancelling the picker leaves the button usable.
        // From here finishUpload is responsible for clearing it.
        self->uploading_ = true;
        self->upload_->setEnabled(false);
        self->finishUpload(pick->name, pick->read(kVolumeFileMaxBytes));
      });
}

void VolumeFilesScreen::finishUpload(const QString& name,
                                     std::expected<QByteArray, QString> bytes) {
  // Has to run on each way out; a missed call would leave the button disabled and make upload()
  // return at once from then on.
  auto done = [this] {
    uploading_ = false;
    upload_->setEnabled(true);
  };
  if (!bytes || bytes->size() > kVolumeFileMaxBytes) {
    // The file grew past the limit after its length was read, or vanished.
    showSnackBar(this, "Upload failed: " + (bytes ? QString("File exceeds 1 MiB") : bytes.error()));
    done();
    return;
  }
  // The target is path_, the directory last asked for, and the file keeps its picked name.
  api_->writeVolumeFile(volume_.serverId, volume_.name, joinVolumePath(path_, name.toStdString()),
                        *bytes)
      .then(this, [this, name, done](ApiResult<Nothing> r) {
        if (r) {
          showSnackBar(this, "Uploaded " + name);
          reload();
        } else {
          showSnackBar(this, "Upload failed: " + qs(r.error().toString()));
        }
        done();
      });
}

}  // namespace vl::app
