#include "internal/quorlane/store/server_rows.h"

#include <utility>

namespace vl::store {

Result<ServerListView> ServerRows::Get(const Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (valid_ && base_ == others_.load(std::memory_order_acquire)) {
      if (!snap_ || snapVersion_ != version_) {
        snap_ = std::make_shared<const std::vector<Server>>(rows_);
        snapVersion_ = version_;
      }
      return ServerListView{snap_, version_};
    }
    if (!loading_) break;
    // Someone reads the list; it began after the write that made ours stale
    // only if the counter still shows what it showed then, checked above.
    bool ok = ctx.WaitCondition(l, cv_, [&] { return !loading_; });
    if (!ok) return Fail(ctx.ErrOrCanceled());
  }
  loading_ = true;
  lost_ = false;
  pending_.clear();
  // Before the read: a write that ends during it moves the counter past this.
  const uint64_t base = others_.load(std::memory_order_acquire);
  l.unlock();
  Result<std::vector<Server>> r = load_(ctx);
  l.lock();
  loading_ = false;
  cv_.notify_all();
  ++loads_;
  if (!r) {
    pending_.clear();
    return Fail(r.error());
  }
  rows_ = std::move(*r);
  index_.clear();
  index_.reserve(rows_.size());
  for (size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].ID, i);
  for (const HeartbeatRow& row : pending_) applyLocked(row);
  pending_.clear();
  valid_ = !lost_;
  base_ = base;
  ++version_;
  snap_ = std::make_shared<const std::vector<Server>>(rows_);
  snapVersion_ = version_;
  return ServerListView{snap_, version_};
}

std::optional<ServerListView> ServerRows::Kept() const {
  std::lock_guard<std::mutex> g(mu_);
  if (!valid_ || base_ != others_.load(std::memory_order_acquire)) return std::nullopt;
  if (!snap_ || snapVersion_ != version_) return std::nullopt;
  return ServerListView{snap_, version_};
}

void ServerRows::Apply(const std::vector<HeartbeatRow>& rows) {
  std::lock_guard<std::mutex> g(mu_);
  if (loading_) {
    for (const HeartbeatRow& row : rows) {
      if (pending_.size() >= kMaxPending) {
        lost_ = true;
        break;
      }
      pending_.push_back(row);
    }
  }
  if (!valid_) return;
  bool changed = false;
  for (const HeartbeatRow& row : rows) changed = applyLocked(row) || changed;
  if (changed) ++version_;
}

bool ServerRows::applyLocked(const HeartbeatRow& row) {
  auto it = index_.find(row.ID);
  if (it == index_.end()) return false;
  Server& s = rows_[it->second];
  // One server's batches commit one after the other, each at a later time.
  if (s.LastHeartbeatAt && row.LastHeartbeatAt && *row.LastHeartbeatAt < *s.LastHeartbeatAt)
    return false;
  if (s.Status == row.Status && s.LastHeartbeatAt == row.LastHeartbeatAt &&
      s.LastResources == row.LastResources)
    return false;
  s.Status = row.Status;
  s.LastHeartbeatAt = row.LastHeartbeatAt;
  s.LastResources = row.LastResources;
  return true;
}

uint64_t ServerRows::Loads() const {
  std::lock_guard<std::mutex> g(mu_);
  return loads_;
}

}  // namespace vl::store
