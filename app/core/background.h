#pragma once
// Work too long for the UI thread (looking through a list of hundreds of
// thousands of containers), run on Qt's global thread pool. Called on the UI
// thread; `work` runs on a pool thread and must touch nothing of the UI, `done`
// runs back on the UI thread unless `context` has gone by then. The pool's
// tasks end before the application object goes (QCoreApplication waits for
// them), so the way back is always there.

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <utility>

namespace vl::app {

template <class T>
void offThread(QObject* context, std::function<T()> work, std::function<void(T)> done) {
  QPointer<QObject> guard(context);
  QThreadPool::globalInstance()->start(
      [guard, work = std::move(work), done = std::move(done)]() mutable {
        auto value = std::make_shared<T>(work());
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, value, done = std::move(done)]() mutable {
              if (guard) done(std::move(*value));
            },
            Qt::QueuedConnection);
      });
}

// Lets `garbage` go on the thread pool: freeing a fleet's worth of records
// (hundreds of thousands of strings) would hold the UI thread for a frame or
// far more. What it holds must be free of the UI (no QObjects).
template <class T>
void dropOffThread(T&& garbage) {
  auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(garbage));
  QThreadPool::globalInstance()->start([held = std::move(held)]() mutable { held.reset(); });
}

}  // namespace vl::app
