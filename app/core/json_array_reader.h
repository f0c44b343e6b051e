#pragma once
// Splits a JSON array that arrives in pieces (a list answer as it comes off
// the network) into the texts of its elements, so that a long list is decoded
// element by element and never held as one body or one JSON tree. Called by
// the API client's stream decoder, on its worker thread; one object per
// answer, for one thread at a time. QtCore-free.
//
// It checks the framing only (brackets, commas, strings and their escapes);
// each element's own text is left to the JSON parser.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vl::app {

class JsonArrayReader {
 public:
  // An element longer than `maxElement` bytes fails the read.
  explicit JsonArrayReader(size_t maxElement) : max_(maxElement) {}

  // The next bytes of the answer; `element` gets each element completed in
  // them, in order. False once the input is not a JSON array (error() says
  // why); every later call is then false too.
  bool feed(std::string_view bytes, const std::function<bool(std::string_view)>& element);
  // After the last bytes: true when the array was closed (and nothing but
  // blanks followed it).
  bool finish();

  const std::string& error() const { return error_; }
  size_t elements() const { return count_; }

 private:
  enum class State { start, first, value, after, inside, done, failed };
  bool fail(std::string error);

  size_t max_;
  State state_ = State::start;
  std::string element_;  // the element read so far
  int depth_ = 0;        // open brackets and braces of the element
  bool string_ = false;  // inside a string of the element
  bool escape_ = false;  // after a backslash in that string
  bool bare_ = false;    // the element is a number, true, false or null
  size_t count_ = 0;
  std::string error_;
};

}  // namespace vl::app
