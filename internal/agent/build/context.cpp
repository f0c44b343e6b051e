// Path rules, .dockerignore and the context archive.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/agent/build/build.h"
#include "internal/agent/docker/volume_files.h"
#include "internal/shared/tar/tar.h"
#include "internal/shared/text/quote.h"

namespace vl::agent::build {

namespace fs = std::filesystem;

std::string cleanRel(std::string_view p) {
  auto b = p.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return ".";
  auto e = p.find_last_not_of(" \t\r\n\v\f");
  return docker::cleanPath("./" + std::string(p.substr(b, e - b + 1)));
}

vl::Result<std::string> resolveInside(const std::string& base, const std::string& rel) {
  std::error_code ec;
  auto rb = fs::canonical(base, ec);
  if (ec) return Fail(Error(ec.message()));
  auto rp = fs::canonical(fs::path(base) / rel, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory)
      return Failf("{} not found in the repository", Quote(rel));
    return Fail(Error(ec.message()));
  }
  const std::string b = rb.string(), r = rp.string();
  if (r != b && !r.starts_with(b + "/"))
    return Failf("{} points outside the repository", Quote(rel));
  return r;
}

vl::Result<std::vector<std::string>> readDockerignore(const std::string& contextDir) {
  const std::string path = contextDir + "/.dockerignore";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Failf("open {}: {}", path, std::strerror(errno));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::vector<std::string> out;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    first = false;
    if (!line.empty() && line.front() == '#') continue;
    auto trim = [](std::string s) {
      auto b = s.find_first_not_of(" \t\r\n\v\f");
      if (b == std::string::npos) return std::string();
      auto e = s.find_last_not_of(" \t\r\n\v\f");
      return s.substr(b, e - b + 1);
    };
    std::string p = trim(line);
    if (p.empty()) continue;
    bool invert = p.front() == '!';
    if (invert) p = trim(p.substr(1));
    if (!p.empty()) {
      p = docker::cleanPath(p);
      if (p.size() > 1 && p.front() == '/') p.erase(0, 1);
    }
    out.push_back(invert ? "!" + p : p);
  }
  if (in.bad()) return Fail(Error("failed to read .dockerignore: read error"));
  return out;
}

struct IgnoreMatcher::Pattern {
  std::regex re;
  bool exclusion = false;
};

vl::Result<IgnoreMatcher> IgnoreMatcher::Compile(const std::vector<std::string>& patterns) {
  IgnoreMatcher m;
  for (std::string p : patterns) {
    auto pat = std::make_shared<Pattern>();
    if (!p.empty() && p.front() == '!') {
      pat->exclusion = true;
      p.erase(0, 1);
      m.exceptions_ = true;
      if (p.empty()) return Fail(Error("illegal exclusion pattern: \"!\""));
    }
    std::string re = "^";
    for (size_t i = 0; i < p.size(); ++i) {
      char ch = p[i];
      if (ch == '*') {
        if (i + 1 < p.size() && p[i + 1] == '*') {
          ++i;
          if (i + 1 < p.size() && p[i + 1] == '/') ++i;
          re += i + 1 >= p.size() ? ".*" : "(.*/)?";
        } else {
          re += "[^/]*";
        }
      } else if (ch == '?') {
        re += "[^/]";
      } else if (ch == '[') {
        size_t j = p.find(']', i + 1);
        if (j == std::string::npos) return Fail(Error("syntax error in pattern"));
        std::string cls = p.substr(i + 1, j - i - 1);
        re += "[" + cls + "]";
        i = j;
      } else if (ch == '\\') {
        if (i + 1 < p.size()) re += "\\" + std::string(1, p[++i]);
      } else if (std::strchr(".+()|{}$^", ch)) {
        re += "\\" + std::string(1, ch);
      } else {
        re += ch;
      }
    }
    re += "$";
    try {
      pat->re = std::regex(re, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      return Fail(Errorf("syntax error in pattern: {}", e.what()));
    }
    m.patterns_.push_back(pat);
  }
  return m;
}

bool IgnoreMatcher::Matches(const std::string& path) const {
  bool matched = false;
  auto slash = path.rfind('/');
  std::vector<std::string> parents;
  if (slash != std::string::npos) {
    std::string parent = path.substr(0, slash);
    size_t i = 0;
    while (true) {
      size_t j = parent.find('/', i);
      parents.push_back(parent.substr(0, j));
      if (j == std::string::npos) break;
      i = j + 1;
    }
  }
  for (const auto& p : patterns_) {
    if (p->exclusion != matched) continue;
    bool m = std::regex_match(path, p->re);
    for (size_t i = 0; !m && i < parents.size(); ++i) m = std::regex_match(parents[i], p->re);
    if (m) matched = !p->exclusion;
  }
  return matched;
}

namespace {

struct Walk {
  const std::function<Status(std::string_view)>& w;
  tar::Writer tw;
  const std::string& root;
  std::optional<IgnoreMatcher> matcher;
  std::vector<std::string> always;
  int64_t modTime, limit, total = 0;

  bool alwaysIncluded(const std::string& name) const {
    return std::find(always.begin(), always.end(), name) != always.end();
  }
  bool alwaysBelow(const std::string& dir) const {
    for (const auto& a : always)
      if (a.starts_with(dir + "/")) return true;
    return false;
  }

  Status dir(const std::string& rel) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(rel.empty() ? root : root + "/" + rel, ec), end;
         !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) return Fail(Error(ec.message()));
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string name = rel.empty() ? n : rel + "/" + n;
      std::string full = root + "/" + name;
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) return Failf("lstat {}: {}", full, std::strerror(errno));
      const bool isDir = S_ISDIR(st.st_mode);
      bool skip = matcher && !alwaysIncluded(name) && matcher->Matches(name);
      if (skip) {
        if (isDir && (matcher->HasExceptions() || alwaysBelow(name))) {
          if (auto s = dir(name); !s) return s;
        }
        continue;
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
        total += st.st_size;
        if (limit > 0 && total > limit)
          return Fail(Error(fmt::format("{} (more than {} MB) — exclude what the build doesn't "
                                        "need with a .dockerignore",
                                        ErrContextTooLarge.Message(), limit >> 20))
                          .Also(ErrContextTooLarge));
      } else {
        continue;  // devices, pipes, sockets
      }
      if (auto s = tw.WriteHeader(h); !s) return s;
      if (h.Typeflag == tar::kTypeReg) {
        std::ifstream in(full, std::ios::binary);
        if (!in) return Failf("open {}: {}", full, std::strerror(errno));
        char buf[65536];
        int64_t left = h.Size;
        while (left > 0) {
          in.read(buf, static_cast<std::streamsize>(std::min<int64_t>(left, sizeof buf)));
          auto got = in.gcount();
          if (got <= 0) return Failf("read {}: file changed while archiving", full);
          if (auto s = tw.Write(std::string_view(buf, static_cast<size_t>(got))); !s) return s;
          left -= got;
        }
      }
      if (isDir) {
        if (auto s = dir(name); !s) return s;
      }
    }
    return Ok();
  }
};

}  // namespace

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
  if (auto s = walk.dir(""); !s) return s;
  return walk.tw.Close();
}

}  // namespace vl::agent::build
