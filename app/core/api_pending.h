#pragma once
// The outcome of one API call and the single-threaded promise that carries it.
// A continuation runs on the event loop of its context object's thread and is
// dropped when that object is destroyed first, so a closed screen is never
// called back.

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/core/instant.h"

namespace vl::app {

// A failed call. The three API kinds are the server's refusals (their text
// form is "ApiException(<status>): <error>"); Transport is a failure of the
// connection itself and Decode an answer of the wrong shape.
struct ApiError {
  enum class Kind { Api, MaintenanceWindow, UnsavedCredential, Transport, Decode };
  Kind kind = Kind::Api;
  int statusCode = 0;
  std::string error;
  // MaintenanceWindow only.
  std::optional<Instant> nextWindow;
  bool canOverride = false;
  // UnsavedCredential only: the password the server generated but could not save.
  std::string newPassword;

  bool isApi() const {
    return kind == Kind::Api || kind == Kind::MaintenanceWindow || kind == Kind::UnsavedCredential;
  }
  std::string toString() const;

  static ApiError api(int status, std::string error) {
    return ApiError{Kind::Api, status, std::move(error), std::nullopt, false, {}};
  }
  static ApiError transport(std::string error) {
    return ApiError{Kind::Transport, 0, std::move(error), std::nullopt, false, {}};
  }
  static ApiError decode(std::string error) {
    return ApiError{Kind::Decode, 0, std::move(error), std::nullopt, false, {}};
  }
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// The success value of calls whose answer carries nothing the app uses.
using Nothing = std::monostate;

template <class T>
class Pending {
 public:
  using Callback = std::function<void(ApiResult<T>)>;

  Pending() : state_(std::make_shared<State>()) {}

  // Sets the outcome; only the first one counts.
  void resolve(ApiResult<T> value) const {
    if (state_->value) return;
    state_->value.emplace(std::move(value));
    deliver();
  }
  // Runs `f` once with the outcome, queued on `context`'s event loop (also when
  // the outcome is already there), unless `context` is destroyed before.
  // One continuation per promise.
  void then(QObject* context, Callback f) const {
    state_->context = context;
    state_->callback = std::move(f);
    state_->hasCallback = true;
    deliver();
  }
  bool done() const { return state_->value.has_value(); }

  // What cancel() runs to stop the work behind the promise (abort a request
  // and its decoding); set by the call that makes the promise.
  void onCancel(std::function<void()> stop) const { state_->stop = std::move(stop); }
  // The outcome is no longer wanted: the work stops where it can and the
  // continuation never runs. On the promise's own thread.
  void cancel() const {
    auto& s = *state_;
    s.cancelled = true;
    s.callback = nullptr;
    if (auto stop = std::move(s.stop)) {
      s.stop = nullptr;
      stop();
    }
  }
  bool cancelled() const { return state_->cancelled; }

 private:
  struct State {
    std::optional<ApiResult<T>> value;
    QPointer<QObject> context;
    Callback callback;
    std::function<void()> stop;
    bool hasCallback = false;
    bool delivered = false;
    bool cancelled = false;
  };
  void deliver() const {
    auto& s = *state_;
    if (s.cancelled) return;
    if (s.value) s.stop = nullptr;  // nothing left to stop
    if (!s.value || !s.hasCallback || s.delivered) return;
    s.delivered = true;
    if (!s.context) return;
    QMetaObject::invokeMethod(
        s.context.data(),
        [cb = std::move(s.callback), v = std::move(*s.value)]() mutable { cb(std::move(v)); },
        Qt::QueuedConnection);
  }
  std::shared_ptr<State> state_;
};

}  // namespace vl::app
