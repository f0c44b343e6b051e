#pragma once
// SHA-256 of data that arrives in pieces (files, streamed bodies).

#include <string>
#include <string_view>

namespace vl {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  // 64 lowercase hex characters; the stream starts over afterwards.
  std::string FinishHex();

 private:
  struct State;
  State* s_;
};

}  // namespace vl
