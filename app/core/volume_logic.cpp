/*
 * Makes the screens' decisions from plain values handed in by the caller. Filtering and sorting
 * return positions into the caller's vector, not copies, so a result holds only while that vector
 * is unchanged. The delete state is the one part with memory: a refusal can offer forcing, which
 * canSubmit then accepts in place of the typed name.
 */
#include "app/core/volume_logic.h"

#include <QStringDecoder>
#include <algorithm>

namespace vl::app {

std::string removeNetworkText(const NetworkSummary& network) {
  std::string text =
      "This permanently deletes \"" + network.name + "\" from " + network.serverName + ".";
  if (!network.containerIds.empty())
    text += "\n\nIt currently has " + std::to_string(network.containerIds.size()) +
            " container(s) attached \u2014 removal will fail until they are disconnected.";
  return text;
}

std::vector<size_t> filterVolumes(const std::vector<VolumeSummary>& volumes,
                                  std::string_view search, bool orphanedOnly) {
  QString query =
      QString::fromUtf8(search.data(), static_cast<qsizetype>(search.size())).trimmed().toLower();
  std::vector<size_t> out;
  out.reserve(volumes.size());
  for (size_t i = 0; i < volumes.size(); ++i) {
    const VolumeSummary& v = volumes[i];
    if (orphanedOnly && !v.orphaned) continue;
    if (!query.isEmpty() && !QString::fromStdString(v.name).toLower().contains(query)) continue;
    out.push_back(i);
  }
  return out;
}

bool VolumeDeleteState::nameMatches(const QString& typed) const {
  return typed.trimmed() == QString::fromStdString(name_);
}

void VolumeDeleteState::refused(const std::optional<std::string>& error, bool forced) {
  // A refusal without a text counts as not "in use", so it offers nothing.
  bool inUse = QString::fromStdString(error.value_or("")).toLower().contains("in use");
  error_ = error ? *error : std::string("Delete failed");
  forceOffered_ = forced ? false : inUse;
}

bool isSafeListedName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it and let
  // such names pass.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool isSafeUploadName(const QString& name) {
  if (name == "." || name == "..") return false;
  return !name.contains('/') && !name.contains('\\');
}

bool volumeUploadAllowed(const QString& name, std::optional<int64_t> length) {
  // The length is tested before it is read. The empty name is refused here because
  // isSafeUploadName lets it through.
  return length && *length <= kVolumeFileMaxBytes && !name.isEmpty() && isSafeUploadName(name);
}

std::string joinVolumePath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

std::string parentVolumePath(std::string_view dir) {
  // "etc/app" is cut to "etc"; "etc" has no slash, so its parent is the root, "".
  size_t cut = dir.rfind('/');
  return cut == std::string_view::npos ? std::string() : std::string(dir.substr(0, cut));
}

std::vector<size_t> sortVolumeEntries(const std::vector<VolumeFileEntry>& entries) {
  // UTF-16 keys made once: a comparison per pair would convert each name
  // again, which a directory of thousands of entries feels.
  std::vector<std::u16string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) {
    QString s = QString::fromStdString(e.name);
    keys.emplace_back(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size()));
  }
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (entries[a].isDirectory != entries[b].isDirectory) return entries[a].isDirectory;
    // char16_t strings compare by unit: U+1F600 begins with 0xD83D and so comes before U+FF21.
    return keys[a] < keys[b];
  });
  return order;
}

std::optional<QString> volumeFileText(const QByteArray& bytes) {
  // A byte-order mark stays in the text, so a save writes it back.
  QStringDecoder decode(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  // Being stateless, the decoder reports a sequence cut off at the end as an error instead of
  // waiting for more bytes.
  QString text = decode(bytes);
  // NUL is valid UTF-8, so the decoder accepts it and it needs its own test.
  if (decode.hasError() || text.contains(QChar(0))) return std::nullopt;
  return text;
}

}  // namespace vl::app
