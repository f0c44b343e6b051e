#pragma once
// Rendered answers of the hot read routes (the server list, the fleet's
// containers), kept for as long as the store has written nothing since they
// were read. A caller names the store's write version it saw before asking; an
// answer rendered at that version or later is current for it. Callers that
// miss at the same time share one rendering of the key that began at their
// version or later, so a burst of polls after a heartbeat costs the database
// one read, not one per request.
//
// Bounded: at most `max_entries` keys and `max_bytes` of answers; an answer
// larger than `max_entry_bytes` is served but not kept.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::api {

class AnswerCache {
 public:
  struct Options {
    size_t max_entries = 32;
    size_t max_bytes = size_t{64} << 20;
    size_t max_entry_bytes = size_t{16} << 20;
  };
  using Body = std::shared_ptr<const std::string>;
  using Render = std::function<Result<std::string>(const Context&)>;

  AnswerCache() : AnswerCache(Options{}) {}
  explicit AnswerCache(Options opts) : opts_(opts) {}
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  // The answer under `key` rendered at `version` or later: the kept one, or
  // one rendered now by `render` (on this caller's thread, or another
  // caller's). A failed rendering fails its own caller; callers waiting on it
  // try again themselves. Ends early when `ctx` ends.
  Result<Body> Get(const Context& ctx, const std::string& key, uint64_t version,
                   const Render& render);

  // The kept answer under `key` when it was rendered at `version` or later;
  // null otherwise. Never renders nor waits for a rendering.
  Body Peek(const std::string& key, uint64_t version);

  // What is kept: keys and bytes (for tests and figures).
  size_t Entries() const;
  size_t Bytes() const;

 private:
  struct Entry {
    Body body;
    uint64_t version = 0;
    uint64_t used = 0;
    bool rendering = false;
  };
  void evictLocked();

  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry, std::less<>> entries_;
  size_t bytes_ = 0;
  uint64_t tick_ = 0;
};

}  // namespace vl::api
