#pragma once
// Tar archives read and written as streams: ustar headers, with POSIX pax
// extended headers for what ustar cannot hold (long names, large sizes). The
// reader also takes the GNU long-name entries some producers write.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl::tar {

// Reads up to n bytes; 0 at the end of the input.
using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;
// Writes all of the bytes or fails.
using WriteFunc = std::function<Status(std::string_view data)>;

inline constexpr char kTypeReg = '0';
inline constexpr char kTypeLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeChar = '3';
inline constexpr char kTypeBlock = '4';
inline constexpr char kTypeDir = '5';
inline constexpr char kTypeFifo = '6';

struct Header {
  std::string Name;
  std::string Linkname;
  char Typeflag = kTypeReg;
  int64_t Mode = 0;  // permission (and set-id) bits
  int64_t Uid = 0, Gid = 0;
  int64_t Size = 0;
  int64_t ModTime = 0;  // Unix seconds
  std::string Uname, Gname;
  // Extended records other than path, linkpath and size (written as given, read
  // as found).
  std::map<std::string, std::string> PAXRecords;
};

// The blocks that end an archive: two of 512 zero bytes.
inline constexpr size_t kEndSize = 1024;

class Writer {
 public:
  explicit Writer(WriteFunc w) : w_(std::move(w)) {}
  // Ends the previous entry (failing when it is short of its size) and writes
  // the header, preceded by a pax header when needed.
  Status WriteHeader(const Header& h);
  // Content of the current entry; more than its size is an error.
  Status Write(std::string_view data);
  // Ends the last entry and writes the end blocks. Nothing may follow.
  Status Close();

 private:
  Status finishEntry();
  Status raw(std::string_view data);
  WriteFunc w_;
  int64_t left_ = 0;
  int64_t pad_ = 0;
  bool closed_ = false;
};

class Reader {
 public:
  explicit Reader(ReadFunc r) : r_(std::move(r)) {}
  // The next entry's header (skipping what is left of the current entry), or
  // nullopt at the end of the archive (the end blocks, or a clean end of input
  // between entries).
  Result<std::optional<Header>> Next();
  // Content of the current entry; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);

 private:
  Status readFull(char* buf, size_t n, bool* cleanEOF);
  Status skip(int64_t n);
  ReadFunc r_;
  int64_t left_ = 0;
  int64_t pad_ = 0;
  bool done_ = false;
};

// Copies a reader's current entry into a writer's (after WriteHeader).
Status CopyEntry(Reader& r, Writer& w);

}  // namespace vl::tar
