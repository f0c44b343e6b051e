#pragma once
// gzip streams (RFC 1952) through zlib: a bounded reader for untrusted input
// and a writer. The reader stops at its output cap, so a small bomb never
// inflates past what the caller allows.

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

// The whole inflated text, at most `max_out` bytes of it.
Result<std::string> Inflate(std::string_view input, size_t max_out);
// A gzip stream of `data` at the default level.
std::string Deflate(std::string_view data);

}  // namespace vl::gzip
