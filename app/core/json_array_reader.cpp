/*
 * Runs the bytes through a state machine that hands each element's text to a callback as soon as
 * its end is found. Between elements it looks at one character at a time; inside one it searches
 * for the next character that can change the nesting and collects the scanned bytes in element_.
 * State, depth and string flags outlive a call, so the next piece resumes exactly where the last
 * one stopped. Pieces must come in order and be followed by finish(), which alone notices that the
 * closing bracket never came.
 */
#include "app/core/json_array_reader.h"

namespace vl::app {

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

bool JsonArrayReader::fail(std::string error) {
  state_ = State::failed;
  error_ = std::move(error);
  element_.clear();
  element_.shrink_to_fit();
  return false;
}

bool JsonArrayReader::feed(std::string_view in,
                           const std::function<bool(std::string_view)>& element) {
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    if (state_ == State::failed) return false;
    if (state_ != State::inside) {
      char c = in[i];
      if (blank(c)) {
        ++i;
        continue;
      }
      switch (state_) {
        case State::start:
          if (c != '[') return fail("the answer is not a JSON array");
          state_ = State::first;
          ++i;
          continue;
        case State::after:
          if (c == ',') {
            state_ = State::value;
          } else if (c == ']') {
            state_ = State::done;
          } else {
            return fail("expected a comma or the end of the array after element " +
                        std::to_string(count_));
          }
          ++i;
          continue;
        case State::done:
          return fail("text after the end of the array");
        case State::first:
        case State::value:
          // A closing bracket is fine straight after the opening one, as in "[]", but not after a
          // comma, as in "[1,]"; that is why first and value are separate states.
          if (c == ']') {
            if (state_ == State::value) return fail("a comma before the end of the array");
            state_ = State::done;
            ++i;
            continue;
          }
          if (c != '{' && c != '[' && c != '"' && c != '-' && (c < '0' || c > '9') && c != 't' &&
              c != 'f' && c != 'n')
            return fail("element " + std::to_string(count_) + " is not a JSON value");
          element_.clear();
          depth_ = 0;
          string_ = escape_ = false;
          bare_ = c != '{' && c != '[' && c != '"';
          state_ = State::inside;
          // The opening character is not consumed here, so the scan below sees it again and counts
          // it in depth_ or sets string_.
          break;
        default:
          break;
      }
    }
    // Inside an element: find where it ends in these bytes, if it does.
    const size_t from = i;
    bool complete = false;
    while (i < n && !complete) {
      if (string_) {
        // The flag may come from the previous piece: a backslash as its last byte still covers the
        // first byte of this one.
        if (escape_) {
          escape_ = false;
          ++i;
          continue;
        }
        size_t at = in.find_first_of("\"\\", i);
        if (at == std::string_view::npos) {
          i = n;
          break;
        }
        i = at + 1;
        if (in[at] == '\\') {
          escape_ = true;
        } else {
          string_ = false;
          complete = depth_ == 0;
        }
        continue;
      }
      if (bare_) {
        char c = in[i];
        // The delimiter stays unread, because the outer loop needs it as the separator or the end
        // of the array.
        if (c == ',' || c == ']' || c == '}' || blank(c)) {
          complete = true;
          break;
        }
        ++i;
        continue;
      }
      size_t at = in.find_first_of("\"{}[]", i);
      if (at == std::string_view::npos) {
        i = n;
        break;
      }
      char c = in[at];
      i = at + 1;
      if (c == '"') {
        string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (--depth_ == 0) {
        complete = true;
      } else if (depth_ < 0) {
        return fail("element " + std::to_string(count_) + " closes more than it opens");
      }
    }
    // Checked before appending, so element_ never grows past max_.
    if (element_.size() + (i - from) > max_)
      return fail("element " + std::to_string(count_) + " is longer than " + std::to_string(max_) +
                  " bytes");
    element_.append(in.substr(from, i - from));
    if (!complete) continue;
    state_ = State::after;
    ++count_;
    // The view points into element_, which the next element overwrites; a consumer must copy what
    // it keeps.
    if (!element(element_)) return fail("stopped");
  }
  return state_ != State::failed;
}

bool JsonArrayReader::finish() {
  if (state_ == State::failed) return false;
  // A number at the very end cannot be a whole array: its bracket is missing.
  if (state_ != State::done) return fail("the answer ends before its array does");
  return true;
}

}  // namespace vl::app
