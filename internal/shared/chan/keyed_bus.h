#pragma once
// In-process publish/subscribe keyed by the thing a stream watches (a deployment,
// a build, a server). The bus keeps nothing: a subscriber sees only what is
// published while it is subscribed. Publishing never waits: a subscriber whose
// queue is full misses that value and the next subscriber is served.
// Any thread subscribes and publishes; the bus (one mutex) owns the list of
// queues, each subscriber its own queue, which it drains on its own thread.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shared/chan/channel.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl {

template <class T>
class KeyedBus;

// One subscriber's queue. Unsubscribe() (also run by the destructor) removes it
// from the bus; running it again does nothing. A publication already under way
// may still put one value into the queue afterwards.
template <class T>
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept { *this = std::move(o); }
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      Unsubscribe();
      bus_ = std::move(o.bus_);
      key_ = std::move(o.key_);
      queue_ = std::move(o.queue_);
      o.bus_.reset();
      o.queue_.reset();
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Unsubscribe(); }

  // The next value, waiting until one arrives or the context ends.
  Result<T> Next(const Context& ctx) { return queue_->Pop(ctx); }
  std::optional<T> TryNext() { return queue_->TryPop(); }
  size_t Pending() const { return queue_->Size(); }
  // For readers that hold no thread while they wait: `fn` runs (on the
  // publisher's thread, and must not block) whenever a value may be there.
  void OnReady(std::function<void()> fn) { queue_->SetWaker(std::move(fn)); }

  void Unsubscribe();

 private:
  friend class KeyedBus<T>;
  using Queue = Channel<T>;
  struct Shared;
  std::weak_ptr<Shared> bus_;
  std::string key_;
  std::shared_ptr<Queue> queue_;
};

template <class T>
struct Subscription<T>::Shared {
  mutable std::mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<Queue>>, std::less<>> subscribers;
};

template <class T>
void Subscription<T>::Unsubscribe() {
  auto bus = bus_.lock();
  if (bus && queue_) {
    std::lock_guard<std::mutex> g(bus->mu);
    auto it = bus->subscribers.find(key_);
    if (it != bus->subscribers.end()) {
      auto& list = it->second;
      if (auto pos = std::find(list.begin(), list.end(), queue_); pos != list.end())
        list.erase(pos);
      if (list.empty()) bus->subscribers.erase(it);
    }
  }
  bus_.reset();
}

template <class T>
class KeyedBus {
 public:
  explicit KeyedBus(size_t capacity) : shared_(std::make_shared<Shared>()), capacity_(capacity) {}
  KeyedBus(const KeyedBus&) = delete;
  KeyedBus& operator=(const KeyedBus&) = delete;

  Subscription<T> Subscribe(std::string_view key) {
    auto queue = std::make_shared<Queue>(capacity_);
    {
      std::lock_guard<std::mutex> g(shared_->mu);
      auto it = shared_->subscribers.find(key);
      if (it == shared_->subscribers.end())
        it = shared_->subscribers.emplace(std::string(key), Queues{}).first;
      it->second.push_back(queue);
    }
    Subscription<T> s;
    s.bus_ = shared_;
    s.key_ = std::string(key);
    s.queue_ = std::move(queue);
    return s;
  }

  // Puts a copy of `value` into every queue of `key`, in subscription order.
  void Publish(std::string_view key, const T& value) {
    Queues queues;
    {
      std::lock_guard<std::mutex> g(shared_->mu);
      auto it = shared_->subscribers.find(key);
      if (it == shared_->subscribers.end()) return;
      queues = it->second;
    }
    for (const auto& q : queues) q->TryPush(value);
  }

  size_t Subscribers(std::string_view key) const {
    std::lock_guard<std::mutex> g(shared_->mu);
    auto it = shared_->subscribers.find(key);
    return it == shared_->subscribers.end() ? 0 : it->second.size();
  }
  size_t Keys() const {
    std::lock_guard<std::mutex> g(shared_->mu);
    return shared_->subscribers.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  using Queue = Channel<T>;
  using Queues = std::vector<std::shared_ptr<Queue>>;
  using Shared = typename Subscription<T>::Shared;
  std::shared_ptr<Shared> shared_;
  size_t capacity_;
};

}  // namespace vl
