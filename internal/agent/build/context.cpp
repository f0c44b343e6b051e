// Path rules, .dockerignore and the context archive.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/agent/build/build.h"
#include "internal/agent/docker/volume_files.h"
#include "internal/shared/files/files.h"
#include "internal/shared/tar/tar.h"
#include "internal/shared/text/quote.h"

namespace vl::agent::build {

namespace fs = std::filesystem;

// Trims the outer whitespace and puts "./" in front before cleaning, so "  app/web " goes in as
// "./app/web" and comes out as "app/web". Blank input gives ".", the root itself.
std::string cleanRel(std::string_view p) {
  auto b = p.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return ".";
  auto e = p.find_last_not_of(" \t\r\n\v\f");
  return docker::cleanPath("./" + std::string(p.substr(b, e - b + 1)));
}

// Resolves links and ".." in both paths on disk before comparing them, so a link can't hide where
// it leads. Both must exist, and the result is the resolved path, not base joined with rel.
vl::Result<std::string> resolveInside(const std::string& base, const std::string& rel) {
  std::error_code ec;
  auto rb = fs::canonical(base, ec);
  if (ec) return Fail(Error(ec.message()));
  // Joining an absolute rel replaces base altogether; the prefix test below then judges the result
  // like any other path.
  auto rp = fs::canonical(fs::path(base) / rel, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory)
      return Failf("{} not found in the repository", Quote(rel));
    return Fail(Error(ec.message()));
  }
  const std::string b = rb.string(), r = rp.string();
  // The added slash keeps siblings apart: with base "/w/src", the path "/w/src2" shares the text
  // but not the folder. The base itself is accepted.
  if (r != b && !r.starts_with(b + "/"))
    return Failf("{} points outside the repository", Quote(rel));
  return r;
}

// Returns the patterns in file order, which matters because later ones can override earlier ones.
// Comments and blank lines are dropped, and a leading "!" is kept for Compile.
vl::Result<std::vector<std::string>> readDockerignore(const std::string& contextDir) {
  const std::string path = contextDir + "/.dockerignore";
  // Not followed: a link (to /dev/zero, or out of the checkout) or a device is refused,
  // and the file is read whole only up to a cap.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Having no .dockerignore is normal and means nothing is ignored.
    if (errno == ENOENT) return std::vector<std::string>{};
    return Failf("open {}: {}", path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error("failed to read .dockerignore: not a regular file"));
  auto text = files::ReadFile(path, kMaxDockerignoreBytes);
  if (!text) return Fail(Wrap(text.error(), "failed to read .dockerignore"));
  std::istringstream in(*text);
  std::vector<std::string> out;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // A UTF-8 byte order mark can stand just at the start of the file; left in, it would become
    // part of the first pattern or hide a "#".
    if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    first = false;
    // Tested before trimming, so a line with spaces before "#" is a pattern, not a comment.
    if (!line.empty() && line.front() == '#') continue;
    auto trim = [](std::string s) {
      auto b = s.find_first_not_of(" \t\r\n\v\f");
      if (b == std::string::npos) return std::string();
      auto e = s.find_last_not_of(" \t\r\n\v\f");
      return s.substr(b, e - b + 1);
    };
    // Also removes the "\r" that getline leaves on lines ending in CRLF.
    std::string p = trim(line);
    if (p.empty()) continue;
    bool invert = p.front() == '!';
    // Trimmed again so that "! keep" and "!keep" mean the same.
    if (invert) p = trim(p.substr(1));
    // A bare "!" has nothing to clean and goes on as "!", which Compile rejects with an error.
    if (!p.empty()) {
      p = docker::cleanPath(p);
      // Walk's names have no leading slash, so "/build" must become "build" to match. The size
      // test leaves a lone "/" as it is.
      if (p.size() > 1 && p.front() == '/') p.erase(0, 1);
    }
    out.push_back(invert ? "!" + p : p);
  }
  return out;
}

// A pattern is a list of steps matched by following every possible position
// at once, so the work is the pattern's length times the path's, whatever the
// pattern: no backtracking and no recursion on outside input.
struct IgnoreMatcher::Pattern {
  // kSplit consumes nothing: it leads into the any-run and "/" after it, or past both.
  enum class Kind : unsigned char { kByte, kAnyByte, kClass, kRun, kAnyRun, kSplit };
  struct Step {
    Kind kind = Kind::kByte;
    char byte = 0;
    bool negated = false;
    // Inclusive pairs; a single character c is stored as (c, c).
    std::vector<std::pair<unsigned char, unsigned char>> ranges;  // kClass

    // Whether this step can consume the byte c. "?" and "*" stop at "/", while "**" crosses it.
    // Bytes are compared unsigned, so values above 127 keep their order in class ranges.
    bool Takes(unsigned char c) const {
      switch (kind) {
        case Kind::kByte:
          return c == static_cast<unsigned char>(byte);
        case Kind::kAnyByte:
        case Kind::kRun:
          return c != '/';
        case Kind::kAnyRun:
          return true;
        case Kind::kSplit:
          return false;
        case Kind::kClass: {
          bool in = std::any_of(ranges.begin(), ranges.end(),
                                [c](const auto& r) { return c >= r.first && c <= r.second; });
          return in != negated;
        }
      }
      return false;
    }
  };
  // Position i in a state list means that steps before i are done and step i comes next; position
  // steps.size() means the whole pattern has matched.
  std::vector<Step> steps;
  bool exclusion = false;

  // "[...]" from just after "[" to its "]": ranges, "^" to negate, "\" to escape.
  static Status compileClass(std::string_view body, Step& step) {
    step.kind = Kind::kClass;
    size_t i = 0;
    if (i < body.size() && body[i] == '^') {
      step.negated = true;
      ++i;
    }
    // Reads one character, stepping over an escaping backslash. The caller must make sure that i
    // is still inside the body.
    auto next = [&](unsigned char& out) {
      if (body[i] == '\\' && i + 1 < body.size()) ++i;
      out = static_cast<unsigned char>(body[i++]);
    };
    while (i < body.size()) {
      unsigned char lo = 0, hi = 0;
      next(lo);
      hi = lo;
      // "-" makes a range only when a character follows it. In "a-" it is a plain character, so
      // the class holds "a" and "-".
      if (i + 1 < body.size() && body[i] == '-') {
        ++i;
        next(hi);
        if (hi < lo) return Fail(Error("syntax error in pattern: invalid range in a class"));
      }
      step.ranges.emplace_back(lo, hi);
    }
    return Ok();
  }

  // Closes `states` over the steps that may match nothing; every such edge
  // leads forward, so one ascending pass is enough.
  void close(std::vector<char>& states) const {
    for (size_t i = 0; i < steps.size(); ++i) {
      if (!states[i]) continue;
      // A split at i is followed by the any-run at i + 1 and the slash at i + 2, so i + 3 is the
      // step after the group. Compile pushes the three together, which keeps the index within
      // states.
      if (steps[i].kind == Kind::kSplit) states[i + 3] = 1;
      if (steps[i].kind == Kind::kRun || steps[i].kind == Kind::kAnyRun ||
          steps[i].kind == Kind::kSplit)
        states[i + 1] = 1;
    }
  }

  // Whether the pattern matches the path or one of its parent directories.
  bool Matches(std::string_view path) const {
    const size_t n = steps.size();
    std::vector<char> cur(n + 1, 0), next(n + 1, 0);
    cur[0] = 1;
    close(cur);
    for (size_t pos = 0; pos < path.size(); ++pos) {
      // Pattern "build" is complete after five bytes of "build/deep/out.bin", and the "/" shows
      // that those bytes are a whole directory name. The pos test keeps the empty text before a
      // leading slash from counting as a parent.
      if (path[pos] == '/' && pos > 0 && cur[n]) return true;  // a parent matched
      std::fill(next.begin(), next.end(), 0);
      bool any = false;
      for (size_t i = 0; i < n; ++i) {
        if (!cur[i] || !steps[i].Takes(static_cast<unsigned char>(path[pos]))) continue;
        any = true;
        // A run stays on its own step to take more bytes; close then adds the position after it,
        // for the case where the run ends here.
        if (steps[i].kind == Kind::kRun || steps[i].kind == Kind::kAnyRun)
          next[i] = 1;
        else
          next[i + 1] = 1;
      }
      // No position survived this byte, so no later byte can revive the match.
      if (!any) return false;
      close(next);
      cur.swap(next);
    }
    return cur[n] != 0;
  }
};

// Translates each pattern into steps and keeps their order. One malformed pattern fails the whole
// list, so no partial matcher is returned.
vl::Result<IgnoreMatcher> IgnoreMatcher::Compile(const std::vector<std::string>& patterns) {
  using Kind = Pattern::Kind;
  IgnoreMatcher m;
  for (std::string p : patterns) {
    auto pat = std::make_shared<Pattern>();
    if (!p.empty() && p.front() == '!') {
      pat->exclusion = true;
      p.erase(0, 1);
      // Tells the walk that something inside an ignored directory may still be wanted, so it has
      // to look there.
      m.exceptions_ = true;
      if (p.empty()) return Fail(Error("illegal exclusion pattern: \"!\""));
    }
    auto& steps = pat->steps;
    for (size_t i = 0; i < p.size(); ++i) {
      char ch = p[i];
      Pattern::Step step;
      if (ch == '*') {
        if (i + 1 < p.size() && p[i + 1] == '*') {
          ++i;
          // The slash after "**" belongs to the optional group built below; left in the pattern,
          // it would demand a second slash.
          if (i + 1 < p.size() && p[i + 1] == '/') ++i;
          step.kind = Kind::kAnyRun;
          // The group is also used when no slash follows "**": "a**b" matches "ab" and "ax/b" but
          // not "axb". At the end of a pattern a plain any-run suffices.
          if (i + 1 < p.size()) {
            // Any run of whole directories, or none: "(.*/)?".
            steps.push_back(Pattern::Step{.kind = Kind::kSplit});
            // The order of split, run and slash is what close counts on. The slash is left in step
            // and pushed at the bottom of the loop.
            steps.push_back(step);
            step = Pattern::Step{};
            step.byte = '/';
          }
        } else {
          step.kind = Kind::kRun;
        }
      } else if (ch == '?') {
        step.kind = Kind::kAnyByte;
      } else if (ch == '[') {
        size_t j = p.find(']', i + 1);
        if (j == std::string::npos) return Fail(Error("syntax error in pattern"));
        if (auto s = Pattern::compileClass(std::string_view(p).substr(i + 1, j - i - 1), step); !s)
          return Fail(s.error());
        i = j;
      } else if (ch == '\\') {
        // A backslash at the very end has nothing to escape and adds no step.
        if (i + 1 >= p.size()) continue;
        step.byte = p[++i];
      } else {
        step.byte = ch;
      }
      steps.push_back(std::move(step));
    }
    m.patterns_.push_back(pat);
  }
  return m;
}

// The last pattern that applies decides. For "src/keep", the list "src", "!src/keep" first sets
// matched and then clears it; another "src/keep" after them sets it again.
bool IgnoreMatcher::Matches(const std::string& path) const {
  bool matched = false;
  for (const auto& p : patterns_) {
    // Skips patterns that couldn't change the verdict: a plain one when already matched, an
    // exclusion when not.
    if (p->exclusion != matched) continue;
    if (p->Matches(path)) matched = !p->exclusion;
  }
  return matched;
}

namespace {

// Depth first with an explicit stack of open directories and one heap buffer for
// file contents: a repository can nest as deep as it likes, and the walk runs on
// small agent thread stacks.
struct Walk {
  const std::function<Status(std::string_view)>& w;
  tar::Writer tw;
  // A reference to the caller's string, which must outlive the walk.
  const std::string& root;
  std::optional<IgnoreMatcher> matcher;
  // Paths packed even if a pattern ignores them. They are compared as exact text, so they must be
  // clean and relative to the root.
  std::vector<std::string> always;
  // modTime is stamped on all entries in place of the files' own times, so equal trees give equal
  // archives. A limit of zero or less means none, and total counts regular file bytes so far.
  int64_t modTime, limit, total = 0;
  std::vector<char> buf = std::vector<char>(size_t{64} << 10);

  // One level of the walk: next is the index of the name to visit when control returns to this
  // directory.
  struct Dir {
    std::string rel;
    std::vector<std::string> names;  // sorted
    size_t next = 0;
  };

  bool alwaysIncluded(const std::string& name) const {
    return std::find(always.begin(), always.end(), name) != always.end();
  }
  // Finds out whether an ignored directory holds a file that must be packed anyway. The slash
  // keeps "build" from claiming "builder/Dockerfile".
  bool alwaysBelow(const std::string& dir) const {
    for (const auto& a : always)
      if (a.starts_with(dir + "/")) return true;
    return false;
  }

  // Reads all names at once and closes the directory before returning, so a deep walk doesn't hold
  // one descriptor per level.
  vl::Result<Dir> open(std::string rel) const {
    Dir d{std::move(rel), {}, 0};
    std::error_code ec;
    for (fs::directory_iterator it(d.rel.empty() ? root : root + "/" + d.rel, ec), end;
         !ec && it != end; it.increment(ec))
      d.names.push_back(it->path().filename().string());
    if (ec) return Fail(Error(ec.message()));
    // The file system gives names in no fixed order; sorting makes the archive repeatable.
    std::sort(d.names.begin(), d.names.end());
    return d;
  }

  // The header has already promised size bytes, so exactly that many must follow. Data appended
  // since is left out, and a file that became shorter is an error.
  Status copyFile(const std::string& full, int64_t size) {
    std::ifstream in(full, std::ios::binary);
    if (!in) return Failf("open {}: {}", full, std::strerror(errno));
    int64_t left = size;
    while (left > 0) {
      in.read(buf.data(), static_cast<std::streamsize>(
                              std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
      auto got = in.gcount();
      if (got <= 0) return Failf("read {}: file changed while archiving", full);
      if (auto s = tw.Write(std::string_view(buf.data(), static_cast<size_t>(got))); !s) return s;
      left -= got;
    }
    return Ok();
  }

  // One entry of a directory; `enter` is set when the walk goes on inside it.
  Status entry(const std::string& name, bool& enter) {
    enter = false;
    std::string full = root + "/" + name;
    struct stat st {};
    // lstat describes a link itself, so links are archived as links and the walk doesn't follow
    // them.
    if (::lstat(full.c_str(), &st) != 0) return Failf("lstat {}: {}", full, std::strerror(errno));
    const bool isDir = S_ISDIR(st.st_mode);
    if (matcher && !alwaysIncluded(name) && matcher->Matches(name)) {
      // An ignored directory gets no header, but is still entered when an exception or a required
      // file might lie below. Otherwise it is skipped whole, which spares reading large ignored
      // trees.
      enter = isDir && (matcher->HasExceptions() || alwaysBelow(name));
      return Ok();
    }
    tar::Header h;
    h.Name = name;
    h.Mode = st.st_mode & 07777;
    h.ModTime = modTime;
    if (S_ISLNK(st.st_mode)) {
      h.Typeflag = tar::kTypeSymlink;
      std::error_code lec;
      h.Linkname = fs::read_symlink(full, lec).string();
      if (lec) return Fail(Error(lec.message()));
    } else if (isDir) {
      h.Typeflag = tar::kTypeDir;
      h.Name += "/";
    } else if (S_ISREG(st.st_mode)) {
      h.Typeflag = tar::kTypeReg;
      h.Size = st.st_size;
      // Checked before the header is written, so the file that crosses the limit adds nothing to
      // the stream. Links and directories don't count.
      total += st.st_size;
      if (limit > 0 && total > limit)
        return Fail(Error(fmt::format("{} (more than {} MB) — exclude what the build doesn't "
                                      "need with a .dockerignore",
                                      ErrContextTooLarge.Message(), limit >> 20))
                        .Also(ErrContextTooLarge));
    } else {
      return Ok();  // devices, pipes, sockets
    }
    if (auto s = tw.WriteHeader(h); !s) return s;
    if (h.Typeflag == tar::kTypeReg) {
      if (auto s = copyFile(full, h.Size); !s) return s;
    }
    // Set after the header is written, so a directory precedes its contents in the archive.
    enter = isDir;
    return Ok();
  }

  // The top of the stack is the directory being read. Entering a subdirectory pushes it, and its
  // parent resumes at next once it is popped.
  Status run() {
    std::vector<Dir> stack;
    auto top = open("");
    if (!top) return Fail(top.error());
    stack.push_back(std::move(*top));
    while (!stack.empty()) {
      Dir& d = stack.back();
      if (d.next == d.names.size()) {
        stack.pop_back();
        continue;
      }
      const std::string& n = d.names[d.next++];
      std::string name = d.rel.empty() ? n : d.rel + "/" + n;
      bool enter = false;
      if (auto s = entry(name, enter); !s) return s;
      if (!enter) continue;
      auto sub = open(std::move(name));  // invalidates `d`
      if (!sub) return Fail(sub.error());
      stack.push_back(std::move(*sub));
    }
    return Ok();
  }
};

}  // namespace

// Reads and compiles the ignore rules before the walk, so a bad .dockerignore fails before any
// entry is written. If the walk fails, the archive is left without its closing part and the caller
// must discard what w received.
Status writeContextTar(const std::function<Status(std::string_view)>& w,
                       const std::string& contextDir, const std::string& dockerfile,
                       int64_t modTime, int64_t limit) {
  auto patterns = readDockerignore(contextDir);
  if (!patterns) return Fail(patterns.error());
  Walk walk{
      w,       tar::Writer(w), contextDir, std::nullopt, {".dockerignore", cleanRel(dockerfile)},
      modTime, limit};
  if (!patterns->empty()) {
    auto m = IgnoreMatcher::Compile(*patterns);
    if (!m) return Fail(Wrap(m.error(), "invalid .dockerignore"));
    walk.matcher = std::move(*m);
  }
  if (auto s = walk.run(); !s) return s;
  // Writes the end of the archive; its status matters because the last writes to w can fail too.
  return walk.tw.Close();
}

}  // namespace vl::agent::build
