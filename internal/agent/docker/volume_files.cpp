/*
 * Lists, reads, writes and clones the contents of volumes through short-lived helper containers
 * that mount the volume at /data. A caller's path is first reduced to a clean relative form and
 * then checked element by element in the helper, before an exec or archive call uses it. File
 * contents travel as tar streams in both directions. Writing and cloning first make sure that no
 * other container mounts the volume. Cloning streams the source's archive through a checker thread
 * and a pipe into the new volume, and drops that volume again if a step fails.
 */
#include "internal/agent/docker/volume_files.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/container_ops.h"
#include "internal/agent/docker/containers.h"
#include "internal/agent/docker/helpers.h"
#include "internal/agent/docker/networks_volumes.h"
#include "internal/shared/scope/scope_exit.h"
#include "internal/shared/tar/tar.h"
#include "internal/shared/text/quote.h"

namespace vl::agent::docker {

using json = nlohmann::json;

// Cleans a path by its text alone, without looking at a file system. "a//b/./../c" becomes "a/c",
// "/../x" becomes "/x", "../x" stays as it is, and both "" and "a/.." become ".".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." takes back the element before it, unless that is itself a ".." that was kept. With
      // nothing to take back it is dropped in a rooted path and kept in a relative one.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += "/";
    s += out[k];
  }
  return s.empty() ? "." : s;
}

// Turns a caller's path into the clean relative form the other functions expect: "a//b/" gives
// "a/b". The root, written as "" or ".", comes back as "." and is accepted only when rootAllowed
// is set.
Result<std::string> volumeRelativePath(std::string_view p, bool rootAllowed) {
  if (p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos ||
      (!p.empty() && p.front() == '/') || p.find(':') != std::string_view::npos)
    return Fail(Error("volume path must be relative"));
  // Any ".." element is refused, not only one that climbs above the root: a
  // caller asking for "a/../b" means something it should say plainly.
  for (size_t i = 0; i <= p.size();) {
    // The element ends at the next slash or at the end of the path. For "a/.." the second round
    // looks at ".." and refuses it, where cleaning first would have hidden it as ".".
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return Fail(Error("volume path escapes its root"));
    i = j + 1;
  }
  std::string c = cleanPath(p);
  if (c == ".") {
    if (rootAllowed) return c;
    return Fail(Error("a file path is required"));
  }
  if (c == ".." || c.starts_with("../")) return Fail(Error("volume path escapes its root"));
  return c;
}

namespace {

// Empty elements are left out, so doubled or trailing slashes yield nothing.
std::vector<std::string> elementsOf(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Both "." and the empty string stand for the root and add nothing: joining "." and "a" gives "a",
// without a leading "./".
std::string join(const std::string& a, const std::string& b) {
  if (a == "." || a.empty()) return b;
  if (b == "." || b.empty()) return a;
  return a + "/" + b;
}

// Expects a path already cleaned by volumeRelativePath; "." is the mount point itself and "a/b"
// becomes "/data/a/b".
std::string helperPath(const std::string& rel) {
  return rel == "." ? "/data" : "/data/" + rel;
}

// A helper and its removal, run on every way out.
struct Helper {
  Client& c;
  // Stays empty until a container exists, which tells the destructor there is nothing to remove.
  // The struct is handed on by reference, as a copy would remove the same container a second time.
  std::string id;
  ~Helper() {
    if (!id.empty()) removeContainerQuietly(c, id);
  }
};

// Creates the helper and stores its id in `h`, whose destructor then owns the removal. The volume
// is inspected first because the engine creates a missing named volume when a container mounts it,
// and a mistyped name would leave an empty volume behind.
Status volumeFileContainer(const Context& ctx, Client& c, const std::string& volume, bool readOnly,
                           bool start, Helper& h) {
  auto insp = InspectVolume(ctx, c, volume);
  if (!insp.Found) return Failf("volume {}: {}", Quote(volume), insp.ErrorMessage);
  if (auto st = pullImage(ctx, c, std::string(kHelperImage)); !st)
    return Fail(Wrap(st.error(), "volume helper image"));
  // The sleep bounds the life of a started helper to 120 seconds even if its removal does not
  // happen. The label lets volumeUnused tell helpers from containers that really use the volume.
  json body = {
      {"Image", kHelperImage},
      {"Cmd", {"sleep", "120"}},
      {"WorkingDir", "/data"},
      {"Labels", {{std::string(kLabelVolumeHelper), "true"}}},
      {"HostConfig",
       {{"Mounts",
         {{{"Type", "volume"}, {"Source", volume}, {"Target", "/data"}, {"ReadOnly", readOnly}}}},
        {"NetworkMode", "none"},
        {"ReadonlyRootfs", true},
        {"CapDrop", {"ALL"}},
        {"SecurityOpt", {"no-new-privileges:true"}}}}};
  auto id = createContainer(ctx, c, body);
  if (!id) return Fail(id.error());
  // Set before the start, so a helper that fails to start is removed as well.
  h.id = *id;
  // Needed only when a command has to run inside; the stat and archive calls here are also used on
  // helpers that were created but not started.
  if (start) {
    if (auto st = startContainer(ctx, c, h.id); !st) return st;  // Helper removes it
  }
  return Ok();
}

// Stats each prefix in turn: for "a/b/c" it asks for /data/a, /data/a/b and /data/a/b/c. A symlink
// at any level is refused, because it could lead somewhere other than the path that was checked,
// and each element but the last must be a directory. The result describes the last element.
Result<PathStat> checkVolumePath(const Context& ctx, Client& c, const std::string& helper,
                                 const std::string& p, bool missingLeafAllowed) {
  if (p == ".") return statPath(ctx, c, helper, "/data");
  auto els = elementsOf(p);
  std::string cur = "/data", rel;
  PathStat last;
  for (size_t i = 0; i < els.size(); ++i) {
    cur += "/" + els[i];
    rel = join(rel, els[i]);
    auto st = statPath(ctx, c, helper, cur);
    if (!st) {
      if (st.error().Is(ErrNotFound)) {
        // An empty PathStat is the sign for "not there yet". It is given only for the last
        // element; a missing parent remains an error.
        if (missingLeafAllowed && i + 1 == els.size()) return PathStat{};
        return Failf("{} does not exist in the volume", Quote(rel));
      }
      return Fail(st.error());
    }
    if (st->IsSymlink()) return Fail(Error("symlink paths are not allowed"));
    if (i + 1 < els.size() && !st->IsDir()) return Fail(Error("parent path is not a directory"));
    last = *st;
  }
  return last;
}

// `dir` is the deepest folder that exists, "." for the root, and `missing` holds the elements
// still to be made below it, outermost first.
struct ExistingDir {
  std::string dir;
  std::vector<std::string> missing;
};

// Walks down until an element is missing. For "a/b/c" where only "a" exists the result is dir "a"
// with missing "b" and "c".
Result<ExistingDir> existingVolumeDir(const Context& ctx, Client& c, const std::string& helper,
                                      const std::string& d) {
  if (d == ".") return ExistingDir{".", {}};
  auto els = elementsOf(d);
  std::string prefix = ".";
  for (size_t i = 0; i < els.size(); ++i) {
    auto st = statPath(ctx, c, helper, helperPath(join(prefix, els[i])));
    if (!st) {
      // Nothing below a missing folder can exist, so the walk ends here. Other errors are
      // returned, since taking them for a missing folder would lead to writing over an unknown
      // state.
      if (st.error().Is(ErrNotFound))
        return ExistingDir{prefix,
                           std::vector<std::string>(els.begin() + static_cast<long>(i), els.end())};
      return Fail(st.error());
    }
    if (st->IsSymlink()) return Fail(Error("symlink paths are not allowed"));
    if (!st->IsDir()) return Fail(Error("parent path is not a directory"));
    prefix = join(prefix, els[i]);
  }
  return ExistingDir{d, {}};
}

// A container that mounts the volume keeps it in use even when stopped, so
// the refusal names them and says what frees the volume.
Status volumeUnused(const Context& ctx, Client& c, const std::string& volume) {
  // At most ten users are named and the rest are counted: twelve give ten names and "and 2 more".
  constexpr size_t kNamed = 10;
  auto j = GetJSON(ctx, c, "/containers/json", {{"all", "1"}});
  if (!j) return Fail(j.error());
  std::vector<std::string> users;
  size_t more = 0;
  if (j->is_array()) {
    for (const auto& ct : *j) {
      if (!ct.is_object()) continue;
      // Helpers are skipped, so one that is still present from another operation does not block
      // this one.
      auto labels = ct.find("Labels");
      if (labels != ct.end() && labels->is_object() &&
          labels->contains(std::string(kLabelVolumeHelper)))
        continue;
      auto mounts = ct.find("Mounts");
      if (mounts == ct.end() || !mounts->is_array()) continue;
      bool uses = false;
      // The mount type must match too, so a bind mount does not count as a use of the volume.
      for (const auto& m : *mounts)
        uses = uses ||
               (m.is_object() && m.value("Type", "") == "volume" && m.value("Name", "") == volume);
      if (!uses) continue;
      if (users.size() == kNamed) {
        ++more;
        continue;
      }
      std::string name;
      // The engine's names start with a slash, which is dropped below. A container without a name
      // is shown by the first 12 characters of its id.
      if (auto names = ct.find("Names");
          names != ct.end() && names->is_array() && !names->empty() && (*names)[0].is_string())
        name = (*names)[0].get<std::string>();
      if (name.starts_with('/')) name.erase(0, 1);
      if (name.empty()) name = ct.value("Id", "").substr(0, 12);
      users.push_back(std::move(name));
    }
  }
  if (users.empty()) return Ok();
  std::string list = fmt::format("{}", fmt::join(users, ", "));
  if (more > 0) list += fmt::format(" and {} more", more);
  return Failf("volume {} is in use; remove or detach the containers that use it: {}",
               Quote(volume), list);
}

// The tar stream of a body as a tar reader's source.
tar::ReadFunc bodyReader(BodyStream& b) {
  // Captures the stream by reference, so the stream must outlive the reader built on it.
  return [&b](char* buf, size_t n) { return b.Read(buf, n); };
}

}  // namespace

// Runs `find` in a started helper to get the names and then stats each entry on its own. The
// volume is mounted read-only.
Result<std::vector<VolumeFileEntry>> ListVolumeFiles(const Context& ctx, Client& c,
                                                     const std::string& volume,
                                                     const std::string& path) {
  auto rel = volumeRelativePath(path, true);
  if (!rel) return Fail(rel.error());
  Helper h{c, ""};
  if (auto st = volumeFileContainer(ctx, c, volume, true, true, h); !st) return Fail(st.error());
  auto stat = checkVolumePath(ctx, c, h.id, *rel, false);
  if (!stat) return Fail(stat.error());
  if (!stat->IsDir()) return Fail(Error("path is not a directory"));
  const std::string dir = helperPath(*rel);
  // The depth options leave out the folder itself and anything below its direct children. Names
  // are separated by NUL, the one byte besides the slash that a file name cannot contain, so a
  // newline in a name does no harm.
  auto ex = attachExec(ctx, c, h.id, {"find", dir, "-mindepth", "1", "-maxdepth", "1", "-print0"},
                       false, true, true);
  if (!ex) return Fail(ex.error());
  std::string out, err;
  size_t total = 0;
  bool tooLarge = false;
  // The limit covers stdout and stderr together, so neither can grow without bound. Stream 2 is
  // stderr and is kept apart for the error text.
  FrameDemuxer demux([&](int stream, std::string_view d) -> Status {
    total += d.size();
    if (total > kVolumeListOutputLimit) return Fail(Error("too large"));
    (stream == 2 ? err : out).append(d);
    return Ok();
  });
  std::vector<char> heapBuf(16384);  // off the small thread stack
  char* const buf = heapBuf.data();
  for (;;) {
    auto n = ex->Conn->Read(buf, heapBuf.size());
    if (!n) {
      tooLarge = true;
      break;
    }
    if (*n == 0) break;
    if (!demux.Feed(std::string_view(buf, *n))) {
      tooLarge = true;
      break;
    }
  }
  ex->Conn->Close();
  if (tooLarge) return Fail(Error("directory listing is too large"));
  // The end of the output does not say whether `find` succeeded; the exit code does.
  auto state = finishedExec(ctx, c, ex->ID);
  if (!state) return Fail(state.error());
  if (state->ExitCode != 0) {
    auto b = err.find_first_not_of(" \t\r\n");
    auto e = err.find_last_not_of(" \t\r\n");
    return Failf("could not list volume directory: {}",
                 b == std::string::npos ? "" : err.substr(b, e - b + 1));
  }
  // -print0 ends the last name with a NUL as well. Without this step "a" NUL "b" NUL would be
  // split into "a", "b" and an empty third name.
  if (!out.empty() && out.back() == '\0') out.pop_back();
  std::vector<std::string> names;
  if (!out.empty()) {
    size_t i = 0;
    for (;;) {
      size_t j = out.find('\0', i);
      names.push_back(out.substr(i, j == std::string::npos ? std::string::npos : j - i));
      if (j == std::string::npos) break;
      i = j + 1;
    }
  }
  // Checked before the loop below, which makes one stat request per name.
  if (names.size() > kVolumeListLimit)
    return Failf("directory has more than {} entries", kVolumeListLimit);
  std::vector<VolumeFileEntry> entries;
  for (const auto& printed : names) {
    std::string trimmed = printed;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // `find` prints full paths, so "/data/a/b.txt" is listed as "b.txt", while the stat call uses
    // the path as printed.
    auto slash = trimmed.rfind('/');
    std::string base = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (base == "." || base == "..") continue;
    auto st = statPath(ctx, c, h.id, printed);
    if (!st) return Fail(st.error());
    entries.push_back({base, st->IsDir(), (st->Mode & (1u << 27)) != 0, st->Size});
  }
  return entries;
}

// Reads through an archive of the single file, for which the helper need not run. The size is
// checked from the stat and again while reading, as the file may grow in between.
Result<std::string> ReadVolumeFile(const Context& ctx, Client& c, const std::string& volume,
                                   const std::string& path) {
  auto rel = volumeRelativePath(path, false);
  if (!rel) return Fail(rel.error());
  Helper h{c, ""};
  if (auto st = volumeFileContainer(ctx, c, volume, true, false, h); !st) return Fail(st.error());
  auto stat = checkVolumePath(ctx, c, h.id, *rel, false);
  if (!stat) return Fail(stat.error());
  if (!stat->IsRegular() || stat->Size > static_cast<int64_t>(kVolumeFileLimit))
    return Fail(Error("file must be regular and at most 1 MiB"));
  auto body = archiveOut(ctx, c, h.id, helperPath(*rel));
  if (!body) return Fail(body.error());
  tar::Reader r(bodyReader(**body));
  auto hdr = r.Next();
  if (!hdr) return Fail(hdr.error());
  if (!*hdr) return Fail(Error("EOF"));
  // Old tar formats mark a regular file with a zero byte instead of the usual type flag.
  if ((*hdr)->Typeflag != tar::kTypeReg && (*hdr)->Typeflag != '\0')
    return Fail(Error("file is not regular"));
  std::string content;
  std::vector<char> heapBuf(32768);  // off the small thread stack
  char* const buf = heapBuf.data();
  // Reads up to one byte past the limit, which tells a file of exactly the allowed size from a
  // longer one: the former gets 0 from its last read, the latter ends up above the limit.
  while (content.size() <= kVolumeFileLimit) {
    auto n = r.Read(buf, std::min(heapBuf.size(), kVolumeFileLimit + 1 - content.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    content.append(buf, *n);
  }
  if (content.size() > kVolumeFileLimit) return Fail(Error("file exceeds 1 MiB"));
  return content;
}

// Packs the file, and any folders missing above it, into one tar archive that the engine extracts
// into the deepest existing folder. The size and path are checked before the engine is asked for
// anything.
Status WriteVolumeFile(const Context& ctx, Client& c, const std::string& volume,
                       const std::string& path, std::string_view content) {
  if (content.size() > kVolumeFileLimit) return Fail(Error("file exceeds 1 MiB"));
  auto rel = volumeRelativePath(path, false);
  if (!rel) return Fail(rel.error());
  if (auto st = volumeUnused(ctx, c, volume); !st) return st;
  Helper h{c, ""};
  if (auto st = volumeFileContainer(ctx, c, volume, false, false, h); !st) return st;
  // "a/b/c.txt" is split into "a/b" and "c.txt"; a name without a slash lies in the root.
  auto slash = rel->rfind('/');
  std::string dir = slash == std::string::npos ? "." : rel->substr(0, slash);
  std::string base = slash == std::string::npos ? *rel : rel->substr(slash + 1);
  auto ed = existingVolumeDir(ctx, c, h.id, dir);
  if (!ed) return Fail(ed.error());
  // Used for a new file; an existing one replaces these with its own values below.
  int64_t mode = 0644, uid = 0, gid = 0;
  bool exists = false;
  // The target can exist only when its whole folder does, so with missing folders there is nothing
  // to look up.
  if (ed->missing.empty()) {
    auto stat = checkVolumePath(ctx, c, h.id, *rel, true);
    if (!stat) return Fail(stat.error());
    exists = !stat->Name.empty() || stat->Mode != 0;
    if (exists) {
      if (!stat->IsRegular()) return Fail(Error("target is not a regular file"));
      // The archive is opened just for its header, which carries the owner's ids. Together with
      // the permission bits from the stat they let an overwritten file keep its owner and mode.
      auto body = archiveOut(ctx, c, h.id, helperPath(*rel));
      if (!body) return Fail(body.error());
      tar::Reader r(bodyReader(**body));
      auto hdr = r.Next();
      if (!hdr) return Fail(hdr.error());
      if (!*hdr) return Fail(Error("EOF"));
      mode = stat->Mode & 0777;
      uid = (*hdr)->Uid;
      gid = (*hdr)->Gid;
    }
  }
  std::string archive;
  // The archive is collected in memory; the limit on the content keeps it small.
  tar::Writer w([&](std::string_view d) -> Status {
    archive.append(d);
    return Ok();
  });
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string sofar;
  // Parents come before children. With "b" and "c" missing below "a" the entries are "b/", "b/c/"
  // and then the file, all relative to /data/a, where the archive is extracted.
  for (const auto& m : ed->missing) {
    sofar = join(sofar, m);
    if (auto st = w.WriteHeader(
            {.Name = sofar + "/", .Typeflag = tar::kTypeDir, .Mode = 0755, .ModTime = now});
        !st)
      return st;
  }
  if (auto st = w.WriteHeader({.Name = join(sofar, base),
                               .Typeflag = tar::kTypeReg,
                               .Mode = mode,
                               .Uid = uid,
                               .Gid = gid,
                               .Size = static_cast<int64_t>(content.size()),
                               .ModTime = now});
      !st)
    return st;
  if (auto st = w.Write(content); !st) return st;
  // Writes the end of the archive, so it has to come before archiveIn starts to read.
  if (auto st = w.Close(); !st) return st;
  size_t pos = 0;
  return archiveIn(ctx, c, h.id, helperPath(ed->dir), true,
                   [&](char* buf, size_t n) -> Result<size_t> {
                     // Hands out the next part of the archive; once all of it is sent this is 0,
                     // which marks the end.
                     size_t k = std::min(n, archive.size() - pos);
                     std::copy_n(archive.data() + pos, k, buf);
                     pos += k;
                     return k;
                   });
}

namespace {

// Whether `link`, read from the folder `dir` (both inside the volume's root),
// climbs out of the root. An absolute target stays inside: the engine reads
// it under the volume, as it extracts.
bool escapesRoot(std::string_view dir, std::string_view link) {
  if (link.starts_with('/')) return false;
  // Shared by both walks, so the link starts at the depth of its folder. From "a/b" the link
  // "../../x" goes 2, 1, 0, 1 and stays inside, while "../../../x" reaches -1 and escapes.
  int depth = 0;
  auto walk = [&depth](std::string_view path) {
    while (!path.empty()) {
      auto slash = path.find('/');
      std::string_view part = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (--depth < 0) return false;
      } else {
        ++depth;
      }
    }
    return true;
  };
  return !walk(dir) || !walk(link);
}

// Trailing slashes go first, so a folder entry "./a/b/" yields its parent "./a". A name without a
// slash gives an empty string, the root.
std::string_view dirOf(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

// Passes the archive on entry by entry; a link the engine would refuse to
// extract stops it with a text that names the entry and says why.
Status checkCloneEntries(const tar::ReadFunc& in,
                         const std::function<Status(std::string_view)>& out,
                         std::optional<Error>& refused) {
  // Each entry is judged by its header before it is written on, so a refused link does not reach
  // the output, though the entries before it already have.
  tar::Reader r(in);
  tar::Writer w(out);
  for (;;) {
    auto h = r.Next();
    if (!h) return Fail(h.error());
    if (!*h) break;
    const tar::Header& e = **h;
    const bool sym = e.Typeflag == tar::kTypeSymlink, hard = e.Typeflag == tar::kTypeLink;
    // A symbolic link is resolved from the folder that holds it, whereas the target of a hard link
    // in a tar archive is named from the archive's root, hence the empty folder.
    if ((sym && escapesRoot(dirOf(e.Name), e.Linkname)) || (hard && escapesRoot("", e.Linkname))) {
      std::string name = e.Name.starts_with("./") ? e.Name.substr(2) : e.Name;
      // Kept apart from the returned status, so the caller can show this text instead of the error
      // the engine call ends with.
      refused = Error(fmt::format(
          "cannot clone the volume: entry {} is a {} to {}, which points outside the volume; "
          "change or remove the link and clone again",
          Quote(name), sym ? "symbolic link" : "hard link", Quote(e.Linkname)));
      return Fail(*refused);
    }
    if (auto st = w.WriteHeader(e); !st) return st;
    if (auto st = tar::CopyEntry(r, w); !st) return st;
  }
  return w.Close();
}

}  // namespace

// Checks both names and volumes first, then creates the target and copies into it. From the
// creation on, each return before the last line also removes the target.
Status CloneVolume(const Context& ctx, Client& c, const std::string& source,
                   const std::string& target) {
  if (source.empty() || target.empty() || source == target)
    return Fail(Error("source and a different target volume are required"));
  for (const auto* n : {&source, &target})
    if (auto st = CheckVolumeName(*n); !st) return st;
  if (auto st = volumeUnused(ctx, c, source); !st) return st;
  if (auto j = GetJSON(ctx, c, "/volumes/" + EscapePathSegment(source)); !j) return Fail(j.error());
  // Creating a volume under an existing name succeeds and returns the existing one, so without
  // this check the copy would mix into it and a failure would delete it. Not found is the one
  // error that lets the clone go on.
  if (auto j = GetJSON(ctx, c, "/volumes/" + EscapePathSegment(target)); j) {
    return Failf("target volume {} already exists", Quote(target));
  } else if (!j.error().Is(ErrNotFound)) {
    return Fail(j.error());
  }
  if (auto st = CreateVolume(ctx, c, target, "", {{std::string(kLabelClonedFrom), source}}); !st)
    return st;
  bool complete = false;
  // Declared first so it runs last: after both helpers are gone.
  ScopeExit drop([&c, &target, &complete] {
    if (complete) return;
    // A fresh context lets the removal run even when the caller's own was cancelled, with two
    // minutes as its bound.
    auto [bg, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
    (void)RemoveVolume(bg, c, target, true);
    cancel();
  });
  Helper src{c, ""};
  if (auto st = volumeFileContainer(ctx, c, source, true, false, src); !st) return st;
  Helper dst{c, ""};
  if (auto st = volumeFileContainer(ctx, c, target, false, false, dst); !st) return st;
  // The "/." asks for the contents of the folder instead of the folder itself, so they land
  // directly in the target's root.
  auto body = archiveOut(ctx, c, src.id, "/data/.");
  if (!body) return Fail(body.error());
  // Connects the two transfers: the checker writes while archiveIn reads on this thread, so the
  // archive need not fit in memory.
  auto pipe = std::make_shared<Pipe>();
  std::optional<Error> refused;
  tar::ReadFunc from = [&body](char* buf, size_t n) { return (*body)->Read(buf, n); };
  std::thread checker([&] {
    auto st = checkCloneEntries(
        from, [&pipe](std::string_view d) { return pipe->Write(d); }, refused);
    // Passes a failure to the reading side, so the extraction sees an error and does not take a
    // shortened archive for a complete one.
    pipe->CloseWrite(st ? std::nullopt : std::optional<Error>(st.error()));
  });
  auto st = archiveIn(ctx, c, dst.id, "/data", true,
                      [&pipe](char* buf, size_t n) { return pipe->Read(buf, n); });
  // Closed before the join: if archiveIn returned early nobody drains the pipe, and a checker
  // waiting to write could keep the join from ending.
  pipe->CloseRead();
  checker.join();
  // The checker reads from this stream, so it is released only after the thread has ended.
  body->reset();
  // Comes before the status of archiveIn, which in this case reports just the consequence of the
  // stop. The join above makes reading `refused` here free of a race.
  if (refused) return Fail(*refused);
  if (!st) return st;
  complete = true;
  return Ok();
}

}  // namespace vl::agent::docker
