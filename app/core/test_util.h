#pragma once
// Small helpers of the record tests: JSON from text, decode from text; a
// home folder of the test's own for what the app saves.

#include <gtest/gtest.h>
#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <string_view>

#include "app/core/json_read.h"

namespace vl::app::testing {

inline Json J(std::string_view text) {
  return Json::parse(text);
}

template <class R>
R mustDecode(std::string_view text) {
  auto r = R::fromJson(J(text));
  EXPECT_TRUE(r) << (r ? "" : r.error().Message()) << "\n  in: " << text;
  return r ? std::move(*r) : R{};
}

template <class R>
std::string decodeError(std::string_view text) {
  auto r = R::fromJson(J(text));
  EXPECT_FALSE(r) << "decoded although it should fail: " << text;
  if (r) return "";
  EXPECT_TRUE(r.error().Is(ErrDecode)) << r.error().Message();
  return r.error().Message();
}

inline Instant utc(std::string_view text) {
  auto t = Instant::parse(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Instant();
}

// A temporary home folder (and XDG configuration) for the test's lifetime,
// so the Downloads and documents folders are the test's own.
struct TempHome {
  QTemporaryDir dir;
  QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
  TempHome() {
    qputenv("HOME", dir.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/.config").toUtf8());
  }
  ~TempHome() {
    qputenv("HOME", oldHome);
    qputenv("XDG_CONFIG_HOME", oldConfig);
  }
  QString path(const QString& rel) const { return dir.path() + "/" + rel; }
};

// A file's bytes, or "<missing>".
inline QByteArray fileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace vl::app::testing
