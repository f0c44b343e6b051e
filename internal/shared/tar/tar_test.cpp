// Archives checked against GNU tar, which reads what we write and writes what
// we read.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/shared/tar/tar.h"
#include "internal/shared/testsupport/shell_output.h"

namespace vl::tar {
namespace {

using testsupport::ShellOutput;

// A temporary directory that lives as long as the object; mkdtemp fills in the template's X's in
// place.
struct Dir {
  std::string path;
  Dir() {
    char t[] = "/tmp/vl-tar-XXXXXX";
    path = mkdtemp(t);
  }
  ~Dir() { (void)std::system(("rm -rf " + path).c_str()); }
};

// Holds s by reference, so the string must outlive the reader. The position is shared because
// copying a std::function copies its target, and the copies must advance together. Once the string
// is used up, k is 0, which signals the end of input.
ReadFunc stringReader(const std::string& s) {
  auto pos = std::make_shared<size_t>(0);
  return [&s, pos](char* b, size_t n) -> Result<size_t> {
    size_t k = std::min(n, s.size() - *pos);
    std::copy_n(s.data() + *pos, k, b);
    *pos += k;
    return k;
  };
}

// An error also ends the loop and returns what was read so far, so the caller sees it as a content
// mismatch.
std::string readAll(Reader& r) {
  std::string out;
  char buf[100];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(TarTest, WrittenArchiveReadsBackAndWithGNUTar) {
  Dir d;
  std::string out;
  Writer w([&](std::string_view s) -> Status {
    out.append(s);
    return Ok();
  });
  // 129 bytes, past the 100 of the name field, so the path travels in a pax record; the 150-byte
  // link target below does the same.
  const std::string longName = std::string(120, 'n') + "/file.txt";
  Header dir{.Name = "a/", .Typeflag = kTypeDir, .Mode = 0755, .ModTime = 1700000000};
  Header file{.Name = longName,
              .Typeflag = kTypeReg,
              .Mode = 0640,
              .Uid = 999,
              .Gid = 998,
              .Size = 5,
              .ModTime = 1700000000};
  Header link{
      .Name = "a/l", .Linkname = std::string(150, 't'), .Typeflag = kTypeSymlink, .Mode = 0777};
  ASSERT_TRUE(w.WriteHeader(dir));
  ASSERT_TRUE(w.WriteHeader(file));
  // Seven bytes against a size of 5 are refused whole, which leaves room for the write that
  // follows.
  EXPECT_FALSE(w.Write("toolong"));
  ASSERT_TRUE(w.Write("hello"));
  ASSERT_TRUE(w.WriteHeader(link));
  ASSERT_TRUE(w.Close());
  // Ten blocks here: one for the directory, four for the file (pax header, records, header,
  // content), three for the link and two at the end.
  EXPECT_EQ(out.size() % 512, 0u);

  Reader r(stringReader(out));
  auto h = r.Next();
  ASSERT_TRUE(h && *h);
  EXPECT_EQ((*h)->Name, "a/");
  EXPECT_EQ((*h)->Typeflag, kTypeDir);
  h = r.Next();
  ASSERT_TRUE(h && *h);
  EXPECT_EQ((*h)->Name, longName);
  EXPECT_EQ((*h)->Uid, 999);
  EXPECT_EQ((*h)->Mode, 0640);
  EXPECT_EQ(readAll(r), "hello");
  // Has to skip the 507 padding bytes after "hello" to find this header.
  h = r.Next();
  ASSERT_TRUE(h && *h);
  EXPECT_EQ((*h)->Linkname, std::string(150, 't'));
  // A success holding no header is the end of the archive, as distinct from an error.
  h = r.Next();
  ASSERT_TRUE(h);
  EXPECT_FALSE(*h);

  std::ofstream(d.path + "/x.tar", std::ios::binary) << out;
  std::string listing = ShellOutput("tar -tvf " + d.path + "/x.tar --numeric-owner 2>&1");
  EXPECT_NE(listing.find(longName), std::string::npos) << listing;
  EXPECT_NE(listing.find("999/998"), std::string::npos) << listing;
  EXPECT_EQ(ShellOutput("tar -xOf " + d.path + "/x.tar " + longName), "hello");
}

TEST(TarTest, ReadsGNUAndPaxArchivesOfGNUTar) {
  // The 130-byte directory name makes gnu emit a long-name entry and pax an extended header. Plain
  // ustar cannot store a component that long, so it gets a short name.
  for (const char* format : {"gnu", "pax", "ustar"}) {
    Dir d;
    const std::string name = std::string(format) == "ustar" ? "short" : std::string(130, 'x');
    ASSERT_EQ(std::system(("mkdir -p " + d.path + "/src/" + name + " && printf abc > " + d.path +
                           "/src/" + name + "/f && tar -C " + d.path + "/src --format=" + format +
                           " -cf " + d.path + "/a.tar " + name)
                              .c_str()),
              0);
    std::ifstream in(d.path + "/a.tar", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    Reader r(stringReader(data));
    std::vector<std::string> names;
    std::string content;
    for (;;) {
      auto h = r.Next();
      ASSERT_TRUE(h) << format << ": " << h.error().Message();
      if (!*h) break;
      names.push_back((*h)->Name);
      if ((*h)->Typeflag == kTypeReg) content = readAll(r);
    }
    // Directories are stored with a trailing slash, ahead of the files in them.
    EXPECT_EQ(names, (std::vector<std::string>{name + "/", name + "/f"})) << format;
    EXPECT_EQ(content, "abc") << format;
  }
}

TEST(TarTest, BrokenInputFails) {
  std::string out;
  Writer w([&](std::string_view s) -> Status {
    out.append(s);
    return Ok();
  });
  ASSERT_TRUE(w.WriteHeader({.Name = "f", .Size = 1000}));
  ASSERT_TRUE(w.Write(std::string(1000, 'z')));
  ASSERT_TRUE(w.Close());
  // Cut inside the content: the entry's read fails rather than ending short.
  std::string cut = out.substr(0, 700);
  Reader r(stringReader(cut));
  // The cut leaves the 512-byte header whole and 188 bytes of content, so Next succeeds and the
  // second Read is the one that fails.
  auto h = r.Next();
  ASSERT_TRUE(h && *h);
  char buf[2000];
  size_t total = 0;
  bool failed = false;
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_TRUE(failed);
  EXPECT_LT(total, 1000u);
  // A corrupted checksum.
  std::string bad = out;
  // Raises the byte sum by one while the stored checksum stays the same.
  bad[0] = 'g';
  Reader r2(stringReader(bad));
  EXPECT_FALSE(r2.Next());
  // Writing fewer bytes than announced fails at the next header.
  Writer w2([](std::string_view) -> Status { return Ok(); });
  ASSERT_TRUE(w2.WriteHeader({.Name = "f", .Size = 10}));
  ASSERT_TRUE(w2.Write("abc"));
  // Seven bytes are still owed, and Close applies the same check as WriteHeader.
  EXPECT_FALSE(w2.Close());
}

}  // namespace
}  // namespace vl::tar
