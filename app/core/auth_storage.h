#pragma once
// The secure key-value store of the one entry "auth_token". Operations run in
// the order they are issued, so a read sees every earlier write or deletion.
// A read that fails gives no token.

#include <QObject>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vl::app {

inline constexpr const char* kAuthTokenKey = "auth_token";

class AuthStorage {
 public:
  virtual ~AuthStorage() = default;
  // `done` runs later on the event loop of `context`'s thread, unless
  // `context` is gone by then.
  virtual void read(QObject* context, std::function<void(std::optional<std::string>)> done) = 0;
  virtual void write(std::string token) = 0;
  virtual void remove() = 0;
  // Whether operations are still queued or running.
  virtual bool busy() const { return false; }
  // Runs on the event loop when a write could not be kept, with the store's
  // reason (no keyring service on this desktop, a locked or refused keyring).
  std::function<void(const std::string& why)> onWriteFailed;
};

// In memory, for tests and for a desktop without a keyring service.
class MemoryAuthStorage : public AuthStorage {
 public:
  void read(QObject* context, std::function<void(std::optional<std::string>)> done) override;
  void write(std::string token) override { value = std::move(token); }
  void remove() override { value.reset(); }
  std::optional<std::string> value;
  // Reads answer nothing while set (a store that cannot be read).
  bool failReads = false;
};

// The desktop keyring through qtkeychain (libsecret, else KWallet); the
// insecure plain-text fallback stays off.
std::shared_ptr<AuthStorage> keychainAuthStorage(const std::string& service = "Vantorelwick");

}  // namespace vl::app
