/*
 * Keeps the sign-in token either in memory or in the desktop keyring. The keyring store turns each
 * read, write and removal into a queued operation; next() posts one to the event loop, and the
 * job's finished handler calls next() again. That chain keeps the operations in order, so every
 * handler must end with next() or the queue stops.
 */
#include "app/core/auth_storage.h"

#include <qt6keychain/keychain.h>
#include <QMetaObject>
#include <QPointer>

namespace vl::app {

void MemoryAuthStorage::read(QObject* context,
                             std::function<void(std::optional<std::string>)> done) {
  // The value is taken now and not when `done` runs, so a write made in between does not change
  // the answer.
  std::optional<std::string> v = failReads ? std::nullopt : value;
  QMetaObject::invokeMethod(
      context, [done = std::move(done), v = std::move(v)] { done(v); }, Qt::QueuedConnection);
}

namespace {

// One keyring job at a time, in issue order; the queue is small by nature
// (a handful of sign-ins and sign-outs) but bounded all the same.
class KeychainStorage : public QObject, public AuthStorage {
 public:
  explicit KeychainStorage(std::string service) : service_(QString::fromStdString(service)) {}

  void read(QObject* context, std::function<void(std::optional<std::string>)> done) override {
    QPointer<QObject> ctx(context);
    enqueue([this, ctx, done = std::move(done)] {
      auto* job = new QKeychain::ReadPasswordJob(service_, this);
      prepare(job);
      // next() comes after `done`, so an operation issued inside `done` only joins the queue, as
      // running_ is still true.
      connect(job, &QKeychain::Job::finished, this, [this, job, ctx, done] {
        std::optional<std::string> v;
        if (job->error() == QKeychain::NoError) v = job->textData().toStdString();
        if (ctx) done(v);
        next();
      });
      job->start();
    });
  }
  void write(std::string token) override {
    enqueue([this, token = std::move(token)] {
      auto* job = new QKeychain::WritePasswordJob(service_, this);
      prepare(job);
      job->setTextData(QString::fromStdString(token));
      connect(job, &QKeychain::Job::finished, this, [this, job] {
        // An empty std::function throws when called, hence the check.
        if (job->error() != QKeychain::NoError && onWriteFailed)
          onWriteFailed(job->errorString().toStdString());
        next();
      });
      job->start();
    });
  }
  bool busy() const override { return running_; }
  void remove() override {
    enqueue([this] {
      auto* job = new QKeychain::DeletePasswordJob(service_, this);
      prepare(job);
      connect(job, &QKeychain::Job::finished, this, [this] { next(); });
      job->start();
    });
  }

 private:
  static constexpr size_t kMaxQueued = 32;
  // Must run before start(). The shared key makes all three kinds of job act on one entry.
  void prepare(QKeychain::Job* job) {
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(QString::fromLatin1(kAuthTokenKey));
  }
  void enqueue(std::function<void()> op) {
    if (queue_.size() >= kMaxQueued) queue_.pop_front();  // the oldest is superseded
    queue_.push_back(std::move(op));
    if (!running_) next();
  }
  // The operation is moved out before pop_front destroys its slot.
  void next() {
    running_ = !queue_.empty();
    if (!running_) return;
    auto op = std::move(queue_.front());
    queue_.pop_front();
    // Started from the event loop, never inside the caller's stack.
    QMetaObject::invokeMethod(this, std::move(op), Qt::QueuedConnection);
  }
  QString service_;
  std::deque<std::function<void()>> queue_;
  // False only when nothing is queued, posted or running, which is why busy() needs no look at the
  // queue.
  bool running_ = false;
};

}  // namespace

std::shared_ptr<AuthStorage> keychainAuthStorage(const std::string& service) {
  return std::make_shared<KeychainStorage>(service);
}

}  // namespace vl::app
