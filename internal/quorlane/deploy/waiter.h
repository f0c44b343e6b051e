#pragma once
// Joins a command's reply (or stream of chunks), which arrives on the agent
// session's thread, to the request that sent the command. The requester reserves
// a slot under its request id before sending and waits on it with its own
// deadline; the session hands each value to the slot of its id and never waits.
//
// Usage:
//   auto slot = opWaiter.Await(requestId);         // 1. reserve
//   if (auto s = dispatcher.Send(...); !s) ...     // 2. send (slot released on return)
//   auto reply = slot.Next(ctx);                   // 3. wait under the request's deadline
//
// Delivering: take the id before handing the message over, since arguments are
// evaluated in no fixed order; Deliver(msg->request_id(), std::move(msg)) may
// read a moved-from pointer.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/shared/chan/channel.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::deploy {

template <class T>
class SlotTable;

// The reading end of one reserved slot. Releasing it (explicitly or by
// destruction) removes the reservation only while it is still the registered
// one for its id; it may run any number of times.
template <class T>
class Reservation {
 public:
  using Value = std::shared_ptr<const T>;

  Reservation() = default;
  Reservation(Reservation&& o) noexcept { *this = std::move(o); }
  Reservation& operator=(Reservation&& o) noexcept {
    if (this != &o) {
      Release();
      table_ = std::move(o.table_);
      id_ = std::move(o.id_);
      slot_ = std::move(o.slot_);
      o.table_.reset();
      o.slot_.reset();
    }
    return *this;
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { Release(); }

  // The next value, waiting until one arrives or the context ends.
  Result<Value> Next(const Context& ctx) { return slot_->Pop(ctx); }
  std::optional<Value> TryNext() { return slot_->TryPop(); }
  size_t Pending() const { return slot_->Size(); }
  // True once a value for this reservation was dropped because the slot was
  // full: a reader that must see every value (a command's output) fails then.
  bool Lost() const;
  // For readers that hold no thread while they wait: `fn` runs (on the
  // delivering thread, the agent session's, and must not block) whenever a
  // value may be there.
  void OnReady(std::function<void()> fn) { slot_->SetWaker(std::move(fn)); }

  void Release();

 private:
  friend class SlotTable<T>;
  using Slot = Channel<Value>;
  struct Shared;
  std::weak_ptr<Shared> table_;
  std::string id_;
  std::shared_ptr<Slot> slot_;
};

// One slot per request id; values delivered without waiting and dropped when no
// slot is reserved or the slot is full. Slots are never closed.
template <class T>
class SlotTable {
 public:
  using Value = std::shared_ptr<const T>;

  explicit SlotTable(size_t capacity) : shared_(std::make_shared<Shared>()), capacity_(capacity) {}
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  // Reserves the slot of `id`, replacing any earlier one (which then receives nothing more).
  Reservation<T> Reserve(std::string_view id) {
    auto slot = std::make_shared<Slot>(capacity_);
    {
      std::lock_guard<std::mutex> g(shared_->mu);
      shared_->slots.insert_or_assign(std::string(id), slot);
      shared_->lost.erase(std::string(id));
    }
    Reservation<T> r;
    r.table_ = shared_;
    r.id_ = std::string(id);
    r.slot_ = std::move(slot);
    return r;
  }

  // Hands `value` to the slot of `id`; true when it was kept.
  bool Put(std::string_view id, Value value) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard<std::mutex> g(shared_->mu);
      auto it = shared_->slots.find(id);
      if (it == shared_->slots.end()) return false;
      slot = it->second;
    }
    if (slot->TryPush(std::move(value)) == PushResult::kOk) return true;
    std::lock_guard<std::mutex> g(shared_->mu);
    if (auto it = shared_->slots.find(id); it != shared_->slots.end() && it->second == slot)
      shared_->lost.insert(it->first);
    return false;
  }

  size_t Reserved() const {
    std::lock_guard<std::mutex> g(shared_->mu);
    return shared_->slots.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  friend class Reservation<T>;
  using Slot = Channel<Value>;
  using Shared = typename Reservation<T>::Shared;
  std::shared_ptr<Shared> shared_;
  size_t capacity_;
};

template <class T>
struct Reservation<T>::Shared {
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots;
  std::set<std::string, std::less<>> lost;  // reserved ids that had a value dropped
};

template <class T>
void Reservation<T>::Release() {
  auto table = table_.lock();
  if (table) {
    std::lock_guard<std::mutex> g(table->mu);
    auto it = table->slots.find(id_);
    if (it != table->slots.end() && it->second == slot_) {
      table->slots.erase(it);
      table->lost.erase(id_);
    }
  }
  table_.reset();
}

template <class T>
bool Reservation<T>::Lost() const {
  auto table = table_.lock();
  if (!table) return false;
  std::lock_guard<std::mutex> g(table->mu);
  auto it = table->slots.find(id_);
  return it != table->slots.end() && it->second == slot_ && table->lost.contains(id_);
}

// The one reply of a request (capacity 1: a second reply before the first is read is dropped).
template <class T>
class Waiter {
 public:
  static constexpr size_t kCapacity = 1;
  Waiter() : table_(kCapacity) {}

  Reservation<T> Await(std::string_view request_id) { return table_.Reserve(request_id); }
  void Deliver(std::string_view request_id, std::shared_ptr<const T> value) {
    table_.Put(request_id, std::move(value));
  }
  size_t Reserved() const { return table_.Reserved(); }

 private:
  SlotTable<T> table_;
};

// The chunks of a streaming request (capacity 64: a reader that falls further
// behind loses the later chunks).
template <class T>
class StreamRelay {
 public:
  static constexpr size_t kCapacity = 64;
  StreamRelay() : table_(kCapacity) {}

  Reservation<T> Subscribe(std::string_view request_id) { return table_.Reserve(request_id); }
  void Publish(std::string_view request_id, std::shared_ptr<const T> value) {
    table_.Put(request_id, std::move(value));
  }
  size_t Reserved() const { return table_.Reserved(); }

 private:
  SlotTable<T> table_;
};

}  // namespace vl::deploy
