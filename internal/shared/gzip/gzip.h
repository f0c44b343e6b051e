#pragma once
// gzip streams (RFC 1952) through zlib: a bounded reader for untrusted input,
// a writer of a whole text and one of a stream made piece by piece. The reader
// stops at its output cap, so a small bomb never inflates past what the caller
// allows. Each object is for one thread at a time.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl::gzip {

// The input is not a gzip stream, or it is corrupt.
inline const Error ErrFormat = Error::Fixed("not a valid gzip stream");
// More output than the cap allows.
inline const Error ErrTooLarge = Error::Fixed("gzip stream inflates past its limit");

// Whether the text begins with the gzip magic bytes.
bool Looks(std::string_view data);

// Inflates one in-memory stream piece by piece; `max_out` bounds everything it
// gives. Concatenated members are read as one stream, as gzip does.
class Reader {
 public:
  Reader(std::string_view input, size_t max_out);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Up to n bytes; 0 at the clean end of the stream.
  Result<size_t> Read(char* buf, size_t n);
  size_t Total() const { return total_; }

  struct State;

 private:
  std::unique_ptr<State> st_;
  size_t max_out_;
  size_t total_ = 0;
  bool done_ = false;
};

// Compresses a stream as it is made (an answer sent while it is read): what
// zlib has ready after each piece is appended to the caller's string, so the
// output is held no longer than the input.
class Writer {
 public:
  // zlib's level: 1 is the fastest, 9 the smallest.
  explicit Writer(int level = 1);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Appends to `out` what is ready of `data`'s compressed form (zlib keeps
  // some back for the next piece).
  void Write(std::string_view data, std::string& out);
  // Appends the rest and the trailer; nothing may be written after it.
  void Finish(std::string& out);
  size_t TotalIn() const;
  size_t TotalOut() const;

  struct State;

 private:
  void run(std::string_view data, int flush, std::string& out);
  std::unique_ptr<State> st_;
};

// The whole inflated text, at most `max_out` bytes of it.
Result<std::string> Inflate(std::string_view input, size_t max_out);
// A gzip stream of `data` at zlib's `level` (-1: its default).
std::string Deflate(std::string_view data, int level = -1);

}  // namespace vl::gzip
