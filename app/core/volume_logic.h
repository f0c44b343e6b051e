#pragma once
// What the networks and volumes screens decide without widgets: the server
// chips' names, the volume filter, the type-to-confirm deletion, the removal
// text of a network, and the file browser's names, paths, order and text test.

#include <QByteArray>
#include <QString>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/image_records.h"
#include "app/core/image_view_logic.h"
#include "app/core/server_view.h"  // shortContainerId

namespace vl::app {

// Each record's server gets its latest name; ids not yet known are appended.
template <class R>
ServerNames mergeRecordServers(ServerNames names, const std::vector<R>& records) {
  for (const R& r : records) {
    bool known = false;
    for (auto& [id, name] : names)
      if (id == r.serverId) {
        name = r.serverName;
        known = true;
        break;
      }
    if (!known) names.emplace_back(r.serverId, r.serverName);
  }
  return names;
}

// The removal confirmation of a network, with the attached-containers
// sentence when any are attached.
std::string removeNetworkText(const NetworkSummary& network);

// The search (trimmed, any case, names only) and "Orphaned only", applied in
// the app; the positions that pass, in the server's order.
std::vector<size_t> filterVolumes(const std::vector<VolumeSummary>& volumes,
                                  std::string_view search, bool orphanedOnly);

// The delete dialog's rule: the typed name must equal the volume's name
// (case included, surrounding white space ignored) unless an "in use" refusal
// offered forcing; a failed forced attempt withdraws the offer.
class VolumeDeleteState {
 public:
  explicit VolumeDeleteState(std::string name) : name_(std::move(name)) {}
  bool nameMatches(const QString& typed) const;
  bool canSubmit(const QString& typed, bool busy) const {
    return !busy && (forceOffered_ || nameMatches(typed));
  }
  bool forceOffered() const { return forceOffered_; }
  const std::optional<std::string>& error() const { return error_; }
  // Before each attempt.
  void started() { error_.reset(); }
  // A refusal (an answer whose success is false) of an attempt with `forced`.
  void refused(const std::optional<std::string>& error, bool forced);
  // A raised error: its text shows, the offer stays as it was.
  void raised(std::string text) { error_ = std::move(text); }

 private:
  std::string name_;
  bool forceOffered_ = false;
  std::optional<std::string> error_;
};

// A name from a listing that may be opened, saved under or joined into a
// path: not empty, ".", "..", and without "/", "\" or NUL.
bool isSafeListedName(std::string_view name);
// An upload's file name: not ".", "..", and without "/" or "\".
bool isSafeUploadName(const QString& name);
// The largest file written from the app (the server's own limit).
inline constexpr int64_t kVolumeFileMaxBytes = 1'048'576;
// Whether a picked file may be uploaded: a known length within the limit and a
// safe name.
bool volumeUploadAllowed(const QString& name, std::optional<int64_t> length);

// Paths relative to the volume's root, "/" between parts, "" for the root.
std::string joinVolumePath(std::string_view dir, std::string_view name);
std::string parentVolumePath(std::string_view dir);

// Directories first, then names in UTF-16 code-unit order (upper case before
// lower case); the positions in that order.
std::vector<size_t> sortVolumeEntries(const std::vector<VolumeFileEntry>& entries);

// The file's text: strict UTF-8 without NUL; none for a binary file.
std::optional<QString> volumeFileText(const QByteArray& bytes);

}  // namespace vl::app
