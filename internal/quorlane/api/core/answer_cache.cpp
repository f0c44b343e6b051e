/*
 * Keeps rendered answers per key and lets one caller render while others for that key wait. The
 * mutex guards the map, the byte total and the use counter, but is released during rendering so
 * other keys stay available. A finished rendering wakes the waiters, which check the entry again
 * from the start, and is stored before the least recently used entries are evicted.
 */
#include "internal/quorlane/api/core/answer_cache.h"

#include <utility>
#include <vector>

namespace vl::api {

Result<AnswerCache::Body> AnswerCache::Get(const Context& ctx, const std::string& key,
                                           uint64_t version, const Render& render) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    // This may create an entry without a body, which holds the key's place while it is rendered.
    Entry& e = entries_[key];
    if (e.body && e.version >= version) {
      e.used = ++tick_;
      return e.body;
    }
    if (!e.rendering) break;
    // Someone renders this key; what they bring may be current for us too.
    bool ok = ctx.WaitCondition(l, cv_, [&] {
      // Looked up afresh because the lock is released while waiting, and a failed or oversized
      // rendering may have erased the entry.
      auto it = entries_.find(key);
      return it == entries_.end() || !it->second.rendering;
    });
    if (!ok) return Fail(ctx.ErrOrCanceled());
  }
  entries_[key].rendering = true;
  l.unlock();
  Result<std::string> r = render(ctx);
  l.lock();
  // The entry cannot have gone: a rendering entry is never evicted.
  Entry& e = entries_[key];
  e.rendering = false;
  cv_.notify_all();
  if (!r) {
    // Only an empty placeholder is removed; an older kept answer stays for callers content with
    // its version.
    if (!e.body) entries_.erase(key);
    return Fail(r.error());
  }
  Body body = std::make_shared<const std::string>(std::move(*r));
  if (body->size() > opts_.max_entry_bytes) {
    if (!e.body) entries_.erase(key);
    return body;
  }
  if (!e.body || version >= e.version) {
    if (e.body) bytes_ -= e.body->size();
    e.body = body;
    e.version = version;
    bytes_ += body->size();
  }
  // Marked as newest before evicting, so other idle entries go first.
  e.used = ++tick_;
  evictLocked();
  return body;
}

AnswerCache::Body AnswerCache::Peek(const std::string& key, uint64_t version) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.body || it->second.version < version) return nullptr;
  it->second.used = ++tick_;
  return it->second.body;
}

void AnswerCache::evictLocked() {
  while (entries_.size() > opts_.max_entries || bytes_ > opts_.max_bytes) {
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // Skipping these keeps the renderer's entry in place, at the price that the cache may stay
      // over its bounds for a while.
      if (it->second.rendering) continue;
      if (victim == entries_.end() || it->second.used < victim->second.used) victim = it;
    }
    if (victim == entries_.end()) return;  // everything left is being rendered
    if (victim->second.body) bytes_ -= victim->second.body->size();
    entries_.erase(victim);
  }
}

size_t AnswerCache::Entries() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& [k, e] : entries_)
    if (e.body) ++n;
  return n;
}

size_t AnswerCache::Bytes() const {
  std::lock_guard<std::mutex> g(mu_);
  return bytes_;
}

}  // namespace vl::api
